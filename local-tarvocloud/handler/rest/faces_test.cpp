// Face lists and faces through the client API and the server-to-server group, over the
// real services; the upload service is a double except where photographs are stored.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "local-tarvocloud/handler/cloud/testing/engine.h"
#include "local-tarvocloud/handler/v3/testing/uploader_double.h"
#include "local-tarvocloud/model/file_services.h"
#include "local-tarvocloud/model/files.h"
#include "local-tarvocloud/model/testing/stubs.h"
#include "local-tarvocloud/service/helper/context.h"
#include "platform/net/net.h"

namespace local_tarvocloud::handler::rest {
namespace {

using cloud::testing::Headers;
using cloud::testing::Reply;
using cloud::testing::WebTest;
using v3::testing::At;

// The element at an index of an array.
const json::Value& El(const json::Value& v, size_t i) { return v.AsArray()[i]; }

// Reads one field from each element in the order of the reply. The key may be a dotted path into
// nested objects, such as "meta.name".
std::vector<std::string> Strings(const json::Value& array, const std::string& key) {
  std::vector<std::string> out;
  for (const auto& e : array.AsArray()) out.push_back(At(e, key).AsString());
  return out;
}

// The tests send many requests as one user: limits that never refuse them.
const std::map<std::string, std::string> kRoomyLimits = {{"TARVOCLOUD_RATE_LIMIT_LIMIT", "1000"},
                                                         {"TARVOCLOUD_RATE_LIMIT_BURST", "1000"}};

// Sends requests to the face routes as alice_ and bob_, with uploader_ standing in for the upload
// service. Lists, faces and shares are made through the services or in SQL, past the routes, so
// the audit checks see the events of the requests under test.
class FaceRoutes : public WebTest {
 protected:
  cloud::testing::EngineOptions WebOptions() override { return {.env = kRoomyLimits}; }
  void SetUpDatabase() override {
    WebTest::SetUpDatabase();
    // The base set-up can leave engine_ empty, and nothing below may run then, as it all goes
    // through E().
    if (!engine_) return;
    // A derived fixture that asks for the built upload service keeps it. Otherwise the double
    // takes the slot, and the function that restores the former service is kept for TearDown.
    if (!WebOptions().uploader)
      undo_.push_back(E().Replace(&model::ServiceSlots::UploaderService, std::shared_ptr<model::Uploader>(uploader_)));
    alice_ = E().CreateUser();
    bob_ = E().CreateUser();
  }
  void TearDown() override {
    // Restores the replaced service before the base class tears down. If the set-up stopped early,
    // undo_ is empty and the loop does nothing.
    for (auto& u : undo_) u();
    WebTest::TearDown();
  }

