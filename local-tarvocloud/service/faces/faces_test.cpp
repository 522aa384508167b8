#include "local-tarvocloud/service/faces/faces.h"

#include <gtest/gtest.h>

#include <mutex>

#include "local-tarvocloud/model/domain_services.h"
#include "local-tarvocloud/model/file_lists.h"
#include "local-tarvocloud/model/files.h"
#include "local-tarvocloud/model/more.h"
#include "local-tarvocloud/service/files/files.h"
#include "local-tarvocloud/service/helper/testing/testsupport.h"
#include "local-tarvocloud/service/uploader/models/models.h"
#include "local-tarvocloud/util/errors.h"
#include "local-tarvocloud/util/params.h"
#include "platform/http/multipart.h"
#include "testing/pg/pg.h"

namespace local_tarvocloud::service::faces {
namespace {

// Stores what starts like a JPEG and refuses anything else, as the upload service refuses
// what it cannot decode; records deletions; links made from the key.
class FakeUploader : public model::testsupport::UploaderStub {
 public:
  std::mutex mu;
  int next = 0;
  std::vector<std::string> deleted;
  int64_t month_used = 0;
  core::Result<model::FileID> UploadFile(const model::UploadFileParams& p) override {
    auto body = io::ReadAll(*p.Body);
    if (!body.ok() || !body->starts_with("\xFF\xD8")) return core::errors::New("unsupported image format");
    std::lock_guard l(mu);
    return model::FileID{++next, "key" + std::to_string(next)};
  }
  core::Error DeleteFile(const std::string& key) override {
    std::lock_guard l(mu);
    deleted.push_back(key);
    return nullptr;
  }
  core::Result<model::FileLinks> CreateLinks(const model::FileID& f) override {
    return model::FileLinks{"dl/" + f.Key, "th/" + f.Key};
  }
  core::Result<model::StorageQuota> GetQuotaForUser(model::TVCContext&, int64_t id) override {
    model::StorageQuota q;
    q.UserID = id;
    q.UserDailyQuota = 1000000;
    q.UserMonthlyQuota = 2000000;
    return q;
  }
  core::Result<std::shared_ptr<service::uploader::models::Quota>> GetUsedQuotaForUser(model::TVCContext&,
                                                                                      int64_t) override {
    auto q = std::make_shared<service::uploader::models::Quota>();
    q->MonthlyUsed = month_used;
    return q;
  }
};

class Marks : public model::testsupport::SynchronizationServiceStub {
 public:
  std::mutex mu;
  std::vector<std::vector<int64_t>> marked;
  core::Error MarkFacesConfigurationChangedForUsers(model::DBContext&, const std::vector<int64_t>& ids) override {
    std::lock_guard l(mu);
    marked.push_back(ids);
    return nullptr;
  }
};

class SQLUsers : public model::testsupport::UserServiceStub {
 public:
  core::Result<std::optional<model::User>> GetUserByEmail(model::DBContext& c, const std::string& email) override {
    auto rows = TC_TRY(c.GetTx().Query("SELECT id FROM users WHERE lower(email) = lower($1)", email));
    if (!rows.Next()) return std::optional<model::User>();
    model::User u;
    TC_CHECK(rows.Scan(u.ID));
    return std::optional<model::User>(u);
  }
};

class Params : public model::FacesListParams {
 public:
  std::string filter;
  std::vector<std::string> sort;
  int limit = 20;
  int64_t offset = 0;
  int Limit() const override { return limit; }
  std::string MetaFilter() const override { return filter; }
  int64_t Offset() const override { return offset; }
  util::ListPageParamsImpl PageParams() const override {
    util::ListPageParamsImpl p;
    p.SetLimit(limit);
    p.SetOffset(offset);
    return p;
  }
  void SetLimit(int l) override { limit = l; }
  void SetOffset(int64_t o) override { offset = o; }
  std::vector<std::string> SortBy() const override { return sort; }
};

std::string Describe(const core::Error& err) {
  if (!err) return "ok";
  if (const auto* e = util::AsAppError(err)) return std::to_string(e->HTTPStatus) + " " + e->ErrorStr;
  return "plain " + err.Message();
}

model::User U(int64_t id) {
  model::User u;
  u.ID = id;
  return u;
}

constexpr int64_t kOwner = 1, kEditor = 2, kAdder = 3;

class FacesTest : public tctest::pg::DatabaseTest {
 protected:
  void SetUpDatabase() override {
    auto p = db_->NewPool();
    ASSERT_TRUE(p.ok());
    s_.db = *p;
    s_.slots.UploaderService = up_;
    s_.slots.SynchronizationService = marks_;
    s_.slots.FileInfoService = files_;
    s_.slots.FaceService = svc_;
    s_.slots.UserService = std::make_shared<SQLUsers>();
    std::string users;
    for (int id = 1; id <= 3; id++)
      users += (id > 1 ? "," : "") + core::Sprintf("(%d, 't', 'u%d@x', 'en', 'p', 's', now(), 'x', now())", id, id);
    auto r = s_.db->Exec(
        "INSERT INTO users (id, title, email, locale, password, salt, create_time, tvn_password, tvn_change_time) "
        "VALUES " +
        users);
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }
  // Runs fn in a scope of its own, as the handlers do.
  core::Error Tx(const std::function<core::Error(model::TVCContext&)>& fn) { return s_.DoInNewContext(fn); }
  model::FaceListDescription List(int64_t owner, const std::string& name) {
    model::FaceListDescription l;
    EXPECT_FALSE(Tx([&](model::TVCContext& c) -> core::Error {
      l = TC_TRY(svc_->CreateFaceListDescription(c, U(owner), name, "", 0.5));
      return nullptr;
    }));
    return l;
  }
  void Share(const model::FaceListDescription& l, int64_t user, const std::string& role) {
    auto r = s_.db->Exec(
        "INSERT INTO face_list_share (face_list_id, role, user_id, from_user_id, from_time) VALUES ($1, $2, $3, $4, "
        "now())",
        l.ID, role, user, l.OwnerID);
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }
  model::FaceDescription Face(const model::FaceListDescription& l, const std::string& name,
                              const std::string& comment = "", std::optional<std::string> surname = std::nullopt,
                              int minute = 0) {
    model::FaceDescription f;
    f.FaceListID = l.ID;
    f.FaceListVmsID = l.VmsID;
    f.VmsID = "vms-" + name;
    f.Name = name;
    f.Comment = comment;
    f.Surname = surname;
    f.File.FileInfo.Key = "k-" + name;
    f.File.FileInfo.OwnerID = l.OwnerID;
    f.File.FileInfo.CreationTime = core::Time::Date(2026, 1, 1).Add(minute * core::Minute);
    f.File.FileInfo.MimeType = "image/jpeg";
    f.File.FileInfo.OriginalName = name + ".jpg";
    model::FaceDescription out;
    EXPECT_FALSE(Tx([&](model::TVCContext& c) -> core::Error {
      out = TC_TRY(svc_->CreateFaceDescription(c, f));
      return nullptr;
    }));
    return out;
  }
  std::vector<std::string> Names(int64_t user, int64_t list, const Params& p, std::string* err = nullptr,
                                 int* total = nullptr) {
    std::vector<std::string> out;
    core::Error e = Tx([&](model::TVCContext& c) -> core::Error {
      auto page = TC_TRY(svc_->ListFaceDescriptions(c, U(user), list, p));
      for (const auto& f : page.Faces) out.push_back(f.Name);
      if (total) *total = page.Total;
      return nullptr;
    });
    if (err) *err = Describe(e);
    return out;
  }
  int64_t LiveFaces(int64_t list) {
    int64_t n = -1;
    EXPECT_FALSE(s_.db
                     ->QueryRow("SELECT count(*) FROM face JOIN file_info f ON f.id = face.file_info_id "
                                "WHERE face.face_list_id = $1 AND f.history_time IS NULL",
                                list)
                     .Scan(n));
    return n;
  }

