#include "tarvodata/internal/app/supplier/recovery/recovery.h"

#include "platform/core/fmt.h"
#include "platform/core/uuid.h"
#include "tarvodata/internal/pkg/logger/logger.h"

namespace tarvodata::internal::app::supplier::recovery {

const core::Error ErrInvalidRecoveryData = core::errors::New("invalid recovery data");
const core::Error ErrRecoveryNotFound = core::errors::New("recovery not found");

namespace {

namespace logger = pkg::logger;

// "from" and "to" are reserved words: every statement quotes them.
constexpr const char* kColumns =
    R"(id::text, team_id::text, "from", "to", coalesce(count, 0), coalesce(events_offset, 0), )"
    R"(coalesce(server_id, ''), event_type)";

core::Result<std::vector<Recovery>> Scan(core::Result<db::Rows> rows) {
  if (!rows.ok()) return rows.error();
  std::vector<Recovery> out;
  while (rows->Next()) {
    Recovery r;
    std::optional<core::Time> from, to;
    if (auto e = rows->Scan(r.ID, r.TeamID, from, to, r.Count, r.EventsOffset, r.ServerID, r.EventType)) return e;
    r.From = from.value_or(core::Time{});
    r.To = to.value_or(core::Time{});
    out.push_back(std::move(r));
  }
  return out;
}

// The record as the trace entries show it.
std::string Describe(const Recovery& r) {
  return core::Sprintf("{ID:%s TeamID:%s From:%s To:%s Count:%d EventsOffset:%d ServerID:%s EventType:%s}", r.ID,
                       r.TeamID, FormatTimeText(r.From), FormatTimeText(r.To), r.Count, r.EventsOffset, r.ServerID,
                       r.EventType ? *r.EventType : std::string("<nil>"));
}

std::string Describe(const std::vector<Recovery>& list) {
  std::string s = "[";
  for (size_t i = 0; i < list.size(); i++) s += (i ? " " : "") + Describe(list[i]);
  return s + "]";
}

// Exactly n decimal digits at s[at...]; -1 otherwise.
int Digits(std::string_view s, size_t at, size_t n) {
  if (at + n > s.size()) return -1;
  int v = 0;
  for (size_t i = at; i < at + n; i++) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

pkg::postgres::TableModel recoveryInitial::Table() {
  return {"recoveries",
          R"(CREATE TABLE recoveries (created_at timestamptz, updated_at timestamptz, deleted_at timestamptz,
               id uuid DEFAULT uuid_generate_v4(), team_id uuid NOT NULL, "from" timestamptz, "to" timestamptz,
               count bigint, events_offset bigint, server_id text, event_type text, PRIMARY KEY (id)))"};
}

std::vector<pkg::postgres::Migration> Migrations() {
  return {pkg::postgres::Migration{
      "initial", [](db::Queryer& q) -> core::Error {
        if (auto r = q.Exec(R"(CREATE EXTENSION IF NOT EXISTS "uuid-ossp")"); !r.ok()) return r.error();
        if (auto e = pkg::postgres::CreateTableIfNotExists(q, {recoveryInitial::Table()})) return e;
        // One statement a call: the index follows the table it belongs to.
        if (auto r = q.Exec("CREATE INDEX IF NOT EXISTS idx_recoveries_team_id ON recoveries (team_id)"); !r.ok())
          return r.error();
        // An older table may still tie team_id to a teams table.
        if (auto r = q.Exec("ALTER TABLE recoveries DROP CONSTRAINT IF EXISTS "
                            "recoveries_team_id_fkey");
            !r.ok())
          return r.error();
        return nullptr;
      }}};
}

core::Error PostgresRepository::Migrate() { return db_->Migrate(kMigrationsTable, Migrations()); }

core::Error PostgresRepository::CreateRecovery(const ctx::Context&, const Recovery& r) {
  auto res = db_->GetConnection().Exec(
      R"(INSERT INTO recoveries (created_at, updated_at, deleted_at, id, team_id, "from", "to", count, events_offset,
           server_id, event_type) VALUES (now(), now(), NULL, $1, $2, $3, $4, $5, $6, $7, $8))",
      r.ID, r.TeamID, r.From, r.To, r.Count, r.EventsOffset, r.ServerID, r.EventType);
  return res.ok() ? nullptr : res.error();
}

core::Result<std::optional<Recovery>> PostgresRepository::GetRecoveryByIDAndTeamID(const ctx::Context&,
                                                                                   const std::string& id,
                                                                                   const std::string& team_id) {
  auto all = Scan(db_->GetConnection().Query(
      core::Sprintf("SELECT %s FROM recoveries WHERE id = $1 AND team_id = $2 AND deleted_at IS NULL LIMIT 1",
                    kColumns),
      id, team_id));
  if (!all.ok()) return all.error();
  if (all->empty()) return std::optional<Recovery>{};
  return std::optional<Recovery>(std::move(all->front()));
}

core::Result<std::vector<Recovery>> PostgresRepository::GetUncompletedRecoveries(
    const ctx::Context&, const std::string& server_id, const std::string& team_id,
    const std::optional<std::string>& event_type) {
  const std::string where = "deleted_at IS NULL AND team_id = $1 AND server_id = $2 AND events_offset <> count";
  if (!event_type)
    return Scan(db_->GetConnection().Query(core::Sprintf("SELECT %s FROM recoveries WHERE %s", kColumns, where),
                                           team_id, server_id));
  return Scan(db_->GetConnection().Query(
      core::Sprintf("SELECT %s FROM recoveries WHERE %s AND event_type = $3", kColumns, where), team_id, server_id,
      *event_type));
}

