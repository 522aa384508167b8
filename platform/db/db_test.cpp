/*
 * Checks the db layer against a live PostgreSQL server: values, scanning by name, errors,
 * transactions, copies, batches and pool limits. Fixture tests start from an empty sample table,
 * write through pool() or a pool of their own, and read back to see what the server really kept. A
 * core::Error is true when something failed, so EXPECT_FALSE around a Scan, Commit or Rollback
 * demands success, while results carrying a value are asked with ok(). Many tests end by looking
 * at the pool's in_use count, because a transaction that keeps its connection would starve later
 * users.
 */
#include "platform/db/db.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "testing/pg/pg.h"
#include "testing/require/require.h"

namespace {

// Mirrors the table made in SetUpDatabase, one member for each column. A test reads it with SELECT
// *, and a column that no field names is an error, so a column added to the table needs a field
// here too. Scanning goes by the fourth argument: local_at is found by "local_at", not by
// "localAt".
struct Sample {
  int64_t id = 0;
  int32_t small = 0;
  std::string name;
  std::optional<std::string> note;
  bool flag = false;
  double ratio = 0;
  db::Bytes blob;
  core::Time at;
  core::Time local_at;
  std::vector<std::string> tags;
  std::vector<int64_t> nums;
  // Optional around the vector, so that a NULL array and an empty one stay apart; an optional
  // inside the vector would instead allow NULL elements.
  std::optional<std::vector<std::string>> maybe_tags;
  std::string doc;
  std::string bdoc;
  static constexpr auto fields() {
    return std::make_tuple(
        dyn::F("id", &Sample::id, dyn::kNone, "id"), dyn::F("small", &Sample::small, dyn::kNone, "small"),
        dyn::F("name", &Sample::name, dyn::kNone, "name"), dyn::F("note", &Sample::note, dyn::kNone, "note"),
        dyn::F("flag", &Sample::flag, dyn::kNone, "flag"), dyn::F("ratio", &Sample::ratio, dyn::kNone, "ratio"),
        dyn::F("blob", &Sample::blob, dyn::kNone, "blob"), dyn::F("at", &Sample::at, dyn::kNone, "at"),
        dyn::F("localAt", &Sample::local_at, dyn::kNone, "local_at"), dyn::F("tags", &Sample::tags, dyn::kNone, "tags"),
        dyn::F("nums", &Sample::nums, dyn::kNone, "nums"),
        dyn::F("maybeTags", &Sample::maybe_tags, dyn::kNone, "maybe_tags"),
        dyn::F("doc", &Sample::doc, dyn::kNone, "doc"), dyn::F("bdoc", &Sample::bdoc, dyn::kNone, "bdoc"));
  }
};

struct Base {
  int64_t id = 0;
  static constexpr auto fields() { return std::make_tuple(dyn::F("id", &Base::id, dyn::kNone, "id")); }
};
// The inlined base has no prefix, so a plain "id" column lands in base.id. The field not_stored is
// given no column name and therefore takes no part in scanning.
struct Derived {
  Base base;
  std::string name;
  std::string not_stored;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("", &Derived::base, dyn::kInline), dyn::F("name", &Derived::name, dyn::kNone, "name"),
                           dyn::F("notStored", &Derived::not_stored));
  }
};

// A row joined to its file row: the file's columns come as "file.<column>", two levels
// down through a link record that carries its own column too.
struct FileRow {
  int64_t id = 0;
  std::string name;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("id", &FileRow::id, dyn::kNone, "id"),
                           dyn::F("name", &FileRow::name, dyn::kNone, "name"));
  }
};
struct FileLink {
  int64_t file_id = 0;
  FileRow file;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("", &FileLink::file_id, dyn::kNoJSON, "file_id"),
                           dyn::F("", &FileLink::file, dyn::kInline, "file"));
  }
};
// The link is inlined without a prefix and its file with the prefix "file", so one flat row fills
// three records: "id" goes to the owner, "file_id" to link.file_id and "file.id" to link.file.id.
struct Owner {
  int64_t id = 0;
  std::string name;
  FileLink link;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("id", &Owner::id, dyn::kNone, "id"), dyn::F("name", &Owner::name, dyn::kNone, "name"),
                           dyn::F("", &Owner::link, dyn::kInline));
  }
};

// Here the prefixed record is optional: it stays empty when its columns are all NULL, which is
// what a LEFT JOIN gives for a row without a match.
struct MaybeOwner {
  int64_t id = 0;
  std::optional<FileRow> file;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("id", &MaybeOwner::id, dyn::kNone, "id"),
                           dyn::F("file", &MaybeOwner::file, dyn::kNone, "file"));
  }
};

class DBTest : public tctest::pg::DatabaseTest {
 protected:
  DBTest() : DatabaseTest(Schema::kEmpty) {}
  // Apart from name, the columns have a default or accept NULL, so tests can insert a row by its
  // name alone. The UNIQUE on name is what the duplicate tests lean on, and PostgreSQL names that
  // constraint sample_name_key. Only note and maybe_tags can hold NULL.
  void SetUpDatabase() override {
    auto r = pool().Exec(R"(CREATE TABLE sample (
        id bigserial PRIMARY KEY, small integer NOT NULL DEFAULT 0, name text NOT NULL UNIQUE, note text,
        flag boolean NOT NULL DEFAULT false, ratio double precision NOT NULL DEFAULT 0, blob bytea NOT NULL DEFAULT '',
        at timestamptz NOT NULL DEFAULT now(), local_at timestamp NOT NULL DEFAULT now(),
        tags text[] NOT NULL DEFAULT '{}', nums bigint[] NOT NULL DEFAULT '{}', maybe_tags varchar(20)[],
        doc json NOT NULL DEFAULT '{}', bdoc jsonb NOT NULL DEFAULT '{}'))");
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }
  db::Pool& pool() { return Pool(); }
};

// Needs no server: a transaction made by Failed has no connection, and its calls hand back the
// given error itself, compared by identity. Callers can thus use it like any other transaction and
// meet the cause at their first call.
TEST(Tx, OneThatCouldNotBeginAnswersItsCause) {
  const core::Error cause = core::errors::New("begin refused");
  auto tx = db::Tx::Failed(cause);
  EXPECT_TRUE(tx->Done()) << "nothing is left to roll back";
  EXPECT_FALSE(tx->Begun());
  EXPECT_EQ(tx->Exec("INSERT INTO t VALUES (1)").error(), cause);
  EXPECT_EQ(tx->Query("SELECT 1").error(), cause);
  int64_t n = 0;
  EXPECT_EQ(tx->QueryRow("SELECT 1").Scan(n), cause);
  EXPECT_EQ(tx->Commit(), cause) << "never reported as committed";
  EXPECT_EQ(tx->Rollback(), cause);
}