  core::Error Tx(const std::function<core::Error(model::TVCContext&)>& fn) { return E().Services().DoInNewContext(fn); }
  model::FaceListDescription List(const model::User& owner, const std::string& name) {
    model::FaceListDescription l;
    // The list leaves the lambda through l, because the lambda's return value is the error. EXPECT
    // is used and not ASSERT, since ASSERT returns without a value and does not compile in a
    // function that has a result.
    EXPECT_FALSE(Tx([&](model::TVCContext& c) -> core::Error {
      l = TC_TRY(c.Services().FaceService()->CreateFaceListDescription(c, owner, name, "about " + name, 0.5));
      return nullptr;
    }));
    return l;
  }
  // A face whose photograph the double holds; later faces are newer uploads.
  model::FaceDescription Face(const model::FaceListDescription& l, const std::string& name,
                              std::optional<std::string> surname = std::nullopt,
                              std::optional<std::string> department = std::nullopt) {
    model::FaceDescription f;
    f.FaceListID = l.ID;
    f.FaceListVmsID = l.VmsID;
    // The list id keeps equal names in different lists apart: Twin in lists 3 and 4 becomes
    // vms-Twin-3 and vms-Twin-4.
    f.VmsID = "vms-" + name + "-" + std::to_string(l.ID);
    f.Name = name;
    f.Comment = "comment of " + name;
    f.Surname = std::move(surname);
    f.Department = std::move(department);
    // The key depends on the name alone, so faces of one name share a stored photograph, even
    // across lists. The deletion test relies on this.
    f.File.FileInfo.Key = "key-" + name;
    f.File.FileInfo.OwnerID = l.OwnerID;
    // Each face is dated at least a minute after the one before, so no two upload times are equal
    // and the order of creation is the order of upload. The first face of a test gets 00:01, the
    // next 00:02.
    f.File.FileInfo.CreationTime = core::Time::Date(2026, 1, 1).Add((++uploads_) * core::Minute);
    f.File.FileInfo.MimeType = "image/jpeg";
    f.File.FileInfo.OriginalName = name + ".jpg";
    model::FaceDescription out;
    EXPECT_FALSE(Tx([&](model::TVCContext& c) -> core::Error {
      out = TC_TRY(c.Services().FaceService()->CreateFaceDescription(c, f));
      return nullptr;
    }));
    return out;
  }
  // Writes the share row directly, with the owner of the list as the sharer. Of l it reads just ID
  // and OwnerID, so a description filled in by hand will do.
  void Share(const model::FaceListDescription& l, const model::User& to, const std::string& role) {
    ASSERT_FALSE(E().DB()
                     .Exec("INSERT INTO face_list_share (face_list_id, role, user_id, from_user_id, from_time) "
                           "VALUES ($1, $2, $3, $4, now())",
                           l.ID, role, to.ID, l.OwnerID)
                     .error());
  }
  Reply As(const model::User& u, const std::string& method, const std::string& path, const std::string& body = "",
           Headers more = {}) {
    Headers h = Auth(u);
    // A header in more replaces the one that Auth set under the same name.
    for (auto& [k, v] : more) h[k] = v;
    return Api(method, path, body, h);
  }
  // Returns the raw body, so a caller can compare it as text or parse it. A status other than 200
  // is recorded as a failure, and the body is still returned.
  std::string Faces(const model::User& u, const model::FaceListDescription& l, const std::string& query = "") {
    auto r = As(u, "GET", "/faceLists/" + std::to_string(l.ID) + "/faces" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body;
  }

  std::shared_ptr<v3::testing::UploaderDouble> uploader_ = std::make_shared<v3::testing::UploaderDouble>();
  std::vector<std::function<void()>> undo_;
  model::User alice_, bob_;
  // Gives Face its upload minutes and one test its unique names. GoogleTest builds a new fixture
  // object for each test, so it starts from 0 again.
  int uploads_ = 0;
};

TEST_F(FaceRoutes, ListsAreMadeOncePerNameAndSharedOnesComeWithTheSharer) {
  auto made = As(alice_, "POST", "/faceLists", R"({"name":"b","description":"staff","score":0.8})");
  ASSERT_EQ(made.status, 201) << made.body;
  json::Value l = made.JSON();
  EXPECT_EQ(At(l, "result").AsString(), "Ok");
  EXPECT_EQ(At(l, "statusCode").AsInt(), 201);
  EXPECT_EQ(At(l, "resultObject.owner_id").AsInt(), alice_.ID);
  EXPECT_EQ(At(l, "resultObject.name").AsString(), "b");
  EXPECT_EQ(At(l, "resultObject.score").AsFloat(), 0.8);
  EXPECT_EQ(At(l, "resultObject.vms_id").AsString().size(), 36u) << made.body;

  // The same owner cannot use a name twice; the refusal also leaves a failed event, which is
  // checked at the end.
  auto again = As(alice_, "POST", "/faceLists", R"({"name":"b"})");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(At(again.JSON(), "messageKey").AsString(), "face_list.already.exists") << again.body;

  // bob's list is made after alice's and still comes first in the reply, so the lists are not in
  // order of creation.
  auto theirs = List(bob_, "a");
  Share(theirs, alice_, "view");
  auto lists = As(alice_, "GET", "/faceLists");
  ASSERT_EQ(lists.status, 200) << lists.body;
  json::Value got = At(lists.JSON(), "resultObject");
  ASSERT_EQ(got.size(), 2u) << lists.body;
  EXPECT_EQ(At(El(got, 0), "faceList.name").AsString(), "a");
  EXPECT_EQ(At(El(got, 0), "role").AsString(), "view");
  EXPECT_EQ(At(El(got, 0), "fromEmail").AsString(), bob_.Email);
  EXPECT_EQ(At(El(got, 1), "faceList.name").AsString(), "b");
  // An own list has neither role nor sharer, and the keys are missing from the reply altogether.
  EXPECT_EQ(El(got, 1).Find("role"), nullptr) << lists.body;
  EXPECT_EQ(El(got, 1).Find("fromEmail"), nullptr) << lists.body;

  auto audit = E().AuditOf(alice_.Email, 2);
  ASSERT_EQ(audit.size(), 2u);
  // Events are read oldest first: the list that was made, then the one refused for its name.
  EXPECT_EQ(audit[0]["event_type"].AsString(), "audit.face.list.create.success");
  EXPECT_EQ(audit[1]["event_type"].AsString(), "audit.face.list.create.failed");
}

TEST_F(FaceRoutes, ABodyThatDoesNotBindIs400WithTheGenericBody) {
  auto l = List(alice_, "Staff");
  // The two PATCH paths need a real list and a real face, because the access check on the path
  // stands ahead of the handler that binds the body. A lone opening brace is JSON that breaks off.
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"POST", "/faceLists"},
                                                        {"PATCH", "/faceLists/" + std::to_string(l.ID)},
                                                        {"PATCH", "/faces/" + std::to_string(Face(l, "Ann").ID)}}) {
    auto r = As(alice_, method, path, "{");
    EXPECT_EQ(r.status, 400) << method << " " << path;
    EXPECT_EQ(r.body, R"({"Body":{"result":"Error","error":"internal.server.error"}})") << method << " " << path;
  }
  // 16 << 20 letters are 16,777,216 bytes, and the JSON around them adds 11 more. A body of that
  // size is refused with 413 and a key of its own, not with the generic body above.
  auto big = As(alice_, "POST", "/faceLists", R"({"name":")" + std::string(16 << 20, 'n') + R"("})");
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(At(big.JSON(), "messageKey").AsString(), "request.body.too.large") << big.body.substr(0, 200);
}

