// Against a real server: the whole chain, the lock, the plan and the final schema.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "local-tarvocloud/db/migrate.h"
#include "testing/pg/pg.h"

namespace {

using local_tarvocloud::db::Migrate;
using local_tarvocloud::db::Migration;
using tctest::pg::Database;

// Falls back to the working directory, so a run from the source root finds the manifest without
// the variable.
std::string SourceDir() {
  const char* s = std::getenv("TC_SOURCE_DIR");
  return s ? s : ".";
}

// Catalog text without casts and parentheses (outside string literals), spaces collapsed.
std::string Normalize(std::string s, bool keep_parens = false) {
  // The first match wins, so a longer cast must stand before its own prefix. With "::text" ahead
  // of "::text[]", the text "x::text[]" would come out as "x[]".
  static const char* kCasts[] = {"::timestamp with time zone",
                                 "::timestamp without time zone",
                                 "::character varying[]",
                                 "::character varying",
                                 "::text[]",
                                 "::text",
                                 "::double precision",
                                 "::bigint",
                                 "::integer",
                                 "::regclass",
                                 "::json",
                                 "::boolean"};
  std::string out;
  bool quoted = false;
  for (size_t i = 0; i < s.size();) {
    // A doubled quote inside a literal flips the flag twice, so the state is right again after the
    // escape. Inside a literal neither casts nor parentheses are touched.
    if (s[i] == '\'') {
      quoted = !quoted;
      out += s[i++];
      continue;
    }
    if (!quoted) {
      bool cast = false;
      for (const char* c : kCasts) {
        size_t n = strlen(c);
        if (s.compare(i, n, c) == 0) {
          i += n;
          cast = true;
          break;
        }
      }
      if (cast) continue;
      if (!keep_parens && (s[i] == '(' || s[i] == ')')) {
        // A parenthesis turns into a space and not into nothing, so the words on its two sides
        // stay apart: "CHECK ((a > 0))" ends as "CHECK a > 0" after the collapsing below.
        out += ' ';
        i++;
        continue;
      }
    }
    out += s[i++];
  }
  std::string collapsed;
  for (char c : out) {
    if (c == ' ' && (collapsed.empty() || collapsed.back() == ' ')) continue;
    collapsed += c;
  }
  while (!collapsed.empty() && collapsed.back() == ' ') collapsed.pop_back();
  // "( a , b )" leaves " ," behind.
  std::string fixed;
  // For example "((a), b)" has become "a , b" by now and leaves here as "a, b".
  for (size_t i = 0; i < collapsed.size(); i++) {
    if (collapsed[i] == ' ' && i + 1 < collapsed.size() && collapsed[i + 1] == ',') continue;
    fixed += collapsed[i];
  }
  return fixed;
}

// Both lists hold whole manifest lines with their two leading spaces, so comparing two schemas is
// comparing text.
struct TableFacts {
  std::vector<std::string> columns;  // in order
  std::vector<std::string> others;   // sorted
};
using Schema = std::map<std::string, TableFacts>;

// The map walks its tables by name, so manifest and catalog give the same text whatever order they
// were read in.
std::string Render(const Schema& s) {
  std::string out;
  for (const auto& [t, f] : s) {
    out += "table " + t + "\n";
    for (const auto& c : f.columns) out += c + "\n";
    for (const auto& c : f.others) out += c + "\n";
    out += "\n";
  }
  return out;
}

// A file that cannot be opened yields an empty schema and no error; the comparison with the
// catalog then fails.
Schema ReadManifest() {
  std::ifstream in(SourceDir() + "/local-tarvocloud/db/schema_manifest.txt");
  Schema s;
  std::string line, table;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // rfind with position 0 can match at the start only, which makes it a prefix test. The name
    // begins after the six characters of "table ".
    if (line.rfind("table ", 0) == 0) {
      table = line.substr(6);
      // Enters the table even when no line follows it, so a table without columns still takes part
      // in the comparison.
      s[table];
    } else if (line.rfind("  column ", 0) == 0) {
      s[table].columns.push_back(line);
    } else {
      s[table].others.push_back(line);
    }
  }
  // ReadCatalog sorts the same way. Constraints and indexes may therefore stand in any order in
  // the manifest, while the order of columns counts.
  for (auto& [t, f] : s) std::sort(f.others.begin(), f.others.end());
  return s;
}

