/*
 * Serves dashboards in two layers: the service decides who may read, change or install one, and
 * the repository runs the store's statements, with the writes in transactions. A dashboard without
 * UserID is predefined and readable by everyone. Installing links a user to the existing row,
 * while forking and cloning insert a new row owned by the user. Operations on a stored dashboard
 * load it through target first, and their access checks go by that stored row.
 */
#include "tarvodata/internal/app/backend/dashboard/dashboard.h"

#include "platform/core/fmt.h"
#include "platform/db/db.h"
#include "tarvodata/internal/app/backend/dashboard/store.h"

namespace tarvodata::internal::app::backend::dashboard {

const core::Error ErrDashboardNotFound = core::errors::New("dashboard not found");
const core::Error ErrDashboardAccessDenied = core::errors::New("dashboard access denied");
const core::Error ErrUpdateNotAllowed = core::errors::New("dashboard update not allowed");
const core::Error ErrInstallOwnDashboard = core::errors::New("failed to install own dashboard");

namespace {

// Predefined, own or public; a private dashboard of someone else fails all three. The unset case
// must be tested first, as the second test reads through UserID.
bool Readable(const Dashboard& d, const std::string& user_id) { return !d.UserID || *d.UserID == user_id || d.Public; }

}  // namespace

// The match is exact: "ru-RU" and "RU" fall to English, as does an empty text. The results are
// names of PostgreSQL text search configurations.
std::string SearchConfiguration(const std::string& lang) { return lang == "ru" ? "russian" : "english"; }

core::Result<std::optional<Dashboard>> PostgresRepository::GetDashboardByID(const ctx::Context&,
                                                                            const std::string& id) {
  return store::getDashboardByID(db_->GetConnection(), id);
}

core::Result<Page> PostgresRepository::GetPredefinedDashboards(const ctx::Context&, int64_t page,
                                                               int64_t rows_per_page) {
  return store::getPredefinedDashboards(db_->GetConnection(), page, rows_per_page);
}

core::Result<Page> PostgresRepository::FindPublicDashboards(const ctx::Context&, const std::string& q,
                                                            const std::string& lang, int64_t page,
                                                            int64_t rows_per_page) {
  return store::findPublicDashboards(db_->GetConnection(), q, lang, page, rows_per_page);
}

core::Result<std::vector<Dashboard>> PostgresRepository::GetDashboardsForUser(const ctx::Context&,
                                                                              const std::string& user_id) {
  return store::getDashboardsForUser(db_->GetConnection(), user_id);
}

core::Error PostgresRepository::CreateDashboard(const ctx::Context& c, Dashboard& d) {
  return db_->RunTransaction(c, [&](db::Queryer& q) { return store::insertDashboard(q, d, d.UserID); });
}

core::Error PostgresRepository::CreateDashboardFork(const ctx::Context& c, const std::string& source_id,
                                                    const std::string& user_id, Dashboard& d) {
  return db_->RunTransaction(c, [&](db::Queryer& q) -> core::Error {
    // The download is recorded for the source, not for the new copy. TC_CHECK leaves at the first
    // error, and the shared transaction keeps a copy from staying without its download.
    TC_CHECK(store::insertDashboard(q, d, user_id));
    return store::insertDownload(q, source_id, user_id);
  });
}

core::Error PostgresRepository::InstallDashboard(const ctx::Context& c, const std::string& user_id,
                                                 const Dashboard& d) {
  return db_->RunTransaction(c, [&](db::Queryer& q) -> core::Error {
    TC_CHECK(store::insertLink(q, user_id, d.ID));
    return store::insertDownload(q, d.ID, user_id);
  });
}

core::Error PostgresRepository::UpdateDashboard(const ctx::Context& c, const Dashboard& d) {
  // The row and its search vector change together.
  return db_->RunTransaction(c, [&](db::Queryer& q) { return store::updateDashboard(q, d); });
}

core::Error PostgresRepository::DeleteDashboard(const ctx::Context& c, const std::string& user_id, const Dashboard& d) {
  return db_->RunTransaction(c, [&](db::Queryer& q) -> core::Error {
    // The link goes before the count, so the count covers the other users. With links of A and B,
    // A's deletion leaves 1 and the dashboard stays; B's then leaves 0 and marks it deleted. If a
    // later step fails, the transaction restores the link.
    TC_CHECK(store::deleteLink(q, user_id, d.ID));
    int64_t left = TC_TRY(store::countLinks(q, d.ID));
    // A predefined dashboard stays whoever lets it go.
    if (left > 0 || !d.UserID) return nullptr;
    return store::markDashboardDeleted(q, d.ID);
  });
}

core::Result<std::vector<Dashboard>> Service::GetPredefinedDashboards(const ctx::Context& c, const std::string& q,
                                                                      const std::string& lang, int64_t page,
                                                                      int64_t rows_per_page) {
  // In spite of the name, a search text switches the list from predefined dashboards to matching
  // public ones.
  auto p = q.empty() ? repo_->GetPredefinedDashboards(c, page, rows_per_page)
                     : repo_->FindPublicDashboards(c, q, lang, page, rows_per_page);
  if (!p.ok()) return core::Errorf("failed to get predefined dashboards list: %w", p.error());
  // One call fetches the names for the whole page. An owner missing from the map leaves Owner as
  // it was and does not fail the list.
  auto names = accountClient_->GetUsersNames(c, p->owners);
  if (!names.ok()) return names.error();
  for (auto& d : p->dashboards) {
    if (!d.UserID) continue;
    auto it = names->find(*d.UserID);
    if (it != names->end()) d.Owner = it->second;
  }
  // The list is a member of a local, which a plain return would copy.
  return std::move(p->dashboards);
}

core::Result<Dashboard> Service::CreateDashboard(const ctx::Context& c, Dashboard d) {
  if (auto e = repo_->CreateDashboard(c, d)) return core::Errorf("dashboard creation failed: %w", e);
  return d;
}

core::Result<Dashboard> Service::target(const ctx::Context& c, const std::string& id) {
  auto d = repo_->GetDashboardByID(c, id);
  if (!d.ok()) return core::Errorf("failed to fetch dashboard: %w", d.error());
  // The Result tells a database failure, the optional inside it a missing row. Past this line the
  // dashboard exists, which the callers rely on.
  if (!*d) return ErrDashboardNotFound;
  return std::move(**d);
}

core::Error Service::UpdateDashboard(const ctx::Context& c, const Dashboard& d) {
  auto stored = target(c, d.ID);
  if (!stored.ok()) return stored.error();
  // d.UserID must name the user making the change, as it is compared with the stored owner. A
  // predefined dashboard has no owner and is refused, and being public gives no right to update.
  if (!stored->UserID || !d.UserID || *stored->UserID != *d.UserID) return ErrUpdateNotAllowed;
  if (auto e = repo_->UpdateDashboard(c, d)) return core::Errorf("failed to update dasgboard: %w", e);
  return nullptr;
}

core::Error Service::DeleteDashboard(const ctx::Context& c, const std::string& id, const std::string& user_id) {
  auto stored = target(c, id);
  if (!stored.ok()) return stored.error();
  if (auto e = repo_->DeleteDashboard(c, user_id, *stored)) return core::Errorf("failed to delete dashboard: %w", e);
  return nullptr;
}

core::Result<Dashboard> Service::GetDashboard(const ctx::Context& c, const std::string& id,
                                              const std::string& user_id) {
  auto d = target(c, id);
  if (!d.ok()) return d.error();
  if (!Readable(*d, user_id)) return ErrDashboardAccessDenied;
  return d;
}

core::Result<std::vector<Dashboard>> Service::GetUserDashboards(const ctx::Context& c, const std::string& user_id) {
  auto l = repo_->GetDashboardsForUser(c, user_id);
  if (!l.ok()) return core::Errorf("failed to fetch user dashboards: %w", l.error());
  return l;
}

core::Result<Dashboard> Service::copy(const ctx::Context& c, const std::string& id, const std::string& user_id,
                                      bool fork) {
  auto src = target(c, id);
  if (!src.ok()) return src.error();
  if (!Readable(*src, user_id)) return ErrDashboardAccessDenied;
  // Starts from all the source's fields, then replaces the id, the owner and the public flag, so a
  // copy of a public dashboard begins private. src stays unchanged because its ID is needed for
  // the download below.
  Dashboard d = *src;
  d.ID.clear();
  d.UserID = user_id;
  d.Public = false;
  if (fork) {
    // A fork notes its source and the source's revision at the time of copying; a clone carries no
    // revision.
    d.ForkID = src->ID;
    d.ForkRevision = src->Revision;
  } else {
    d.ForkRevision.reset();
  }
  // Clones take this path too, so they also count as a download of the source.
  if (auto e = repo_->CreateDashboardFork(c, src->ID, user_id, d))
    return core::Errorf("failed to create dashboard fork: %w", e);
  return d;
}

core::Result<Dashboard> Service::ForkDashboard(const ctx::Context& c, const std::string& id,
                                               const std::string& user_id) {
  return copy(c, id, user_id, true);
}

core::Result<Dashboard> Service::CloneDashboard(const ctx::Context& c, const std::string& id,
                                                const std::string& user_id) {
  return copy(c, id, user_id, false);
}

core::Result<Dashboard> Service::InstallDashboard(const ctx::Context& c, const std::string& id,
                                                  const std::string& user_id) {
  auto d = target(c, id);
  if (!d.ok()) return d.error();
  // Ownership is tested before the public flag, so an own public dashboard gives
  // ErrInstallOwnDashboard. A predefined one passes both checks.
  if (d->UserID && *d->UserID == user_id) return ErrInstallOwnDashboard;
  if (d->UserID && !d->Public) return ErrDashboardAccessDenied;
  if (auto e = repo_->InstallDashboard(c, user_id, *d)) return core::Errorf("failed to install dashboard: %w", e);
  return d;
}

}  // namespace tarvodata::internal::app::backend::dashboard
