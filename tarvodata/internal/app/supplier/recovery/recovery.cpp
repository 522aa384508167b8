/*
 * Checks and stores recovery progress, and converts the compact time text the routes exchange.
 * Service validates its input, then works through the Repository it was given; PostgresRepository
 * takes a connection from the pool object for each call and passes it to the store functions.
 * Failures travel upwards wrapped with a note on the step that failed, and the two sentinel errors
 * let the routes choose a status. The time functions at the end keep no state and depend on
 * nothing above but the digit reader.
 */
#include "tarvodata/internal/app/supplier/recovery/recovery.h"

#include "platform/core/fmt.h"
#include "platform/core/uuid.h"
#include "tarvodata/internal/app/supplier/recovery/store.h"
#include "tarvodata/internal/pkg/logger/logger.h"

namespace tarvodata::internal::app::supplier::recovery {

// Callers recognise these two through errors::Is, so each return must wrap them with %w. With the
// text alone, the routes would answer 500 where they now answer 400 or 404.
const core::Error ErrInvalidRecoveryData = core::errors::New("invalid recovery data");
const core::Error ErrRecoveryNotFound = core::errors::New("recovery not found");

namespace {

namespace logger = pkg::logger;

// The record as the trace entries show it.
std::string Describe(const Recovery& r) {
  return core::Sprintf("{ID:%s TeamID:%s From:%s To:%s Count:%d EventsOffset:%d ServerID:%s EventType:%s}", r.ID,
                       r.TeamID, FormatTimeText(r.From), FormatTimeText(r.To), r.Count, r.EventsOffset, r.ServerID,
                       r.EventType ? *r.EventType : std::string("<nil>"));
}

std::string Describe(const std::vector<Recovery>& list) {
  std::string s = "[";
  // The space goes before every record but the first: two records give "[{...} {...}]" and an
  // empty list gives "[]".
  for (size_t i = 0; i < list.size(); i++) s += (i ? " " : "") + Describe(list[i]);
  return s + "]";
}

// Exactly n decimal digits at s[at...]; -1 otherwise.
int Digits(std::string_view s, size_t at, size_t n) {
  if (at + n > s.size()) return -1;
  // -1 cannot clash with a real value, as digits never make a negative number. Callers ask for
  // nine digits at most, so v stays within 999999999 and fits a 32-bit int.
  int v = 0;
  for (size_t i = at; i < at + n; i++) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

// The context goes unnamed in these four methods because the store functions take only the
// connection and the data.
core::Error PostgresRepository::CreateRecovery(const ctx::Context&, const Recovery& r) {
  return store::createRecovery(db_->GetConnection(), r);
}

core::Result<std::optional<Recovery>> PostgresRepository::GetRecoveryByIDAndTeamID(const ctx::Context&,
                                                                                   const std::string& id,
                                                                                   const std::string& team_id) {
  return store::getRecoveryByIDAndTeamID(db_->GetConnection(), id, team_id);
}

core::Result<std::vector<Recovery>> PostgresRepository::GetUncompletedRecoveries(
    const ctx::Context&, const std::string& server_id, const std::string& team_id,
    const std::optional<std::string>& event_type) {
  return store::getUncompletedRecoveries(db_->GetConnection(), server_id, team_id, event_type);
}

core::Error PostgresRepository::UpdateRecovery(const ctx::Context&, const Recovery& r) {
  return store::updateRecovery(db_->GetConnection(), r);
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
  // Both checks run before an ID is made or the database is touched. The order of from and to is
  // not checked here, so a caller must do that first, as the create route does.
  if (count < 1) return core::Errorf("events count for recovery must be positive: %w", ErrInvalidRecoveryData);
  if (server_id.empty()) return core::Errorf("server ID must be specified for recovery: %w", ErrInvalidRecoveryData);
  // The ID is made here and not left to the column's default, so the record can be returned
  // without reading it back. An offset of 0 means no progress reported yet, since updates accept
  // only 1 and up.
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
  // Two different outcomes: a failed query keeps its own error, while a query that worked but
  // found no row becomes ErrRecoveryNotFound.
  if (!found.ok()) return core::Errorf("failed to fetch recovery record by ID and team ID: %w", found.error());
  if (!*found) return core::Errorf("recovery with specified id not found: %w", ErrRecoveryNotFound);
  // Checked after the lookup: a bad offset on an unknown id is "not found".
  if (offset < 1) return core::Errorf("events offset for recovery must be positive: %w", ErrInvalidRecoveryData);
  // The first star opens the Result and the second the optional, both tested above.
  Recovery r = std::move(**found);
  // The offset replaces the stored one and is not added to it: reports of 100 and then 250 leave
  // 250. The other fields go back as they were read.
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
  // The length is tested first so that s[8] exists. Fifteen characters is the form without a
  // fraction.
  if (s.size() < 15 || s[8] != 'T') return bad();
  int year = Digits(s, 0, 4), month = Digits(s, 4, 2), day = Digits(s, 6, 2);
  int hour = Digits(s, 9, 2), minute = Digits(s, 11, 2), second = Digits(s, 13, 2);
  // A -1 from Digits fails these lower bounds too, so it needs no test of its own. The day has no
  // upper limit here because that depends on the month; the comparison after Date settles it.
  if (year < 0 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 59)
    return bad();
  int nsec = 0;
  if (s.size() > 15) {
    // What follows the dot: "20210315T134500.25" has 18 characters, so n is 2. A bare dot gives 0
    // and is refused, as are more than nine digits.
    size_t n = s.size() - 16;
    if (s[15] != '.' || n < 1 || n > 9) return bad();
    int frac = Digits(s, 16, n);
    if (frac < 0) return bad();
    nsec = frac;
    // Scales the fraction to nanoseconds: ".25" is read as 25 and multiplied by ten seven times,
    // giving 250000000.
    for (size_t i = n; i < 9; i++) nsec *= 10;
  }
  auto t = core::Time::Date(year, month, day, hour, minute, second, nsec);
  if (t.Day() != day) return bad();  // 20210230 and the like normalise into the next month
  return t;
}

std::string FormatTimeText(const core::Time& t) {
  auto f = t.UTC().Fields();
  std::string s = core::Sprintf("%04d%02d%02dT%02d%02d%02d", f.year, f.month, f.day, f.hour, f.minute, f.second);
  // Cuts and does not round, so 999999999 ns gives .999 and never carries into the seconds.
  // Anything under a millisecond is written with no fraction.
  int ms = f.nanosecond / 1000000;
  if (ms != 0) {
    // Padding to three digits keeps the place value: 5 ms becomes "005" and stays ".005", while
    // 250 ms is trimmed to ".25". As ms is not zero, the trimming stops at a digit and never
    // empties the string.
    std::string frac = core::Sprintf("%03d", ms);
    while (frac.back() == '0') frac.pop_back();
    s += "." + frac;
  }
  return s;
}

}  // namespace tarvodata::internal::app::supplier::recovery