// Builds the manifest's lines from PostgreSQL's own catalogs. It looks at ordinary tables of the
// public schema (relkind 'r'), so a view or a lone sequence does not show up as a difference.
core::Result<Schema> ReadCatalog(db::Queryer& q) {
  Schema s;
  auto tables = TC_TRY(
      q.Query("SELECT c.oid::bigint, c.relname::text FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
              "WHERE n.nspname = 'public' AND c.relkind = 'r'"));
  while (tables.Next()) {
    int64_t oid = 0;
    std::string name;
    TC_CHECK(tables.Scan(oid, name));
    TableFacts& f = s[name];
    // System columns have attnum below 1, and a dropped column keeps its pg_attribute row, so both
    // are filtered out. Ordering by attnum gives the order in which the columns were added.
    auto cols = TC_TRY(q.Query(
        "SELECT a.attname::text, format_type(a.atttypid, a.atttypmod), a.attnotnull, pg_get_expr(d.adbin, d.adrelid) "
        "FROM pg_attribute a LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum "
        "WHERE a.attrelid = $1::bigint::oid AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum",
        oid));
    while (cols.Next()) {
      std::string col, type;
      bool notnull = false;
      std::optional<std::string> def;
      TC_CHECK(cols.Scan(col, type, notnull, def));
      // Folds a serial column back into its short form: bigint id of users with default
      // nextval('users_id_seq'::regclass) becomes "bigserial not null" with no default. A sequence
      // under any other name stays visible as a default.
      std::string serial = "nextval('" + name + "_" + col + "_seq'::regclass)";
      if (def && *def == serial) {
        type = type == "bigint" ? "bigserial" : type == "integer" ? "serial" : type;
        def.reset();
      }
      std::string line = "  column " + col + " " + type + (notnull ? " not null" : "");
      // Parentheses stay in a default, where they belong to calls such as now(). Constraint and
      // index lines lose them on both sides of the comparison.
      if (def) line += " default " + Normalize(*def, true);
      f.columns.push_back(line);
    }
    auto cons = TC_TRY(q.Query(
        "SELECT conname::text, pg_get_constraintdef(oid) FROM pg_constraint WHERE conrelid = $1::bigint::oid", oid));
    while (cons.Next()) {
      std::string n, def;
      TC_CHECK(cons.Scan(n, def));
      f.others.push_back("  constraint " + n + " " + Normalize(def));
    }
    // An index that backs a primary key, unique or exclusion constraint is left out, because the
    // constraint line already states it. The contype filter matters: a foreign key also records an
    // index in conindid, and one that refers to its own table would otherwise hide that index.
    auto idx = TC_TRY(
        q.Query("SELECT i.relname::text, pg_get_indexdef(x.indexrelid) FROM pg_index x JOIN pg_class i ON i.oid = "
                "x.indexrelid WHERE x.indrelid = $1::bigint::oid AND NOT EXISTS (SELECT 1 FROM pg_constraint c WHERE "
                "c.conindid = x.indexrelid AND c.conrelid = x.indrelid AND c.contype IN ('p', 'u', 'x'))",
                oid));
    while (idx.Next()) {
      std::string n, def;
      TC_CHECK(idx.Scan(n, def));
      // "CREATE [UNIQUE] INDEX n ON public.t USING ..." -> "index n [UNIQUE] ON t USING ..."
      std::string unique = def.rfind("CREATE UNIQUE INDEX ", 0) == 0 ? "UNIQUE " : "";
      size_t on = def.find(" ON ");
      std::string rest = def.substr(on + 4);
      // pg_get_indexdef qualifies the table with its schema, which the manifest lines do not
      // carry.
      if (rest.rfind("public.", 0) == 0) rest = rest.substr(7);
      f.others.push_back("  index " + n + " " + unique + "ON " + Normalize(rest));
    }
    std::sort(f.others.begin(), f.others.end());
  }
  return s;
}

