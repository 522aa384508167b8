// Every store's INSERT column lists against the migrated tables, as the stores' tests hold
// their read lists: a misspelt or dropped column fails here, not on the first write in
// production.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/pg/inserts.h"
#include "testing/pg/pg.h"

namespace {

namespace fs = std::filesystem;
using tctest::pg::Source;

std::string Root() {
  const char* s = std::getenv("TC_SOURCE_DIR");
  return s ? s : ".";
}

// Every store of the cloud but the synchronizer's, whose tables its own schema makes (its
// column test runs the same check).
std::vector<Source> CloudStores() {
  std::vector<Source> out;
  const fs::path base = fs::path(Root()) / "local-tarvocloud";
  for (const auto& e : fs::recursive_directory_iterator(base)) {
    if (!e.is_regular_file() || e.path().filename() != "store.cpp") continue;
    std::string name = fs::relative(e.path(), base).string();
    if (name.starts_with("configsync/")) continue;
    std::ifstream in(e.path());
    std::stringstream text;
    text << in.rdbuf();
    out.push_back({name, text.str()});
  }
  std::sort(out.begin(), out.end(), [](const Source& a, const Source& b) { return a.name < b.name; });
  return out;
}

class StoreInserts : public tctest::pg::DatabaseTest {};

TEST_F(StoreInserts, NameOnlyColumnsOfTheirTables) {
  const std::vector<Source> stores = CloudStores();
  ASSERT_GE(stores.size(), 13u) << "stores under " << Root();
  const std::vector<std::string> left = tctest::pg::ExpectInsertListsNameColumns(Pool(), stores);
  // These are built from whole-row lists that their own tests hold against the tables: a new
  // one belongs here only with such a test.
  const std::vector<std::string> built = {
      // columns::kCameraGroup and kCameraGroupStream, customer store_test.
      "service/customer/store.cpp: INSERT INTO %s (%s)",
      // model::TvnSyncArmedModeColumns, domain store_test.
      "service/domain/store.cpp: INSERT INTO tvn_sync_armed_mode (%s)",
      // model::FileInfoColumns (model_test) and model::MmExportFileColumns (files store_test).
      "service/files/store.cpp: INSERT INTO file_info (",
      "service/files/store.cpp: INSERT INTO mm_export_file (",
  };
  EXPECT_EQ(left, built);
}

// The check itself: one misspelt column, a column named twice, an unknown table and a
// statement without a list each fail it.
TEST_F(StoreInserts, AMisspeltColumnFailsTheCheck) {
  auto check = [&](std::string sql) {
    (void)tctest::pg::ExpectInsertListsNameColumns(Pool(), {{"x.cpp", "Exec(\"" + sql + "\");"}});
  };
  check("INSERT INTO blocked_email (email, time_created, reason) VALUES ($1, $2, $3)");
  EXPECT_NONFATAL_FAILURE(check("INSERT INTO blocked_email (email, time_creatd, reason) VALUES ($1, $2, $3)"),
                          "blocked_email has no column time_creatd");
  EXPECT_NONFATAL_FAILURE(check("INSERT INTO blocked_email (email, email) VALUES ($1, $2)"),
                          "email is named more than once");
  EXPECT_NONFATAL_FAILURE(check("INSERT INTO blocked_emails (email) VALUES ($1)"), "no table blocked_emails");
  EXPECT_NONFATAL_FAILURE(check("INSERT INTO blocked_email SELECT * FROM blocked_email"), "names no columns");
}

}  // namespace