TEST_F(FaceRoutes, EachRouteAdmitsTheOwnerAndTheShareRolesItNeeds) {
  auto l = List(alice_, "Staff");
  // Maps a role to the user who holds it; bob_ is the stranger who holds none. Four requests by
  // five users make twenty combinations, and a user missing from admitted must get 403.
  std::map<std::string, model::User> users{{"owner", alice_}, {"stranger", bob_}};
  for (const char* role : {"view", "add", "edit"}) {
    model::User u = E().CreateUser();
    Share(l, u, role);
    users[role] = u;
  }
  const std::string list = std::to_string(l.ID);
  struct Case {
    std::string method, path, body;
    std::set<std::string> admitted;
  };
  // Each request that passes changes nothing the next one needs.
  std::vector<Case> cases = {
      {"GET", "/faceLists/" + list + "/faces", "", {"owner", "view", "add", "edit"}},
      {"PATCH", "/faceLists/" + list, R"({"description":"d"})", {"owner", "edit"}},
      {"PATCH", "/faces/{face}", R"({"meta":{"comment":"c"}})", {"owner", "edit"}},
      {"DELETE", "/faces/{face}", "", {"owner", "edit"}},
  };
  for (const auto& tc : cases) {
    for (const auto& [who, u] : users) {
      std::string path = tc.path;
      // Each request gets a face of its own, because a DELETE that passes would leave none for the
      // next user. 6 is the length of "{face}", and the counter keeps the names apart.
      if (auto at = path.find("{face}"); at != std::string::npos)
        path.replace(at, 6, std::to_string(Face(l, "F" + std::to_string(++uploads_)).ID));
      auto r = As(u, tc.method, path, tc.body);
      if (tc.admitted.count(who)) {
        EXPECT_EQ(r.status, 200) << tc.method << " " << tc.path << " by " << who << ": " << r.body;
      } else {
        EXPECT_EQ(r.status, 403) << tc.method << " " << tc.path << " by " << who << ": " << r.body;
        EXPECT_EQ(At(r.JSON(), "messageKey").AsString(), "not.authenticated") << r.body;
      }
    }
  }
  // A list that does not exist is 404 even for the stranger, who gets 403 for one that does. An id
  // that is no number is 400.
  auto none = As(bob_, "GET", "/faceLists/999999/faces");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(At(none.JSON(), "messageKey").AsString(), "not.found") << none.body;
  auto bad = As(alice_, "GET", "/faceLists/x/faces");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(At(bad.JSON(), "messageKey").AsString(), R"(strconv.ParseInt: parsing "x": invalid syntax)") << bad.body;
}

TEST_F(FaceRoutes, FacesAreFilteredSortedAndPaged) {
  auto l = List(alice_, "Staff");
  auto empty = Faces(alice_, l);
  // An empty list gives faces as [] and not null.
  EXPECT_EQ(empty, R"({"result":"Ok","statusCode":200,"resultObject":{"faces":[],"totalCount":0}})");
  // The faces are uploaded in the order Carl, Anna, Bob, Dora; the default sorting below is the
  // reverse, newest first.
  Face(l, "Carl", "Smithers");
  Face(l, "Anna");
  Face(l, "Bob", std::nullopt, "SMITH & co");
  Face(l, "Dora");

  struct Case {
    std::string query;
    std::vector<std::string> names;
    int64_t total;
  };
  // The total counts the faces that match the filter, before paging: 4 for a page of two, but 2
  // for filter[any]=mit. That filter finds Smithers in a surname and SMITH in a department, so it
  // ignores case and searches several fields. An unknown sort key or a bad paging value falls back
  // to the default.
  std::vector<Case> cases = {
      {"", {"Dora", "Bob", "Anna", "Carl"}, 4},
      {"?sort=uploadedTime", {"Carl", "Anna", "Bob", "Dora"}, 4},
      {"?sort=-name", {"Dora", "Carl", "Bob", "Anna"}, 4},
      {"?sort=nonsense", {"Dora", "Bob", "Anna", "Carl"}, 4},
      {"?filter[any]=mit", {"Bob", "Carl"}, 2},
      {"?filter[any]=MIT&sort=name", {"Bob", "Carl"}, 2},
      {"?page[limit]=2&page[offset]=1", {"Bob", "Anna"}, 4},
      {"?page[limit]=x", {"Dora", "Bob", "Anna", "Carl"}, 4},
      {"?page[limit]=-1&page[offset]=-3", {"Dora", "Bob", "Anna", "Carl"}, 4},
  };
  for (const auto& tc : cases) {
    json::Value v;
    ASSERT_FALSE(json::Unmarshal(Faces(alice_, l, tc.query), v)) << tc.query;
    EXPECT_EQ(Strings(At(v, "resultObject.faces"), "meta.name"), tc.names) << tc.query;
    EXPECT_EQ(At(v, "resultObject.totalCount").AsInt(), tc.total) << tc.query;
  }

  json::Value v;
  ASSERT_FALSE(json::Unmarshal(Faces(alice_, l, "?filter[any]=Smithers"), v));
  json::Value carl = El(At(v, "resultObject.faces"), 0);
  EXPECT_EQ(At(carl, "meta.surname").AsString(), "Smithers");
  EXPECT_EQ(At(carl, "meta.comment").AsString(), "comment of Carl");
  // A field that was not set is left out of meta, so the key itself must be missing.
  EXPECT_EQ(At(carl, "meta").Find("department"), nullptr) << json::Marshal(carl);
  // The links come from the upload double and are made from the storage key, which Face derived
  // from the name.
  EXPECT_EQ(At(carl, "downloadLink").AsString(), "dl/key-Carl");
  EXPECT_EQ(At(carl, "previewLink").AsString(), "th/key-Carl");
  // Carl was the first face of this test, so his time is the base date plus one minute.
  EXPECT_EQ(At(carl, "createTime").AsString(), "2026-01-01T00:01:00Z");
}

