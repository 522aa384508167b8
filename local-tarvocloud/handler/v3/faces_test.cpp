// Face lists over the real face, file and synchronization services; only the upload
// service is a double.
#include "local-tarvocloud/service/faces/faces.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "local-tarvocloud/handler/v3/testing/engine.h"
#include "local-tarvocloud/handler/v3/testing/uploader_double.h"
#include "local-tarvocloud/model/domain_services.h"
#include "local-tarvocloud/model/file_services.h"
#include "local-tarvocloud/model/files.h"
#include "local-tarvocloud/service/files/files.h"
#include "local-tarvocloud/service/helper/context.h"
#include "local-tarvocloud/service/synchronization/synchronization.h"
#include "platform/io/io.h"

namespace local_tarvocloud::handler::v3 {
namespace {

using testing::At;
using testing::EngineTest;

// Values come back in the order of the array in the reply, so a caller either expects a single
// element or sorts before comparing.
std::vector<std::string> Strings(const json::Value& array, const std::string& key) {
  std::vector<std::string> out;
  for (const auto& e : array.AsArray()) out.push_back(At(e, key).AsString());
  return out;
}

// Puts the services under test into the engine's slots, then makes one user, one domain of that
// user and the domain's token, which the tests share as the two kinds of caller. Test data goes in
// through List, Face and Share, and requests go out through AsDomain and As.
class Faces : public EngineTest {
 protected:
  void SetUpDatabase() override {
    EngineTest::SetUpDatabase();
    // Without an engine from the base setup there is nothing to replace and nobody to create, and
    // undo_ stays empty, so TearDown still works.
    if (!engine_) return;
    auto files = service::files::NewFileInfoService();
    // A fixture whose Options ask for the uploader keeps the engine's own service in this slot,
    // and uploader_ then records nothing.
    if (!Options().uploader)
      undo_.push_back(E().Replace(&model::ServiceSlots::UploaderService, std::shared_ptr<model::Uploader>(uploader_)));
    undo_.push_back(E().Replace(&model::ServiceSlots::FileInfoService, files));
    // The face service gets the same file service object that sits in the FileInfoService slot, so
    // both routes to file records go through one instance.
    undo_.push_back(E().Replace(&model::ServiceSlots::FaceService, service::faces::NewFaceService(files)));
    undo_.push_back(E().Replace(&model::ServiceSlots::SynchronizationService,
                                std::shared_ptr<model::SynchronizationService>(
                                    std::make_shared<service::synchronization::Service>(E().Services()))));
    // The domain belongs to owner_, so a diff pulled with domain_token_ is expected to show the
    // lists that owner_ has or was given.
    owner_ = E().CreateUser();
    domain_ = E().CreateDomain(owner_);
    domain_token_ = E().DomainToken(domain_);
  }
  void TearDown() override {
    // Each undo concerns a different slot, so the order among them does not matter, but all of
    // them run before the base class takes the engine down.
    for (auto& u : undo_) u();
    EngineTest::TearDown();
  }

