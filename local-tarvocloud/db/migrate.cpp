/*
 * Unpacks the embedded SQL files, cuts them into statements, orders them by number and applies
 * those the database has not recorded. Both Migrate overloads end in Run and differ only in where
 * the list comes from. Run takes the lock in one transaction, then loads, plans and applies
 * through the pool, and plans again to confirm nothing is left before it commits the lock. Plan
 * reads gorp_migrations and Apply adds to it, so that table carries the progress between them.
 * Plans are pointers into the sorted list, which must stay alive and unchanged while they are
 * used.
 */
#include "local-tarvocloud/db/migrate.h"

#include <algorithm>
#include <set>

#include "platform/core/strings.h"
#include "platform/flate/flate.h"

namespace local_tarvocloud::db {
namespace migrations {
core::AssetDir Files();
}

namespace {

constexpr std::string_view kDir = "migrations";

std::string Slashes(std::string_view name) {
  std::string s(name);
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

}  // namespace

// No migration comes near this; a corrupt entry cannot make us allocate without bound.
constexpr size_t kMaxMigration = 16 << 20;

// The table is keyed by bare file names, so the directory and its slash are cut off first:
// "migrations\1.sql" is looked up as "1.sql". The length test makes "migrations/" alone count as
// not found.
core::Result<std::string> AssetIn(const core::AssetDir& files, std::string_view name) {
  std::string path = Slashes(name);
  if (path.size() > kDir.size() + 1 && path.compare(0, kDir.size(), kDir) == 0 && path[kDir.size()] == '/') {
    if (auto data = files.Find(std::string_view(path).substr(kDir.size() + 1))) {
      auto text = flate::Gunzip(*data, kMaxMigration);
      if (!text.ok())
        return core::Errorf("Asset %s can't read by error: %v", std::string(name),
                            core::Errorf("Read %q: %v", path, text.error()));
      return std::move(*text);
    }
  }
  return core::Errorf("Asset %s not found", std::string(name));
}

core::Result<std::string> Asset(std::string_view name) { return AssetIn(migrations::Files(), name); }

core::Result<std::vector<std::string>> AssetDir(std::string_view name) {
  std::string path = Slashes(name);
  if (path.empty()) return std::vector<std::string>{std::string(kDir)};
  if (path == kDir) {
    std::vector<std::string> out;
    // Names come in the table's order, without the directory; ReadMigrations puts the prefix back
    // and does the sorting.
    for (const core::Asset& a : migrations::Files()) out.emplace_back(a.name);
    return out;
  }
  return core::Errorf("Asset %s not found", std::string(name));
}

namespace {

// Whether a line closes a statement: its last word, ignoring a trailing "--" comment,
// ends with a semicolon.
bool EndsStatement(std::string_view line) {
  std::string_view last;
  for (std::string_view word : core::strings::Fields(line)) {
    // A comment is noticed only where it starts a word: "SELECT 1; -- done" leaves "1;" as the
    // last word and closes the statement. Quotes are not tracked, so a function body with
    // semicolons at line ends has to stand between StatementBegin and StatementEnd.
    if (core::strings::HasPrefix(word, "--")) break;
    last = word;
  }
  return !last.empty() && last.back() == ';';
}

bool Blank(std::string_view text) {
  // Only blank and comment lines.
  size_t i = 0;
  while (i < text.size()) {
    size_t nl = text.find('\n', i);
    std::string_view line = text.substr(i, nl == std::string_view::npos ? std::string_view::npos : nl - i);
    std::string_view rest = core::strings::TrimLeft(line, " \t\r");
    if (!rest.empty() && !core::strings::HasPrefix(rest, "--")) return false;
    if (nl == std::string_view::npos) break;
    i = nl + 1;
  }
  return true;
}

}  // namespace

// Works line by line: directives switch the section or block, other lines gather in buf, and a
// line ending in a semicolon moves buf to the section's list. Inside a block semicolons are
// ignored and StatementEnd does the moving. Any break in this order fails the whole file.
core::Result<Migration> ParseMigration(std::string id, std::string_view text) {
  Migration m;
  m.id = std::move(id);
  enum { kNone, kUp, kDown } section = kNone;
  bool seen_up = false, seen_down = false, in_block = false;
  std::string buf;
  auto fail = [&](std::string_view why) { return core::Errorf("migration %s: %s", m.id, std::string(why)); };
  auto flush = [&]() {
    // Anything but kUp goes to down, which is sound because SQL and StatementBegin before the
    // first section have already been refused.
    if (!buf.empty()) (section == kUp ? m.up : m.down).push_back(buf);
    buf.clear();
  };
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view trimmed = core::strings::TrimLeft(line, " \t");
    if (trimmed.substr(0, 12) == "-- +migrate ") {
      std::string_view cmd = trimmed.substr(12);
      cmd = core::strings::TrimRight(cmd, " \t\n\v\f\r");
      if (cmd == "Up" || cmd == "Down") {
        if (in_block) return fail("section starts inside StatementBegin");
        // Leftover comments may be dropped here, but leftover SQL means a forgotten semicolon, and
        // it would otherwise vanish or run into the next section.
        if (!Blank(buf)) return fail("statement not ended by a semicolon");
        buf.clear();
        if (cmd == "Up") {
          if (seen_up || seen_down) return fail("Up must be the first and only Up section");
          seen_up = true;
          section = kUp;
        } else {
          if (seen_down) return fail("more than one Down section");
          seen_down = true;
          section = kDown;
        }
      } else if (cmd == "StatementBegin") {
        if (section == kNone) return fail("StatementBegin outside a section");
        if (in_block) return fail("nested StatementBegin");
        if (!Blank(buf)) return fail("statement not ended by a semicolon");
        buf.clear();
        in_block = true;
      } else if (cmd == "StatementEnd") {
        if (!in_block) return fail("StatementEnd without StatementBegin");
        in_block = false;
        flush();
      } else {
        return fail(core::Sprintf("unknown directive %q", std::string(cmd)));
      }
      continue;
    }
    if (section == kNone) {
      if (!Blank(line)) return fail("SQL before the Up section");
      continue;
    }
    // Applies only before a statement begins; blank lines within one are kept, and comment lines
    // are gathered with the statement that follows.
    if (buf.empty() && Blank(line) && trimmed.empty()) continue;  // blank lines between statements
    buf.append(line);
    buf += '\n';
    if (!in_block && EndsStatement(line)) {
      if (Blank(buf)) {
        buf.clear();
        continue;
      }
      flush();
    }
  }
  if (in_block) return fail("StatementBegin without StatementEnd");
  if (!Blank(buf)) return fail("statement not ended by a semicolon");
  if (!seen_up) return fail("no Up section");
  return m;
}

namespace {
// The leading number of a name, or -1.
long long Number(std::string_view s) {
  // Stops after 18 digits, which still fit a long long. "0012_x.sql" gives 12.
  size_t i = 0;
  long long n = 0;
  while (i < s.size() && i < 18 && s[i] >= '0' && s[i] <= '9') n = n * 10 + (s[i++] - '0');
  return i == 0 ? -1 : n;
}
}  // namespace

bool MigrationLess(std::string_view a, std::string_view b) {
  long long na = Number(a), nb = Number(b);
  // Without this test the -1 of an unnumbered name would sort it first.
  if ((na < 0) != (nb < 0)) return nb < 0;  // numbered first
  if (na != nb) return na < nb;
  return a < b;
}

core::Result<std::vector<Migration>> ReadMigrations() {
  auto names = TC_TRY(AssetDir(kDir));
  std::vector<Migration> out;
  for (const std::string& name : names) {
    // The length is checked first, since size() - 4 would wrap around for a shorter name.
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".sql") != 0) continue;
    std::string text = TC_TRY(Asset(std::string(kDir) + "/" + name));
    out.push_back(TC_TRY(ParseMigration(name, text)));
  }
  std::sort(out.begin(), out.end(), [](const Migration& a, const Migration& b) { return MigrationLess(a.id, b.id); });
  return out;
}