// Chooses values that break when quoting, precision or time zones are handled loosely, sends them
// as parameters and reads them back by column name.
TEST_F(DBTest, ValuesRoundTripThroughParametersAndScanByName) {
  Sample in;
  in.small = -7;
  in.name = "O'Brien \"quoted\" \\ back, comma {brace} ünïcode";
  in.note = std::nullopt;
  in.flag = true;
  // The sum is 0.30000000000000004 as a double, not 0.3. The exact comparison below holds only if
  // all 17 significant digits survive the trip.
  in.ratio = 0.1 + 0.2;
  // The length has to be given: the first byte is NUL, and without a length the string would end
  // there and be empty. The backslash followed by x00 resembles bytea's own hex notation and must
  // still come back as plain bytes.
  in.blob.data = std::string("\0\x01\xff\\x00'", 7);
  // The offset is 5 h 30 min, or 19800 s, so this instant is 18:29:58.123456 UTC on the same day.
  // The fraction is a whole number of microseconds, the finest step timestamptz stores, so nothing
  // is rounded away.
  in.at = core::Time::Date(2024, 2, 29, 23, 59, 58, 123456000, 5 * 3600 + 1800);
  in.local_at = core::Time::Date(1999, 12, 31, 1, 2, 3, 0);
  // Array text would misread these elements without quotes or escapes: a comma splits, NULL means
  // no value, an empty element is not allowed, outer spaces are trimmed, and quotes and
  // backslashes are syntax.
  in.tags = {"a,b", "x\"y", "NULL", "", " spaced ", "back\\slash"};
  // The last number is 2^53 + 1, which a double cannot hold; passing through one would give
  // 9007199254740992.
  in.nums = {1, -2, 9007199254740993LL};
  // Present but empty: it has to be stored as an empty array, not as NULL, which the has_value
  // check further down tells apart.
  in.maybe_tags = std::vector<std::string>{};
  in.doc = R"({"k": [1, 2]})";
  in.bdoc = R"({"a": "b"})";
  auto r = pool()
               .QueryRow(
                   "INSERT INTO sample (small, name, note, flag, ratio, blob, at, local_at, tags, nums, maybe_tags, "
                   "doc, bdoc) VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12,$13) RETURNING id",
                   in.small, in.name, in.note, in.flag, in.ratio, in.blob, in.at, in.local_at, in.tags, in.nums,
                   in.maybe_tags, in.doc, in.bdoc)
               .Scan(in.id);
  ASSERT_FALSE(r) << r.Message();

  auto out = db::Get<Sample>(pool(), "SELECT * FROM sample WHERE id = $1", in.id);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(out->small, in.small);
  EXPECT_EQ(out->name, in.name);
  EXPECT_FALSE(out->note.has_value());
  EXPECT_TRUE(out->flag);
  EXPECT_EQ(out->ratio, in.ratio);
  EXPECT_EQ(out->blob, in.blob);
  // Equal compares the instant, as the value returns in UTC while the one sent carried +05:30; the
  // offset is checked separately.
  EXPECT_TRUE(out->at.Equal(in.at)) << out->at.String();
  EXPECT_EQ(out->at.Offset(), 0);
  EXPECT_TRUE(out->local_at.Equal(in.local_at)) << out->local_at.String();
  EXPECT_EQ(out->tags, in.tags);
  EXPECT_EQ(out->nums, in.nums);
  ASSERT_TRUE(out->maybe_tags.has_value());
  EXPECT_TRUE(out->maybe_tags->empty());
  // A json column keeps its text as given, whereas jsonb is parsed and printed anew by the server.
  // The jsonb input is already spelled the way the server prints it, with one space after the
  // colon, so both compare as text.
  EXPECT_EQ(out->doc, in.doc);
  EXPECT_EQ(out->bdoc, R"({"a": "b"})");
}

TEST_F(DBTest, OutsideTextIsNeverPartOfTheStatement) {
  // Pasted into the statement, this would close the literal and drop the table. As a parameter it
  // is only a name, and the table is still there to be read.
  std::string evil = "x'); DROP TABLE sample; --";
  ASSERT_TRUE(pool().Exec("INSERT INTO sample (name) VALUES ($1)", evil).ok());
  std::string got;
  ASSERT_FALSE(pool().QueryRow("SELECT name FROM sample").Scan(got));
  EXPECT_EQ(got, evil);
}

TEST_F(DBTest, ScriptsRunWholeOrNotAtAllAndStatementsOneAtATime) {
  const char* two = "INSERT INTO sample (name) VALUES ('a'); INSERT INTO sample (name) VALUES ('b')";
  // A statement with parameters, or through Exec, is one statement.
  EXPECT_FALSE(pool().Exec(two).ok());
  auto ran = pool().ExecScript(two);
  ASSERT_TRUE(ran.ok()) << ran.error().Message();
  EXPECT_EQ(ran->RowsAffected(), 1);  // of the last statement
  // The second statement fails: the first is not kept either.
  auto failed = pool().ExecScript("INSERT INTO sample (name) VALUES ('c'); INSERT INTO sample (name) VALUES ('a')");
  // Without the rollback 'c' would stay as a third row. The script's second insert repeats the 'a'
  // stored above, so the whole script is undone and the count remains 2.
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(db::IsUniqueViolation(failed.error()));
  int64_t n = 0;
  ASSERT_FALSE(pool().QueryRow("SELECT count(*) FROM sample").Scan(n));
  EXPECT_EQ(n, 2);
  // Inside a transaction it is part of it.
  auto tx = pool().Begin();
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE((*tx)->ExecScript("DELETE FROM sample WHERE name = 'a'; DELETE FROM sample WHERE name = 'b'").ok());
  // Both deleted rows are back after this, which shows that a script inside a transaction does not
  // commit by itself.
  ASSERT_FALSE((*tx)->Rollback());
  ASSERT_FALSE(pool().QueryRow("SELECT count(*) FROM sample").Scan(n));
  EXPECT_EQ(n, 2);
}

TEST_F(DBTest, TextWithNulByteIsRefused) {
  // The length 3 keeps the NUL and the b; a plain literal would stop at "a" and be accepted.
  // PostgreSQL text cannot hold a NUL byte.
  auto r = pool().Exec("INSERT INTO sample (name) VALUES ($1)", std::string("a\0b", 3));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("NUL"), std::string::npos);
  // Starts at -1 so that the 0 expected below can only come from the query.
  int64_t n = -1;
  ASSERT_FALSE(pool().QueryRow("SELECT count(*) FROM sample").Scan(n));
  EXPECT_EQ(n, 0);
}