  // A null error means success, which is why callers wrap the call in EXPECT_FALSE.
  core::Error Tx(const std::function<core::Error(model::TVCContext&)>& fn) { return E().Services().DoInNewContext(fn); }
  // TC_TRY leaves the lambda with the error, so a failed creation is reported by EXPECT_FALSE and
  // the caller gets a default list back rather than being stopped.
  model::FaceListDescription List(const model::User& owner, const std::string& name) {
    model::FaceListDescription l;
    EXPECT_FALSE(Tx([&](model::TVCContext& c) -> core::Error {
      l = TC_TRY(c.Services().FaceService()->CreateFaceListDescription(c, owner, name, "about " + name, 0.7));
      return nullptr;
    }));
    return l;
  }
  // Derives every identifier from the name: "Anna" on list 5 gets the VmsID "vms-Anna-5" and,
  // unless a key is passed, the file key "key-Anna". Two faces of one name on one list would
  // therefore share a VmsID, and one name on two lists would share a file key.
  model::FaceDescription Face(const model::FaceListDescription& l, const std::string& name,
                              std::optional<std::string> surname = std::nullopt, std::optional<int64_t> age = {},
                              std::string key = "") {
    model::FaceDescription f;
    f.FaceListID = l.ID;
    f.FaceListVmsID = l.VmsID;
    f.VmsID = "vms-" + name + "-" + std::to_string(l.ID);
    f.Name = name;
    f.Comment = "comment " + name;
    f.Surname = std::move(surname);
    f.Age = age;
    f.File.FileInfo.Key = key.empty() ? "key-" + name : key;
    // The photograph belongs to whoever owns the list, so a face on another user's list does not
    // become a file of owner_.
    f.File.FileInfo.OwnerID = l.OwnerID;
    f.File.FileInfo.CreationTime = core::Time::Date(2026, 1, 1);
    f.File.FileInfo.MimeType = "image/jpeg";
    f.File.FileInfo.OriginalName = name + ".jpg";
    model::FaceDescription out;
    EXPECT_FALSE(Tx([&](model::TVCContext& c) -> core::Error {
      // The description returned by the service is kept instead of f, because f has no ID set and
      // the tests need one for bulk requests and SQL.
      out = TC_TRY(c.Services().FaceService()->CreateFaceDescription(c, f));
      return nullptr;
    }));
    return out;
  }
  // Writes the row straight to the database, so no share request is made and the tests of pulls do
  // not depend on that endpoint. The ASSERT only leaves this helper: after a failed insert the
  // calling test goes on.
  void Share(const model::FaceListDescription& l, const model::User& to, const std::string& role) {
    ASSERT_FALSE(E().DB()
                     .Exec("INSERT INTO face_list_share (face_list_id, role, user_id, from_user_id, from_time) "
                           "VALUES ($1, $2, $3, $4, now())",
                           l.ID, role, to.ID, l.OwnerID)
                     .error());
  }
  testing::Reply AsDomain(const std::string& method, const std::string& path, const std::string& body = "") {
    return E().Do(method, path, body, {{"Authorization", domain_token_}});
  }
  testing::Reply As(const model::User& u, const std::string& method, const std::string& path,
                    const std::string& body = "") {
    return E().Do(method, path, body, {{"Authorization", E().AccessToken(u)}});
  }

