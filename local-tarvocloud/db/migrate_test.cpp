/*
 * Checks the parts of the migration code that need no database: cutting a file into statements,
 * ordering names, planning what to run and reading the embedded files. ParseMigration turns text
 * into up and down statements, MigrationLess orders the names, and PlanMigrations sets the sorted
 * list against the ids already applied. Asset, AssetDir and AssetIn are checked by the exact error
 * text they give. The last test joins the parts by reading and parsing the whole embedded tree.
 */
#include "local-tarvocloud/db/migrate.h"

#include <gtest/gtest.h>

namespace {

using local_tarvocloud::db::Asset;
using local_tarvocloud::db::AssetDir;
using local_tarvocloud::db::Migration;
using local_tarvocloud::db::MigrationLess;
using local_tarvocloud::db::MigrationsUpTo;
using local_tarvocloud::db::ParseMigration;
using local_tarvocloud::db::PlanMigrations;

// A statement ends on a line whose last word before a "--" comment ends in a semicolon. The quoted
// ';' and the one closing a comment therefore cut nothing, while "('p'); -- trailing comment"
// does, and so does a semicolon alone on its line.
TEST(ParseMigration, CutsStatementsAtTheLastWordOfALine) {
  auto m = ParseMigration("001_x.sql", R"(-- +migrate Up
-- leading comment belongs to the statement
CREATE TABLE a (
    x text DEFAULT ';' -- a semicolon inside a line does not end it;
);
INSERT INTO a VALUES ('p'); -- trailing comment
SELECT 1
;

-- +migrate StatementBegin
CREATE FUNCTION f() RETURNS int AS $$
BEGIN
  RETURN 1;
END;
$$ LANGUAGE plpgsql;
-- +migrate StatementEnd
-- a comment after the last statement

-- +migrate Down
DROP TABLE a;
)");
  ASSERT_TRUE(m.ok()) << m.error().Message();
  // Table, insert, select and function. The comment after the last statement adds no fifth one,
  // nor does it count as an unfinished statement.
  ASSERT_EQ(m->up.size(), 4u);
  EXPECT_EQ(m->up[0],
            "-- leading comment belongs to the statement\nCREATE TABLE a (\n    x text DEFAULT ';' -- a semicolon "
            "inside a line does not end it;\n);\n");
  EXPECT_EQ(m->up[1], "INSERT INTO a VALUES ('p'); -- trailing comment\n");
  EXPECT_EQ(m->up[2], "SELECT 1\n;\n");
  // Between StatementBegin and StatementEnd the text stays in one piece although "RETURN 1;" and
  // "END;" would each end a statement; the two directive lines are not part of it.
  EXPECT_EQ(m->up[3], "CREATE FUNCTION f() RETURNS int AS $$\nBEGIN\n  RETURN 1;\nEND;\n$$ LANGUAGE plpgsql;\n");
  ASSERT_EQ(m->down.size(), 1u);
  EXPECT_EQ(m->down[0], "DROP TABLE a;\n");
}

TEST(ParseMigration, Faults) {
  struct Case {
    const char* text;
    // The message without its "migration 009_f.sql: " prefix, which the loop adds.
    const char* want;
  } cases[] = {
      {"-- only a comment\n", "no Up section"},
      {"CREATE TABLE a (x int);\n", "SQL before the Up section"},
      {"SELECT 1;\n-- +migrate Up\nSELECT 2;\n", "SQL before the Up section"},
      {"-- +migrate Up\nSELECT 1\n", "statement not ended by a semicolon"},
      {"-- +migrate Up\nSELECT 1;\n-- +migrate Down\nSELECT 2\n", "statement not ended by a semicolon"},
      {"-- +migrate Up\n-- +migrate StatementBegin\nSELECT 1;\n", "StatementBegin without StatementEnd"},
      {"-- +migrate Up\n-- +migrate StatementEnd\n", "StatementEnd without StatementBegin"},
      {"-- +migrate Up\n-- +migrate Sideways\n", "unknown directive \"Sideways\""},
      {"-- +migrate Up\nSELECT 1;\n-- +migrate Up\nSELECT 2;\n", "Up must be the first and only Up section"},
      {"-- +migrate Down\nSELECT 1;\n-- +migrate Up\nSELECT 2;\n", "Up must be the first and only Up section"},
  };
  for (const auto& c : cases) {
    auto m = ParseMigration("009_f.sql", c.text);
    ASSERT_FALSE(m.ok()) << c.text;
    EXPECT_EQ(m.error().Message(), std::string("migration 009_f.sql: ") + c.want);
  }
}

// By value the leading numbers are 1, 2, 2, 10 and 100, although as text "0100" would come first.
// Equal numbers fall back on the rest of the name, and names without a number come last.
TEST(MigrationOrder, NumbersCompareAsNumbers) {
  std::vector<std::string> names = {"b.sql", "10_x.sql", "002_b.sql", "002_a.sql", "1_y.sql", "a.sql", "0100_z.sql"};
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) { return MigrationLess(a, b); });
  EXPECT_EQ(names, (std::vector<std::string>{"1_y.sql", "002_a.sql", "002_b.sql", "10_x.sql", "0100_z.sql", "a.sql",
                                             "b.sql"}));
}

