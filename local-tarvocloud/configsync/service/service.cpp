/*
 * Keeps a stored mirror of each domain's cameras, groups and units in step with what its servers
 * report, and answers queries from that mirror. A camera or group pass fetches the remote list,
 * reads the stored one, takes their difference and hands it to the store with a record of the
 * pass; an event on the queue then tells others to read again. Pushed units take the same path
 * without the fetch, the record and the event. Passes are started by queue messages or by direct
 * calls, and nothing is kept between them but what the store holds. NewService builds the parts in
 * production, while tests and benchmarks pass their own to the constructor.
 */
#include "local-tarvocloud/configsync/service/service.h"

#include <algorithm>

#include "local-tarvocloud/configsync/service/clients/backend.h"
#include "local-tarvocloud/configsync/service/clients/queue.h"
#include "local-tarvocloud/configsync/service/clients/store.h"
#include "local-tarvocloud/configsync/service/diff.h"
#include "local-tarvocloud/model/records.h"
#include "local-tarvocloud/util/errors.h"
#include "local-tarvocloud/util/logs.h"
#include "local-tarvocloud/util/tvr/tvr.h"

namespace local_tarvocloud::configsync::service {

namespace cm = ::local_tarvocloud::model;
namespace util = ::local_tarvocloud::util;

namespace {

// Only the id is filled in; the other fields keep their defaults, so a tunnel client can rely on
// nothing else in the domain it is given.
cm::Domain DomainOf(int64_t id) {
  cm::Domain d;
  d.ID = id;
  return d;
}

}  // namespace

// The clock is kept by reference, so whoever passes one must keep it alive as long as the service.
// The backend may be null when no token is ever checked.
Service::Service(config::Config config, logging::Logger log, std::shared_ptr<QueueService> queue,
                 std::shared_ptr<BackendClient> backend, std::shared_ptr<TVRClient> tvr, std::shared_ptr<Store> store,
                 const core::Clock& clock)
    : config_(std::move(config)),
      log_(std::move(log)),
      queue_(std::move(queue)),
      backend_(std::move(backend)),
      tvrClient_(std::move(tvr)),
      store_(std::move(store)),
      clock_(clock) {}

core::Error Service::SubscribeDomainWentOnline() {
  // The handler captures `this`, so the service must live as long as the queue can deliver
  // messages to it.
  return queue_->OnDomainWentOnline([this](const ctx::Context& c, int64_t domain_id) -> core::Error {
    // A camera pass whose rows were stored but whose event could not be published counts as a
    // failure too, and the groups are then not refreshed.
    if (core::Error e = SyncConfigForDomain(c, domain_id)) return e;
    return SyncGroupsForDomain(c, domain_id);
  });
}

core::Error Service::SubscribeDeleteNode() {
  return queue_->OnDeleteNodeEvent(
      [this](const ctx::Context&, const std::string& node_name) { return DeleteObjects(node_name); });
}

core::Result<std::any> Service::AuthDomainFunc(const std::string& token) {
  // std::any keeps the exact type of the principal, and ValidateDomain later tells principals
  // apart by that type.
  auto r = backend_->AuthDomain(token);
  if (!r.ok()) return r.error();
  return std::any(*r);
}

core::Result<std::any> Service::AuthUserFunc(const std::string& token) {
  auto r = backend_->AuthUser(token);
  if (!r.ok()) return r.error();
  return std::any(*r);
}

core::Result<int64_t> Service::ValidateDomain(const ctx::Context& c, const std::any& principal) const {
  // The pointer form of any_cast yields null on another type or an empty value instead of
  // throwing, so both end in the 401 below.
  if (const auto* p = std::any_cast<model::IntrospectResult>(&principal)) return p->DomainID;
  std::shared_ptr<const core::ErrorBase> e = util::NewHTTPError(&c, 401, "not.unauthorised", "can not validate domain");
  return core::Error(std::move(e));
}

namespace {

// The record of one mirror pass: its span and what it changed.
template <class Diff>
model::CFSync SyncRecord(int64_t domain_id, core::Time started, core::Time finished, const Diff& d) {
  return model::CFSync{.ID = core::NewUUID(),
                       .DomainID = domain_id,
                       .Started = started,
                       .Finished = finished,
                       .Added = static_cast<int64_t>(d.added.size()),
                       .Changed = static_cast<int64_t>(d.changed.size()),
                       .Removed = static_cast<int64_t>(d.removed.size())};
}

// Puts the same five figures on the success line and the failure line of a pass, so the two can be
// compared in the logs.
template <class Diff>
logging::Logger WithCounts(const logging::Logger& log, const Diff& d, size_t n_remote, size_t n_stored) {
  return log.WithFields({{"added", static_cast<int64_t>(d.added.size())},
                         {"removed", static_cast<int64_t>(d.removed.size())},
                         {"changed", static_cast<int64_t>(d.changed.size())},
                         {"remote", static_cast<int64_t>(n_remote)},
                         {"stored", static_cast<int64_t>(n_stored)}});
}

}  // namespace

core::Error Service::SyncConfigForDomain(const ctx::Context& c, int64_t domain_id) {
  logging::Logger log = util::LoggerWithCtxData(&c, &log_).With("domainId", domain_id);
  log.Debug("started config sync for domain");
  core::Time started = clock_.Now();
  // The fetch comes before any database access. Its failure has to end the pass: an empty list put
  // in its place would read as an installation without cameras, and the whole mirror would be
  // removed.
  auto remote = tvrClient_->GetCamerasByDomain(DomainOf(domain_id));
  if (!remote.ok()) {
    log.WithError(remote.error()).Error("failed received remote cameras");
    return remote.error();
  }
  auto stored = store_->ListCameras(domain_id);
  if (!stored.ok()) {
    log.WithError(stored.error()).Error("failed reading cameras list from database");
    return stored.error();
  }
  size_t n_remote = remote->Cameras.size(), n_stored = stored->size();
  // The stored list goes first and the remote one second; exchanged, additions would become
  // removals.
  CameraDiff d = domainCamerasDiff(clock_.Now(), *stored, remote->Cameras);
  // Entries that cannot be mirrored are logged and left out, and the pass goes on, so one bad
  // camera does not hold back the others.
  for (const auto& ap : d.dropped) log.With("accessPoint", ap).Warn("remote camera without a key of its own dropped");
  for (const auto& ap : d.unstorable)
    log.With("accessPoint", ap).Warn("remote camera with a NUL byte in its text dropped");
  // The camera diff is not told the domain, so new rows get it here; without this they would be
  // stored under no proper domain.
  for (auto& a : d.added) a.DomainID = domain_id;
  // The record is an argument of the write itself, so its finish time is taken just before the
  // write: the span covers the fetch, the read and the diff.
  model::CFSync sync = SyncRecord(domain_id, started, clock_.Now(), d);
  // Called even when all three lists are empty, which is why an unchanged pass still reaches the
  // publish below.
  core::Error applied = store_->ApplyCameraChanges(sync, d.added, d.changed, d.removed);
  logging::Logger counts = WithCounts(log, d, n_remote, n_stored);
  if (applied) {
    counts.WithError(applied).Error("applied camera changes");
    return applied;
  }
  counts.Debug("applied camera changes");
  // Published after the apply, so that a listener who reads the mirror on this event finds the new
  // rows. A failure here is returned although the rows stay; the next pass starts from them.
  if (core::Error e = queue_->PublishDomainCameraConfigChanged(c, domain_id)) {
    log.WithError(e).Error("unable to publish cameras config changed event");
    return e;
  }
  return nullptr;
}

core::Error Service::SyncGroupsForDomain(const ctx::Context& c, int64_t domain_id) {
  logging::Logger base = util::LoggerWithCtxData(&c, &log_);
  logging::Logger log = base.With("domainId", domain_id);
  log.Debug("started groups synchronization for domain");
  core::Time started = clock_.Now();
  // As with cameras, a failed fetch must stop the pass, or the missing list would pass for one
  // without groups.
  auto remote = tvrClient_->GetGroupsByDomain(DomainOf(domain_id));
  logging::Logger where = base.With("where", "Service.SyncGroupsForDomain");
  if (!remote.ok()) {
    where.WithError(remote.error()).Error("received remote groups");
    return remote.error();
  }
  where.With("groups", static_cast<int64_t>(remote->Groups.size())).Debug("received remote groups");
  auto stored = store_->ListGroups(domain_id);
  if (!stored.ok()) {
    where.With("domainID", domain_id).WithError(stored.error()).Error("failed reading groups list from database");
    return stored.error();
  }
  size_t n_remote = remote->Groups.size(), n_stored = stored->size();
  GroupDiff d = domainGroupsDiff(clock_.Now(), *stored, remote->Groups);
  for (const auto& id : d.dropped) log.With("groupId", id).Warn("remote group without a key of its own dropped");
  for (const auto& id : d.unstorable) log.With("groupId", id).Warn("remote group with a NUL byte in its text dropped");
  // The group diff is not given the domain either, so it is set on the new rows before they are
  // written.
  for (auto& a : d.added) a.DomainID = domain_id;
  model::CFSync sync = SyncRecord(domain_id, started, clock_.Now(), d);
  // The result is kept instead of being returned at once, because the event below goes out in both
  // cases.
  core::Error applied = store_->ApplyGroupChanges(sync, d.added, d.changed, d.removed);
  logging::Logger counts = WithCounts(log, d, n_remote, n_stored);
  if (applied) {
    counts.WithError(applied).Error("applied group changes");
  } else {
    counts.Debug("applied group changes");
  }
  // Logged only: listeners may miss this event, but the caller learns whether the rows were
  // written.
  if (core::Error e = queue_->PublishDomainGroupConfigChanged(c, domain_id))
    base.With("domainID", domain_id).WithError(e).Error("unable to publish groups config changed event");
  return applied;
}

core::Error Service::SaveUnitsForDomain(const ctx::Context& c, int64_t domain_id, const cm::RemoteUnitDiff& diff) {
  logging::Logger base = util::LoggerWithCtxData(&c, &log_);
  base.With("domainId", domain_id).Debug("started units saving for domain");
  logging::Logger where = base.WithFields({{"domainID", domain_id}, {"where", "Service.SaveUnitsForDomain"}});
  // A push already says what was added, changed and removed, so the tunnel is not asked. The
  // stored units are still needed to square it with the rows: an "added" uid may have a row
  // already, and a "changed" one may have none.
  auto stored = store_->ListUnits(domain_id);
  if (!stored.ok()) {
    where.WithError(stored.error()).Error("failed reading units list from database");
    return stored.error();
  }
  // This diff takes the domain as an argument, so no loop has to set it afterwards as in the other
  // two passes.
  UnitDiff d = domainUnitsDiff(clock_.Now(), *stored, diff, domain_id);
  for (const auto& uid : d.unstorable) where.With("uid", uid).Warn("pushed unit with a NUL byte in its text dropped");
  if (core::Error e = store_->ApplyUnitChanges(d.added, d.changed, d.removed)) {
    where.WithError(e).Error("failed applying unit diffs");
    return e;
  }
  where.Debug("Unit diffs applied successfully");
  return nullptr;
}

// Joins two queries: totals per node, and a breakdown by type that exists per domain only.
core::Result<std::vector<model::CFDetectorsAmountDB>> Service::getDetectorsAmount(const std::vector<int64_t>& ids) {
  auto nodes = store_->GetDetectorsAmount(ids);
  if (!nodes.ok()) return nodes.error();
  // Without a node there is nothing to attach a breakdown to, so the second query is spared.
  if (nodes->empty()) return std::vector<model::CFDetectorsAmountDB>{};
  auto types = store_->GetDetectorTypesAmount(ids);
  if (!types.ok()) return types.error();
  if (types->empty()) return std::vector<model::CFDetectorsAmountDB>{};
  std::map<int64_t, std::vector<model::CFDetectorTypesAmountDB>> by_domain;
  for (const auto& t : *types) by_domain[t.DomainID].push_back(t);
  std::vector<model::CFDetectorsAmountDB> out;
  out.reserve(nodes->size());
  for (const auto& n : *nodes) {
    model::CFDetectorsAmountDB a;
    static_cast<model::CFObjectsAmountDB&>(a) = n;
    // Copied and not moved, because every node of the domain gets the same list. If N1 has two
    // "face" detectors and N2 one "lpr", both nodes carry face 2 and lpr 1 beside totals of 2 and
    // 1.
    if (auto it = by_domain.find(n.DomainID); it != by_domain.end()) a.Types = it->second;
    out.push_back(std::move(a));
  }
  return out;
}

core::Result<AmountMap> Service::GetObjectsAmount(const ctx::Context&, const std::vector<int64_t>& ids,
                                                  std::vector<std::string> kinds) {
  // std::unique drops only neighbouring duplicates, hence the sort. {"detectors", "cameras",
  // "cameras", "bogus"} becomes {"bogus", "cameras", "detectors"}: one query per known kind, while
  // an unknown one matches no branch and is ignored.
  std::sort(kinds.begin(), kinds.end());
  kinds.erase(std::unique(kinds.begin(), kinds.end()), kinds.end());
  AmountMap out;
  for (const auto& kind : kinds) {
    if (kind == "archives") {
      auto rows = store_->GetArchivesAmount(ids);
      if (!rows.ok()) return rows.error();
      // operator[] creates the entry when the first kind mentions the node, and later kinds fill
      // their own field of it. A domain without rows therefore has no entry at all.
      for (const auto& r : *rows) out[r.DomainID][r.NodeName].Archives = r.Count;
    } else if (kind == "cameras") {
      auto rows = store_->GetCamerasAmount(ids);
      if (!rows.ok()) return rows.error();
      for (const auto& r : *rows) out[r.DomainID][r.NodeName].Cameras = r.Count;
    } else if (kind == "detectors") {
      auto rows = getDetectorsAmount(ids);
      if (!rows.ok()) return rows.error();
      for (const auto& r : *rows) {
        cm::VMSDetectorsAmount det;
        det.Total = r.Count;
        det.Types.reserve(r.Types.size());
        for (const auto& t : r.Types) det.Types.push_back({t.DetectorType, t.Amount});
        out[r.DomainID][r.NodeName].Detectors = std::move(det);
      }
    }
  }
  return out;
}

core::Result<DomainObjects> Service::GetObjects(const ctx::Context&, int64_t domain_id,
                                                const std::vector<std::string>& kinds) {
  DomainObjects out;
  // A kind that was not asked for leaves its list empty, which looks the same as a domain without
  // such objects. Unknown kinds are ignored, and a repeated one is read again.
  for (const auto& kind : kinds) {
    if (kind == "cameras") {
      out.cameras = TC_TRY(store_->ListCameras(domain_id));
    } else if (kind == "archives") {
      out.archives = TC_TRY(store_->ListArchives(domain_id));
    } else if (kind == "detectors") {
      out.detectors = TC_TRY(store_->ListDetectors(domain_id));
    }
  }
  return out;
}

core::Result<std::vector<model::CFCameraGroupFirstLevel>> Service::GetCamerasGroupFirstLevel(int64_t domain_id) {
  auto cams = store_->ListCameras(domain_id);
  if (!cams.ok()) return cams.error();
  // Read once for all cameras, not once per camera.
  auto tree = store_->GetGroupsTree(domain_id);
  if (!tree.ok()) return tree.error();
  std::vector<model::CFCameraGroupFirstLevel> out;
  out.reserve(cams->size());
  for (const auto& cam : *cams) {
    // A camera without groups is looked up with an empty list rather than skipped, so the result
    // has one row for every camera.
    model::GroupNode top = tree->FindFirstLevel(cam.GroupsIDs.value_or(std::vector<std::string>{}));
    out.push_back({cam.AccessPoint, cam.DisplayID, cam.DisplayName, top.GroupID, top.Name});
  }
  return out;
}

core::Error Service::DeleteObjects(const std::string& node_name) {
  int64_t retired = 0;
  // The three deletes share one signature, so a loop over member pointers can add up their counts.
  // They are separate calls: when a later one fails, nothing here undoes the earlier ones.
  for (auto del : {&Store::DeleteArchives, &Store::DeleteCameras, &Store::DeleteDetectors}) {
    auto n = ((*store_).*del)(node_name);
    if (!n.ok()) return n.error();
    retired += *n;
  }
  // Zero is no error, so a message that is delivered again, or one for a node without objects,
  // still succeeds.
  if (retired == 0) log_.With("nodeName", node_name).Info("no live objects of the node in a managed domain");
  return nullptr;
}

namespace {

// The tunnel client of the cloud answers these two through its cloud-client connections.
class tvrAdapter final : public TVRClient {
 public:
  explicit tvrAdapter(std::shared_ptr<cm::TVRServerClient> c) : c_(std::move(c)) {}
  core::Result<cm::RemoteCameras> GetCamerasByDomain(const cm::Domain& d) override { return c_->GetCamerasByDomain(d); }
  core::Result<cm::RemoteGroups> GetGroupsByDomain(const cm::Domain& d) override { return c_->GetGroupsByDomain(d); }