// A page holds at most 200 faces, however many it asks for; no limit or 0 is 20.
TEST_F(FaceRoutes, APageHoldsAtMost200Faces) {
  auto l = List(alice_, "Crowd");
  // 205 is five more than a page can hold, so a capped page and a complete list differ. From
  // offset 190 there are 205 - 190 = 15 faces left, which is below the cap.
  for (int i = 0; i < 205; i++) Face(l, "p" + std::to_string(i));
  struct Case {
    std::string query;
    size_t count;
  } cases[] = {
      {"?page[limit]=1000", 200},
      {"?page[limit]=201", 200},
      {"?page[limit]=200", 200},
      {"?page[limit]=199", 199},
      {"?page[limit]=0", 20},
      {"", 20},
      {"?page[limit]=1000&page[offset]=190", 15},
  };
  for (const auto& tc : cases) {
    json::Value v;
    ASSERT_FALSE(json::Unmarshal(Faces(alice_, l, tc.query), v)) << tc.query;
    EXPECT_EQ(At(v, "resultObject.faces").AsArray().size(), tc.count) << tc.query;
    EXPECT_EQ(At(v, "resultObject.totalCount").AsInt(), 205) << tc.query;
  }
  // The page past the cap starts where the capped one ended: nothing is skipped.
  json::Value first, next;
  // Both pages are sorted by name, so that the second continues the order of the first.
  ASSERT_FALSE(json::Unmarshal(Faces(alice_, l, "?page[limit]=500&sort=name"), first));
  ASSERT_FALSE(json::Unmarshal(Faces(alice_, l, "?page[limit]=500&page[offset]=200&sort=name"), next));
  std::vector<std::string> names = Strings(At(first, "resultObject.faces"), "meta.name");
  for (auto& n : Strings(At(next, "resultObject.faces"), "meta.name")) names.push_back(n);
  // std::unique drops repeated neighbours, hence the sort before it. The pages bring 200 and 5
  // names; 205 distinct ones prove that they neither overlap nor leave a gap.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::unique(names.begin(), names.end()) - names.begin(), 205);
}

TEST_F(FaceRoutes, AFaceUpdateWritesOnlyWhatItNamesAndChecksIt) {
  auto l = List(alice_, "Staff");
  auto f = Face(l, "Ann", "Smith");
  const std::string path = "/faces/" + std::to_string(f.ID);
  struct Case {
    std::string body;
    int status;
    std::string key;
  };
  // Leaving a field out and sending it empty are different things: an empty meta is accepted and
  // changes nothing, while an empty name or surname is refused. The title of 256 letters is one
  // over the limit that the message gives.
  std::vector<Case> cases = {
      {R"({"meta":{}})", 200, ""},
      {R"({"meta":{"name":""}})", 400, "error.field.required"},
      {R"({"meta":{"surname":""}})", 400, "error.field.required"},
      {R"({"meta":{"gender":"other"}})", 400, "bad gender value, must be in [female, male, unknown]"},
      {R"({"meta":{"title":")" + std::string(256, 't') + R"("}})", 400, "len of field [title] must be <= 255"},
      {R"({"meta":{"department":"Sales","age":41,"gender":"female"}})", 200, ""},
  };
  for (const auto& tc : cases) {
    auto r = As(alice_, "PATCH", path, tc.body);
    EXPECT_EQ(r.status, tc.status) << tc.body << ": " << r.body;
    if (!tc.key.empty()) {
      EXPECT_EQ(At(r.JSON(), "messageKey").AsString(), tc.key) << r.body;
    }
  }
  auto bad = As(alice_, "PATCH", "/faces/x", R"({"meta":{}})");
  EXPECT_EQ(bad.status, 400) << bad.body;

  json::Value v;
  ASSERT_FALSE(json::Unmarshal(Faces(alice_, l), v));
  // The refused updates left no trace: the name and the surname are the first ones, and the last
  // case added department, age and gender.
  json::Value meta = At(El(At(v, "resultObject.faces"), 0), "meta");
  EXPECT_EQ(At(meta, "name").AsString(), "Ann");
  EXPECT_EQ(At(meta, "surname").AsString(), "Smith");
  EXPECT_EQ(At(meta, "department").AsString(), "Sales");
  EXPECT_EQ(At(meta, "age").AsInt(), 41);
  EXPECT_EQ(At(meta, "gender").AsString(), "female");
  // Oldest first: the empty meta succeeded and the empty name failed. The count is checked as a
  // lower bound, since the request on /faces/x is not one of the cases.
  auto audit = E().AuditOf(alice_.Email, cases.size());
  ASSERT_GE(audit.size(), cases.size());
  EXPECT_EQ(audit[0]["event_type"].AsString(), "audit.face.update.success");
  EXPECT_EQ(audit[1]["event_type"].AsString(), "audit.face.update.failed");
}