// Starts at -1, so a failed query cannot pass for a count of 0. The failure is recorded without
// ending the calling test.
int64_t Count(db::Queryer& q, const std::string& sql) {
  int64_t n = -1;
  core::Error e = q.QueryRow(sql).Scan(n);
  EXPECT_FALSE(e) << sql << ": " << e.Message();
  return n;
}

// Each test starts from an empty database of its own.
class MigratePg : public tctest::pg::DatabaseTest {
 protected:
  // kEmpty leaves the schema to the test, which has to run Migrate itself or add a database that
  // is already migrated.
  MigratePg() : DatabaseTest(Schema::kEmpty) {}
};

// Collects the step's log lines.
struct LogSink {
  // Guards lines while callbacks append. The tests read lines without it, after Migrate has
  // returned.
  std::mutex mu;
  std::vector<std::string> lines;
  // The returned function holds a pointer to this sink, so the sink must outlive each call. It
  // copies both views into a string, since their text need not last beyond the call.
  local_tarvocloud::db::MigrateLog Fn() {
    return [this](std::string_view level, std::string_view msg) {
      std::lock_guard lk(mu);
      lines.push_back(std::string(level) + ": " + std::string(msg));
    };
  }
};

// Runs the full chain on nothing, then checks the bookkeeping, the resulting schema and the rows
// that the migrations leave behind.
TEST_F(MigratePg, FreshDatabaseGetsTheWholeChainAndTheManifestSchema) {
  db::Pool& pool = Pool();
  LogSink log;
  core::Error err = Migrate(pool, log.Fn());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(log.lines, (std::vector<std::string>{"info: trying to lock migration table",
                                                 "info: all migrations applied without error"}));
  EXPECT_EQ(Count(pool, "SELECT count(*) FROM gorp_migrations"), 140);
  EXPECT_EQ(Count(pool, "SELECT count(*) FROM gorp_migrations WHERE applied_at IS NULL"), 0);

  auto catalog = ReadCatalog(pool);
  ASSERT_TRUE(catalog.ok()) << catalog.error().Message();
  std::string got = Render(*catalog), want = Render(ReadManifest());
  // On a mismatch both texts go to files for a diff, and the check further down is EXPECT_TRUE,
  // which keeps two whole schemas out of the test output.
  if (got != want) {
    const char* bin = std::getenv("TC_BINARY_DIR");
    std::ofstream(std::string(bin ? bin : ".") + "/schema_catalog.txt") << got;
    std::ofstream(std::string(bin ? bin : ".") + "/schema_manifest_sorted.txt") << want;
  }
  EXPECT_EQ(catalog->size(), 47u);  // 45 tables of the chain, the bookkeeping and the lock table
  EXPECT_TRUE(got == want)
      << "differences: diff $TC_BINARY_DIR/schema_manifest_sorted.txt $TC_BINARY_DIR/schema_catalog.txt";

  // Rows: only the seeds.
  std::map<std::string, int64_t> seeded = {{"gorp_migrations", 140}, {"site_resources", 1}, {"domain_fields", 7}};
  // Goes through the tables found in the catalog and not a fixed list, so a row left behind in an
  // unexpected table fails too.
  for (const auto& [t, f] : *catalog) {
    auto it = seeded.find(t);
    EXPECT_EQ(Count(pool, "SELECT count(*) FROM " + t), it == seeded.end() ? 0 : it->second) << t;
  }
}

TEST_F(MigratePg, SecondRunAppliesNothing) {
  Database* cloud = AddDatabase(Schema::kCloud);
  ASSERT_NE(cloud, nullptr);
  db::Pool& pool = cloud->Pool();
  // Stamps each row with a known old time. A migration recorded anew would carry a different
  // applied_at and be counted below.
  ASSERT_TRUE(pool.Exec("UPDATE gorp_migrations SET applied_at = '2001-01-01T00:00:00Z'").ok());
  LogSink log;
  ASSERT_FALSE(Migrate(pool, log.Fn()));
  EXPECT_EQ(log.lines.back(), "info: all migrations applied without error");
  EXPECT_EQ(Count(pool, "SELECT count(*) FROM gorp_migrations WHERE applied_at <> '2001-01-01T00:00:00Z'"), 0);
  EXPECT_EQ(Count(pool, "SELECT count(*) FROM gorp_migrations"), 140);
  // The lock was released: another session takes it at once.
  auto tx = pool.Begin();
  ASSERT_TRUE(tx.ok());
  // With the timeout a lock still held shows as an error after a second and not as a hang. LOCAL
  // limits the setting to this transaction. ACCESS EXCLUSIVE conflicts with every other lock mode,
  // so it is granted only when no other session holds a lock on the table.
  ASSERT_TRUE((*tx)->Exec("SET LOCAL lock_timeout = '1s'").ok());
  EXPECT_TRUE((*tx)->Exec("LOCK TABLE migration_lock IN ACCESS EXCLUSIVE MODE").ok());
}