std::vector<Migration> MigrationsUpTo(const std::vector<Migration>& sorted, long long last) {
  std::vector<Migration> out;
  for (const Migration& m : sorted) {
    long long n = Number(m.id);
    if (n >= 0 && n <= last) out.push_back(m);
  }
  return out;
}

// With 1, 2, 3 and 5 in the list and 1 and 3 recorded, the last recorded is 3, so the plan is the
// gap 2, then 5.
std::vector<const Migration*> PlanMigrations(const std::vector<Migration>& sorted, std::vector<std::string> applied) {
  std::vector<const Migration*> plan;
  if (applied.empty()) {
    for (const Migration& m : sorted) plan.push_back(&m);
    return plan;
  }
  // The recorded names arrive in no set order, and back() must be the highest by the migrations'
  // own order, where 10 follows 2.
  std::sort(applied.begin(), applied.end(),
            [](const std::string& a, const std::string& b) { return MigrationLess(a, b); });
  const std::string& last = applied.back();
  std::set<std::string, std::less<>> done(applied.begin(), applied.end());
  for (const Migration& m : sorted)
    if (MigrationLess(m.id, last) && !done.count(m.id)) plan.push_back(&m);
  auto it = std::find_if(sorted.begin(), sorted.end(), [&](const Migration& m) { return m.id == last; });
  // If the last recorded name is not in the list, as when the database is ahead of it, only the
  // gaps are planned.
  if (it != sorted.end())
    for (++it; it != sorted.end(); ++it) plan.push_back(&*it);
  return plan;
}

