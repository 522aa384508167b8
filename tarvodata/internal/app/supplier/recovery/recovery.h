#pragma once
// Progress records of re-uploads of one on-site server's historical events, per team: the
// store on the shared PostgreSQL, the service the supplier's three recovery routes call, and
// the binding of those routes.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/core.h"
#include "platform/ctx/ctx.h"
#include "tarvodata/internal/app/supplier/rest/restapi/operations.h"
#include "tarvodata/internal/pkg/postgres/postgres.h"

namespace tarvodata::internal::app::supplier::recovery {

struct Recovery {
  std::string ID;
  std::string TeamID;
  core::Time From;
  core::Time To;
  int64_t Count = 0;
  int64_t EventsOffset = 0;
  std::string ServerID;
  std::optional<std::string> EventType;
};

extern const core::Error ErrInvalidRecoveryData;
extern const core::Error ErrRecoveryNotFound;

// The bookkeeping table of the recovery migrations.
inline constexpr std::string_view kMigrationsTable = "recoveries_migrations";
// The one list: "initial".
std::vector<pkg::postgres::Migration> Migrations();

// The columns of "recoveries" and the statement that makes the table, its key and index.
struct recoveryInitial {
  static pkg::postgres::TableModel Table();
};

class Repository {
 public:
  virtual ~Repository() = default;
  virtual core::Error CreateRecovery(const ctx::Context& c, const Recovery& r) = 0;
  // No row: no recovery and no error.
  virtual core::Result<std::optional<Recovery>> GetRecoveryByIDAndTeamID(const ctx::Context& c, const std::string& id,
                                                                         const std::string& team_id) = 0;
  virtual core::Result<std::vector<Recovery>> GetUncompletedRecoveries(
      const ctx::Context& c, const std::string& server_id, const std::string& team_id,
      const std::optional<std::string>& event_type) = 0;
  virtual core::Error UpdateRecovery(const ctx::Context& c, const Recovery& r) = 0;
};

// The store's statements (store.h) on the program's pool, each one on its own. The service
// holds its store through Repository so that a test puts a failing one in its place.
class PostgresRepository final : public Repository {
 public:
  explicit PostgresRepository(std::shared_ptr<pkg::postgres::Postgres> db) : db_(std::move(db)) {}
  core::Error CreateRecovery(const ctx::Context& c, const Recovery& r) override;
  core::Result<std::optional<Recovery>> GetRecoveryByIDAndTeamID(const ctx::Context& c, const std::string& id,
                                                                 const std::string& team_id) override;
  core::Result<std::vector<Recovery>> GetUncompletedRecoveries(const ctx::Context& c, const std::string& server_id,
                                                               const std::string& team_id,
                                                               const std::optional<std::string>& event_type) override;
  core::Error UpdateRecovery(const ctx::Context& c, const Recovery& r) override;
  core::Error Migrate();

 private:
  std::shared_ptr<pkg::postgres::Postgres> db_;
};

class Service {
 public:
  explicit Service(std::shared_ptr<Repository> repo) : repo_(std::move(repo)) {}
  core::Result<Recovery> CreateRecovery(const ctx::Context& c, core::Time from, core::Time to, int64_t count,
                                        const std::string& server_id, const std::string& team_id,
                                        const std::optional<std::string>& event_type);
  core::Error UpdateRecovery(const ctx::Context& c, const std::string& id, const std::string& team_id, int64_t offset);
  core::Result<std::vector<Recovery>> GetUncompletedRecoveries(const ctx::Context& c, const std::string& server_id,
                                                               const std::string& team_id,
                                                               const std::optional<std::string>& event_type);

 private:
  std::shared_ptr<Repository> repo_;
};

// The compact time text of the recovery routes: "20210315T134500" with an optional fraction
// of one to nine digits, read as UTC; written in UTC with at most three fraction digits.
core::Result<core::Time> ParseTimeText(std::string_view s);
std::string FormatTimeText(const core::Time& t);

// Puts the three recovery operations into the API object's slots.
void bindApi(rest::restapi::TarvoDataSupplierAPI& api, std::shared_ptr<Service> service);

}  // namespace tarvodata::internal::app::supplier::recovery