  std::shared_ptr<testing::UploaderDouble> uploader_ = std::make_shared<testing::UploaderDouble>();
  std::vector<std::function<void()>> undo_;
  model::User owner_;
  model::Domain domain_;
  std::string domain_token_;
};

TEST_F(Faces, AServerGetsEverythingFirstThenOnlyWhatChangedSinceItsVersion) {
  auto mine = List(owner_, "Staff");
  auto anna = Face(mine, "Anna", "Smith", 34);
  auto bob = Face(mine, "Bob");
  // An empty surname has to give the full name "Carl", without a trailing space, just as the
  // missing surname of Bob gives "Bob".
  Face(mine, "Carl", "");
  auto other = E().CreateUser();
  auto theirs = List(other, "Visitors");
  Face(theirs, "Dora");
  Share(theirs, owner_, "view");
  // Eve is on a list that owner_ neither owns nor was given, so she must be absent from every
  // count below.
  Face(List(other, "Unshared"), "Eve");
  // A pull re-sends the last seconds before its version (commits may land late), so the
  // lists were made well before the first one.
  for (const char* table : {"face", "face_list"})
    ASSERT_FALSE(
        E().DB().Exec(std::string("UPDATE ") + table + " SET change_time = change_time - interval '1 hour'").error());

  // Nothing is stored for node-1 yet, so this pull has to bring the whole state.
  auto first = AsDomain("GET", "/faces/diff?serverName=node-1");
  ASSERT_EQ(first.status, 200) << first.body;
  json::Value d = first.JSON();
  json::Value changed = At(d, "faces.changed");
  // Anna, Bob and Carl come from the owner's list and Dora from the shared one, which makes four.
  ASSERT_EQ(changed.size(), 4u) << first.body;
  std::map<std::string, json::Value> by_name;
  // Indexing by name frees the checks from the order of the reply. The map must again hold four
  // entries, since a face sent twice would collapse into one.
  for (const auto& f : changed.AsArray()) by_name[At(f, "name").AsString()] = f;
  ASSERT_EQ(by_name.size(), 4u) << first.body;
  EXPECT_EQ(At(by_name["Anna"], "fullName").AsString(), "Anna Smith");
  EXPECT_EQ(At(by_name["Anna"], "age").AsInt(), 34);
  EXPECT_EQ(At(by_name["Anna"], "id").AsString(), anna.VmsID);
  EXPECT_EQ(At(by_name["Anna"], "faceListId").AsString(), mine.VmsID);
  EXPECT_EQ(At(by_name["Anna"], "comment").AsString(), "comment Anna");
  EXPECT_EQ(At(by_name["Anna"], "imageURL").AsString(), "dl/key-Anna");
  EXPECT_EQ(At(by_name["Bob"], "fullName").AsString(), "Bob");
  // An unknown age is left out of the object altogether, not sent as null or zero.
  EXPECT_EQ(by_name["Bob"].Find("age"), nullptr);
  EXPECT_EQ(At(by_name["Carl"], "fullName").AsString(), "Carl");
  EXPECT_EQ(At(by_name["Dora"], "faceListId").AsString(), theirs.VmsID);
  auto lists = Strings(At(d, "lists.changed"), "id");
  // Both sides are sorted because the order of the lists in the reply is not part of what is
  // checked.
  std::sort(lists.begin(), lists.end());
  std::vector<std::string> want{mine.VmsID, theirs.VmsID};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(lists, want);
  EXPECT_EQ(At(d, "lists.changed").AsArray()[0].Find("score") != nullptr, true);
  EXPECT_EQ(json::Marshal(At(d, "faces.removed")), "[]");
  EXPECT_EQ(json::Marshal(At(d, "lists.removed")), "[]");
  std::string version = At(d, "version").AsString();
  // The compact form is eight digits of date, a T at index 8 and six digits of time, 15 characters
  // in all, as in 20240102T150405. A fraction may follow, hence "at least".
  ASSERT_EQ(version.size() >= 15u, true) << version;
  EXPECT_EQ(version[8], 'T') << version;

  // The node hands back the version it was given, and its later pulls are measured from that
  // stored value.
  auto saved = AsDomain("POST", "/faces/status", R"({"serverName":"node-1","version":")" + version + R"("})");
  EXPECT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body, "");
  EXPECT_FALSE(saved.header.Has("Content-Type"));

  auto quiet = AsDomain("GET", "/faces/diff?serverName=node-1");
  ASSERT_EQ(quiet.status, 200) << quiet.body;
  json::Value q = quiet.JSON();
  // With nothing new, all four parts must still be present as empty arrays, so a server can read
  // them without checking for null.
  for (const char* part : {"faces.changed", "faces.removed", "lists.changed", "lists.removed"})
    EXPECT_EQ(json::Marshal(At(q, part)), "[]") << part << ": " << quiet.body;

  // The deletion is made by the user, not the domain, and names the face by its numeric ID, while
  // the servers know it by its VmsID.
  auto gone = As(owner_, "DELETE", "/faces/bulk", R"({"faceIds":[)" + std::to_string(bob.ID) + "]}");
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(gone.body, "{\"result\":\"ok\"}\n");
  // Only Bob's photograph may be deleted from the upload service; the keys of the other faces must
  // not show up here.
  EXPECT_EQ(uploader_->Deleted(), std::vector<std::string>{"key-Bob"});