TEST_F(MigratePg, ProcessesStartedTogetherApplyEachMigrationOnce) {
  // Each runner has its own pool and so its own sessions, as separate processes would.
  constexpr int kRunners = 4;
  std::vector<std::shared_ptr<db::Pool>> pools;
  for (int i = 0; i < kRunners; i++) pools.push_back(std::move(DB().NewPool().value()));
  std::vector<core::Error> errs(kRunners);
  // Holds the runners back until all four threads exist, so that their calls to Migrate overlap.
  std::atomic<bool> go{false};
  {
    // Leaving this block destroys the jthreads, which joins them. The errors are then complete
    // when read below; each runner writes its own element, so they need no lock.
    std::vector<std::jthread> runners;
    for (int i = 0; i < kRunners; i++)
      runners.push_back(core::Spawn("migrate", [&, i](std::stop_token) {
        while (!go) std::this_thread::yield();
        errs[i] = Migrate(*pools[i]);
      }));
    go = true;
  }
  for (const auto& e : errs) EXPECT_FALSE(e) << e.Message();
  EXPECT_EQ(Count(*pools[0], "SELECT count(*) FROM gorp_migrations"), 140);
  // The seed rows show whether a migration's statements ran twice, which the number of bookkeeping
  // rows alone would not tell.
  EXPECT_EQ(Count(*pools[0], "SELECT count(*) FROM site_resources"), 1);
  EXPECT_EQ(Count(*pools[0], "SELECT count(*) FROM domain_fields"), 7);
}

// Run by the next test in child processes of this binary.
TEST(MigrateChild, Run) {
  // An ordinary run of the binary lacks the variable and skips; the parent test sets it to the URL
  // of its own database.
  const char* url = std::getenv("TC_MIGRATE_CHILD_URL");
  if (!url) GTEST_SKIP() << "only as a child process";
  auto pool = db::Pool::Open(url);
  ASSERT_TRUE(pool.ok());
  core::Error err = Migrate(**pool);
  EXPECT_FALSE(err) << err.Message();
}

TEST_F(MigratePg, SeparateProcessesApplyEachMigrationOnce) {
  std::string var = "TC_MIGRATE_CHILD_URL=" + DB().URL();
  std::vector<std::string> env_text = {var};
  for (char** e = environ; *e; e++) env_text.emplace_back(*e);
  std::vector<char*> envp;
  // Pointers are taken only once env_text is complete, as a growing vector would move the strings
  // and leave earlier pointers dangling. The same strings must live until the last spawn.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe", filter = "--gtest_filter=MigrateChild.Run";
  std::vector<pid_t> kids;
  // Starts the three children before waiting for any, so that they compete for the migration lock.
  for (int i = 0; i < 3; i++) {
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()), 0);
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A failed expectation in the child gives a nonzero exit code, and death by a signal fails
    // WIFEXITED. A skipped test exits with 0 as well; the counts below would catch that, as the
    // tables would be missing.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  }
  db::Pool& pool = Pool();
  EXPECT_EQ(Count(pool, "SELECT count(*) FROM gorp_migrations"), 140);
  EXPECT_EQ(Count(pool, "SELECT count(*) FROM site_resources"), 1);
  EXPECT_EQ(Count(pool, "SELECT count(*) FROM domain_fields"), 7);
}