TEST_F(DBTest, NullNeedsAnOptional) {
  ASSERT_TRUE(pool().Exec("INSERT INTO sample (name) VALUES ('n')").ok());
  std::string note;
  core::Error err = pool().QueryRow("SELECT note FROM sample").Scan(note);
  ASSERT_TRUE(err);
  // The message has to name the column, or the fault would be hard to find in a wide row.
  EXPECT_NE(err.Message().find("\"note\""), std::string::npos) << err.Message();
  // Starts with a value, so the check after the scan proves that NULL clears the optional and does
  // not merely leave it alone.
  std::optional<std::string> opt = "x";
  ASSERT_FALSE(pool().QueryRow("SELECT note FROM sample").Scan(opt));
  EXPECT_FALSE(opt.has_value());
}

TEST_F(DBTest, ScanByNameRules) {
  ASSERT_TRUE(pool().Exec("INSERT INTO sample (name) VALUES ('n')").ok());
  // Embedded records take part; a field without a column is left alone.
  auto d = db::Get<Derived>(pool(), "SELECT id, name FROM sample");
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_GT(d->base.id, 0);
  EXPECT_EQ(d->name, "n");
  // A column no field names is a fault of the query or the record.
  auto bad = db::Get<Derived>(pool(), "SELECT id, name, flag FROM sample");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Message().find("\"flag\""), std::string::npos);
  // No row: the no-rows error by identity.
  auto none = db::Get<Derived>(pool(), "SELECT id, name FROM sample WHERE false");
  EXPECT_EQ(none.error(), db::ErrNoRows);
  int32_t small = 0;
  EXPECT_EQ(pool().QueryRow("SELECT small FROM sample WHERE false").Scan(small), db::ErrNoRows);
  // Select treats no rows as a success with an empty vector; Get and QueryRow, which want one row,
  // answer ErrNoRows.
  auto all = db::Select<Derived>(pool(), "SELECT id, name FROM sample WHERE false");
  ASSERT_TRUE(all.ok());
  EXPECT_TRUE(all->empty());
}

TEST_F(DBTest, PrefixedColumnsOfAJoinGoToTheEmbeddedRecord) {
  ASSERT_TRUE(pool().Exec("CREATE TABLE file (id bigserial PRIMARY KEY, name text NOT NULL)").ok());
  ASSERT_TRUE(pool().Exec("CREATE TABLE owner (id bigserial PRIMARY KEY, name text NOT NULL, file_id bigint)").ok());
  ASSERT_TRUE(pool().Exec("INSERT INTO file (id, name) VALUES (7, 'photo.jpg')").ok());
  ASSERT_TRUE(pool().Exec("INSERT INTO owner (id, name, file_id) VALUES (3, 'face', 7)").ok());
  const std::string join = " FROM owner o JOIN file f ON f.id = o.file_id";
  // Same column names on both sides: the prefix tells the file's from the owner's.
  auto o = db::Get<Owner>(pool(), "SELECT o.id, o.name, o.file_id, f.id \"file.id\", f.name \"file.name\"" + join);
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_EQ(o->id, 3);
  EXPECT_EQ(o->name, "face");
  EXPECT_EQ(o->link.file_id, 7);
  EXPECT_EQ(o->link.file.id, 7);
  EXPECT_EQ(o->link.file.name, "photo.jpg");
  // The prefix is a whole name followed by a point; anything else is an unknown column.
  for (std::string_view col : {"\"file.nope\"", "\"filename\"", "\"file.\"", "\"files.name\"", "\"file\""}) {
    // The names tried are a right prefix with an unknown field, a prefix without its point, a
    // point with nothing after it, a longer word that begins like the prefix, and the prefix
    // alone. The error has to name the record type, here Owner.
    auto bad = db::Get<Owner>(pool(), "SELECT o.id, f.name " + std::string(col) + join);
    ASSERT_FALSE(bad.ok()) << col;
    EXPECT_NE(bad.error().Message().find("Owner"), std::string::npos) << bad.error().Message();
  }
  // A value that does not decode names the whole prefixed column.
  auto wrong = db::Get<Owner>(pool(), "SELECT 'x' \"file.id\"");
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(wrong.error().Message().find("file.id"), std::string::npos) << wrong.error().Message();
}

TEST_F(DBTest, OptionalPrefixedRecordIsAbsentWhenTheJoinFoundNothing) {
  ASSERT_TRUE(pool().Exec("CREATE TABLE file (id bigserial PRIMARY KEY, name text NOT NULL)").ok());
  ASSERT_TRUE(pool().Exec("CREATE TABLE owner (id bigint PRIMARY KEY, file_id bigint)").ok());
  ASSERT_TRUE(pool().Exec("INSERT INTO file (id, name) VALUES (7, 'photo.jpg')").ok());
  // Owner 2 has no file, so the LEFT JOIN yields NULL for both file columns of its row. ORDER BY
  // in the query fixes which row is which.
  ASSERT_TRUE(pool().Exec("INSERT INTO owner (id, file_id) VALUES (1, 7), (2, NULL)").ok());
  auto rows = db::Select<MaybeOwner>(pool(),
                                     "SELECT o.id, f.id \"file.id\", f.name \"file.name\" FROM owner o "
                                     "LEFT JOIN file f ON f.id = o.file_id ORDER BY o.id");
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  ASSERT_EQ(rows->size(), 2u);
  ASSERT_TRUE((*rows)[0].file.has_value());
  EXPECT_EQ((*rows)[0].file->name, "photo.jpg");
  EXPECT_FALSE((*rows)[1].file.has_value());
  // A present record with a NULL in a column that takes none is still an error, and an
  // unknown column under the prefix is one even when NULL.
  EXPECT_FALSE(db::Get<MaybeOwner>(pool(), "SELECT 7 \"file.id\", NULL::text \"file.name\"").ok());
  EXPECT_FALSE(db::Get<MaybeOwner>(pool(), "SELECT NULL::text \"file.nope\"").ok());
}