namespace {

core::Result<std::vector<const Migration*>> Plan(::db::Queryer& q, const std::vector<Migration>& sorted) {
  TC_CHECK(q.Exec("CREATE TABLE IF NOT EXISTS gorp_migrations (id text NOT NULL PRIMARY KEY, applied_at timestamp "
                  "with time zone NULL)")
               .error());
  auto rows = TC_TRY(q.Query("SELECT id FROM gorp_migrations"));
  std::vector<std::string> applied;
  while (rows.Next()) {
    std::string id;
    TC_CHECK(rows.Scan(id));
    applied.push_back(std::move(id));
  }
  return PlanMigrations(sorted, std::move(applied));
}

// The statements and the gorp_migrations row commit together, so a failure leaves neither and the
// next run tries this migration again from its start. Migrations committed before it stay.
core::Error Apply(::db::Pool& pool, const Migration& m) {
  auto tx = pool.Begin();
  if (!tx.ok()) return core::Errorf("%s handling %s", tx.error().Message(), m.id);
  for (const std::string& stmt : m.up) {
    auto r = (*tx)->Exec(stmt);
    if (!r.ok()) {
      (void)(*tx)->Rollback();
      return core::Errorf("%s handling %s", r.error().Message(), m.id);
    }
  }
  auto r = (*tx)->Exec("INSERT INTO gorp_migrations (id, applied_at) VALUES ($1, $2)", m.id, core::Now());
  if (!r.ok()) {
    (void)(*tx)->Rollback();
    return core::Errorf("%s handling %s", r.error().Message(), m.id);
  }
  if (core::Error e = (*tx)->Commit()) return core::Errorf("%s handling %s", e.Message(), m.id);
  return nullptr;
}

std::string PlanText(const std::vector<const Migration*>& plan) {
  std::vector<std::string> ids;
  for (const Migration* m : plan) ids.push_back(m->id);
  return core::Sprintf("%v", ids);
}

}  // namespace

namespace {

using Loader = std::function<core::Result<std::vector<Migration>>()>;

core::Error Run(::db::Pool& pool, const Loader& load, const MigrateLog& log) {
  auto say = [&](std::string_view level, std::string_view msg) {
    if (log) log(level, msg);
  };
  // The lock holds one connection while the migrations need another: with a single
  // connection the step would wait for itself.
  if (pool.Stats().max_open == 1)
    return core::errors::New(
        "unable to lock migration table , err the migration step needs a pool of at least two open connections, "
        "this one allows 1");
  // A failure here is only logged; if the table really does not exist, LOCK TABLE below fails and
  // ends the run.
  if (auto r = pool.Exec("CREATE TABLE IF NOT EXISTS migration_lock(id BIGSERIAL)"); !r.ok())
    say("error", "create lock migration table error " + r.error().Message());
  auto lock = pool.Begin();
  if (!lock.ok())
    return core::Errorf("unable to begin lock migration table transaction, err %s", lock.error().Message());
  say("info", "trying to lock migration table");
  if (auto r = (*lock)->Exec("LOCK TABLE migration_lock IN ACCESS EXCLUSIVE MODE"); !r.ok())
    return core::Errorf("unable to lock migration table , err %s", r.error().Message());

  auto sorted = load();
  if (!sorted.ok()) return core::Errorf("migrations not applied, err %s", sorted.error().Message());
  // The plan is made only once the lock is held, so a process that waited for another sees what
  // that one recorded and does not apply it twice.
  auto plan = Plan(pool, *sorted);
  if (!plan.ok()) return core::Errorf("migrations not applied, err %s", plan.error().Message());
  for (const Migration* m : *plan)
    if (core::Error e = Apply(pool, *m)) return core::Errorf("migrations not applied, err %s", e.Message());
  say("info", "all migrations applied without error");

  auto again = Plan(pool, *sorted);
  if (!again.ok()) return core::Errorf("unable to check plan migrations %s", again.error().Message());
  if (!again->empty()) return core::Errorf("not empty plan migrations%s", PlanText(*again));
  // Ending this transaction is what releases the lock, so it comes after the second plan.
  if (core::Error e = (*lock)->Commit()) return core::Errorf("unable to commit lock table transaction%s", e.Message());
  return nullptr;
}

}  // namespace

core::Error Migrate(::db::Pool& pool, const MigrateLog& log) { return Run(pool, ReadMigrations, log); }

core::Error Migrate(::db::Pool& pool, const std::vector<Migration>& sorted, const MigrateLog& log) {
  return Run(
      pool, [&]() -> core::Result<std::vector<Migration>> { return sorted; }, log);
}

}  // namespace local_tarvocloud::db
