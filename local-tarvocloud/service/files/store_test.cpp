// The file rows' column lists against the migrated tables, and a row written and read back
// field by field.
#include "local-tarvocloud/service/files/store.h"

#include <gtest/gtest.h>

#include <set>

#include "local-tarvocloud/model/files_fields.h"
#include "platform/core/strings.h"
#include "platform/db/find.h"
#include "testing/pg/pg.h"

namespace local_tarvocloud::service::files {
namespace {

class FileStore : public tctest::pg::DatabaseTest {
 protected:
  std::set<std::string> Table(std::string_view name) {
    auto cols = tctest::pg::TableColumns(Pool(), name);
    return {cols.begin(), cols.end()};
  }
};

// A column added to either table and not to its list fails here: the insert and the update
// would leave it out.
TEST_F(FileStore, ListsNameEveryColumnOfTheirTable) {
  // "data_state" is the upload service's: a row of ours never sets it.
  std::set<std::string> file_info{"id", "data_state"};
  for (std::string_view c : model::FileInfoColumns) EXPECT_TRUE(file_info.emplace(c).second) << c;
  EXPECT_EQ(file_info, Table("file_info"));
  std::set<std::string> export_file{"id"};
  for (std::string_view c : model::MmExportFileColumns) EXPECT_TRUE(export_file.emplace(c).second) << c;
  EXPECT_EQ(export_file, Table("mm_export_file"));
}

model::FileInfo Row(int64_t base) {
  model::FileInfo f;
  f.Key = core::Sprintf("key%d", base);
  f.CreationTime = core::Time::Date(2021, 2, 3, 4, 5, static_cast<int>(base % 60));
  f.CreateUserID = base + 1;
  f.OwnerID = base + 2;
  f.Size = base + 3;
  f.HistoryTime = core::Time::Date(2022, 3, 4, 5, 6, static_cast<int>(base % 60));
  f.HistoryUserID = base + 4;
  f.HistoryReason = core::Sprintf("reason%d", base);
  f.DomainID = base + 5;
  f.Salt = core::Sprintf("salt%d", base);
  f.MimeType = core::Sprintf("mime%d", base);
  f.OriginalName = core::Sprintf("name%d", base);
  f.PartIndex = base + 6;
  f.Ready = base % 2 == 0;
  return f;
}

void ExpectSame(const model::FileInfo& want, const model::FileInfo& got) {
  EXPECT_EQ(got.Key, want.Key);
  EXPECT_TRUE(got.CreationTime.Equal(want.CreationTime));
  EXPECT_EQ(got.CreateUserID, want.CreateUserID);
  EXPECT_EQ(got.OwnerID, want.OwnerID);
  EXPECT_EQ(got.Size, want.Size);
  ASSERT_TRUE(got.HistoryTime.has_value());
  EXPECT_TRUE(got.HistoryTime->Equal(*want.HistoryTime));
  EXPECT_EQ(got.HistoryUserID, want.HistoryUserID);
  EXPECT_EQ(got.HistoryReason, want.HistoryReason);
  EXPECT_EQ(got.DomainID, want.DomainID);
  EXPECT_EQ(got.Salt, want.Salt);
  EXPECT_EQ(got.MimeType, want.MimeType);
  EXPECT_EQ(got.OriginalName, want.OriginalName);
  EXPECT_EQ(got.PartIndex, want.PartIndex);
  EXPECT_EQ(got.Ready, want.Ready);
}

// Every value lands in its own column, on insert and on update: values bound out of the
// list's order would swap two of them.
TEST_F(FileStore, RowsGoInAndComeBackFieldByField) {
  auto tx = Pool().Begin();
  ASSERT_TRUE(tx.ok()) << tx.error().Message();
  // Only the row is under test, not the users and domain it names.
  ASSERT_TRUE((*tx)->Exec("SET LOCAL session_replication_role = replica").ok());
  auto read = [&](int64_t id) { return db::Find<model::FileInfo>(**tx, "SELECT * FROM file_info WHERE id = $1", id); };

  model::FileInfo f = Row(100);
  auto id = store::insertFileInfo(**tx, f);
  ASSERT_TRUE(id.ok()) << id.error().Message();
  auto got = read(*id);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_TRUE(got->has_value());
  ExpectSame(f, **got);

  model::FileInfo g = Row(201);
  g.ID = *id;
  ASSERT_FALSE(store::updateFileInfo(**tx, g));
  got = read(*id);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_TRUE(got->has_value());
  ExpectSame(g, **got);
}

}  // namespace
}  // namespace local_tarvocloud::service::files