TEST_F(DBTest, ServerErrorsCarrySqlstateAndConstraint) {
  ASSERT_TRUE(pool().Exec("INSERT INTO sample (name) VALUES ($1)", "dup").ok());
  auto r = pool().Exec("INSERT INTO sample (name) VALUES ($1)", "dup");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(db::IsUniqueViolation(r.error()));
  EXPECT_EQ(db::ConstraintName(r.error()), "sample_name_key");
  // Both the text and the code in brackets are compared in full, so a change to how server errors
  // are worded shows up here.
  EXPECT_EQ(r.error().Message(),
            "ERROR: duplicate key value violates unique constraint \"sample_name_key\" (SQLSTATE 23505)");
  // The %w keeps the server error inside the new one, and SQLState must find the code through the
  // wrapping. An error that never came from the server gives an empty state.
  auto wrapped = core::Errorf("saving: %w", r.error());
  EXPECT_EQ(db::SQLState(wrapped), "23505");
  EXPECT_EQ(db::SQLState(core::errors::New("plain")), "");

  auto syntax = pool().Exec("SELEC 1");
  // 42601 is PostgreSQL's code for a syntax error.
  EXPECT_EQ(db::SQLState(syntax.error()), "42601");
}

TEST_F(DBTest, IntegerRangeIsChecked) {
  int16_t v = 0;
  // The largest int16_t is 32767, so 40000 must be an error and not wrap round to a negative
  // number. The widest bigint below has to fit int64_t exactly.
  EXPECT_TRUE(pool().QueryRow("SELECT 40000").Scan(v));
  int64_t big = 0;
  EXPECT_FALSE(pool().QueryRow("SELECT 9223372036854775807::bigint").Scan(big));
  EXPECT_EQ(big, INT64_MAX);
}

// Each case scans one value and compares instants. The first is 03:04:05 at +05:30, which is
// 21:34:05 UTC the day before. The 1900 case has an offset with seconds, as old local times do:
// midnight less 1:02:03 is 22:57:57 on the previous day. A timestamp or date without a zone is
// read as if it were UTC.
TEST_F(DBTest, TimesOfEveryZoneAndKindReadAsUTC) {
  struct Case {
    const char* sql;
    core::Time want;
  } cases[] = {
      {"SELECT '2024-01-02 03:04:05.123456+05:30'::timestamptz", core::Time::Date(2024, 1, 1, 21, 34, 5, 123456000)},
      {"SELECT '2024-01-02 03:04:05'::timestamp", core::Time::Date(2024, 1, 2, 3, 4, 5)},
      {"SELECT '0001-01-01 00:00:00+00'::timestamptz", core::Time()},
      {"SELECT '2024-06-30'::date", core::Time::Date(2024, 6, 30)},
      {"SELECT '1900-01-01 00:00:00+01:02:03'::timestamptz", core::Time::Date(1899, 12, 31, 22, 57, 57)},
  };
  for (const auto& c : cases) {
    core::Time got;
    core::Error err = pool().QueryRow(c.sql).Scan(got);
    ASSERT_FALSE(err) << c.sql << ": " << err.Message();
    EXPECT_TRUE(got.Equal(c.want)) << c.sql << " gave " << got.String();
  }
  core::Time t;
  // PostgreSQL has an infinite timestamp and core::Time has no match for it, so the scan must fail
  // instead of giving some ordinary date.
  EXPECT_TRUE(pool().QueryRow("SELECT 'infinity'::timestamptz").Scan(t));
}

TEST_F(DBTest, ArraysWithNullElements) {
  std::vector<std::optional<std::string>> v;
  // The third element is the four-letter word, which the server sends quoted, and the fourth is a
  // real NULL. Only the quotes tell them apart.
  ASSERT_FALSE(pool().QueryRow("SELECT ARRAY['a,b', 'x\"y', 'NULL', NULL]::text[]").Scan(v));
  ASSERT_EQ(v.size(), 4u);
  EXPECT_EQ(v[0], "a,b");
  EXPECT_EQ(v[1], "x\"y");
  EXPECT_EQ(v[2], "NULL");
  EXPECT_FALSE(v[3].has_value());
  std::vector<std::string> strict;
  // A NULL element needs an optional element type, just as a NULL column needs an optional field.
  EXPECT_TRUE(pool().QueryRow("SELECT ARRAY['a', NULL]::text[]").Scan(strict));
  std::vector<int32_t> nums;
  // An array of two dimensions is refused, not flattened to 1, 2, 3, 4.
  EXPECT_TRUE(pool().QueryRow("SELECT ARRAY[[1,2],[3,4]]").Scan(nums));
  // An array parameter used with ANY.
  ASSERT_TRUE(pool().Exec("INSERT INTO sample (name) VALUES ('a'), ('b'), ('c')").ok());
  int64_t n = 0;
  // The whole list travels as the single parameter $1, so the statement stays the same for any
  // number of names. Here "z" matches nothing and the count is 2.
  ASSERT_FALSE(
      pool()
          .QueryRow("SELECT count(*) FROM sample WHERE name = ANY($1)", std::vector<std::string>{"a", "c", "z"})
          .Scan(n));
  EXPECT_EQ(n, 2);
}

// Three transactions end in three ways: commit, rollback and destruction while open. Only the
// first may leave a row, and none may keep its connection.
TEST_F(DBTest, TransactionsCommitAndRollBack) {
  {
    auto tx = pool().Begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE((*tx)->Exec("INSERT INTO sample (name) VALUES ('kept')").ok());
    EXPECT_FALSE((*tx)->Commit());
    // After the end, further calls answer ErrTxDone and do not reach for a connection again.
    EXPECT_EQ((*tx)->Commit(), db::ErrTxDone);
    EXPECT_EQ((*tx)->Exec("SELECT 1").error(), db::ErrTxDone);
  }
  {
    auto tx = pool().Begin();
    ASSERT_TRUE((*tx)->Exec("INSERT INTO sample (name) VALUES ('undone')").ok());
    EXPECT_FALSE((*tx)->Rollback());
  }
  {
    auto tx = pool().Begin();
    ASSERT_TRUE((*tx)->Exec("INSERT INTO sample (name) VALUES ('dropped')").ok());
    // destroyed while open: rolled back
  }
  auto rows = db::Select<Derived>(pool(), "SELECT id, name FROM sample ORDER BY id");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].name, "kept");
  EXPECT_EQ(pool().Stats().in_use, 0);
}