TEST_F(FaceRoutes, AListPatchKeepsTheKeysItDoesNotSend) {
  auto l = List(alice_, "Staff");
  const std::string path = "/faceLists/" + std::to_string(l.ID);
  // The score is sent alone here and left out of the next patch; the 0.9 read back at the end
  // shows that the second patch did not reset it.
  auto r = As(alice_, "PATCH", path, R"({"score":0.9})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"result":"Ok","statusCode":200})");
  // An empty description is a value and clears the old text, unlike a key that is not sent.
  r = As(alice_, "PATCH", path, R"({"name":"Guests","description":""})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto lists = As(alice_, "GET", "/faceLists");
  json::Value got = At(El(At(lists.JSON(), "resultObject"), 0), "faceList");
  EXPECT_EQ(At(got, "name").AsString(), "Guests");
  EXPECT_EQ(At(got, "description").AsString(), "");
  EXPECT_EQ(At(got, "score").AsFloat(), 0.9);
}

TEST_F(FaceRoutes, ADeletedFaceLeavesTheListAndItsPhotographAfterwards) {
  auto l = List(alice_, "Staff");
  auto gone = Face(l, "Gone");
  auto kept = Face(l, "Kept");
  auto r = As(alice_, "DELETE", "/faces/" + std::to_string(gone.ID));
  ASSERT_EQ(r.status, 200) << r.body;
  // The double keeps the keys it was told to delete, in order, so the growing vector shows when
  // each photograph goes.
  EXPECT_EQ(uploader_->Deleted(), std::vector<std::string>{"key-Gone"});
  json::Value v;
  ASSERT_FALSE(json::Unmarshal(Faces(alice_, l), v));
  EXPECT_EQ(Strings(At(v, "resultObject.faces"), "meta.name"), std::vector<std::string>{"Kept"});
  // A second deletion finds no face and is 404. It also removes nothing from the store, as the
  // unchanged vector further down shows.
  auto twice = As(alice_, "DELETE", "/faces/" + std::to_string(gone.ID));
  EXPECT_EQ(twice.status, 404) << twice.body;

  // A photograph another live face still holds stays until that face goes too.
  auto other = List(alice_, "Visitors");
  auto first = Face(l, "Twin");
  auto second = Face(other, "Twin");
  // What follows depends on this: the lists differ, but both faces point at the one stored
  // photograph key-Twin.
  ASSERT_EQ(first.File.FileInfo.Key, second.File.FileInfo.Key);
  r = As(alice_, "DELETE", "/faces/" + std::to_string(first.ID));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(uploader_->Deleted(), std::vector<std::string>{"key-Gone"}) << "the twin still holds it";
  r = As(alice_, "DELETE", "/faces/" + std::to_string(second.ID));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(uploader_->Deleted(), (std::vector<std::string>{"key-Gone", "key-Twin"}));

  // The database change stands when the store refuses: the face is gone either way.
  uploader_->FailDelete("key-Kept", core::errors::New("the store refuses"));
  r = As(alice_, "DELETE", "/faces/" + std::to_string(kept.ID));
  EXPECT_EQ(r.status, 200) << r.body;
  ASSERT_FALSE(json::Unmarshal(Faces(alice_, l), v));
  EXPECT_EQ(At(v, "resultObject.totalCount").AsInt(), 0);

  // Five DELETE requests give five events, oldest first; the second is the repeated deletion that
  // got 404.
  auto audit = E().AuditOf(alice_.Email, 5);
  ASSERT_EQ(audit.size(), 5u);
  EXPECT_EQ(audit[0]["event_type"].AsString(), "audit.face.delete.success");
  EXPECT_EQ(audit[1]["event_type"].AsString(), "audit.face.delete.failed");
}

TEST_F(FaceRoutes, APhotographStaysWhileItsFaceCannotBeDeleted) {
  auto l = List(alice_, "Staff");
  auto f = Face(l, "Kept");
  // The file rows cannot be marked: the transaction fails before anything is removed.
  auto sql = [&](const std::string& q) { ASSERT_FALSE(E().DB().Exec(q).error()) << q; };
  // The function must exist before the trigger that calls it. From then on an UPDATE of any row in
  // file_info raises an error, which is how the deletion of the face is made to fail.
  sql("CREATE FUNCTION refuse_face_delete() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'refused'; END $$ "
      "LANGUAGE plpgsql");
  sql("CREATE TRIGGER refuse_face_delete BEFORE UPDATE ON file_info FOR EACH ROW EXECUTE FUNCTION "
      "refuse_face_delete()");
  auto r = As(alice_, "DELETE", "/faces/" + std::to_string(f.ID));
  // The trigger goes first, because PostgreSQL refuses to drop a function that a trigger still
  // uses. Both go before the checks, so a failed check does not leave them in place.
  sql("DROP TRIGGER refuse_face_delete ON file_info");
  sql("DROP FUNCTION refuse_face_delete()");
  EXPECT_EQ(r.status, 500) << r.body;
  // The order matters here: the photograph may be removed after the database change has succeeded,
  // not before. Otherwise the face that is still listed below would have lost its picture.
  EXPECT_TRUE(uploader_->Deleted().empty());
  json::Value v;
  ASSERT_FALSE(json::Unmarshal(Faces(alice_, l), v));
  EXPECT_EQ(Strings(At(v, "resultObject.faces"), "meta.name"), std::vector<std::string>{"Kept"});
}

TEST_F(FaceRoutes, ADeletedListIsNoLongerListedNorItsFaces) {
  auto gone = List(alice_, "Gone");
  Face(gone, "Ann");
  auto kept = List(alice_, "Kept");
  auto r = As(alice_, "DELETE", "/faceLists/" + std::to_string(gone.ID));
  ASSERT_EQ(r.status, 200) << r.body;
  auto lists = As(alice_, "GET", "/faceLists");
  EXPECT_EQ(Strings(At(lists.JSON(), "resultObject"), "faceList.name"), std::vector<std::string>{"Kept"});
  // alice owned the list, and its faces are now 404 and not 403: to this route a deleted list does
  // not exist.
  auto faces = As(alice_, "GET", "/faceLists/" + std::to_string(gone.ID) + "/faces");
  EXPECT_EQ(faces.status, 404) << faces.body;
  // A single event, although the list held a face: the faces of a deleted list are not recorded
  // one by one.
  auto audit = E().AuditOf(alice_.Email);
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["event_type"].AsString(), "audit.face.list.delete.success");
}

