#include "local-tarvocloud/service/synchronization/synchronization.h"

#include "local-tarvocloud/model/files.h"
#include "local-tarvocloud/model/identity_services.h"
#include "local-tarvocloud/model/records_fields.h"
#include "local-tarvocloud/model/services.h"
#include "local-tarvocloud/model/site_services.h"
#include "local-tarvocloud/model/sync.h"
#include "local-tarvocloud/model/sync_fields.h"
#include "local-tarvocloud/service/helper/context.h"
#include "local-tarvocloud/service/synchronization/internal.h"
#include "local-tarvocloud/service/synchronization/store.h"
#include "local-tarvocloud/util/errors.h"
#include "local-tarvocloud/util/logs.h"
#include "local-tarvocloud/util/metrics/metrics.h"
#include "local-tarvocloud/util/tvn_time.h"
#include "platform/json/json.h"
#include "platform/log/log.h"

namespace local_tarvocloud::service::synchronization {

namespace {

// Between the two steps of a run only: the installation already holds the latest version.
const core::Error ErrAlreadySynchronized = core::errors::New("domain.already.synchronized");

}  // namespace

Service::Service(model::Services& services, const core::Clock& clock) : services_(services), clock_(clock) {}

std::string Service::Stamp() const { return util::TVNTime{clock_.Now()}.String(); }

core::Result<model::DomainSecurityConfigurationStatus> Service::GetOrNewStatus(model::DBContext& c, int64_t domain_id) {
  auto row = store::getSecurity(c.GetTx(), domain_id);
  if (!row.ok()) return util::NewServerError(row.error());
  if (*row) return std::move(**row);
  model::DomainSecurityConfigurationStatus s;
  s.DomainID = domain_id;
  s.SyncVersion = Stamp();
  return s;
}

core::Error Service::MarkChanged(model::DBContext& c, int64_t domain_id) {
  auto s = TC_TRY(GetOrNewStatus(c, domain_id));
  s.SyncVersion = Stamp();
  return store::upsertSecurity(c.GetTx(), s);
}

void Service::PublishAfterCommit(model::DBContext& c, const model::Domain& d, const std::string& hook,
                                 bool log_success) {
  model::Services& s = services_;
  ctx::Context bg = c.GetContext();
  c.AfterCommit(hook, [&s, d, bg, log_success] {
    logging::Logger log = internal::Common(s).With("domainId", std::to_string(d.ID));
    log.Debug("Publishing domain need synchronization because domain security changed");
    core::Error err = s.QueueService()->PublishDomainNeedSecuritySynchronization(bg, d);
    if (log_success)
      util::LogWithError(log, err, "publish event domain need synchronization completed");
    else if (err)
      log.WithError(err).Error("Cannot publish event domain need synchronization");
  });
}

core::Error Service::MarkDomainSecurityConfigurationChanged(model::DBContext& c, const model::Domain& d) {
  TC_CHECK(MarkChanged(c, d.ID));
  PublishAfterCommit(c, d, core::Sprintf("domain%dSecurityChanged", d.ID), true);
  return nullptr;
}

core::Error Service::MarkRoleSecurityConfigurationChanged(model::DBContext& c, const model::Role& r) {
  // A role that is gone names no domain, so nobody is told.
  model::Role role = TC_TRY(services_.RoleService()->LoadRole(c, r)).value_or(model::Role{});
  auto d = TC_TRY(services_.DomainService()->FindByID(c, role.DomainID));
  // The role of a vanished domain has nobody left to tell.
  if (!d) return nullptr;
  TC_CHECK(MarkChanged(c, d->ID));
  PublishAfterCommit(c, *d, core::Sprintf("roleSecurityChangedForDomain%d", d->ID), false);
  return nullptr;
}

core::Error Service::MarkSecurityConfigurationSynced(model::DBContext& c, const model::Domain& d) {
  auto s = TC_TRY(GetOrNewStatus(c, d.ID));
  s.DomainVersion = s.SyncVersion;
  internal::Common(services_)
      .With("domainId", std::to_string(d.ID))
      .With("domain_version", s.DomainVersion)
      .Debug("Upserting security domain status");
  return store::upsertSecurity(c.GetTx(), s);
}

core::Result<model::DomainSecurityConfigurationStatus> Service::GetDomainSecurityStatus(model::DBContext& c,
                                                                                        const model::Domain& d) {
  auto row = store::getSecurity(c.GetTx(), d.ID);
  if (!row.ok()) return util::NewServerError(row.error());
  return row->value_or(model::DomainSecurityConfigurationStatus{});
}

core::Error Service::EmptyDomainVersion(model::DBContext& c, int64_t domain_id) {
  return store::emptySecurityDomainVersion(c.GetTx(), domain_id);
}

core::Result<std::optional<model::DomainSecurityConfigurationStatus>> Service::UpdateSecurityConfigurationStatus(
    model::DBContext& c, const model::Domain& d, const std::optional<model::DomainSecurityConfigurationStatus>& r) {
  if (!r) return std::optional<model::DomainSecurityConfigurationStatus>();
  auto s = TC_TRY(GetOrNewStatus(c, d.ID));
  if (s.DomainVersion < r->SyncVersion) s.DomainVersion = r->SyncVersion;
  TC_CHECK(store::upsertSecurity(c.GetTx(), s));
  internal::Common(services_)
      .With("domainSecurityStatus", json::Marshal(*r))
      .With("cloudSecurityStatus", s.DomainVersion + " " + s.SyncVersion)
      .Debug("updateSecurityConfigurationStatus finished");
  model::DomainSecurityConfigurationStatus out;
  out.SyncVersion = s.SyncVersion;
  return std::optional<model::DomainSecurityConfigurationStatus>(out);
}

core::Error Service::SynchronizeSecurityWithDomain(const model::Domain& d) {
  logging::Logger log = internal::Common(services_).With("domainId", d.ID);
  log.Debug("Starting synchronize security with domain");
  model::Sync diff;
  std::string held;  // the version this run sends, recorded as held at its end
  core::Error err = services_.DoInNewContext([&](model::TVCContext& c) -> core::Error {
    auto s = TC_TRY(GetOrNewStatus(c, d.ID));
    if (s.DomainVersion == s.SyncVersion) return ErrAlreadySynchronized;
    held = s.SyncVersion;
    std::string from = s.DomainVersion.empty() ? util::TVNTime{core::Time{}}.String() : s.DomainVersion;
    core::Time since = TC_TRY(util::Unix2LocalTime(from));
    log.With("previousSync", util::TVNTime{since}.String()).Debug("Generating diff");
    diff = TC_TRY(services_.UserService()->GenerateDiff(c, d, since));
    return nullptr;
  });
  if (core::errors::Is(err, ErrAlreadySynchronized)) {
    log.Debug("Domain already synchronized");
    return nullptr;
  }
  if (err) return err;
  log.With("diff", json::Marshal(diff.Diffs)).Debug("Synchronising with diff");
  auto size = [](const auto& v) { return static_cast<int64_t>(v ? v->size() : 0); };
  int64_t roles = size(diff.Diffs.Roles), user_roles = size(diff.Diffs.UserRoles), users = size(diff.Diffs.Users);
  util::metrics::BackendRegistry* metrics = services_.Metrics();
  if (core::Error sent = services_.TVRServerClient()->UpdateDomainSecurity(d, diff)) {
    log.With("error", sent.Message()).Error("UpdateDomainSecurity failed");
    if (metrics) metrics->CountSyncSecurityError(roles, user_roles, users);
    return sent;
  }
  if (metrics) metrics->CountSyncSecurity(roles, user_roles, users);
  err = services_.DoInNewContext([&](model::TVCContext& c) -> core::Error {
    log.Debug("Marking as synced");
    // Only what this run sent counts as held: a change made meanwhile keeps the domain
    // behind, and its own run sends it.
    return store::markSecurityHeld(c.GetTx(), d.ID, held);
  });
  if (err) {
    log.With("error", err.Message()).Debug("cannot mark security as synced");
    return err;
  }
  log.Debug("successfully marked security as synced!");
  return nullptr;
}

core::Result<std::vector<model::RemoteCamera>> Service::GetDomainCameras(model::DBContext& c, int64_t domain_id) {
  // One statement for the live cameras with their group lists; a removed camera is gone
  // from the domain for its callers as for the synchronizer's own replies.
  return store::listMirroredCameras(c.GetTx(), domain_id);
}

}  // namespace local_tarvocloud::service::synchronization
