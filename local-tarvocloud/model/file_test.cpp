#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "local-tarvocloud/model/file_lists.h"
#include "local-tarvocloud/model/file_lists_fields.h"
#include "local-tarvocloud/model/file_params.h"
#include "local-tarvocloud/model/file_services.h"
#include "local-tarvocloud/model/records_fields.h"
#include "local-tarvocloud/util/errors.h"
#include "platform/http/httptest/httptest.h"
#include "platform/json/json.h"
#include "testing/pg/pg.h"

namespace local_tarvocloud::model {
namespace {

core::Time T(int64_t y, int mo, int d, int h, int mi, int s) { return core::Time::Date(y, mo, d, h, mi, s); }

// A client of the upload service serves wherever one operation group is wanted.
static_assert(std::is_convertible_v<UploaderClient*, UploadClient*> &&
              std::is_convertible_v<UploaderClient*, DownloadClient*> &&
              std::is_convertible_v<UploaderClient*, DeleteClient*> &&
              std::is_convertible_v<UploaderClient*, RemoveClient*> &&
              std::is_convertible_v<UploaderClient*, GetQuotaClient*>);
static_assert(std::is_convertible_v<ListMmExportFilesParameters*, ListFilesParams*>);

TEST(ListRecords, GoldenForms) {
  struct Case {
    std::string name, got, want;
  };
  LPRList list{1, 2, "l", "d", 0.5, "v", T(2020, 1, 1, 0, 0, 0), std::nullopt};
  LPRListWithRole own{list, std::nullopt, std::nullopt};
  LPRListWithRole shared{list, "viewer", "a@b.c"};
  LPRListShare share{3, 1, "viewer", 4, 2, T(2020, 1, 2, 0, 0, 0), std::nullopt, std::nullopt};
  LPRSyncStatus sync;
  sync.Version = T(2020, 1, 3, 0, 0, 0);
  LPRSyncStatus sync_full = sync;
  sync_full.Numbers = NumbersStatus{};
  sync_full.Lists = LPRListsStatus{{list}, {}};
  FaceListDescription fl{5, 2, "f", "", 0.5, "fv", T(2020, 1, 1, 0, 0, 0), std::nullopt};
  FacePreview preview;
  preview.VmsID = "p1";
  preview.Key = "object-key";
  preview.Name = "Ann";
  preview.Age = 30;
  preview.PreviewLink = "https://x/y";
  FaceSynchronizationStatus fsync;
  fsync.Version = T(2020, 1, 3, 0, 0, 0);
  fsync.FaceLists.Removed = {fl};
  const std::string list_keys = R"("id":1,"ownerId":2,"name":"l","description":"d","score":0.5,"vmsId":"v")";
  const std::string fl_keys = R"("id":5,"owner_id":2,"name":"f","description":"","score":0.5,"vms_id":"fv")";
  Case cases[] = {
      // An own list carries neither role nor sharer.
      {"own lpr list", json::Marshal(own), "{" + list_keys + "}"},
      {"shared lpr list", json::Marshal(shared), "{" + list_keys + R"(,"role":"viewer","fromEmail":"a@b.c"})"},
      {"lpr share with emails", json::Marshal(LPRListShareWithEmail{share, "u@x", "o@x"}),
       R"({"id":3,"lprListId":1,"role":"viewer","userId":4,"fromUserId":2,"fromTime":"2020-01-02T00:00:00Z",)"
       R"("toUserId":null,"toTime":null,"email":"u@x","fromEmail":"o@x"})"},
      {"lpr sync without parts", json::Marshal(sync),
       R"({"version":"2020-01-03T00:00:00Z","numbers":null,"lprLists":null})"},
      {"lpr sync with parts", json::Marshal(sync_full),
       R"({"version":"2020-01-03T00:00:00Z","numbers":{"changed":[],"removed":[]},)"
       R"("lprLists":{"changed":[{)" +
           list_keys + R"(}],"removed":[]}})"},
      {"face list with role", json::Marshal(FaceListDescriptionWithUserRole{fl, "", ""}),
       R"({"faceList":{)" + fl_keys + "}}"},
      {"face list without list", json::Marshal(FaceListDescriptionWithUserRole{std::nullopt, "owner", "a@b.c"}),
       R"({"faceList":null,"role":"owner","fromEmail":"a@b.c"})"},
      {"face list row", json::Marshal(FaceListsWithRoleForDB{fl, "viewer", std::nullopt}),
       "{" + fl_keys + R"(,"role":"viewer"})"},
      {"face share with emails",
       json::Marshal(FaceListShareWithEmail{{3, 5, "viewer", 4, 2, T(2020, 1, 2, 0, 0, 0), 7, std::nullopt}, "u", "o"}),
       R"({"id":3,"faceListId":5,"role":"viewer","userId":4,"fromUserId":2,"fromTime":"2020-01-02T00:00:00Z",)"
       R"("toUserId":7,"toTime":null,"email":"u","fromEmail":"o"})"},
      // The stored object's key never leaves the cloud.
      {"face preview", json::Marshal(preview),
       R"({"vmsID":"p1","name":"Ann","comment":"","additionalComment":null,"age":30,"gender":null,"title":null,)"
       R"("surname":null,"department":null,"previewLink":"https://x/y"})"},
      {"face sync", json::Marshal(fsync),
       R"({"version":"2020-01-03T00:00:00Z","faces":{"changed":[],"removed":[]},)"
       R"("faceLists":{"changed":[],"removed":[{)" +
           fl_keys + "}]}}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

  UpdateFaceParamsByFaceID upd;
  ASSERT_FALSE(json::Unmarshal(R"({"faceId":4,"Body":{"meta":{"name":"Bob","age":41,"gender":"male"}}})", upd));
  EXPECT_EQ(upd.FaceID, 4);
  EXPECT_EQ(upd.Body.Meta.Name, "Bob");
  EXPECT_EQ(upd.Body.Meta.Age, 41);
  EXPECT_FALSE(upd.Body.Meta.Validate());
}

TEST(FileRecords, FileKindsAndTheirMimeTypes) {
  struct Case {
    std::string kinds;
    std::vector<std::string> want;
    bool fails;
  };
  const Case cases[] = {
      {"", {}, false},
      {"image", {"image/jpeg"}, false},
      {"video,pdf", {"video/x-matroska", "video/x-msvideo", "video/mp4", "application/pdf"}, false},
      {"pdf,pdf", {"application/pdf", "application/pdf"}, false},
      {"video,", {}, true},  // the empty kind after the comma
      {",video", {}, true},
      {"Video", {}, true},
      {"png", {}, true},
  };
  for (const auto& c : cases) {
    auto got = MimeTypesOfFileTypes(c.kinds);
    if (c.fails) {
      ASSERT_FALSE(got.ok()) << c.kinds;
      EXPECT_EQ(got.error(), util::ErrUnknownField) << c.kinds;
    } else {
      ASSERT_TRUE(got.ok()) << c.kinds;
      EXPECT_EQ(*got, c.want) << c.kinds;
    }
  }
  EXPECT_EQ(BelongsToFileType("gif"), nullptr);
  FileInfo f;
  for (const char* m : {"video/x-matroska", "video/x-msvideo", "video/mp4"}) {
    f.MimeType = m;
    EXPECT_TRUE(f.IsVideo()) << m;
    EXPECT_FALSE(f.IsImage() || f.IsPdf()) << m;
  }
  f.MimeType = "video/mp4 ";
  EXPECT_FALSE(f.IsVideo());
  f.MimeType = "application/pdf";
  EXPECT_TRUE(f.IsPdf());
}

// Runs fn as a handler of "/domains/:domainId/files" (or of a route without the parameter).
void Serve(const std::string& target, const std::function<void(http::Context&)>& fn) {
  http::Engine e;
  e.Any("/domains/:domainId/files", {fn});
  e.Any("/files", {fn});
  http::Request r;
  r.method = "GET";
  r.url = *url::ParseRequestURI(target);
  r.body = std::make_unique<io::StringReader>("");
  httptest::Recorder w;
  e.ServeHTTP(w, r);
}

TEST(ExportFileListing, ParsesFiltersFromTheRequest) {
  bool ran = false;
  Serve(
      "/domains/7/files?filter%5BfileType%5D=video,pdf&filter%5Bname%5D=cam&sort=-createTime,name"
      "&filter%5BcreateTime%5D%5Bstart%5D=2020-01-02T03:04:05.5%2B02:00&page%5Blimit%5D=500&page%5Boffset%5D=40",
      [&](http::Context& c) {
        ran = true;
        ListMmExportFilesParameters p;
        ASSERT_FALSE(p.ParseAndValidateParams(c));
        EXPECT_EQ(p.GetDomain().ID, 7);
        EXPECT_EQ(p.MimeTypesFilter().size(), 4u);
        EXPECT_EQ(p.MimeTypesFilter().back(), "application/pdf");
        EXPECT_EQ(p.NameFilter(), "cam");
        EXPECT_EQ(p.SortBy(), (std::vector<std::string>{"-createTime", "name"}));
        ASSERT_TRUE(p.CreateTimeStart());
        EXPECT_TRUE(p.CreateTimeStart()->Equal(core::Time::Date(2020, 1, 2, 1, 4, 5, 500000000)));
        EXPECT_FALSE(p.CreateTimeEnd());
        EXPECT_EQ(p.Limit(), 200);  // clamped
        EXPECT_EQ(p.Offset(), 40);
      });
  EXPECT_TRUE(ran);

  Serve("/domains/7/files", [](http::Context& c) {
    ListMmExportFilesParameters p;
    ASSERT_FALSE(p.ParseAndValidateParams(c));
    EXPECT_TRUE(p.MimeTypesFilter().empty());
    EXPECT_TRUE(p.SortBy().empty());
    EXPECT_EQ(p.NameFilter(), "");
    EXPECT_FALSE(p.CreateTimeStart() || p.CreateTimeEnd());
    EXPECT_EQ(p.Limit(), 20);
    EXPECT_EQ(p.Offset(), 0);
  });
}

TEST(ExportFileListing, RefusesBadParameters) {
  struct Case {
    std::string target, want;  // want: the start of the error's text
  };
  const Case cases[] = {
      {"/files", "no such parameter: domainId"},
      {"/domains/x/files", "strconv.ParseInt: parsing \"x\": invalid syntax"},
      {"/domains/7/files?filter%5BfileType%5D=video,", "unknown.field"},
      {"/domains/7/files?domainId=abc", "strconv.ParseInt: parsing \"abc\": invalid syntax"},
      // A time needs its zone.
      {"/domains/7/files?filter%5BcreateTime%5D%5Bend%5D=2020-01-02T03:04:05", "parsing time \"2020-01-02T03:04:05\""},
  };
  for (const auto& c : cases) {
    bool ran = false;
    Serve(c.target, [&](http::Context& ctx) {
      ran = true;
      ListMmExportFilesParameters p;
      core::Error err = p.ParseAndValidateParams(ctx);
      ASSERT_TRUE(err) << c.target;
      EXPECT_TRUE(err.Message().starts_with(c.want)) << c.target << ": " << err.Message();
    });
    EXPECT_TRUE(ran) << c.target;
  }
}

TEST(ExportFileListing, SortKeysSplitAtEveryComma) {
  ListMmExportFilesParameters p;
  EXPECT_TRUE(p.SortBy().empty());
  p.FieldsToSortBy = "name";
  EXPECT_EQ(p.SortBy(), (std::vector<std::string>{"name"}));
  p.FieldsToSortBy = "a,,b,";
  EXPECT_EQ(p.SortBy(), (std::vector<std::string>{"a", "", "b", ""}));
  p.SetLimit(5);
  p.SetOffset(6);
  EXPECT_EQ(p.Page.Limit(), 5);
  EXPECT_EQ(p.Offset(), 6);
  EXPECT_EQ(p.GetDomain().ID, 0);
  Domain d;
  d.ID = 3;
  p.SetDomain(d);
  EXPECT_EQ(p.GetDomain().ID, 3);
}

// Unknown recording times: the zero time in JSON, NULL in the table, and NULL reads back
// as the zero time.
TEST(ExportFileTimes, UnknownTimesAreNullInTheTableAndZeroElsewhere) {
  MmExportFile mm;
  mm.RecordingEnd = T(2020, 1, 1, 0, 1, 0);
  std::string text = json::Marshal(mm);
  EXPECT_NE(text.find(R"("recordingStart":"0001-01-01T00:00:00Z","recordingEnd":"2020-01-01T00:01:00Z")"),
            std::string::npos)
      << text;
  MmExportFile back;
  ASSERT_FALSE(json::Unmarshal(R"({"recordingStart":"2021-05-06T07:08:09+03:00"})", back));
  EXPECT_TRUE(back.RecordingStart.Equal(core::Time::Date(2021, 5, 6, 4, 8, 9)));
  EXPECT_TRUE(back.RecordingEnd.IsZero());
  EXPECT_TRUE(json::Unmarshal(R"({"recordingStart":"yesterday"})", back));

  db::Arg zero(mm.RecordingStart);
  EXPECT_TRUE(zero.null());
  db::Arg set(mm.RecordingEnd);
  EXPECT_FALSE(set.null());
}

class ExportFileTimesPg : public tctest::pg::DatabaseTest {};

TEST_F(ExportFileTimesPg, RoundTripThroughTheMigratedTable) {
  db::Pool& pool = db_->Pool();
  auto tx = pool.Begin();
  ASSERT_TRUE(tx.ok()) << tx.error().Message();
  auto run = [&](std::string_view sql) {
    auto r = (*tx)->Exec(sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().Message();
  };
  // Only the rows under test: the owners they point at are not what is checked here.
  run("SET LOCAL session_replication_role = replica");
  run("INSERT INTO file_info (id, key, create_time, owner_id, size, domain_id, salt, mime_type, original_name, "
      "part_index, ready) VALUES (9, 'k', '2020-01-02T03:04:05Z', 4, 10, 5, 's', 'video/mp4', 'a.mp4', 1, true)");
  struct Case {
    int64_t id;
    core::Time start, end;
  };
  const Case cases[] = {
      {1, core::Time{}, core::Time{}},
      {2, core::Time{}, T(2020, 1, 1, 0, 1, 0)},
      {3, core::Time::Date(2020, 1, 1, 0, 0, 0, 250000000, 3 * 3600), T(2020, 1, 1, 0, 1, 0)},
  };
  for (const auto& c : cases) {
    MmExportFile mm;
    mm.Reason = "alarm";
    mm.RecordingStart = c.start;
    mm.RecordingEnd = c.end;
    mm.File.FileInfoID = 9;
    // The insert writes the columns of MmExportFileColumns in their order.
    std::string cols;
    for (std::string_view col : MmExportFileColumns) cols += (cols.empty() ? "" : ", ") + std::string(col);
    auto ins = (*tx)->Exec("INSERT INTO mm_export_file (id, " + cols + ") VALUES ($1, $2, $3, $4, $5)", c.id, mm.Reason,
                           mm.RecordingStart, mm.RecordingEnd, mm.File.FileInfoID);
    ASSERT_TRUE(ins.ok()) << ins.error().Message();

    bool start_null = false, end_null = false;
    ASSERT_FALSE((*tx)
                     ->QueryRow("SELECT recording_start IS NULL, recording_end IS NULL FROM mm_export_file "
                                "WHERE id = $1",
                                c.id)
                     .Scan(start_null, end_null));
    EXPECT_EQ(start_null, c.start.IsZero()) << c.id;
    EXPECT_EQ(end_null, c.end.IsZero()) << c.id;

    auto got = db::Get<MmExportFile>(
        **tx,
        core::Sprintf("SELECT t.id, t.reason, t.recording_start, t.recording_end, t.file_info_id, %s "
                      "FROM mm_export_file t JOIN file_info f ON f.id = t.file_info_id WHERE t.id = $1",
                      FileInfoColumnsText()),
        c.id);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_TRUE(got->RecordingStart.Equal(c.start)) << c.id;
    EXPECT_TRUE(got->RecordingEnd.Equal(c.end)) << c.id;
    EXPECT_EQ(got->GetFileInfo().OriginalName, "a.mp4");
  }
  // Every column of the table belongs to a field.
  auto whole = db::Get<MmExportFile>(**tx, "SELECT * FROM mm_export_file WHERE id = 1");
  ASSERT_TRUE(whole.ok()) << whole.error().Message();
  EXPECT_TRUE(whole->RecordingStart.IsZero());
  // A value that is no time still fails the scan.
  NullAsZeroTime t;
  EXPECT_TRUE((*tx)->QueryRow("SELECT 'soon'::text").Scan(t));
}

class ListRecordsPg : public tctest::pg::DatabaseTest {};

TEST_F(ListRecordsPg, ColumnsMatchTheSchema) {
  db::Pool& pool = db_->Pool();
  auto tx = pool.Begin();
  ASSERT_TRUE(tx.ok()) << tx.error().Message();
  auto run = [&](std::string_view sql) {
    auto r = (*tx)->Exec(sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().Message();
  };
  run("SET LOCAL session_replication_role = replica");
  run("INSERT INTO users (id, title, email, locale, password, salt, create_time, tvn_password, tvn_change_time) "
      "VALUES (2, 't', 'o@x', 'en', 'p', 's', now(), 'x', now()), (4, 't', 'u@x', 'en', 'p', 's', now(), 'x', now())");
  run("INSERT INTO face_list (id, owner_id, name, description, score, vms_id) VALUES (5, 2, 'f', '', 0.5, 'fv')");
  run("INSERT INTO face_list_share (id, face_list_id, role, user_id, from_user_id, from_time) "
      "VALUES (3, 5, 'view', 4, 2, '2020-01-02T00:00:00Z')");
  run("INSERT INTO lpr_list (id, owner_id, name, description, score, vms_id) VALUES (1, 2, 'l', 'd', 0.5, 'v')");
  run("INSERT INTO lpr_list_share (id, lpr_list_id, role, user_id, from_user_id, from_time) "
      "VALUES (6, 1, 'view', 4, 2, '2020-01-02T00:00:00Z')");
  run("INSERT INTO file_info (id, key, create_time, owner_id, size, salt, mime_type, original_name, part_index, "
      "ready) VALUES (9, 'obj', '2020-01-02T03:04:05Z', 4, 10, 's', 'image/jpeg', 'p.jpg', 1, true)");
  run("INSERT INTO face (id, face_list_id, file_info_id, name, comment, age, vms_id, gender) "
      "VALUES (8, 5, 9, 'Ann', 'c', 30, 'p1', 'female')");

  // The list seen by the user it is shared with, and by its owner (no share row).
  const char* lists =
      "SELECT l.*, s.role, o.email FROM face_list l LEFT JOIN face_list_share s "
      "ON s.face_list_id = l.id AND s.user_id = $1 LEFT JOIN users o ON o.id = s.from_user_id";
  auto shared = db::Get<FaceListsWithRoleForDB>(**tx, lists, 4);
  ASSERT_TRUE(shared.ok()) << shared.error().Message();
  EXPECT_EQ(shared->FaceListDescription.VmsID, "fv");
  EXPECT_EQ(shared->Role, "view");
  EXPECT_EQ(shared->FromEmail, "o@x");
  auto own = db::Get<FaceListsWithRoleForDB>(**tx, lists, 2);
  ASSERT_TRUE(own.ok()) << own.error().Message();
  EXPECT_FALSE(own->Role || own->FromEmail);

  auto lpr = db::Get<LPRListWithRole>(
      **tx,
      "SELECT l.*, s.role, o.email FROM lpr_list l JOIN lpr_list_share s ON s.lpr_list_id = l.id "
      "JOIN users o ON o.id = s.from_user_id");
  ASSERT_TRUE(lpr.ok()) << lpr.error().Message();
  EXPECT_EQ(lpr->LPRList.Name, "l");
  EXPECT_EQ(lpr->FromEmail, "o@x");

  auto lpr_share = db::Get<LPRListShareWithEmail>(
      **tx,
      "SELECT s.*, u.email, o.email from_email FROM lpr_list_share s JOIN users u ON u.id = s.user_id "
      "JOIN users o ON o.id = s.from_user_id");
  ASSERT_TRUE(lpr_share.ok()) << lpr_share.error().Message();
  EXPECT_EQ(lpr_share->LPRListShare.ID, 6);
  EXPECT_EQ(lpr_share->Email, "u@x");
  EXPECT_EQ(lpr_share->FromEmail, "o@x");
  auto face_share = db::Get<FaceListShareWithEmail>(
      **tx,
      "SELECT s.*, u.email, o.email from_email FROM face_list_share s JOIN users u ON u.id = s.user_id "
      "JOIN users o ON o.id = s.from_user_id");
  ASSERT_TRUE(face_share.ok()) << face_share.error().Message();
  EXPECT_EQ(face_share->FaceListShare.FaceListID, 5);
  EXPECT_EQ(face_share->Email, "u@x");

  auto preview = db::Get<FacePreview>(
      **tx,
      "SELECT t.vms_id, f.key, t.name, t.comment, t.additional_comment, t.age, t.gender, t.title, t.surname, "
      "t.department FROM face t JOIN file_info f ON f.id = t.file_info_id");
  ASSERT_TRUE(preview.ok()) << preview.error().Message();
  EXPECT_EQ(preview->VmsID, "p1");
  EXPECT_EQ(preview->Key, "obj");
  EXPECT_EQ(preview->Gender, "female");
  EXPECT_FALSE(preview->Title);
}

}  // namespace
}  // namespace local_tarvocloud::model