 private:
  std::shared_ptr<cm::TVRServerClient> c_;
};

}  // namespace

std::shared_ptr<TVRClient> NewTVRClient(const std::string& addr, const logging::Logger& log) {
  return std::make_shared<tvrAdapter>(std::make_shared<util::tvr::Client>(addr, log));
}

core::Result<std::shared_ptr<Service>> NewService(const config::Config& cfg) {
  const logging::Logger& log = util::StdoutLogger();
  std::shared_ptr<util::queue::Queue> q =
      util::queue::NewQueue(log, "configSync", cfg.Hostname, cfg.QueueURL, cfg.StanClusterID);
  auto queue = std::make_shared<clients::StanQueue>(log, std::move(q));
  // The memoizer gets one lifetime for answers and another for failures, so a failed token check
  // need not be remembered as long as a successful one.
  auto backend = std::make_shared<clients::HTTPBackendClient>(
      cfg.BackendAddr,
      util::memoize::NewMemoizer(clients::kIntrospectionLifetime, clients::kIntrospectionFailureLifetime));
  auto tvr = NewTVRClient(cfg.TVRServerAddr, log);
  // Opened last: on failure the queue, backend and tunnel client built above are released by their
  // shared pointers on return.
  auto store = clients::NewStore(cfg.DBURL, log);
  if (!store.ok()) return store.error();
  return std::make_shared<Service>(cfg, log, std::move(queue), std::move(backend), std::move(tvr), std::move(*store));
}

}  // namespace local_tarvocloud::configsync::service