// Four copies are tried in turn: one refused by the server, one rolled back, one committed and one
// whose producer fails. The table holds just the committed rows at the end.
TEST_F(DBTest, CopyInTakesTextRowsInsideTheTransaction) {
  ASSERT_TRUE(pool().Exec("CREATE TABLE copied (a text, b bigint)").ok());
  // A backslash, NULL, and an escaped tab inside a value.
  const std::string data = "x\\\\y\t1\n\\N\t\\N\ntab\\there\t3\n";
  const char* copy = "COPY copied (a, b) FROM STDIN";
  auto count = [&] {
    int64_t n = -1;
    EXPECT_FALSE(pool().QueryRow("SELECT count(*) FROM copied").Scan(n));
    return n;
  };
  {
    auto tx = pool().Begin();
    ASSERT_TRUE(tx.ok());
    auto n = (*tx)->CopyIn(copy, data);
    ASSERT_TRUE(n.ok()) << n.error().Message();
    EXPECT_EQ(*n, 3);
    // A refused row aborts the transaction: nothing of it is committed.
    auto bad = (*tx)->CopyIn(copy, "ok\t1\nno\tnot-a-number\n");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(db::SQLState(bad.error()), "22P02");
    EXPECT_TRUE((*tx)->Commit());
  }
  EXPECT_EQ(count(), 0);
  {
    auto tx = pool().Begin();
    ASSERT_TRUE((*tx)->CopyIn(copy, data).ok());
    // A statement that is not a COPY is refused, and the connection must still be able to roll
    // back afterwards.
    EXPECT_FALSE((*tx)->CopyIn("SELECT 1", "").ok());
    EXPECT_FALSE((*tx)->Rollback());
  }
  EXPECT_EQ(count(), 0);
  {
    auto tx = pool().Begin();
    ASSERT_TRUE((*tx)->CopyIn(copy, data).ok());
    EXPECT_FALSE((*tx)->Commit());
  }
  {
    // A producer that fails half-way: the server refuses the copy, nothing of it stays.
    auto tx = pool().Begin();
    auto want = core::errors::New("row 2 cannot be written");
    // The producer's own error comes back by identity, not the server's report of a broken copy.
    // The copy has failed on the server by then, so the commit has to fail as well.
    auto r = (*tx)->CopyInFrom(copy, [&](const db::CopySender& send) -> core::Error {
      TC_CHECK(send("half\t9\n"));
      return want;
    });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), want);
    EXPECT_TRUE((*tx)->Commit());
    // Pieces may split rows anywhere.
    auto tx2 = pool().Begin();
    // The pieces "pie" and "ce" join into one value, giving the single row piece, 4.
    auto n = (*tx2)->CopyInFrom(copy, [&](const db::CopySender& send) -> core::Error {
      TC_CHECK(send("pie"));
      return send("ce\t4\n");
    });
    ASSERT_TRUE(n.ok()) << n.error().Message();
    EXPECT_EQ(*n, 1);
    // Undone on purpose, so that the listing below shows only the rows of the committed copy.
    EXPECT_FALSE((*tx2)->Rollback());
  }
  // coalesce lets plain variables take the NULL row, and the ordering by b makes the expected list
  // fixed: NULL first, then 1 and 3.
  auto rows = pool().Query("SELECT coalesce(a, '<null>'), coalesce(b, -1) FROM copied ORDER BY b NULLS FIRST");
  ASSERT_TRUE(rows.ok());
  std::vector<std::string> got;
  while (rows->Next()) {
    std::string a;
    int64_t b = 0;
    ASSERT_FALSE(rows->Scan(a, b));
    got.push_back(a + "|" + std::to_string(b));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"<null>|-1", "x\\y|1", "tab\there|3"}));
  EXPECT_EQ(pool().Stats().in_use, 0);
}

// PostgreSQL answers COMMIT in an aborted transaction by rolling back, without reporting an error.
// Commit has to notice that, or the caller would believe that 'first' was stored.
TEST_F(DBTest, CommitOfAnAbortedTransactionIsAnError) {
  auto tx = pool().Begin();
  ASSERT_TRUE((*tx)->Exec("INSERT INTO sample (name) VALUES ('first')").ok());
  ASSERT_FALSE((*tx)->Exec("INSERT INTO sample (name) VALUES ('first')").ok());
  core::Error err = (*tx)->Commit();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("rolled back"), std::string::npos);
  int64_t n = -1;
  ASSERT_FALSE(pool().QueryRow("SELECT count(*) FROM sample").Scan(n));
  EXPECT_EQ(n, 0);
  // The connection went back clean.
  EXPECT_TRUE(pool().Exec("INSERT INTO sample (name) VALUES ('after')").ok());
}

// BeginLazy takes no connection until there is a statement to run, as the in_use counts before and
// after the first query show.
TEST_F(DBTest, LazyTransactionBeginsAtFirstStatement) {
  auto opts = db::PoolOptions{.max_open_conns = 2};
  auto p = db_->NewPool(opts);
  ASSERT_TRUE(p.ok());
  auto tx = (*p)->BeginLazy();
  EXPECT_FALSE(tx->Begun());
  EXPECT_EQ((*p)->Stats().in_use, 0);
  int64_t a = 0, b = 0;
  ASSERT_FALSE(tx->QueryRow("SELECT txid_current()").Scan(a));
  EXPECT_TRUE(tx->Begun());
  EXPECT_EQ((*p)->Stats().in_use, 1);
  ASSERT_FALSE(tx->QueryRow("SELECT txid_current()").Scan(b));
  // txid_current gives the same number throughout one transaction, so equal values prove that the
  // two queries were not run separately.
  EXPECT_EQ(a, b);  // one transaction
  ASSERT_TRUE(tx->Exec("INSERT INTO sample (name) VALUES ('lazy')").ok());
  ASSERT_FALSE(tx->Rollback());
  EXPECT_EQ((*p)->Stats().in_use, 0);

  auto unused = (*p)->BeginLazy();
  EXPECT_FALSE(unused->Commit());  // nothing began, nothing to commit
  EXPECT_FALSE(unused->Begun());
  int64_t n = -1;
  ASSERT_FALSE((*p)->QueryRow("SELECT count(*) FROM sample").Scan(n));
  EXPECT_EQ(n, 0);
}