// Bodies of unknown length: an upload must declare its size, a list body is cut at the cap.
TEST_F(FaceRoutes, ChunkedBodies) {
  auto l = List(alice_, "Staff");
  // net::Dial gets host and port, so the scheme is cut off the front of the URL.
  std::string addr = E().URL().substr(std::string("http://").size());
  std::string token = E().AccessToken(alice_);
  // Writes the request by hand, to have a chunked body without Content-Length. A chunk's size is
  // given in hex, so 10 bytes are announced as "a", and the chunk of size 0 ends the body.
  // "Connection: close" makes the server close after its reply, which is what lets ReadAll finish.
  auto send = [&](const std::string& target, const std::string& type, size_t size) {
    auto conn = net::Dial(addr, 5 * core::Second);
    EXPECT_TRUE(conn.ok());
    // Without a connection there is nothing to write to; the empty string then fails the status
    // checks of the caller.
    if (!conn.ok()) return std::string();
    std::string req = "POST " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: " + token +
                      "\r\nContent-Type: " + type + "\r\nTransfer-Encoding: chunked\r\n\r\n" +
                      core::Sprintf("%x", size) + "\r\n" + std::string(size, 'y') + "\r\n0\r\n\r\n";
    EXPECT_FALSE((*conn)->Write(req));
    auto all = io::ReadAll(**conn);
    return all.ok() ? *all : std::string();
  };
  const std::string faces = "/api/v1/faceLists/" + std::to_string(l.ID) + "/faces";
  // Both upload routes, for one photograph and for many, must ask for the length before anything
  // else about the body matters: the ten bytes sent are neither an image nor a form.
  for (const auto& [target, type] : std::vector<std::pair<std::string, std::string>>{
           {faces + "?name=Ann", "image/jpeg"}, {faces + "/bulk", "multipart/form-data; boundary=b"}}) {
    std::string r = send(target, type, 10);
    // rfind with position 0 can match at the start and nowhere else, so this checks how the reply
    // begins.
    EXPECT_EQ(r.rfind("HTTP/1.1 400", 0), 0u) << target << ": " << r;
    EXPECT_NE(r.find("Content-Length.Content-Length.Header not found"), std::string::npos) << r;
  }
  // 16,777,217 bytes, sent without a declared length, so the excess can be noticed only while the
  // body is read.
  std::string big = send("/api/v1/faceLists", "application/json", (16 << 20) + 1);
  EXPECT_EQ(big.rfind("HTTP/1.1 413", 0), 0u) << big.substr(0, 300);
  EXPECT_NE(big.find("request.body.too.large"), std::string::npos) << big.substr(0, 300);
  EXPECT_TRUE(uploader_->Deleted().empty());
  json::Value v;
  ASSERT_FALSE(json::Unmarshal(Faces(alice_, l), v));
  EXPECT_EQ(At(v, "resultObject.totalCount").AsInt(), 0);
}

TEST_F(FaceRoutes, TheAnalyticsProgramReadsListsAndPreviews) {
  auto l = List(alice_, "Staff");
  auto ann = Face(l, "Ann", "Smith");
  auto empty = Raw("POST", "/tvc/v1/faces/previews", R"({"vmsIDs":[]})");
  ASSERT_EQ(empty.status, 200) << empty.body << json::Marshal(LogEntries("panic recovered"));
  EXPECT_EQ(empty.body, R"({"facePreviews":[]})");
  EXPECT_FALSE(empty.header.Has("X-Request-Id"));

  // The unknown id "nobody" is passed over without an error: two ids are asked for and one preview
  // comes back.
  auto some = Raw("POST", "/tvc/v1/faces/previews", R"({"vmsIDs":[")" + ann.VmsID + R"(","nobody"]})");
  ASSERT_EQ(some.status, 200) << some.body << LogEntries("GetFacesPreviews failed").size();
  json::Value p = At(some.JSON(), "facePreviews");
  ASSERT_EQ(p.size(), 1u) << some.body;
  EXPECT_EQ(At(El(p, 0), "vmsID").AsString(), ann.VmsID);
  EXPECT_EQ(At(El(p, 0), "surname").AsString(), "Smith");
  EXPECT_TRUE(At(El(p, 0), "title").IsNull()) << some.body;
  EXPECT_EQ(At(El(p, 0), "previewLink").AsString(), "th/key-Ann");

  struct Case {
    std::string query;
    int status;
  };
  // A missing, malformed or unknown userId ends in the same 500 with the same generic body, so the
  // caller cannot tell the three apart.
  for (const auto& tc : std::vector<Case>{
           {"?userId=" + std::to_string(alice_.ID), 200}, {"", 500}, {"?userId=abc", 500}, {"?userId=999999", 500}}) {
    auto r = Raw("GET", "/tvc/v1/faceLists" + tc.query);
    EXPECT_EQ(r.status, tc.status) << tc.query << ": " << r.body;
    if (tc.status == 200) {
      EXPECT_EQ(Strings(At(r.JSON(), "resultObject"), "faceList.vms_id"), std::vector<std::string>{l.VmsID});
    } else {
      EXPECT_EQ(r.body, R"({"Body":{"result":"Error","error":"internal.server.error"}})") << tc.query;
    }
  }
}