  std::shared_ptr<FakeUploader> up_ = std::make_shared<FakeUploader>();
  std::shared_ptr<Marks> marks_ = std::make_shared<Marks>();
  std::shared_ptr<model::FileInfoService> files_ = files::NewFileInfoService();
  std::shared_ptr<model::FaceService> svc_ = NewFaceService(files_, core::SystemClock(), {.Workers = 2});
  helper::testsupport::FakeServices s_;
};

TEST(FaceNames, TheFileNameGivesSurnameNameAndDepartment) {
  struct Case {
    std::string file, name;
    std::optional<std::string> surname, department;
  } cases[] = {
      {"Doe_Jane_Sales_01.jpg", "Jane", "Doe", "Sales"},
      {"Doe.Jane.jpg", "Jane", "Doe", std::nullopt},
      {"Doe Jane.jpg", "Doe Jane.jpg", std::nullopt, std::nullopt},
      {"a.b.c_d_e.png", "d", "a.b.c", "c_d_e"},
  };
  for (const auto& c : cases) {
    auto n = NamesFromFileName(c.file);
    EXPECT_EQ(n.Name, c.name) << c.file;
    EXPECT_EQ(n.Surname, c.surname) << c.file;
    EXPECT_EQ(n.Department, c.department) << c.file;
  }
}

TEST_F(FacesTest, ListNamesAreUniquePerOwnerAmongLiveLists) {
  auto staff = List(kOwner, "Staff");
  EXPECT_GT(staff.ID, 0);
  EXPECT_FALSE(staff.VmsID.empty());
  EXPECT_TRUE(staff.ChangeTime.IsZero());
  EXPECT_EQ(marks_->marked.back(), std::vector<int64_t>{kOwner});
  auto again = [&](int64_t owner, const std::string& name) {
    return Describe(
        Tx([&](model::TVCContext& c) { return svc_->CreateFaceListDescription(c, U(owner), name, "", 0.5).error(); }));
  };
  EXPECT_EQ(again(kOwner, "Staff"), "400 face_list.already.exists");
  EXPECT_EQ(again(kOwner, "staff"), "ok");  // letter case counts
  EXPECT_EQ(again(kEditor, "Staff"), "ok");
  // A rename onto another live list's name is the index's refusal.
  auto lower = List(kOwner, "Guests");
  lower.Name = "Staff";
  EXPECT_TRUE(Describe(Tx([&](model::TVCContext& c) {
                return svc_->UpdateFaceListDescription(c, lower);
              })).starts_with("plain "));
  // A deleted list's name is free again; its faces' rows go with it.
  Face(staff, "x");
  ASSERT_FALSE(Tx([&](model::TVCContext& c) { return svc_->DeleteFaceListDescription(c, staff); }));
  EXPECT_EQ(LiveFaces(staff.ID), 0);
  EXPECT_EQ(again(kOwner, "Staff"), "ok");
  std::vector<model::FaceListDescriptionWithUserRole> mine;
  ASSERT_FALSE(Tx([&](model::TVCContext& c) -> core::Error {
    mine = TC_TRY(svc_->GetFaceListDescriptions(c, U(kOwner)));
    return nullptr;
  }));
  ASSERT_EQ(mine.size(), 3u);
  EXPECT_EQ(mine[0].FaceList->Name, "Guests");
}

TEST_F(FacesTest, ListingFiltersSortsAndPages) {
  auto l = List(kOwner, "L");
  Face(l, "Ann", "front door", std::string("Zed"), 1);
  Face(l, "Bob", "back_door", std::string("Young"), 2);
  Face(l, "Cid", "garage", std::nullopt, 3);
  struct Case {
    std::string filter;
    std::vector<std::string> sort;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}, {"Cid", "Bob", "Ann"}},  // newest photographs first
      {"", {"age"}, {"Cid", "Bob", "Ann"}},
      {"", {""}, {"Cid", "Bob", "Ann"}},
      {"", {"name"}, {"Ann", "Bob", "Cid"}},
      {"", {"-surname"}, {"Cid", "Ann", "Bob"}},  // NULL first when descending
      {"", {"uploadedTime"}, {"Ann", "Bob", "Cid"}},
      {"DOOR", {"name"}, {"Ann", "Bob"}},
      {"k_d", {"name"}, {"Bob"}},  // "_" is any one character
      {"young", {}, {"Bob"}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) {
    Params p;
    p.filter = c.filter;
    p.sort = c.sort;
    std::string err;
    EXPECT_EQ(Names(kOwner, l.ID, p, &err), c.want) << c.filter << " " << (c.sort.empty() ? "" : c.sort[0]) << err;
  }
  Params page;
  page.sort = {"name"};
  page.limit = 1;
  page.offset = 1;
  int total = 0;
  EXPECT_EQ(Names(kOwner, l.ID, page, nullptr, &total), std::vector<std::string>{"Bob"});
  EXPECT_EQ(total, 3);
  std::string err;
  Share(l, kAdder, "view");
  EXPECT_EQ(Names(kAdder, l.ID, page, &err), std::vector<std::string>{"Bob"});
  Names(kEditor, l.ID, page, &err);
  EXPECT_EQ(err, core::Sprintf("403 user %d has not access to face list %d", kEditor, l.ID));
  // Previews: known ids only, with the thumbnail link.
  std::vector<model::FacePreview> previews;
  ASSERT_FALSE(Tx([&](model::TVCContext& c) -> core::Error {
    previews = TC_TRY(svc_->GetFacesPreviewLinks(c, {"vms-Ann", "vms-nobody"}));
    return nullptr;
  }));
  ASSERT_EQ(previews.size(), 1u);
  EXPECT_EQ(previews[0].PreviewLink, "th/k-Ann");
  EXPECT_EQ(previews[0].Surname, std::optional<std::string>("Zed"));
}

TEST_F(FacesTest, AnUpdateWithoutAttributesMarksNothing) {
  auto a = List(kOwner, "A");
  Share(a, kEditor, "edit");
  auto fa = Face(a, "fa");
  marks_->marked.clear();
  ASSERT_FALSE(Tx([&](model::TVCContext& ctx) { return svc_->UpdateFaceDescription(ctx, a, fa.ID, {}); }));
  EXPECT_TRUE(marks_->marked.empty());
  model::FaceMetaParams meta;
  meta.Comment = "seen";
  ASSERT_FALSE(Tx([&](model::TVCContext& ctx) { return svc_->UpdateFaceDescription(ctx, a, fa.ID, meta); }));
  ASSERT_EQ(marks_->marked.size(), 1u);
  EXPECT_EQ(marks_->marked[0], (std::vector<int64_t>{kOwner, kEditor}));
}

TEST_F(FacesTest, MovedFacesKeepTheirAttributesAndEveryListIsMarkedOnce) {
  auto a = List(kOwner, "A"), b = List(kEditor, "B"), c = List(kOwner, "C");
  Share(b, kOwner, "edit");
  Share(c, kEditor, "edit");
  auto fa = Face(a, "fa"), fb = Face(b, "fb");
  model::FaceMetaParams meta;
  meta.AdditionalComment = "vip";
  meta.Age = 40;
  meta.Gender = "female";
  meta.Title = "Dr";
  ASSERT_FALSE(Tx([&](model::TVCContext& ctx) { return svc_->UpdateFaceDescription(ctx, a, fa.ID, meta); }));
  marks_->marked.clear();
  ASSERT_FALSE(Tx([&](model::TVCContext& ctx) { return svc_->MoveFaces(ctx, U(kOwner), c.ID, {fa.ID, fb.ID}); }));
  ASSERT_EQ(marks_->marked.size(), 1u);
  EXPECT_EQ(marks_->marked[0], (std::vector<int64_t>{kOwner, kEditor}));
  EXPECT_EQ(LiveFaces(a.ID), 0);
  EXPECT_EQ(LiveFaces(b.ID), 0);
  Params p;
  p.sort = {"name"};
  std::vector<model::FaceDescription> moved;
  ASSERT_FALSE(Tx([&](model::TVCContext& ctx) -> core::Error {
    moved = TC_TRY(svc_->ListFaceDescriptions(ctx, U(kOwner), c.ID, p)).Faces;
    return nullptr;
  }));
  ASSERT_EQ(moved.size(), 2u);
  EXPECT_NE(moved[0].ID, fa.ID);
  EXPECT_NE(moved[0].VmsID, fa.VmsID);
  EXPECT_EQ(moved[0].FaceListVmsID, c.VmsID);
  EXPECT_EQ(moved[0].File.FileInfo.Key, "k-fa");  // the photograph is shared
  EXPECT_EQ(moved[0].AdditionalComment, std::optional<std::string>("vip"));
  EXPECT_EQ(moved[0].Age, std::optional<int64_t>(40));
  EXPECT_EQ(moved[0].Gender, std::optional<std::string>("female"));
  EXPECT_EQ(moved[0].Title, std::optional<std::string>("Dr"));
  // An "add" share of the target is not enough; nothing changes.
  auto d = List(kEditor, "D");
  Share(d, kOwner, "add");
  EXPECT_EQ(Describe(Tx([&](model::TVCContext& ctx) { return svc_->MoveFaces(ctx, U(kOwner), d.ID, {moved[0].ID}); })),
            "403 not.authorized");
  EXPECT_EQ(LiveFaces(c.ID), 2);
  EXPECT_EQ(Describe(Tx([&](model::TVCContext& ctx) { return svc_->MoveFaces(ctx, U(kOwner), c.ID, {999}); })),
            "400 no face from faceIds is on the face lists");
  // Deleting the moved faces deletes their photographs now no live row holds them.
  ASSERT_FALSE(Tx([&](model::TVCContext& ctx) {
    return svc_->DeleteManyFaces(ctx, U(kOwner), {moved[0].ID, moved[1].ID});
  }));
  auto deleted = up_->deleted;
  std::sort(deleted.begin(), deleted.end());
  EXPECT_EQ(deleted, (std::vector<std::string>{"k-fa", "k-fb"}));
}

TEST_F(FacesTest, APhotographAnotherFaceHoldsIsKept) {
  auto a = List(kOwner, "A"), c = List(kOwner, "C");
  auto f = Face(a, "f");
  // A second live face on the same photograph, as a move that committed leaves it.
  model::FaceDescription twin = f;
  twin.FaceListID = c.ID;
  twin.VmsID = "vms-twin";
  ASSERT_FALSE(Tx([&](model::TVCContext& ctx) -> core::Error {
    TC_TRY(svc_->CreateFaceDescription(ctx, twin));
    return nullptr;
  }));
  ASSERT_FALSE(Tx([&](model::TVCContext& ctx) { return svc_->DeleteFaceDescription(ctx, a, f.ID); }));
  EXPECT_TRUE(up_->deleted.empty());
  // A deletion that rolls back deletes nothing either.
  EXPECT_TRUE(Tx([&](model::TVCContext& ctx) -> core::Error {
    TC_CHECK(svc_->DeleteManyFaces(ctx, U(kOwner), {twin.ID + 0}));
    return core::errors::New("later step failed");
  }));
  EXPECT_TRUE(up_->deleted.empty());
}

std::string Multipart(const std::vector<std::tuple<std::string, std::string, std::string>>& parts) {
  std::string body;
  for (const auto& [name, type, data] : parts) {
    body += "--XB\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name + "\"\r\n";
    if (!type.empty()) body += "Content-Type: " + type + "\r\n";
    body += "\r\n" + data + "\r\n";
  }
  return body + "--XB--\r\n";
}

TEST_F(FacesTest, BulkUploadTriesEveryPartAndLogsEachFailure) {
  auto l = List(kOwner, "Bulk");
  std::vector<std::tuple<std::string, std::string, std::string>> parts;
  for (int i = 0; i < 14; i++)
    parts.emplace_back("Doe_P" + std::to_string(i) + "_Ops_1.jpg", "image/jpeg", "\xFF\xD8jpeg");
  parts.emplace_back("untyped.jpg", "", "\xFF\xD8");
  parts.emplace_back("loud.jpg", "image/JPEG", "\xFF\xD8");
  for (int i = 0; i < 4; i++) parts.emplace_back("broken" + std::to_string(i) + ".png", "image/png", "not an image");
  std::string body = Multipart(parts);
  io::StringReader in(body);
  http::MultipartReader mr(in, "XB");
  marks_->marked.clear();
  s_.sink->Clear();
  auto c = s_.CreateContext();
  auto faces = svc_->BulkCreateFaces(*c, mr, l, static_cast<int64_t>(body.size()));
  ASSERT_TRUE(faces.ok()) << faces.error().Message();
  EXPECT_EQ(faces->size(), 14u);
  EXPECT_EQ(LiveFaces(l.ID), 14);
  for (const auto& f : *faces) {
    EXPECT_EQ(f.Surname, std::optional<std::string>("Doe"));
    EXPECT_EQ(f.File.FileInfo.PreviewLink, "th/" + f.File.FileInfo.Key);
  }
  int mime = 0, upload = 0;
  for (const auto& line : s_.sink->Lines()) {
    if (line.find("failed check mime type") != std::string::npos) mime++;
    if (line.find("upload face error") != std::string::npos) {
      upload++;
      EXPECT_NE(line.find("\"fileName\":\"broken"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(mime, 2);
  EXPECT_EQ(upload, 4);
  EXPECT_EQ(marks_->marked.size(), 1u);
}

TEST_F(FacesTest, BulkUploadOverTheQuotaReadsNothing) {
  auto l = List(kOwner, "Bulk");
  up_->month_used = 1999990;
  class Untouchable : public io::Reader {
   public:
    bool read = false;
    core::Result<size_t> Read(char*, size_t) override {
      read = true;
      return size_t{0};
    }
  } in;
  http::MultipartReader mr(in, "XB");
  auto c = s_.CreateContext();
  EXPECT_EQ(Describe(svc_->BulkCreateFaces(*c, mr, l, 11).error()), "413 month quota exceeded");
  EXPECT_FALSE(in.read);
  up_->month_used = 1999989;  // reaching the allowance exactly passes
  EXPECT_TRUE(svc_->BulkCreateFaces(*c, mr, l, 11).ok());
}

TEST_F(FacesTest, AFailedInsertLeavesNoRowAndNoPhotograph) {
  auto l = List(kOwner, "Gone");
  ASSERT_FALSE(Tx([&](model::TVCContext& c) { return svc_->DeleteFaceListDescription(c, l); }));
  std::string body = Multipart({{"a.jpg", "image/jpeg", "\xFF\xD8"}});
  io::StringReader in(body);
  http::MultipartReader mr(in, "XB");
  auto c = s_.CreateContext();
  auto faces = svc_->BulkCreateFaces(*c, mr, l, 1);
  ASSERT_TRUE(faces.ok());
  EXPECT_TRUE(faces->empty());
  EXPECT_EQ(up_->deleted, std::vector<std::string>{"key1"});
  int64_t rows = -1;
  ASSERT_FALSE(s_.db->QueryRow("SELECT count(*) FROM file_info WHERE key = 'key1'").Scan(rows));
  EXPECT_EQ(rows, 0);
}

TEST_F(FacesTest, SharingAndTheDiffsItChanges) {
  auto a = List(kOwner, "A");
  auto theirs = List(kEditor, "Theirs");
  Face(a, "fa");
  auto share = [&](int64_t actor, std::vector<int64_t> ids, std::vector<model::ShareUserItem> items) {
    return Describe(Tx([&](model::TVCContext& c) { return svc_->ShareFaceList(c, ids, U(actor), items); }));
  };
  EXPECT_EQ(share(kOwner, {a.ID, a.ID}, {{"u2@x", "view"}}), "400 some face lists not exist");
  EXPECT_EQ(share(kOwner, {theirs.ID}, {{"u3@x", "view"}}),
            core::Sprintf("403 user %d has not access to list %d", kOwner, theirs.ID));
  EXPECT_EQ(share(kOwner, {a.ID}, {{"U1@X", "view"}}), "400 can not share list to owner");
  EXPECT_EQ(share(kOwner, {a.ID}, {{"u2@x", "view"}, {"ghost@x", "view"}}), "400 error.share.user.not.found");
  marks_->marked.clear();
  EXPECT_EQ(share(kOwner, {a.ID}, {{"u2@x", "view"}, {"U2@x", "edit"}}), "ok");
  EXPECT_EQ(marks_->marked.back(), (std::vector<int64_t>{kOwner, kEditor}));
  std::vector<model::FaceListShareWithEmail> shares;
  ASSERT_FALSE(Tx([&](model::TVCContext& c) -> core::Error {
    shares = TC_TRY(svc_->GetFaceListShares(c, a.ID));
    return nullptr;
  }));
  ASSERT_EQ(shares.size(), 1u);
  EXPECT_EQ(shares[0].FaceListShare.Role, "edit");
  EXPECT_EQ(shares[0].FromEmail, "u1@x");

  auto diff = [&](core::Time since) {
    model::FaceSynchronizationStatus st;
    EXPECT_FALSE(Tx([&](model::TVCContext& c) -> core::Error {
      st = TC_TRY(svc_->GetFacesDiff(c, kEditor, since));
      return nullptr;
    }));
    return st;
  };
  auto all = diff(core::Time());
  EXPECT_EQ(all.FaceLists.Changed.size(), 2u);  // the own list and the shared one
  ASSERT_EQ(all.Faces.Changed.size(), 1u);
  EXPECT_EQ(all.Faces.Changed[0].File.FileInfo.ShareLink, "dl/k-fa");
  EXPECT_TRUE(all.FaceLists.Removed.empty());
  core::Time before = core::Now().Add(-core::Minute);
  marks_->marked.clear();
  // Unsharing opens its own scopes.
  auto own = s_.CreateContext();
  EXPECT_EQ(Describe(svc_->DeleteShareFaceList(*own, {a.ID}, U(kOwner), {{"u3@x"}})),
            core::Sprintf("400 user with name u3@x has not share from user %d for face list %d", kOwner, a.ID));
  EXPECT_EQ(Describe(svc_->DeleteShareFaceList(*own, {a.ID}, U(kOwner), {{"u2@x"}})), "ok");
  EXPECT_EQ(marks_->marked.back(), std::vector<int64_t>{kEditor});
  auto after = diff(before);
  ASSERT_EQ(after.FaceLists.Removed.size(), 1u);
  EXPECT_EQ(after.FaceLists.Removed[0].ID, a.ID);
  EXPECT_TRUE(after.Faces.Changed.empty());
}

}  // namespace
}  // namespace local_tarvocloud::service::faces