// If BEGIN cannot run, no later statement may slip through on its own and be committed. Both cases
// break the pool before the first statement and expect the same error from then on.
TEST_F(DBTest, LazyTransactionThatCouldNotBeginStaysFailed) {
  auto other = db_->NewPool();
  ASSERT_TRUE(other.ok());
  struct Case {
    std::string name;
    std::function<void(db::Pool&)> break_db;
    // The sentinel the error must wrap, if there is one. Null also marks the case whose pool
    // remains open and has to recover.
    core::Error is;
  } cases[] = {
      {"pool closed", [](db::Pool& p) { p.Close(); }, db::ErrPoolClosed},
      {"backend terminated",
       [&](db::Pool& p) {
         ASSERT_TRUE(p.Exec("SELECT 1").ok());  // one idle connection, about to lose its server
         // Ends the other sessions of this database but not the one running the statement. The
         // 5000 makes the server wait up to that many milliseconds for each session to be gone, so
         // the BEGIN that follows is sure to meet a dead connection.
         auto r = (*other)->Exec(
             "SELECT pg_terminate_backend(pid, 5000) FROM pg_stat_activity "
             "WHERE datname = current_database() AND pid <> pg_backend_pid()");
         ASSERT_TRUE(r.ok()) << r.error().Message();
       },
       nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto p = db_->NewPool();
    ASSERT_TRUE(p.ok());
    tc.break_db(**p);
    auto tx = (*p)->BeginLazy();
    auto first = tx->Exec("INSERT INTO sample (name) VALUES ('lost')");
    ASSERT_FALSE(first.ok());
    EXPECT_NE(first.error().Message().find("begin transaction: "), std::string::npos) << first.error().Message();
    if (tc.is) {
      EXPECT_TRUE(core::errors::Is(first.error(), tc.is)) << first.error().Message();
    }
    // Later work and the commit answer the same, never run or commit outside a transaction.
    EXPECT_EQ(tx->Exec("SELECT 1").error().Message(), first.error().Message());
    // Were this a success, the caller would take the lost insert as saved.
    EXPECT_EQ(tx->Commit().Message(), first.error().Message());
    EXPECT_EQ((*p)->Stats().in_use, 0);
    // The dead connection was dropped: the next one is new.
    if (!tc.is) {
      EXPECT_TRUE((*p)->Exec("SELECT 1").ok());
    }
  }
  int64_t n = -1;
  // Asked through the other pool, whose session was spared when the rest were terminated.
  ASSERT_FALSE((*other)->QueryRow("SELECT count(*) FROM sample").Scan(n));
  EXPECT_EQ(n, 0);
}

// The counterpart of a failed BEGIN: here BEGIN worked and the statement itself failed. The
// transaction therefore counts as begun, and Commit reports the rollback, not a failure to begin.
TEST_F(DBTest, LazyTransactionWhoseFirstStatementFailsHasBegun) {
  auto tx = pool().BeginLazy();
  EXPECT_FALSE(tx->Exec("SELECT 1/0").ok());
  EXPECT_TRUE(tx->Begun());
  EXPECT_FALSE(tx->Exec("SELECT 1").ok());  // the transaction is aborted, as after any failure
  core::Error err = tx->Commit();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("rolled back"), std::string::npos) << err.Message();
  EXPECT_EQ(pool().Stats().in_use, 0);
}

TEST_F(DBTest, BatchAnswersInOrderInsideTheTransaction) {
  auto tx = pool().Begin();
  ASSERT_TRUE(tx.ok());
  const db::Arg name[] = {db::Arg(std::string("batched"))};
  // The first and third statements report the transaction's number, which must agree. The third
  // also counts the row inserted by the second, so a count of 1 proves the order in which they
  // ran.
  const db::Statement batch[] = {
      {"SELECT txid_current()", {}},
      {"INSERT INTO sample (name) VALUES ($1) RETURNING name", name},
      {"SELECT txid_current(), count(*) FROM sample", {}},
  };
  auto got = (*tx)->QueryBatch(batch);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(got->size(), 3u);
  int64_t a = 0, b = 0, n = 0;
  std::string inserted;
  // Next has to be called on each result before its Scan, even when there is just one row.
  ASSERT_TRUE((*got)[0].Next());
  ASSERT_FALSE((*got)[0].Scan(a));
  ASSERT_TRUE((*got)[1].Next());
  ASSERT_FALSE((*got)[1].Scan(inserted));
  ASSERT_TRUE((*got)[2].Next());
  ASSERT_FALSE((*got)[2].Scan(b, n));
  EXPECT_EQ(a, b);
  EXPECT_EQ(inserted, "batched");
  EXPECT_EQ(n, 1);
  // Not seen outside before the commit; the connection is usable one statement at a time.
  ASSERT_FALSE(pool().QueryRow("SELECT count(*) FROM sample").Scan(n));
  // The pool uses a different connection here, as the transaction still holds its own, and so
  // cannot see the uncommitted row.
  EXPECT_EQ(n, 0);
  ASSERT_FALSE((*tx)->QueryRow("SELECT txid_current()").Scan(b));
  EXPECT_EQ(a, b);
  EXPECT_FALSE((*tx)->Commit());
  ASSERT_FALSE(pool().QueryRow("SELECT count(*) FROM sample").Scan(n));
  EXPECT_EQ(n, 1);
}

// One batch fails on the server and one on a parameter that text cannot carry. In both, the insert
// that came before the failure must be gone, although the test goes on to call Commit.
TEST_F(DBTest, BatchStopsAtItsFirstFailure) {
  const db::Arg nul[] = {db::Arg(std::string("a\0b", 3))};
  struct Case {
    std::string name;
    std::vector<db::Statement> batch;
    std::string error;
  } cases[] = {
      {"a server error",
       {{"INSERT INTO sample (name) VALUES ('before')", {}},
        {"SELECT 1/0", {}},
        {"INSERT INTO sample (name) VALUES ('after')", {}}},
       "division by zero"},
      {"a value text cannot carry",
       {{"INSERT INTO sample (name) VALUES ('before')", {}}, {"SELECT $1::text", nul}},
       "NUL byte"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto tx = pool().Begin();
    ASSERT_TRUE(tx.ok());
    auto got = (*tx)->QueryBatch(tc.batch);
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().Message().find(tc.error), std::string::npos) << got.error().Message();
    (void)(*tx)->Commit();
    int64_t n = -1;
    ASSERT_FALSE(pool().QueryRow("SELECT count(*) FROM sample").Scan(n));
    EXPECT_EQ(n, 0);
    // The connection went back out of the pipeline and clean.
    EXPECT_TRUE(pool().Exec("SELECT 1").ok());
  }
  EXPECT_EQ(pool().Stats().in_use, 0);
}

// Without a transaction around the batch, each statement is its own, so the two numbers must
// differ. The pool and an unbracketed scope are tried through the same Queryer interface.
TEST_F(DBTest, BatchOutsideATransactionRunsOneByOne) {
  const db::Statement batch[] = {{"SELECT txid_current()", {}}, {"SELECT txid_current()", {}}};
  auto p = db_->NewPool();
  ASSERT_TRUE(p.ok());
  auto unbracketed = (*p)->Unbracketed();
  db::Queryer* through[] = {p->get(), unbracketed.get()};
  for (db::Queryer* q : through) {
    auto got = q->QueryBatch(batch);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    int64_t a = 0, b = 0;
    ASSERT_TRUE((*got)[0].Next() && (*got)[1].Next());
    ASSERT_FALSE((*got)[0].Scan(a));
    ASSERT_FALSE((*got)[1].Scan(b));
    EXPECT_NE(a, b);
  }
}