// Photographs stored by the built upload service; bodies over 256 KiB are refused.
class FaceUploads : public FaceRoutes {
 protected:
  // 262,144 bytes. The size checks build their bodies from this constant, so they follow when it
  // changes.
  static constexpr int64_t kCap = 256 << 10;
  cloud::testing::EngineOptions WebOptions() override {
    // A copy, because the shared map is const; the body limit is added to the roomy rate limits
    // and does not replace them.
    auto env = kRoomyLimits;
    env["TARVOCLOUD_MAX_UPLOAD_BODY_SIZE"] = std::to_string(kCap);
    // uploader = true also tells SetUpDatabase to leave the upload service in its slot, so
    // uploader_ plays no part in these tests.
    return {.uploader = true, .env = env};
  }
  // Has the vips program write a black picture of 48 by 48 pixels; vips chooses the file format
  // from the extension, so "jpg" and "png" give real images of those kinds. The process id in the
  // name keeps test processes running side by side from sharing a file.
  static std::string Image(const std::string& format) {
    std::string path = ::testing::TempDir() + "/web-face-" + std::to_string(::getpid()) + "." + format;
    int rc = std::system(("/usr/bin/vips black " + path + " 48 48 >/dev/null 2>&1").c_str());
    EXPECT_EQ(rc, 0) << "vips could not make an image";
    std::ifstream f(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), {});
    std::remove(path.c_str());
    return bytes;
  }
  Reply Upload(const model::User& u, const model::FaceListDescription& l, const std::string& query,
               const std::string& body, const std::string& type) {
    return As(u, "POST", "/faceLists/" + std::to_string(l.ID) + "/faces" + query, body, {{"Content-Type", type}});
  }
  // An empty file_name or type leaves that header text out, so a test can send a part that
  // declares no type.
  struct Part {
    std::string file_name, type, content;
  };
  // Puts the multipart body together by hand. A part opens with "--" and the boundary, and a blank
  // line divides its headers from its content. The closing boundary carries "--" at the end as
  // well, which marks the end of the form.
  Reply Bulk(const model::User& u, const model::FaceListDescription& l, const std::vector<Part>& parts) {
    const std::string b = "face-boundary-42";
    std::string body;
    for (const auto& p : parts) {
      body += "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"";
      if (!p.file_name.empty()) body += "; filename=\"" + p.file_name + "\"";
      body += "\r\n";
      if (!p.type.empty()) body += "Content-Type: " + p.type + "\r\n";
      body += "\r\n" + p.content + "\r\n";
    }
    body += "--" + b + "--\r\n";
    return As(u, "POST", "/faceLists/" + std::to_string(l.ID) + "/faces/bulk", body,
              {{"Content-Type", "multipart/form-data; boundary=" + b}});
  }
};

TEST_F(FaceUploads, ASinglePhotographIsCheckedStoredAndLinked) {
  auto l = List(alice_, "Staff");
  const std::string jpeg = Image("jpg");
  struct Case {
    std::string query, type;
    int status;
    std::string key;
  };
  // The type is matched as a whole: image/jpeg with a parameter behind it is refused just like
  // text/plain. A photograph sent without a name is a 400 even though the image itself is good.
  std::vector<Case> refused = {
      {"", "image/jpeg", 400, "name.name.Post param not found"},
      {"?name=Ann", "image/jpeg; charset=binary", 415, "unsupported mime-type"},
      {"?name=Ann", "text/plain", 415, "unsupported mime-type"},
  };
  for (const auto& tc : refused) {
    auto r = Upload(alice_, l, tc.query, jpeg, tc.type);
    EXPECT_EQ(r.status, tc.status) << tc.query << " " << tc.type << ": " << r.body;
    EXPECT_EQ(At(r.JSON(), "messageKey").AsString(), tc.key) << r.body;
  }
  // One byte over the cap. The content is no image either, but the size is what gets reported.
  auto big = Upload(alice_, l, "?name=Big", std::string(kCap + 1, 'x'), "image/png");
  EXPECT_EQ(big.status, 413) << big.body;
  EXPECT_EQ(At(big.JSON(), "messageKey").AsString(), "request.body.too.large") << big.body;

  // The view role may read the list and still gets 403 for an upload, while add is enough for it.
  auto view = E().CreateUser(), add = E().CreateUser();
  Share(l, view, "view");
  Share(l, add, "add");
  EXPECT_EQ(Upload(view, l, "?name=Ann", jpeg, "image/jpeg").status, 403);
  // %20 is decoded to a blank, both in the reply and in the name stored with the face.
  auto r = Upload(add, l, "?name=Ann%20Lee", jpeg, "image/jpeg");
  ASSERT_EQ(r.status, 201) << r.body;
  json::Value face = At(r.JSON(), "resultObject");
  EXPECT_EQ(At(face, "meta.name").AsString(), "Ann Lee");
  // The built service signs its links, so the name of the parameter is looked for and not a fixed
  // link.
  EXPECT_NE(At(face, "downloadLink").AsString().find("uploaderSign="), std::string::npos) << r.body;
  EXPECT_NE(At(face, "previewLink").AsString(), "") << r.body;

  json::Value v;
  ASSERT_FALSE(json::Unmarshal(Faces(alice_, l), v));
  EXPECT_EQ(Strings(At(v, "resultObject.faces"), "meta.name"), std::vector<std::string>{"Ann Lee"});
  // One event for this user: the refused uploads before it were sent by alice_ and view.
  auto audit = E().AuditOf(add.Email);
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["event_type"].AsString(), "audit.face.upload.success");
}

