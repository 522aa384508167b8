// Faces and licence-plate lists are pulled by each on-site server: the cloud keeps what
// each server reached and pokes installations to pull now.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "local-tarvocloud/model/records_fields.h"
#include "local-tarvocloud/model/services.h"
#include "local-tarvocloud/model/site_services.h"
#include "local-tarvocloud/model/sync.h"
#include "local-tarvocloud/model/sync_fields.h"
#include "local-tarvocloud/service/helper/context.h"
#include "local-tarvocloud/service/synchronization/internal.h"
#include "local-tarvocloud/service/synchronization/synchronization.h"
#include "local-tarvocloud/util/errors.h"
#include "local-tarvocloud/util/logs.h"
#include "platform/core/go.h"
#include "platform/json/json.h"
#include "platform/log/log.h"

namespace local_tarvocloud::service::synchronization {

namespace {

// Pokes at once at most this many installations.
constexpr int kPokeSlots = 5;

std::string IDs(const std::vector<int64_t>& ids) { return json::Marshal(ids); }

core::Error upsertFaces(db::Queryer& q, const model::DomainFaceSynchronizationStatus& s) {
  TC_TRY(
      q.Exec("WITH upd AS (UPDATE tvn_sync_faces SET domain_version = $3, sync_version = $4 WHERE domain_id = $1 "
             "AND server_name = $2 RETURNING domain_id) INSERT INTO tvn_sync_faces (domain_id, server_name, "
             "domain_version, sync_version) SELECT $1, $2, $3, $4 WHERE NOT EXISTS (SELECT 1 FROM upd)",
             s.DomainID, s.ServerName, s.DomainVersion, s.SyncVersion));
  return nullptr;
}

core::Error upsertLPR(db::Queryer& q, const model::DomainLPRSyncStatus& s) {
  TC_TRY(
      q.Exec("WITH upd AS (UPDATE tvn_sync_lpr SET domain_version = $3 WHERE domain_id = $1 AND server_name = $2 "
             "RETURNING domain_id) INSERT INTO tvn_sync_lpr (domain_id, server_name, domain_version) SELECT $1, $2, "
             "$3 WHERE NOT EXISTS (SELECT 1 FROM upd)",
             s.DomainID, s.ServerName, s.DomainVersion));
  return nullptr;
}

core::Result<std::vector<model::DomainLPRSyncStatus>> getLPR(db::Queryer& q, int64_t domain_id,
                                                             const std::string& server) {
  return db::Select<model::DomainLPRSyncStatus>(
      q,
      "SELECT domain_id, COALESCE(domain_version, '0001-01-01 00:00:00+00') AS domain_version, server_name FROM "
      "tvn_sync_lpr WHERE domain_id = $1 AND server_name = $2",
      domain_id, server);
}

}  // namespace

core::Result<model::DomainFaceSynchronizationStatus> Service::GetFacesSyncStatus(model::DBContext& c,
                                                                                 const model::Domain& d,
                                                                                 const std::string& server_name) {
  auto rows = db::Select<model::DomainFaceSynchronizationStatus>(
      c.GetTx(),
      "SELECT domain_id, domain_version, sync_version, server_name FROM tvn_sync_faces WHERE domain_id = $1 AND "
      "server_name = $2",
      d.ID, server_name);
  if (!rows.ok()) return util::NewServerError(rows.error());
  if (!rows->empty()) return rows->front();
  model::DomainFaceSynchronizationStatus s;
  s.DomainID = d.ID;
  s.ServerName = server_name;
  s.SyncVersion = Stamp();
  return s;
}

core::Error Service::SaveFacesSyncStatus(model::DBContext& c, const model::Domain& d, const std::string& server_name,
                                         const std::string& version) {
  auto s = TC_TRY(GetFacesSyncStatus(c, d, server_name));
  s.DomainVersion = version;
  return upsertFaces(c.GetTx(), s);
}

core::Result<model::DomainLPRSyncStatus> Service::GetLPRSyncStatus(model::DBContext& c, const model::Domain& d,
                                                                   const std::string& server_name) {
  auto rows = getLPR(c.GetTx(), d.ID, server_name);
  if (!rows.ok()) return util::NewServerError(rows.error());
  if (!rows->empty()) return rows->front();
  model::DomainLPRSyncStatus s;
  s.DomainID = d.ID;
  s.ServerName = server_name;
  return s;
}

core::Error Service::SaveLPRSyncStatus(model::DBContext& c, const model::Domain& d, const std::string& server_name,
                                       core::Time version) {
  return c.DoInCurrentContext([&]() -> core::Error {
    auto rows = TC_TRY(getLPR(c.GetTx(), d.ID, server_name));
    model::DomainLPRSyncStatus s;
    if (!rows.empty()) s = rows.front();
    s.DomainID = d.ID;
    s.ServerName = server_name;
    s.DomainVersion = version;
    return upsertLPR(c.GetTx(), s);
  });
}

core::Error Service::MarkFacesConfigurationChangedForUsers(model::DBContext& c, const std::vector<int64_t>& user_ids) {
  auto domains = TC_TRY(services_.DomainService()->ListDomainsByCreateUserIDs(c, user_ids));
  for (const auto& d : domains)
    TC_TRY(c.GetTx().Exec("UPDATE tvn_sync_faces SET sync_version = $2 WHERE domain_id = $1", d.ID, Stamp()));
  model::Services& s = services_;
  ctx::Context bg = c.GetContext();
  c.AfterCommit("facesConfigurationChanged", [&s, bg, user_ids] {
    logging::Logger log = internal::Common(s).With("userIDs", IDs(user_ids));
    log.Debug("Publishing userID need face synchronization");
    util::LogWithError(log, s.QueueService()->PublishUserNeedFaceSynchronization(bg, user_ids),
                       "publish event userID need face synchronization completed");
  });
  return nullptr;
}

core::Error Service::MarkFacesConfigurationSynced(model::DBContext& c, const model::Domain& d) {
  auto rows = db::Select<model::DomainFaceSynchronizationStatus>(
      c.GetTx(),
      "SELECT domain_id, domain_version, sync_version, server_name FROM tvn_sync_faces WHERE domain_id = $1 LIMIT 1",
      d.ID);
  if (!rows.ok()) return util::NewServerError(rows.error());
  // No server has saved a version yet: there is nothing to mark.
  if (rows->empty()) return nullptr;
  auto s = rows->front();
  s.DomainVersion = s.SyncVersion;
  return upsertFaces(c.GetTx(), s);
}

core::Error Service::SynchronizeFacesWithDomain(const model::Domain& d) {
  if (core::Error err = services_.TVRServerClient()->SyncFaces(d))
    return core::Errorf("cannot synchronize faces for domain with error: %v", err);
  return nullptr;
}

core::Error Service::SynchronizeLPRWithDomain(const model::Domain& d) {
  if (core::Error err = services_.TVRServerClient()->SyncLPR(d))
    return core::Errorf("cannot synchronize lpr for domain with error: %v", err);
  return nullptr;
}

core::Error Service::PokeDomainsOfUsers(const ctx::Context& parent, const std::vector<int64_t>& user_ids, bool faces) {
  std::vector<model::Domain> domains;
  auto c = helper::TVCContext::NewServiceContext(parent, services_);
  TC_CHECK(c->DoInCurrentContext([&]() -> core::Error {
    domains = TC_TRY(services_.DomainService()->ListDomainsByCreateUserIDs(*c, user_ids));
    if (domains.empty()) c->GetTx();  // the scope commits a transaction of its own
    return nullptr;
  }));
  std::mutex m;
  std::condition_variable cv;
  int free = kPokeSlots;
  core::Error first;
  std::vector<std::jthread> tasks;
  tasks.reserve(domains.size());
  for (const auto& d : domains) {
    {
      std::unique_lock l(m);
      cv.wait(l, [&] { return free > 0; });
      free--;
    }
    tasks.push_back(core::Spawn(faces ? "syncFaces" : "syncLPR", [&, d](std::stop_token) {
      logging::Logger log = internal::Common(services_).With("domainId", d.ID).With("userIds", IDs(user_ids));
      log.Debug(faces ? "starting synchronize faces for domain" : "starting synchronize LPR for domain");
      core::Error err = faces ? SynchronizeFacesWithDomain(d) : SynchronizeLPRWithDomain(d);
      util::LogWithError(log, err, faces ? "syncing faces finished" : "syncing lpr finished");
      std::lock_guard l(m);
      if (err && !first) first = err;
      free++;
      cv.notify_one();
    }));
  }
  for (auto& t : tasks) t.join();
  return first;
}

core::Error Service::SynchronizeFacesWithUser(const ctx::Context& c, const std::vector<int64_t>& user_ids) {
  return PokeDomainsOfUsers(c, user_ids, true);
}

core::Error Service::SynchronizeLPRWithUser(const ctx::Context& c, const std::vector<int64_t>& user_ids) {
  return PokeDomainsOfUsers(c, user_ids, false);
}

}  // namespace local_tarvocloud::service::synchronization