TEST_F(DBTest, UnbracketedStatementsEachCommitOnTheirOwn) {
  // Two connections are needed: the scope holds one from its first statement to its end, and the
  // counts are read through the other meanwhile.
  auto p = db_->NewPool({.max_open_conns = 2});
  ASSERT_TRUE(p.ok());
  auto tx = (*p)->Unbracketed();
  EXPECT_EQ((*p)->Stats().in_use, 0);
  int64_t a = 0, b = 0;
  ASSERT_FALSE(tx->QueryRow("SELECT txid_current()").Scan(a));
  ASSERT_FALSE(tx->QueryRow("SELECT txid_current()").Scan(b));
  EXPECT_NE(a, b);  // no transaction around them
  // Still one, since the scope keeps the same connection between statements even though no
  // transaction binds them.
  EXPECT_EQ((*p)->Stats().in_use, 1);
  ASSERT_TRUE(tx->Exec("INSERT INTO sample (name) VALUES ('at once')").ok());
  // Seen by another connection before the scope ends, and kept by a rollback.
  int64_t n = -1;
  ASSERT_FALSE((*p)->QueryRow("SELECT count(*) FROM sample").Scan(n));
  EXPECT_EQ(n, 1);
  // A failed statement leaves the next one free to run.
  EXPECT_FALSE(tx->Exec("SELECT 1/0").ok());
  EXPECT_TRUE(tx->Exec("SELECT 1").ok());
  // There is nothing to undo, so Rollback succeeds and only gives the connection back. The row
  // inserted above stays.
  EXPECT_FALSE(tx->Rollback());
  EXPECT_EQ((*p)->Stats().in_use, 0);
  EXPECT_EQ(tx->Commit(), db::ErrTxDone);
  EXPECT_EQ(tx->Exec("SELECT 1").error(), db::ErrTxDone);
  ASSERT_FALSE((*p)->QueryRow("SELECT count(*) FROM sample").Scan(n));
  EXPECT_EQ(n, 1);

  // An explicit BEGIN left open is not carried to the connection's next user.
  auto stray = (*p)->Unbracketed();
  ASSERT_TRUE(stray->Exec("BEGIN").ok());
  ASSERT_TRUE(stray->Exec("INSERT INTO sample (name) VALUES ('half')").ok());
  // Commit closes the scope but does not commit the caller's own BEGIN: 'half' is discarded and
  // the count stays at 1.
  EXPECT_FALSE(stray->Commit());
  ASSERT_FALSE((*p)->QueryRow("SELECT count(*) FROM sample").Scan(n));
  EXPECT_EQ(n, 1);
}
TEST_F(DBTest, PoolLimitTurnsExhaustionIntoAnError) {
  // The short timeout lets the third Acquire fail after 200 ms; the test raises it to 10 s before
  // many threads have to queue.
  auto p = db_->NewPool({.max_open_conns = 2, .max_idle_conns = 2, .acquire_timeout = 200 * core::Millisecond});
  ASSERT_TRUE(p.ok());
  auto c1 = (*p)->Acquire();
  auto c2 = (*p)->Acquire();
  ASSERT_TRUE(c1.ok() && c2.ok());
  EXPECT_EQ((*p)->Stats().open, 2);
  auto c3 = (*p)->Acquire();
  ASSERT_FALSE(c3.ok());
  EXPECT_NE(c3.error().Message().find("all 2 connections of the pool are in use"), std::string::npos)
      << c3.error().Message();
  // Destroying the lease returns its connection. The next Acquire reuses it, so open stays at 2.
  c1->reset();
  auto c4 = (*p)->Acquire();
  ASSERT_TRUE(c4.ok()) << c4.error().Message();
  EXPECT_EQ((*p)->Stats().open, 2);

  // Waiters are served as connections come back.
  std::atomic<int> done{0};
  std::vector<std::jthread> threads;
  c2->reset();
  c4->reset();
  (*p)->SetAcquireTimeout(10 * core::Second);
  for (int i = 0; i < 8; i++)
    threads.push_back(core::Spawn("db-test", [&](std::stop_token) {
      for (int k = 0; k < 20; k++)
        if ((*p)->Exec("SELECT pg_sleep(0.001)").ok()) done++;
    }));
  // Destroying a jthread joins it, so the counter is final when read: 8 threads times 20
  // statements is 160, and each one must have got a connection although only two exist.
  threads.clear();
  EXPECT_EQ(done.load(), 160);
  EXPECT_LE((*p)->Stats().open, 2);
  // A lowered limit closes what it no longer allows as connections come back.
  (*p)->SetMaxOpenConns(1);
  ASSERT_TRUE((*p)->Exec("SELECT 1").ok());
  EXPECT_EQ((*p)->Stats().open, 1);
}

TEST_F(DBTest, LeasedConnectionReturnedInsideATransactionIsCleaned) {
  // With a single connection allowed, the count below cannot be served beside the leased one. If
  // it ran inside the BEGIN left open, it would see the row and give 1.
  auto p = db_->NewPool({.max_open_conns = 1, .max_idle_conns = 1});
  {
    auto c = (*p)->Acquire();
    ASSERT_TRUE((*c)->Exec("BEGIN").ok());
    ASSERT_TRUE((*c)->Exec("INSERT INTO sample (name) VALUES ('half')").ok());
  }
  int64_t n = -1;
  ASSERT_FALSE((*p)->QueryRow("SELECT count(*) FROM sample").Scan(n));
  EXPECT_EQ(n, 0);
}

TEST(DBConnect, UnreachableServerAndBadAddress) {
  // Open only reads the address, so it succeeds with no server there; Ping is the first to
  // connect. An unknown option, by contrast, already fails in Open.
  auto p = db::Pool::Open("postgres://u:p@127.0.0.1:1/x?sslmode=disable&connect_timeout=2");
  ASSERT_TRUE(p.ok());
  core::Error err = (*p)->Ping();
  ASSERT_TRUE(err);
  // rfind with position 0 tests that the message starts with this text.
  EXPECT_EQ(err.Message().rfind("db: connect: ", 0), 0u) << err.Message();
  // A failed attempt must not keep its place in the pool, or repeated failures would use up the
  // limit.
  EXPECT_EQ((*p)->Stats().open, 0);
  EXPECT_FALSE(db::Pool::Open("postgres://x/?bogus_option=1").ok());
}

}  // namespace