TEST_F(FaceUploads, ABulkUploadSkipsWhatIsNoPhotographAndSplitsFileNames) {
  auto l = List(alice_, "Staff");
  const std::string jpeg = Image("jpg"), png = Image("png");
  // The text file is passed over and does not fail the rest, so three parts give two faces.
  auto r = Bulk(alice_, l,
                {{"notes.txt", "text/plain", "not a face"},
                 {"Smith_John_Sales_1.jpg", "image/jpeg", jpeg},
                 {"Lee.png", "image/png", png}});
  ASSERT_EQ(r.status, 201) << r.body;
  json::Value got = At(r.JSON(), "resultObject");
  ASSERT_EQ(got.size(), 2u) << r.body;

  json::Value v;
  ASSERT_FALSE(json::Unmarshal(Faces(alice_, l, "?sort=name"), v));
  json::Value faces = At(v, "resultObject.faces");
  ASSERT_EQ(faces.size(), 2u) << json::Marshal(v);
  // The file name is split at the underscores: Smith_John_Sales_1.jpg gives surname Smith, name
  // John and department Sales. Lee.png has no underscore, so the whole file name, extension
  // included, becomes the name.
  EXPECT_EQ(At(El(faces, 0), "meta.name").AsString(), "John");
  EXPECT_EQ(At(El(faces, 0), "meta.surname").AsString(), "Smith");
  EXPECT_EQ(At(El(faces, 0), "meta.department").AsString(), "Sales");
  EXPECT_EQ(At(El(faces, 1), "meta.name").AsString(), "Lee.png");

  // An upload with no photograph in it still counts as done: 201, an empty array and a success
  // event. b.gif declares no type and is skipped like the text file.
  auto none = Bulk(alice_, l, {{"a.txt", "text/plain", "x"}, {"b.gif", "", "y"}});
  ASSERT_EQ(none.status, 201) << none.body;
  EXPECT_EQ(At(none.JSON(), "resultObject").size(), 0u) << none.body;
  EXPECT_TRUE(At(none.JSON(), "resultObject").IsArray()) << none.body;

  // The content alone is exactly as large as the cap; the boundaries and part headers around it
  // push the body over.
  auto big = Bulk(alice_, l, {{"big.jpg", "image/jpeg", std::string(kCap, 'x')}});
  EXPECT_EQ(big.status, 413) << big.body;
  auto plain =
      As(alice_, "POST", "/faceLists/" + std::to_string(l.ID) + "/faces/bulk", "x", {{"Content-Type", "text/plain"}});
  EXPECT_EQ(plain.status, 500) << plain.body;
  // back() reads the newest event, because the number of events is checked as a lower bound and
  // not exactly. It belongs to the request whose body was no form.
  auto audit = E().AuditOf(alice_.Email, 3);
  ASSERT_GE(audit.size(), 3u);
  EXPECT_EQ(audit[0]["event_type"].AsString(), "audit.face.bulk.upload.success");
  EXPECT_EQ(audit[1]["event_type"].AsString(), "audit.face.bulk.upload.success");
  EXPECT_EQ(audit.back()["event_type"].AsString(), "audit.face.bulk.upload.failed");
}

// A list filled by both uploads, read by a viewer, pulled by an on-site server, and a
// deleted face reported to it as removed.
TEST_F(FaceUploads, FacesFromUploadToTheOnSiteServer) {
  auto made = As(alice_, "POST", "/faceLists", R"({"name":"Staff","description":"office","score":0.7})");
  ASSERT_EQ(made.status, 201) << made.body;
  // Filled in by hand from the reply; Upload, Bulk, Faces and Share read nothing of it but ID and
  // OwnerID.
  model::FaceListDescription l;
  l.ID = At(made.JSON(), "resultObject.id").AsInt();
  l.OwnerID = alice_.ID;
  const std::string list = std::to_string(l.ID);
  auto one = Upload(alice_, l, "?name=Ann", Image("jpg"), "image/jpeg");
  ASSERT_EQ(one.status, 201) << one.body;
  const int64_t ann = At(one.JSON(), "resultObject.id").AsInt();
  auto bulk = Bulk(alice_, l,
                   {{"readme.txt", "text/plain", "skip me"}, {"Smith_John_Sales_1.jpg", "image/jpeg", Image("jpg")}});
  ASSERT_EQ(bulk.status, 201) << bulk.body;
  ASSERT_EQ(At(bulk.JSON(), "resultObject").size(), 1u) << bulk.body;

  json::Value v;
  // SMI finds John through his surname Smith, which came from the file name. Ann was uploaded with
  // a name alone and drops out.
  ASSERT_FALSE(json::Unmarshal(Faces(alice_, l, "?filter[any]=SMI&sort=-name"), v));
  EXPECT_EQ(Strings(At(v, "resultObject.faces"), "meta.name"), std::vector<std::string>{"John"});
  ASSERT_FALSE(json::Unmarshal(Faces(alice_, l, "?sort=name"), v));
  EXPECT_EQ(Strings(At(v, "resultObject.faces"), "meta.name"), (std::vector<std::string>{"Ann", "John"}));

  Share(l, bob_, "view");
  EXPECT_EQ(As(bob_, "PATCH", "/faceLists/" + list, R"({"name":"Mine"})").status, 403);
  EXPECT_EQ(As(bob_, "GET", "/faceLists/" + list + "/faces").status, 200);

  auto d = E().CreateDomain(alice_);
  // The on-site server presents the token of alice's domain, and through it receives the faces of
  // her list.
  Headers server{{"Authorization", E().DomainToken(d)}};
  auto diff = E().Do("GET", "/faces/diff?serverName=node-1", "", server);
  ASSERT_EQ(diff.status, 200) << diff.body;
  auto names = Strings(At(diff.JSON(), "faces.changed"), "name");
  // Sorted before comparing, so the check does not depend on the order inside the diff.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Ann", "John"})) << diff.body;
  // Reports back the version that node-1 has taken over. The diff requested after the deletion
  // then has a known state to be compared with, and lists Ann as removed.
  auto saved =
      E().Do("POST", "/faces/status",
             R"({"serverName":"node-1","version":")" + At(diff.JSON(), "version").AsString() + R"("})", server);
  EXPECT_EQ(saved.status, 200) << saved.body;

  std::string ann_vms;
  // The diff names a removed face by its vms_id and not by the numeric id used in the client
  // paths, so the value to expect is read from the row.
  ASSERT_FALSE(E().DB().QueryRow("SELECT vms_id FROM face WHERE id = $1", ann).Scan(ann_vms));
  ASSERT_EQ(As(alice_, "DELETE", "/faces/" + std::to_string(ann)).status, 200);
  auto after = E().Do("GET", "/faces/diff?serverName=node-1", "", server);
  ASSERT_EQ(after.status, 200) << after.body;
  EXPECT_EQ(Strings(At(after.JSON(), "faces.removed"), "id"), std::vector<std::string>{ann_vms}) << after.body;
}

}  // namespace
}  // namespace local_tarvocloud::handler::rest
