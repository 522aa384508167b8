// Faces and licence-plate lists are pulled by each on-site server: the cloud keeps what
// each server reached and pokes installations to pull now.
#include <condition_variable>
#include <thread>

#include "local-tarvocloud/model/records_fields.h"
#include "local-tarvocloud/model/services.h"
#include "local-tarvocloud/model/site_services.h"
#include "local-tarvocloud/model/sync.h"
#include "local-tarvocloud/model/sync_fields.h"
#include "local-tarvocloud/service/helper/context.h"
#include "local-tarvocloud/service/synchronization/internal.h"
#include "local-tarvocloud/service/synchronization/store.h"
#include "local-tarvocloud/service/synchronization/synchronization.h"
#include "local-tarvocloud/util/errors.h"
#include "local-tarvocloud/util/logs.h"
#include "platform/core/go.h"
#include "platform/core/mutex.h"
#include "platform/json/json.h"
#include "platform/log/log.h"

namespace local_tarvocloud::service::synchronization {

namespace {

// Pokes at once at most this many installations.
constexpr int kPokeSlots = 5;

// Writes the ids as a JSON array for the log, so 3 and 8 appear as [3,8].
std::string IDs(const std::vector<int64_t>& ids) { return json::Marshal(ids); }

}  // namespace

// Returns the stored row or, for a server seen for the first time, a status made up on the spot.
// That status is not saved here; SaveFacesSyncStatus does so when the server reports.
core::Result<model::DomainFaceSynchronizationStatus> Service::GetFacesSyncStatus(model::DBContext& c,
                                                                                 const model::Domain& d,
                                                                                 const std::string& server_name) {
  auto row = store::getFaces(c.GetTx(), d.ID, server_name);
  // The result has two layers: an error when the query failed, and an empty optional when there is
  // no row. Only the first is a failure.
  if (!row.ok()) return util::NewServerError(row.error());
  if (*row) return **row;
  model::DomainFaceSynchronizationStatus s;
  s.DomainID = d.ID;
  s.ServerName = server_name;
  s.SyncVersion = Stamp();
  return s;
}

// Reads before writing so that the upsert keeps the stored SyncVersion. For a new server, the
// stamp made by the read is the one that gets stored.
core::Error Service::SaveFacesSyncStatus(model::DBContext& c, const model::Domain& d, const std::string& server_name,
                                         const std::string& version) {
  auto s = TC_TRY(GetFacesSyncStatus(c, d, server_name));
  s.DomainVersion = version;
  return store::upsertFaces(c.GetTx(), s);
}

// Unlike the faces status, the one made up here carries no stamp, just the domain and the server
// name.
core::Result<model::DomainLPRSyncStatus> Service::GetLPRSyncStatus(model::DBContext& c, const model::Domain& d,
                                                                   const std::string& server_name) {
  auto row = store::getLPR(c.GetTx(), d.ID, server_name);
  if (!row.ok()) return util::NewServerError(row.error());
  if (*row) return **row;
  model::DomainLPRSyncStatus s;
  s.DomainID = d.ID;
  s.ServerName = server_name;
  return s;
}

core::Error Service::SaveLPRSyncStatus(model::DBContext& c, const model::Domain& d, const std::string& server_name,
                                       core::Time version) {
  return c.DoInCurrentContext([&]() -> core::Error {
    auto row = TC_TRY(store::getLPR(c.GetTx(), d.ID, server_name));
    // Starts from the stored row, so fields not set below keep their values. Without a row it
    // starts from defaults, which is why the domain and server name are filled in again.
    model::DomainLPRSyncStatus s = row.value_or(model::DomainLPRSyncStatus{});
    s.DomainID = d.ID;
    s.ServerName = server_name;
    s.DomainVersion = version;
    return store::upsertLPR(c.GetTx(), s);
  });
}

// Stamps the domains created by these users with a new version, then announces the users once the
// transaction has committed. The message goes out even if no domain was found.
core::Error Service::MarkFacesConfigurationChangedForUsers(model::DBContext& c, const std::vector<int64_t>& user_ids) {
  auto domains = TC_TRY(services_.DomainService()->ListDomainsByCreateUserIDs(c, user_ids));
  for (const auto& d : domains) TC_CHECK(store::setFacesSyncVersion(c.GetTx(), d.ID, Stamp()));
  model::Services& s = services_;
  ctx::Context bg = c.GetContext();
  // The hook runs after this function has returned, so it copies the context and the ids; the
  // services object is held by reference and must outlive the commit. Publishing after the commit
  // means a reader of the message finds the new stamps. A failed publish is logged and does not
  // undo the change.
  c.AfterCommit("facesConfigurationChanged", [&s, bg, user_ids] {
    logging::Logger log = internal::Common(s).With("userIDs", IDs(user_ids));
    log.Debug("Publishing userID need face synchronization");
    util::LogWithError(log, s.QueueService()->PublishUserNeedFaceSynchronization(bg, user_ids),
                       "publish event userID need face synchronization completed");
  });
  return nullptr;
}

core::Error Service::MarkFacesConfigurationSynced(model::DBContext& c, const model::Domain& d) {
  auto row = store::getAnyFaces(c.GetTx(), d.ID);
  if (!row.ok()) return util::NewServerError(row.error());
  // No server has saved a version yet: there is nothing to mark.
  if (!*row) return nullptr;
  // Copying SyncVersion over DomainVersion makes the two equal, which states that this row has
  // nothing left to pull.
  auto s = **row;
  s.DomainVersion = s.SyncVersion;
  return store::upsertFaces(c.GetTx(), s);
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

// Looks up the domains in a service context of its own, then pokes them on separate threads and
// waits for all of them. A domain that fails does not stop the others; the caller gets one error
// and the log has the rest.
core::Error Service::PokeDomainsOfUsers(const ctx::Context& parent, const std::vector<int64_t>& user_ids, bool faces) {
  std::vector<model::Domain> domains;
  auto c = helper::TVCContext::NewServiceContext(parent, services_);
  TC_CHECK(c->DoInCurrentContext([&]() -> core::Error {
    domains = TC_TRY(services_.DomainService()->ListDomainsByCreateUserIDs(*c, user_ids));
    if (domains.empty()) c->GetTx();  // the scope commits a transaction of its own
    return nullptr;
  }));
  // Declared before tasks on purpose: locals are destroyed in reverse order, so the threads are
  // joined before the mutex and counter they use go away.
  struct {
    core::Mutex m;
    std::condition_variable cv;
    int free TC_GUARDED_BY(m) = kPokeSlots;
    core::Error first TC_GUARDED_BY(m);
  } slots;
  std::vector<std::jthread> tasks;
  tasks.reserve(domains.size());
  for (const auto& d : domains) {
    {
      core::MutexLock l(slots.m);
      // The launching thread takes the slot before it starts the task. With seven domains, the
      // sixth waits here until one of the first five has finished.
      slots.cv.wait(l, [&]() TC_REQUIRES(slots.m) { return slots.free > 0; });
      slots.free--;
    }
    // d is copied because the loop variable moves on; the rest is captured by reference, which
    // holds because the joins below come before the return.
    tasks.push_back(core::Spawn(faces ? "syncFaces" : "syncLPR", [&, d](std::stop_token) {
      logging::Logger log = internal::Common(services_).With("domainId", d.ID).With("userIds", IDs(user_ids));
      log.Debug(faces ? "starting synchronize faces for domain" : "starting synchronize LPR for domain");
      core::Error err = faces ? SynchronizeFacesWithDomain(d) : SynchronizeLPRWithDomain(d);
      util::LogWithError(log, err, faces ? "syncing faces finished" : "syncing lpr finished");
      // The lock is taken after the remote call, so a slow installation does not hold up the other
      // tasks.
      core::MutexLock l(slots.m);
      // This keeps the first error in order of finishing, which need not follow the order of the
      // domains.
      if (err && !slots.first) slots.first = err;
      slots.free++;
      // Only the launching thread waits on cv, so waking one waiter is enough.
      slots.cv.notify_one();
    }));
  }
  for (auto& t : tasks) t.join();
  // All tasks have ended by now; the lock is still needed because first is declared as guarded by
  // the mutex.
  core::MutexLock l(slots.m);
  return slots.first;
}

// The last argument chooses what is pulled: true for faces, false for licence-plate lists.
core::Error Service::SynchronizeFacesWithUser(const ctx::Context& c, const std::vector<int64_t>& user_ids) {
  return PokeDomainsOfUsers(c, user_ids, true);
}

core::Error Service::SynchronizeLPRWithUser(const ctx::Context& c, const std::vector<int64_t>& user_ids) {
  return PokeDomainsOfUsers(c, user_ids, false);
}

}  // namespace local_tarvocloud::service::synchronization
