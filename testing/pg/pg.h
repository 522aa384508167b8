#pragma once
// PostgreSQL databases for tests, on the server that TC_PG_URL names. Each test gets a
// database of its own, dropped when the handle goes: an empty one, or a clone of a
// template that holds the cloud's schema, migrated once per test binary. Without a
// server a test is skipped, except under CI (CI set), where it fails.
//
//   class Orders : public tctest::pg::DatabaseTest {       // the cloud's schema
//     void SetUpDatabase() override { ... Pool() ... }
//   };
//   TEST_F(Orders, ...) { ... DB().URL() ... AddDatabase(Schema::kEmpty) ... }
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/core.h"
#include "platform/db/db.h"
#include "testing/require/require.h"

namespace tctest::pg {

// TC_PG_URL, or empty when no server was started for the tests.
std::string ServerURL();
// The address with its database name replaced.
std::string WithDatabase(const std::string& url, const std::string& dbname);

class Database {
 public:
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  const std::string& Name() const { return name_; }
  const std::string& URL() const { return url_; }
  // A pool on this database (made on first use, default limits).
  db::Pool& Pool();
  // A further pool with its own options.
  core::Result<std::shared_ptr<db::Pool>> NewPool(db::PoolOptions opts = {}) const;

  // A new empty database.
  static core::Result<std::unique_ptr<Database>> Empty();
  // A new database copied from another one (which must have no open connections).
  static core::Result<std::unique_ptr<Database>> Clone(const std::string& template_name);

 private:
  Database(std::string name, std::string url) : name_(std::move(name)), url_(std::move(url)) {}
  std::string name_, url_;
  std::shared_ptr<db::Pool> pool_;
};

// A fresh database with the cloud's schema fully migrated.
core::Result<std::unique_ptr<Database>> CloudDatabase();

// The columns of a table in the connection's current schema, in the table's order: what a
// test compares a statement's column list with. A failed read, or a table with no columns,
// fails the calling test and gives none.
std::vector<std::string> TableColumns(db::Queryer& q, std::string_view table);

// The table column each item of a select or insert list reads, in order, with the qualifier it
// had: "coalesce(r.is_admin, false) AS admin" reads "is_admin" of "r", "d.id::text" reads "id"
// of "d" and "\"from\"" reads "from" of none. An item that reads no column (a literal, a
// placeholder, "now()", "count(*) AS n") gives an empty name. Items split at the commas
// outside parentheses and quotes.
struct ListItem {
  std::string qualifier, column;
  bool operator==(const ListItem&) const = default;
};
std::vector<ListItem> ListNames(std::string_view list);
// The columns alone, in the list's order.
std::vector<std::string> ListColumns(std::string_view list);

// The base of every test that needs a database of its own. SetUp makes it, then calls
// SetUpDatabase for what the test adds.
class DatabaseTest : public ::testing::Test {
 protected:
  enum class Schema { kCloud, kEmpty };
  explicit DatabaseTest(Schema schema = Schema::kCloud) : schema_(schema) {}

  void SetUp() final;
  virtual void SetUpDatabase() {}

  Database& DB() { return *db_; }
  // The database's own pool.
  db::Pool& Pool() { return db_->Pool(); }
  // A further database for a test that needs several, dropped with the test. A failure to
  // make it fails the test and answers nullptr: ASSERT_NE(AddDatabase(...), nullptr).
  Database* AddDatabase(Schema schema);

  std::unique_ptr<Database> db_;

 private:
  Schema schema_;
  std::vector<std::unique_ptr<Database>> more_;
};

}  // namespace tctest::pg

// Skips the current test when no PostgreSQL server is configured; fails it under CI.
#define TC_REQUIRE_PG() TC_REQUIRE(!::tctest::pg::ServerURL().empty(), "TC_PG_URL not set")