  // node-1 has not reported a newer version in the meantime, so the deletion falls after its
  // stored one and has to be told to it.
  auto after = AsDomain("GET", "/faces/diff?serverName=node-1");
  ASSERT_EQ(after.status, 200) << after.body;
  json::Value removed = At(after.JSON(), "faces.removed");
  ASSERT_EQ(removed.size(), 1u) << after.body;
  // A removed face is named only by its ids and comment.
  EXPECT_EQ(json::Marshal(removed.AsArray()[0]), R"({"comment":"comment Bob","faceListId":")" + mine.VmsID +
                                                     R"(","id":")" + bob.VmsID + R"(","imageURL":""})");

  // Another node of the domain has its own version: everything that lives, no removals.
  auto other_node = AsDomain("GET", "/faces/diff?serverName=node-2");
  ASSERT_EQ(other_node.status, 200) << other_node.body;
  // Bob is gone, which leaves Anna, Carl and Dora. This node never heard of Bob, so it has nothing
  // to remove.
  EXPECT_EQ(At(other_node.JSON(), "faces.changed").size(), 3u);
  EXPECT_EQ(json::Marshal(At(other_node.JSON(), "faces.removed")), "[]");
  // Without a name the node is the unnamed one, which has no version either.
  auto unnamed = AsDomain("GET", "/faces/diff");
  ASSERT_EQ(unnamed.status, 200) << unnamed.body;
  EXPECT_EQ(At(unnamed.JSON(), "faces.changed").size(), 3u);
}