std::vector<std::string> Ids(const std::vector<const Migration*>& plan) {
  std::vector<std::string> out;
  for (const Migration* m : plan) out.push_back(m->id);
  return out;
}

TEST(MigrationsUpTo, KeepsTheNumberedOnesUpToTheLast) {
  std::vector<Migration> all;
  // The numbers are 1, 2, 10 and 100, with gaps between them and one name that has no number.
  for (const char* id : {"001_a.sql", "002_b.sql", "010_c.sql", "100_d.sql", "extra.sql"}) all.push_back({id, {}, {}});
  auto ids = [](const std::vector<Migration>& ms) {
    std::vector<std::string> out;
    for (const Migration& m : ms) out.push_back(m.id);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(ids(MigrationsUpTo(all, 0)), V{});
  EXPECT_EQ(ids(MigrationsUpTo(all, 2)), (V{"001_a.sql", "002_b.sql"}));
  // The bound need not exist as a file: 9 lies between 2 and 10 and gives the same as 2.
  EXPECT_EQ(ids(MigrationsUpTo(all, 9)), (V{"001_a.sql", "002_b.sql"}));
  EXPECT_EQ(ids(MigrationsUpTo(all, 10)), (V{"001_a.sql", "002_b.sql", "010_c.sql"}));
  // "100" is a hundred, not a one followed by zeros; unnumbered names never come in.
  EXPECT_EQ(ids(MigrationsUpTo(all, 99)), (V{"001_a.sql", "002_b.sql", "010_c.sql"}));
  EXPECT_EQ(ids(MigrationsUpTo(all, 1000)), (V{"001_a.sql", "002_b.sql", "010_c.sql", "100_d.sql"}));
}

TEST(PlanMigrations, FillsGapsThenGoesOnAfterTheLast) {
  std::vector<Migration> all;
  for (const char* id : {"001_a.sql", "002_b.sql", "003_c.sql", "010_d.sql", "011_e.sql"}) all.push_back({id, {}, {}});
  using V = std::vector<std::string>;
  EXPECT_EQ(Ids(PlanMigrations(all, {})), (V{"001_a.sql", "002_b.sql", "003_c.sql", "010_d.sql", "011_e.sql"}));
  // The last applied is 003_c, so 002_b is a gap below it, and 010_d and 011_e follow after it.
  EXPECT_EQ(Ids(PlanMigrations(all, {"001_a.sql", "003_c.sql"})), (V{"002_b.sql", "010_d.sql", "011_e.sql"}));
  // The applied ids come unsorted, so the plan may not depend on their order.
  EXPECT_EQ(Ids(PlanMigrations(all, {"011_e.sql", "001_a.sql", "002_b.sql", "003_c.sql", "010_d.sql"})), V{});
  // Rows naming no file are ignored, unless such a row is the last applied: then
  // only gaps below it are planned.
  EXPECT_EQ(Ids(PlanMigrations(all, {"001_a.sql", "005_gone.sql", "002_b.sql"})), (V{"003_c.sql"}));
  // The unknown row sorts before 001_a, which is thus still the last applied, and the plan goes on
  // normally behind it.
  EXPECT_EQ(Ids(PlanMigrations(all, {"000_old.sql", "001_a.sql"})),
            (V{"002_b.sql", "003_c.sql", "010_d.sql", "011_e.sql"}));
}

TEST(EmbeddedTree, LooksUpLikeADirectory) {
  auto root = AssetDir("");
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(*root, std::vector<std::string>{"migrations"});
  auto files = AssetDir("migrations");
  ASSERT_TRUE(files.ok());
  EXPECT_EQ(files->size(), 140u);
  auto a = Asset("migrations/001_initial.sql");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->rfind("-- +migrate Up\n", 0), 0u);
  // A backslash works as separator too, and the space is part of this file's name.
  auto b = Asset("migrations\\120_add_confirm _column_to_users.sql");
  EXPECT_TRUE(b.ok());
  EXPECT_EQ(Asset("migrations/999_none.sql").error().Message(), "Asset migrations/999_none.sql not found");
  EXPECT_EQ(Asset("001_initial.sql").error().Message(), "Asset 001_initial.sql not found");
  // A file asked for as a directory gives the same error as a path that does not exist.
  EXPECT_EQ(AssetDir("migrations/001_initial.sql").error().Message(), "Asset migrations/001_initial.sql not found");
  EXPECT_EQ(AssetDir("nowhere").error().Message(), "Asset nowhere not found");
}

