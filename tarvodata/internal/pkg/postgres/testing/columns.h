#pragma once
// What the stores' column tests compare: the columns a statement's list names against the
// columns of the table as its migrations left it. A column added to a table and named neither
// in the list nor among those the list leaves out on purpose fails such a test, so whoever adds
// it decides whether the record reads or writes it.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/db.h"
#include "tarvodata/internal/pkg/postgres/postgres.h"
#include "testing/pg/pg.h"

namespace tarvodata::internal::pkg::postgres::testsupport {

// One list of a store: the table it reads or writes and the columns it leaves to the table
// (defaults, bookkeeping it never reads).
struct ColumnList {
  std::string_view name;  // shown when it fails
  std::string_view table;
  std::string_view list;
  std::set<std::string> left_out;
  // For a list over a join: only its items of this table's alias count, the others (of other
  // tables, or computed) are not this table's.
  std::string_view alias;
};

// Fails the running test unless each list names every column of its table once, but for those
// it leaves out, and no other; the table must exist (q runs in the migrated database).
void ExpectListsCoverTables(db::Queryer& q, const std::vector<ColumnList>& lists);

// A store test's own empty database with the program's pool on it; the test runs its store's
// migrations.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override;
  std::unique_ptr<tctest::pg::Database> database;
  std::shared_ptr<Postgres> db;
};

}  // namespace tarvodata::internal::pkg::postgres::testsupport