// The two living faces lie a tenth of a second either side of the stored 15:04:05.5. If the
// fraction were lost in reading, the limit would become 15:04:05 and Before, changed at 05.4,
// would wrongly be sent too.
TEST_F(Faces, TheStoredCompactVersionIsTheMomentChangesCountFrom) {
  auto l = List(owner_, "Staff");
  auto before = Face(l, "Before"), after = Face(l, "After"), removed = Face(l, "Removed");
  // The times carry an explicit +00 offset, so the session's time zone cannot shift them. A failed
  // ASSERT leaves only the lambda.
  auto at = [&](const model::FaceDescription& f, const std::string& time) {
    ASSERT_FALSE(E().DB().Exec("UPDATE face SET change_time = $2 WHERE id = $1", f.ID, time).error());
  };
  at(before, "2024-01-02 15:04:05.4+00");
  at(after, "2024-01-02 15:04:05.6+00");
  at(removed, "2024-01-01 00:00:00+00");
  // A removal is dated by the history_time of the face's file, not by the face's change_time. Here
  // the file went at 15:04:06, after the limit, while the face itself last changed a day earlier,
  // so only the file's time can bring it into the reply.
  ASSERT_FALSE(E().DB()
                   .Exec("UPDATE file_info SET history_time = '2024-01-02 15:04:06+00' WHERE id = "
                         "(SELECT file_info_id FROM face WHERE id = $1)",
                         removed.ID)
                   .error());
  // The list was created just now, so without an older time it would count as changed after the
  // 2024 version.
  ASSERT_FALSE(E().DB().Exec("UPDATE face_list SET change_time = '2024-01-01 00:00:00+00'").error());
  auto saved = AsDomain("POST", "/faces/status", R"({"serverName":"node-1","version":"20240102T150405.5"})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  auto r = AsDomain("GET", "/faces/diff?serverName=node-1");
  ASSERT_EQ(r.status, 200) << r.body;
  json::Value d = r.JSON();
  EXPECT_EQ(Strings(At(d, "faces.changed"), "name"), std::vector<std::string>{"After"}) << r.body;
  EXPECT_EQ(Strings(At(d, "faces.removed"), "id"), std::vector<std::string>{removed.VmsID}) << r.body;
  EXPECT_EQ(json::Marshal(At(d, "lists.changed")), "[]");
}

// The report is accepted with 200 whatever the text says; the version only matters at the next
// pull, where one that cannot be parsed counts as none.
TEST_F(Faces, AnUnreadableStoredVersionAsksForEverything) {
  Face(List(owner_, "Staff"), "Anna");
  auto saved = AsDomain("POST", "/faces/status", R"({"serverName":"node-1","version":"not a stamp"})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  auto r = AsDomain("GET", "/faces/diff?serverName=node-1");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(At(r.JSON(), "faces.changed").size(), 1u) << r.body;
  // A report without a body is refused before anything is stored.
  auto bare = AsDomain("POST", "/faces/status");
  EXPECT_EQ(bare.status, 422) << bare.body;
  // Starting at -1 keeps a count that was never read apart from a real zero. The one expected row
  // is the earlier "not a stamp" report.
  int64_t rows = -1;
  ASSERT_FALSE(E().DB().QueryRow("SELECT count(*) FROM tvn_sync_faces").Scan(rows));
  EXPECT_EQ(rows, 1);
}

// A list shared with the owner stays out even with the edit role, although the diff does include
// shared lists.
TEST_F(Faces, OnSiteListIdsAreTheCreatorsOwnLists) {
  auto empty = AsDomain("GET", "/faces/list/vms");
  ASSERT_EQ(empty.status, 200) << empty.body;
  // With no lists the body is an empty array, not null.
  EXPECT_EQ(empty.body, "[]\n");
  auto mine = List(owner_, "Staff");
  auto other = E().CreateUser();
  Share(List(other, "Visitors"), owner_, "edit");
  auto r = AsDomain("GET", "/faces/list/vms");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "[\"" + mine.VmsID + "\"]\n");
}

TEST_F(Faces, SharesAreReadOnlyByTheOwnerAndItsSharees) {
  auto sharee = E().CreateUser(), stranger = E().CreateUser();
  auto l = List(owner_, "Staff");
  const std::string id = std::to_string(l.ID);
  auto share = [&](const model::User& by, const std::string& email) {
    return As(by, "POST", "/faces/share",
              R"({"faceListIds":[)" + id + R"(],"users":[{"email":")" + email + R"(","role":"edit"}]})");
  };

  // Sharing with the owner fails as a whole: the read that follows must find no share left behind.
  auto to_self = share(owner_, owner_.Email);
  EXPECT_EQ(to_self.status, 400) << to_self.body;
  EXPECT_EQ(to_self.JSON()["key"].AsString(), "can not share list to owner");
  auto none = As(owner_, "GET", "/faces/share?faceListId=" + id);
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.body, "[]\n");

  auto shared = share(owner_, sharee.Email);
  EXPECT_EQ(shared.status, 200) << shared.body;
  EXPECT_EQ(shared.body, "");
  EXPECT_FALSE(shared.header.Has("Content-Type"));

  // Owner and sharee must see the same single entry, so a sharee also learns who granted the
  // share.
  for (const auto* reader : {&owner_, &sharee}) {
    SCOPED_TRACE(reader->Email);
    auto r = As(*reader, "GET", "/faces/share?faceListId=" + id);
    ASSERT_EQ(r.status, 200) << r.body;
    json::Value v = r.JSON();
    ASSERT_EQ(v.size(), 1u) << r.body;
    EXPECT_EQ(At(v.AsArray()[0], "email").AsString(), sharee.Email);
    EXPECT_EQ(At(v.AsArray()[0], "fromEmail").AsString(), owner_.Email);
    EXPECT_EQ(At(v.AsArray()[0], "faceListId").AsInt(), l.ID);
    EXPECT_EQ(At(v.AsArray()[0], "fromUserId").AsInt(), owner_.ID);
    EXPECT_EQ(At(v.AsArray()[0], "userId").AsInt(), sharee.ID);
    EXPECT_EQ(At(v.AsArray()[0], "role").AsString(), "edit");
    EXPECT_FALSE(At(v.AsArray()[0], "fromTime").AsString().empty());
    // The entry is identified by list and user; it carries no id of its own.
    EXPECT_EQ(v.AsArray()[0].Find("id"), nullptr);
  }
  struct Refused {
    const model::User* who;
    int64_t list;
  };
  // The first case is a real list and a user without access, the second the owner and a list ID
  // that should not exist. Both get the same 403, so a missing list looks like a forbidden one.
  for (const auto& c : {Refused{&stranger, l.ID}, Refused{&owner_, l.ID + 1000}}) {
    auto r = As(*c.who, "GET", "/faces/share?faceListId=" + std::to_string(c.list));
    EXPECT_EQ(r.status, 403) << r.body;
    // The key holds the numbers themselves: user 7 asking for list 3 gives "user 7 has not access
    // to face list 3".
    EXPECT_EQ(r.JSON()["key"].AsString(), core::Sprintf("user %d has not access to face list %d", c.who->ID, c.list));
    EXPECT_EQ(r.JSON()["description"].AsString(), "client activity is forbidden");
  }

  auto unshare = [&]() {
    return As(owner_, "DELETE", "/faces/share",
              R"({"faceListIds":[)" + id + R"(],"users":[{"email":")" + sharee.Email + R"("}]})");
  };
  auto ended = unshare();
  EXPECT_EQ(ended.status, 200) << ended.body;
  EXPECT_FALSE(ended.header.Has("Content-Type"));
  EXPECT_EQ(As(owner_, "GET", "/faces/share?faceListId=" + id).body, "[]\n");
  EXPECT_EQ(As(sharee, "GET", "/faces/share?faceListId=" + id).status, 403);
  // The share is already gone, so repeating the request is an error and not a silent success.
  auto twice = unshare();
  EXPECT_EQ(twice.status, 400) << twice.body;

  // The four entries follow the owner's four changes in order: share to self, share, unshare,
  // unshare again. The owner's refused read of the unknown list came in between and must leave no
  // entry among them.
  auto audit = E().AuditOf(owner_.Email, 4);
  std::vector<std::string> kinds;
  for (auto m : audit) kinds.push_back(m["event_type"].AsString());
  EXPECT_EQ(kinds,
            (std::vector<std::string>{"audit.face.list.share.failed", "audit.face.list.share.success",
                                      "audit.face.list.share.delete.success", "audit.face.list.share.delete.failed"}));
}