// The files are kept compressed; one that does not decompress is refused with the name
// it was asked by and the path it was read from.
TEST(EmbeddedTree, CorruptEntryCannotBeRead) {
  // Both entries are found by name but do not decompress, so the error comes from reading and not
  // from the lookup.
  static const core::Asset files[] = {{"001_a.sql", "\x1f\x8b\x08\x00 not really gzip"}, {"002_b.sql", ""}};
  core::AssetDir dir(files, 2);
  for (const char* name : {"migrations/001_a.sql", "migrations\\002_b.sql"}) {
    auto r = local_tarvocloud::db::AssetIn(dir, name);
    ASSERT_FALSE(r.ok()) << name;
    // The message repeats the name as it was asked, backslash included, and then gives the path
    // with a forward slash. Both prefixes are 11 characters long, so substr(11) leaves the bare
    // file name.
    std::string want = std::string("Asset ") + name + " can't read by error: Read \"migrations/" +
                       std::string(name).substr(11) + "\": ";
    // Compares the beginning only, because the decompressor's own text follows.
    EXPECT_EQ(r.error().Message().rfind(want, 0), 0u) << r.error().Message();
  }
  EXPECT_EQ(local_tarvocloud::db::AssetIn(dir, "migrations/003_c.sql").error().Message(),
            "Asset migrations/003_c.sql not found");
}

TEST(EmbeddedTree, EveryFileParses) {
  auto all = local_tarvocloud::db::ReadMigrations();
  ASSERT_TRUE(all.ok()) << all.error().Message();
  // The count is lower than the last number, 151, since the numbering has gaps.
  ASSERT_EQ(all->size(), 140u);
  EXPECT_EQ(all->front().id, "001_initial.sql");
  EXPECT_EQ(all->back().id, "151_sealed_passwords_as_text.sql");
  for (const Migration& m : *all) {
    EXPECT_FALSE(m.up.empty()) << m.id;
    // The one migration whose Down section holds no statements. Naming it here keeps an empty Down
    // anywhere else an error.
    if (m.id == "067_failed_apns_tokens_inc_size_device_token.sql")
      EXPECT_TRUE(m.down.empty());
    else
      EXPECT_FALSE(m.down.empty()) << m.id;
  }
  auto salt =
      std::find_if(all->begin(), all->end(), [](const Migration& m) { return m.id == "033_file_info_add_salt.sql"; });
  ASSERT_NE(salt, all->end());
  // Pins how a file with a function is cut: the function is the second of exactly four statements.
  ASSERT_EQ(salt->up.size(), 4u);
  EXPECT_EQ(salt->up[1].rfind("CREATE FUNCTION gen_random_string", 0), 0u);
}

}  // namespace
