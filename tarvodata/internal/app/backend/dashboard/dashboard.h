#pragma once
// Dashboards: pages of widgets whose content the clients compose and the back office keeps
// without looking inside. A dashboard without owner is predefined; predefined and public ones
// form the catalogue, searched by full text. Users take catalogue dashboards by fork (a copy
// that remembers its source), clone (a copy that does not) or install (a link); every taking
// is counted as a download.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/core.h"
#include "platform/ctx/ctx.h"
#include "platform/json/json.h"
#include "tarvodata/internal/pkg/postgres/postgres.h"

namespace tarvodata::internal::app::backend::dashboard {

struct Dashboard {
  std::string ID;
  std::string Title;
  std::string Description;
  std::string Tags;
  std::string Lang;
  std::optional<std::string> ForkID;
  int64_t Version = 0;
  std::string Revision;
  std::optional<std::string> UserID;  // none for a predefined dashboard
  bool Public = false;
  // Opaque content; null is absent. Read back as the stored JSON text (a NULL column as null).
  json::Value Widgets, Layout, Style;
  bool CommonFilter = false;
  std::optional<std::string> ForkRevision;  // the user's list and a fork's answer only
  // Catalogue lists only.
  int64_t Downloads = 0;
  int64_t Trend = 0;
  std::string Owner;
  int64_t RowsCount = 0;
};

extern const core::Error ErrDashboardNotFound;      // "dashboard not found"
extern const core::Error ErrDashboardAccessDenied;  // "dashboard access denied"
extern const core::Error ErrUpdateNotAllowed;       // "dashboard update not allowed"
extern const core::Error ErrInstallOwnDashboard;    // "failed to install own dashboard"

// A catalogue page and the owner ids of its owned rows, in row order.
struct Page {
  std::vector<Dashboard> dashboards;
  std::vector<std::string> owners;
};

class Repository {
 public:
  virtual ~Repository() = default;
  virtual core::Result<std::optional<Dashboard>> GetDashboardByID(const ctx::Context& c, const std::string& id) = 0;
  virtual core::Result<Page> GetPredefinedDashboards(const ctx::Context& c, int64_t page, int64_t rows_per_page) = 0;
  virtual core::Result<Page> FindPublicDashboards(const ctx::Context& c, const std::string& q, const std::string& lang,
                                                  int64_t page, int64_t rows_per_page) = 0;
  virtual core::Result<std::vector<Dashboard>> GetDashboardsForUser(const ctx::Context& c,
                                                                    const std::string& user_id) = 0;
  // Set the record's ID.
  virtual core::Error CreateDashboard(const ctx::Context& c, Dashboard& d) = 0;
  virtual core::Error CreateDashboardFork(const ctx::Context& c, const std::string& source_id,
                                          const std::string& user_id, Dashboard& d) = 0;
  virtual core::Error InstallDashboard(const ctx::Context& c, const std::string& user_id, const Dashboard& d) = 0;
  virtual core::Error UpdateDashboard(const ctx::Context& c, const Dashboard& d) = 0;
  virtual core::Error DeleteDashboard(const ctx::Context& c, const std::string& user_id, const Dashboard& d) = 0;
};

// The store's statements (store.h) on the program's pool; each change runs in a transaction
// of its own.
class PostgresRepository final : public Repository {
 public:
  explicit PostgresRepository(std::shared_ptr<pkg::postgres::Postgres> db) : db_(std::move(db)) {}
  core::Error Migrate();

  core::Result<std::optional<Dashboard>> GetDashboardByID(const ctx::Context& c, const std::string& id) override;
  core::Result<Page> GetPredefinedDashboards(const ctx::Context& c, int64_t page, int64_t rows_per_page) override;
  core::Result<Page> FindPublicDashboards(const ctx::Context& c, const std::string& q, const std::string& lang,
                                          int64_t page, int64_t rows_per_page) override;
  core::Result<std::vector<Dashboard>> GetDashboardsForUser(const ctx::Context& c, const std::string& user_id) override;
  core::Error CreateDashboard(const ctx::Context& c, Dashboard& d) override;
  core::Error CreateDashboardFork(const ctx::Context& c, const std::string& source_id, const std::string& user_id,
                                  Dashboard& d) override;
  core::Error InstallDashboard(const ctx::Context& c, const std::string& user_id, const Dashboard& d) override;
  core::Error UpdateDashboard(const ctx::Context& c, const Dashboard& d) override;
  core::Error DeleteDashboard(const ctx::Context& c, const std::string& user_id, const Dashboard& d) override;

 private:
  std::shared_ptr<pkg::postgres::Postgres> db_;
};

// What the dashboards need of accounts.
class AccountClient {
 public:
  virtual ~AccountClient() = default;
  // Ids without a live user are missing from the map.
  virtual core::Result<std::map<std::string, std::string>> GetUsersNames(const ctx::Context& c,
                                                                         const std::vector<std::string>& ids) = 0;
};

class Service {
 public:
  Service(std::shared_ptr<Repository> repo, std::shared_ptr<AccountClient> accounts)
      : repo_(std::move(repo)), accountClient_(std::move(accounts)) {}
  // page and rows_per_page at least 1; an empty q lists the catalogue by age.
  core::Result<std::vector<Dashboard>> GetPredefinedDashboards(const ctx::Context& c, const std::string& q,
                                                               const std::string& lang, int64_t page,
                                                               int64_t rows_per_page);
  core::Result<Dashboard> CreateDashboard(const ctx::Context& c, Dashboard d);
  core::Error UpdateDashboard(const ctx::Context& c, const Dashboard& d);
  core::Error DeleteDashboard(const ctx::Context& c, const std::string& id, const std::string& user_id);
  core::Result<Dashboard> GetDashboard(const ctx::Context& c, const std::string& id, const std::string& user_id);
  core::Result<std::vector<Dashboard>> GetUserDashboards(const ctx::Context& c, const std::string& user_id);
  core::Result<Dashboard> ForkDashboard(const ctx::Context& c, const std::string& id, const std::string& user_id);
  core::Result<Dashboard> InstallDashboard(const ctx::Context& c, const std::string& id, const std::string& user_id);
  core::Result<Dashboard> CloneDashboard(const ctx::Context& c, const std::string& id, const std::string& user_id);

 private:
  core::Result<Dashboard> target(const ctx::Context& c, const std::string& id);
  core::Result<Dashboard> copy(const ctx::Context& c, const std::string& id, const std::string& user_id, bool fork);
  std::shared_ptr<Repository> repo_;
  std::shared_ptr<AccountClient> accountClient_;
};

// The text-search configuration of a language: "russian" for exactly "ru", else "english".
std::string SearchConfiguration(const std::string& lang);

}  // namespace tarvodata::internal::app::backend::dashboard