TEST_F(Faces, BulkChangesNeedTheRightToEditEveryList) {
  auto stranger = E().CreateUser();
  auto from = List(owner_, "Staff"), to = List(owner_, "Former staff");
  auto anna = Face(from, "Anna");
  const std::string ids = "[" + std::to_string(anna.ID) + "]";

  auto refused = As(stranger, "DELETE", "/faces/bulk", R"({"faceIds":)" + ids + "}");
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(refused.JSON()["key"].AsString(), "not.authorized");
  auto move_refused =
      As(stranger, "POST", "/faces/move", R"({"faceIds":)" + ids + R"(,"listId":)" + std::to_string(to.ID) + "}");
  EXPECT_EQ(move_refused.status, 403) << move_refused.body;
  // A refused deletion must stop before it reaches the stored photograph.
  EXPECT_TRUE(uploader_->Deleted().empty());

  auto moved =
      As(owner_, "POST", "/faces/move", R"({"faceIds":)" + ids + R"(,"listId":)" + std::to_string(to.ID) + "}");
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(moved.body, "{\"result\":\"ok\"}\n");
  int64_t n = 0;
  // Counting through file_info with an empty history_time shows that the moved face is still alive
  // on the target list, not just that a row points there.
  ASSERT_FALSE(E().DB()
                   .QueryRow("SELECT count(*) FROM face JOIN file_info f ON f.id = face.file_info_id WHERE "
                             "face.face_list_id = $1 AND f.history_time IS NULL",
                             to.ID)
                   .Scan(n));
  EXPECT_EQ(n, 1);
  // The ID is shifted by 1000 so that it matches no face; a request in which no ID is found is
  // refused with 400.
  auto stale = As(owner_, "DELETE", "/faces/bulk", R"({"faceIds":[)" + std::to_string(anna.ID + 1000) + "]}");
  EXPECT_EQ(stale.status, 400) << stale.body;
  EXPECT_EQ(stale.JSON()["key"].AsString(), "no face from faceIds is on the face lists");

  auto stranger_audit = E().AuditOf(stranger.Email, 2);
  ASSERT_EQ(stranger_audit.size(), 2u);
  EXPECT_EQ(stranger_audit[0]["event_type"].AsString(), "audit.face.bulk.delete.failed");
  EXPECT_EQ(stranger_audit[0]["error"].AsString(), "not.authorized");
  EXPECT_EQ(stranger_audit[1]["event_type"].AsString(), "audit.face.bulk.move.failed");
  // The owner's second entry belongs to the stale deletion above; only the number of entries
  // covers it.
  auto owner_audit = E().AuditOf(owner_.Email, 2);
  ASSERT_EQ(owner_audit.size(), 2u);
  EXPECT_EQ(owner_audit[0]["event_type"].AsString(), "audit.face.bulk.move.success");
  EXPECT_EQ(owner_audit[0]["user_id"].AsInt(), owner_.ID);
}