// Rows come as the server sends them: a caller sees the rows before a later one fails, and
// one that stops early is answered at once with its own error, the connection not reused.
TEST_F(DBTest, QueryEachHandsRowsOverAsTheyArriveAndStopsWhereTheCallerDoes) {
  const core::Error stop = core::errors::New("enough");
  for (bool in_tx : {false, true}) {
    SCOPED_TRACE(in_tx ? "in a transaction" : "on the pool");
    std::unique_ptr<db::Tx> tx;
    if (in_tx) tx = std::move(*pool().Begin());
    // One reference serves both rounds; tx is null when the work goes to the pool.
    db::Queryer& q = in_tx ? static_cast<db::Queryer&>(*tx) : pool();

    std::vector<int64_t> seen;
    auto each = [&](db::Rows& r) -> core::Error {
      int64_t v = 0;
      TC_CHECK(r.Scan(v));
      seen.push_back(v);
      return nullptr;
    };
    // The columns are told once, before the rows, also for a result without any.
    std::vector<std::string> names;
    auto describe = [&](const db::Rows& r) {
      for (int i = 0; i < r.ColumnCount(); i++) names.emplace_back(r.ColumnName(i));
    };
    EXPECT_FALSE(q.QueryEach("SELECT 1 AS a, 2 AS b WHERE false", {}, each, describe));
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(seen.empty());

    // The division fails at the tenth row: a buffered read would hand over none.
    core::Error err = q.QueryEach("SELECT 100 / (10 - g) FROM generate_series(1, 20) g", {}, each);
    EXPECT_EQ(db::SQLState(err), "22012") << (err ? err.Message() : "no error");
    // The divisor 10 - g reaches zero at g = 10, so rows 1 to 9 are handed over before the error
    // arrives.
    EXPECT_EQ(seen.size(), 9u);

    // The division error aborted the transaction, so a new one is needed. It is a new object,
    // which is why q2 is bound again instead of using q.
    if (in_tx) {
      (void)tx->Rollback();
      tx = std::move(*pool().Begin());
    }
    db::Queryer& q2 = in_tx ? static_cast<db::Queryer&>(*tx) : pool();
    seen.clear();
    // Fifty million rows would take long to read to the end. Stopping at the third must return the
    // caller's own error without draining the rest.
    err = q2.QueryEach("SELECT generate_series(1, 50000000)", {}, [&](db::Rows& r) -> core::Error {
      TC_CHECK(each(r));
      return seen.size() == 3 ? stop : core::Error();
    });
    EXPECT_EQ(err, stop);
    EXPECT_EQ(seen, (std::vector<int64_t>{1, 2, 3}));
    // Destroyed while its query was cut short, the transaction must still leave the pool in order
    // for the statement that follows.
    if (in_tx) tx.reset();
    // The next statement gets a clean connection.
    auto rows = pool().Query("SELECT count(*) FROM generate_series(1, 5)");
    ASSERT_TRUE(rows.ok()) << rows.error().Message();
    int64_t n = 0;
    ASSERT_TRUE(rows->Next());
    ASSERT_FALSE(rows->Scan(n));
    EXPECT_EQ(n, 5);
  }
  EXPECT_EQ(pool().Stats().in_use, 0);
}

namespace {

// In a child with a network namespace of its own, where 198.18.0.2 lies behind a link whose
// other end takes frames for no one (a veth pair, the neighbour's address set by hand): no
// refusal, no answer, as a firewall that drops makes a server look. Exits 0 when opening a connection gave up within the pool's limit, the default
// one and a shorter one alike.
void ConnectToABlackHole() {
  ::alarm(90);  // the kernel's own retries would take about two minutes
  // Exit codes tell the parent what failed: 20 and 21 for the setup, 30 to 32 for the default
  // options, 40 to 42 for the shorter limit, 50 for the limit in the address. Within a group the
  // last digit means that Open failed, that Ping succeeded, or that it took too long.
  if (::unshare(CLONE_NEWNET) != 0) std::_Exit(20);
  if (std::system("ip link set lo up && ip link add hole0 type veth peer name hole1 && "
                  "ip addr add 198.18.0.1/15 dev hole0 && ip link set hole0 up && ip link set hole1 up && "
                  "ip neigh add 198.18.0.2 lladdr 02:00:00:00:00:01 dev hole0 nud permanent") != 0)
    std::_Exit(21);
  const std::string url = "postgres://tc@198.18.0.2:5432/none?sslmode=disable";
  struct Case {
    db::PoolOptions opts;
    core::Duration within;
  };
  db::PoolOptions quick;
  quick.connect_timeout = 2 * core::Second;
  // The bounds leave room above the limit itself, 8 s for a limit of 2 s. With the last check's 8
  // s they add up to 46 s, well inside the 90 s alarm.
  const Case cases[] = {{db::PoolOptions{}, 30 * core::Second}, {quick, 8 * core::Second}};
  int code = 30;
  for (const auto& c : cases) {
    auto pool = db::Pool::Open(url, c.opts);
    if (!pool.ok()) std::_Exit(code);
    auto start = core::Now();
    core::Error err = (*pool)->Ping();
    core::Duration took = core::Now().Sub(start);
    if (!err) std::_Exit(code + 1);
    if (took > c.within) {
      std::fprintf(stderr, "gave up after %s: %s\n", took.String().c_str(), err.Message().c_str());
      std::_Exit(code + 2);
    }
    code += 10;
  }
  // The address's own limit wins over the pool's.
  db::PoolOptions slow;
  slow.connect_timeout = 60 * core::Second;
  auto pool = db::Pool::Open(url + "&connect_timeout=2", slow);
  auto start = core::Now();
  // The order matters: || runs Ping before the clock is read again, so the difference covers the
  // attempt. With the pool's 60 s in force, this check would fail.
  if (!pool.ok() || !(*pool)->Ping() || core::Now().Sub(start) > 8 * core::Second) std::_Exit(50);
  // _Exit skips destructors and exit handlers, so nothing inherited from the test program runs in
  // the child.
  std::_Exit(0);
}

}  // namespace

TEST(Pool, OpeningAConnectionHasATimeLimit) {
  TC_REQUIRE(::geteuid() == 0, "making a network namespace needs root");
  // In this style the child starts the test program afresh and runs only this test, so it does not
  // inherit a copy of a process that already has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // An end by the alarm's signal is not an exit with code 0, so a hanging connect fails the test
  // as well.
  EXPECT_EXIT(ConnectToABlackHole(), ::testing::ExitedWithCode(0), "");
}