TEST_F(MigratePg, PoolOfOneConnectionFailsClearly) {
  auto pool = DB().NewPool({.max_open_conns = 1});
  ASSERT_TRUE(pool.ok());
  core::Error err = Migrate(**pool);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("at least two open connections"), std::string::npos) << err.Message();
  // Two connections are the smallest pool that works, and the refused attempt before must not
  // stand in the way.
  auto two = DB().NewPool({.max_open_conns = 2});
  EXPECT_FALSE(Migrate(**two));
}

// Creates a table of its own and then notes its id in applied_order, which the test has to create
// first. Running the same one twice fails, because the table is already there.
Migration Fake(std::string id, std::string table) {
  return Migration{
      id, {"CREATE TABLE " + table + " (n int);\n", "INSERT INTO applied_order VALUES ('" + id + "');\n"}, {}};
}

TEST_F(MigratePg, GapsAreFilledBeforeNewerOnesAndStrangeRowsStay) {
  db::Pool& pool = Pool();
  // clock_timestamp() moves on within a transaction, whereas now() stays at its start. The times
  // therefore keep the order of the inserts even if several share one transaction.
  ASSERT_TRUE(pool.Exec("CREATE TABLE applied_order (id text, at timestamptz DEFAULT clock_timestamp())").ok());
  std::vector<Migration> first = {Fake("001_a.sql", "a"), Fake("003_c.sql", "c")};
  ASSERT_FALSE(Migrate(pool, first));
  // A row that names no migration of either list, sorting between the two applied ones. It must
  // neither stop the second run nor be removed by it.
  ASSERT_TRUE(pool.Exec("INSERT INTO gorp_migrations VALUES ('002_foreign.sql', now())").ok());
  std::vector<Migration> later = {Fake("001_a.sql", "a"), Fake("002_b.sql", "b"), Fake("003_c.sql", "c"),
                                  Fake("004_d.sql", "d")};
  ASSERT_FALSE(Migrate(pool, later));
  auto rows = pool.Query("SELECT id FROM applied_order ORDER BY at");
  ASSERT_TRUE(rows.ok());
  std::vector<std::string> order;
  while (rows->Next()) {
    std::string id;
    ASSERT_FALSE(rows->Scan(id));
    order.push_back(id);
  }
  // The first run gives 001 and 003. The second finds 003 as the last applied, fills the gap 002
  // and then goes on with 004.
  EXPECT_EQ(order, (std::vector<std::string>{"001_a.sql", "003_c.sql", "002_b.sql", "004_d.sql"}));
  EXPECT_EQ(Count(pool, "SELECT count(*) FROM gorp_migrations WHERE id = '002_foreign.sql'"), 1);
}

TEST_F(MigratePg, FailedMigrationLeavesNoTraceAndNamesItself) {
  db::Pool& pool = Pool();
  ASSERT_TRUE(pool.Exec("CREATE TABLE applied_order (id text, at timestamptz)").ok());
  // The first statement of 002_bad works and the second fails, so table b must vanish with the
  // rollback. 001_a was finished before and stays; 003_c must not be tried.
  std::vector<Migration> chain = {Fake("001_a.sql", "a"),
                                  Migration{"002_bad.sql", {"CREATE TABLE b (n int);\n", "SELECT nope FROM b;\n"}, {}},
                                  Fake("003_c.sql", "c")};
  core::Error err = Migrate(pool, chain);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "migrations not applied, err ERROR: column \"nope\" does not exist (SQLSTATE 42703) handling 002_bad.sql");
  EXPECT_EQ(Count(pool, "SELECT count(*) FROM gorp_migrations"), 1);
  EXPECT_EQ(Count(pool, "SELECT count(*) FROM pg_tables WHERE tablename IN ('b', 'c')"), 0);
  EXPECT_EQ(Count(pool, "SELECT count(*) FROM pg_tables WHERE tablename = 'a'"), 1);
  // The lock went with the failed step.
  auto tx = pool.Begin();
  ASSERT_TRUE((*tx)->Exec("SET LOCAL lock_timeout = '1s'").ok());
  EXPECT_TRUE((*tx)->Exec("LOCK TABLE migration_lock IN ACCESS EXCLUSIVE MODE").ok());
}

}  // namespace