// Runs the same setup with the engine's upload service, so keys must belong to files that were
// really stored.
class FacesInTheUploadService : public Faces {
 protected:
  testing::EngineOptions Options() override { return {.uploader = true}; }
  // A photograph stored by the upload service as the face uploads store it.
  std::string Photo() {
    // The process ID keeps test processes running side by side apart. Repeated calls in one
    // process can reuse the path, because the file is removed once read.
    std::string path = ::testing::TempDir() + "/v3-face-" + std::to_string(::getpid()) + ".jpg";
    int rc = std::system(("/usr/bin/vips black " + path + " 64 64 >/dev/null 2>&1").c_str());
    EXPECT_EQ(rc, 0) << "vips could not make a JPEG";
    std::ifstream f(path, std::ios::binary);
    std::string jpeg((std::istreambuf_iterator<char>(f)), {});
    std::remove(path.c_str());
    auto& store = *E().Services().UploaderService();
    auto c = E().Services().CreateContext();
    auto quota = store.GetQuotaForUser(*c, owner_.ID);
    EXPECT_TRUE(quota.ok()) << quota.error().Message();
    // The upload parameters hold only a pointer to the body, so body and jpeg must live until
    // UploadFile returns.
    io::StringReader body(jpeg);
    model::UploadFileParams p;
    p.Name = "face.jpg";
    p.FileType = "face";
    p.MimeType = "image/jpeg";
    p.Size = static_cast<int64_t>(jpeg.size());
    p.Body = &body;
    p.Convert = "image/jpeg";
    p.ScaleTo = 512;
    // EXPECT is used throughout because ASSERT cannot return from a function with a result. Hence
    // the explicit check before the quota is read, and the empty key on failure that the caller
    // tests for.
    if (quota.ok()) p.Quota = *quota;
    auto id = store.UploadFile(p);
    EXPECT_TRUE(id.ok()) << id.error().Message();
    return id.ok() ? id->Key : "";
  }
};

TEST_F(FacesInTheUploadService, ADeletedFaceTakesItsPhotographAlong) {
  auto l = List(owner_, "Staff");
  std::string kept_key = Photo(), gone_key = Photo();
  ASSERT_FALSE(kept_key.empty() || gone_key.empty());
  Face(l, "Kept", std::nullopt, std::nullopt, kept_key);
  auto gone = Face(l, "Gone", std::nullopt, std::nullopt, gone_key);
  auto& store = *E().Services().UploaderService();
  // Proves the file was there beforehand, so that the failed download at the end can only come
  // from the deletion.
  ASSERT_TRUE(store.DownloadFile(gone_key).ok());

  auto diff = AsDomain("GET", "/faces/diff?serverName=node-1");
  ASSERT_EQ(diff.status, 200) << diff.body;
  json::Value changed = At(diff.JSON(), "faces.changed");
  ASSERT_EQ(changed.size(), 2u) << diff.body;
  // Links from the real service carry a signature parameter, unlike the double's plain "dl/"
  // links.
  for (const auto& f : changed.AsArray())
    EXPECT_NE(At(f, "imageURL").AsString().find("uploaderSign="), std::string::npos) << diff.body;

  auto r = As(owner_, "DELETE", "/faces/bulk", R"({"faceIds":[)" + std::to_string(gone.ID) + "]}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(store.DownloadFile(gone_key).ok());
  // The kept photograph has identical content, so this also shows that deletion goes by key.
  EXPECT_TRUE(store.DownloadFile(kept_key).ok());
}

}  // namespace
}  // namespace local_tarvocloud::handler::v3