core::Error PostgresRepository::UpdateRecovery(const ctx::Context&, const Recovery& r) {
  auto res = db_->GetConnection().Exec(
      R"(UPDATE recoveries SET team_id = $2, "from" = $3, "to" = $4, count = $5, events_offset = $6, server_id = $7,
           event_type = $8, updated_at = now() WHERE id = $1 AND deleted_at IS NULL)",
      r.ID, r.TeamID, r.From, r.To, r.Count, r.EventsOffset, r.ServerID, r.EventType);
  return res.ok() ? nullptr : res.error();
}

core::Result<Recovery> Service::CreateRecovery(const ctx::Context& c, core::Time from, core::Time to, int64_t count,
                                               const std::string& server_id, const std::string& team_id,
                                               const std::optional<std::string>& event_type) {
  logger::Log()
      .With("from", from)
      .With("to", to)
      .With("count", count)
      .With("team_id", team_id)
      .With("server_id", server_id)
      .With("event_type", event_type.value_or(""))
      .Trace("trying to create new recovery");
  if (count < 1) return core::Errorf("events count for recovery must be positive: %w", ErrInvalidRecoveryData);
  if (server_id.empty()) return core::Errorf("server ID must be specified for recovery: %w", ErrInvalidRecoveryData);
  Recovery r{.ID = core::NewUUID(),
             .TeamID = team_id,
             .From = from,
             .To = to,
             .Count = count,
             .EventsOffset = 0,
             .ServerID = server_id,
             .EventType = event_type};
  if (auto err = repo_->CreateRecovery(c, r))
    return core::Errorf("failed to create recovery record at the database: %w", err);
  logger::Log().With("recovery", Describe(r)).Trace("recovery successfully created");
  return r;
}

core::Error Service::UpdateRecovery(const ctx::Context& c, const std::string& id, const std::string& team_id,
                                    int64_t offset) {
  logger::Log().With("id", id).With("team_id", team_id).With("offset", offset).Trace("trying to update recovery");
  auto found = repo_->GetRecoveryByIDAndTeamID(c, id, team_id);
  if (!found.ok()) return core::Errorf("failed to fetch recovery record by ID and team ID: %w", found.error());
  if (!*found) return core::Errorf("recovery with specified id not found: %w", ErrRecoveryNotFound);
  // Checked after the lookup: a bad offset on an unknown id is "not found".
  if (offset < 1) return core::Errorf("events offset for recovery must be positive: %w", ErrInvalidRecoveryData);
  Recovery r = std::move(**found);
  r.EventsOffset = offset;
  if (auto err = repo_->UpdateRecovery(c, r))
    return core::Errorf("failed to update recovery record at the database: %w", err);
  logger::Log().With("recovery", Describe(r)).Trace("recovery successfully updated");
  return nullptr;
}

core::Result<std::vector<Recovery>> Service::GetUncompletedRecoveries(const ctx::Context& c,
                                                                      const std::string& server_id,
                                                                      const std::string& team_id,
                                                                      const std::optional<std::string>& event_type) {
  logger::Log()
      .With("team_id", team_id)
      .With("server_id", server_id)
      .With("event_type", event_type.value_or(""))
      .Trace("trying to get uncompleted recoveries");
  auto list = repo_->GetUncompletedRecoveries(c, server_id, team_id, event_type);
  if (!list.ok()) return core::Errorf("failed to get uncompleted recoveries from the database: %w", list.error());
  logger::Log().With("uncompleted_recoveries", Describe(*list)).Trace("successfully got uncompleted recoveries");
  return std::move(*list);
}

core::Result<core::Time> ParseTimeText(std::string_view s) {
  auto bad = [&] { return core::Errorf("parsing time %q: not of the form 20060102T150405", std::string(s)); };
  if (s.size() < 15 || s[8] != 'T') return bad();
  int year = Digits(s, 0, 4), month = Digits(s, 4, 2), day = Digits(s, 6, 2);
  int hour = Digits(s, 9, 2), minute = Digits(s, 11, 2), second = Digits(s, 13, 2);
  if (year < 0 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 59)
    return bad();
  int nsec = 0;
  if (s.size() > 15) {
    size_t n = s.size() - 16;
    if (s[15] != '.' || n < 1 || n > 9) return bad();
    int frac = Digits(s, 16, n);
    if (frac < 0) return bad();
    nsec = frac;
    for (size_t i = n; i < 9; i++) nsec *= 10;
  }
  auto t = core::Time::Date(year, month, day, hour, minute, second, nsec);
  if (t.Day() != day) return bad();  // 20210230 and the like normalise into the next month
  return t;
}

std::string FormatTimeText(const core::Time& t) {
  auto f = t.UTC().Fields();
  std::string s = core::Sprintf("%04d%02d%02dT%02d%02d%02d", f.year, f.month, f.day, f.hour, f.minute, f.second);
  int ms = f.nanosecond / 1000000;
  if (ms != 0) {
    std::string frac = core::Sprintf("%03d", ms);
    while (frac.back() == '0') frac.pop_back();
    s += "." + frac;
  }
  return s;
}

}  // namespace tarvodata::internal::app::supplier::recovery
