// The installation's periodic status report, and what happens when it comes online.
#include "local-tarvocloud/model/domains.h"
#include "local-tarvocloud/model/files.h"
#include "local-tarvocloud/model/files_fields.h"
#include "local-tarvocloud/model/services.h"
#include "local-tarvocloud/model/sync.h"
#include "local-tarvocloud/model/sync_fields.h"
#include "local-tarvocloud/service/helper/context.h"
#include "local-tarvocloud/service/synchronization/internal.h"
#include "local-tarvocloud/service/synchronization/store.h"
#include "local-tarvocloud/service/synchronization/synchronization.h"
#include "platform/json/json.h"
#include "platform/log/log.h"

namespace local_tarvocloud::service::synchronization {

core::Result<std::vector<model::BackupCommandStatus>> Service::UpdateBackupStatus(
    model::DBContext& c, const model::Domain& d, const std::optional<std::vector<model::BackupCommandStatus>>& r) {
  auto nodes = TC_TRY(services_.DomainService()->ListDomainNodes(c, d));
  auto& tx = c.GetTx();
  for (const auto& entry : r.value_or(std::vector<model::BackupCommandStatus>{})) {
    const model::DomainNode* node = nullptr;
    for (const auto& n : nodes)
      if (n.Name == entry.NodeName) {
        node = &n;
        break;
      }
    if (!node) {
      c.Log()
          .With("domainId", std::to_string(d.ID))
          .With("backup", json::Marshal(entry))
          .With("error", core::Sprintf("node with name %s not found", entry.NodeName))
          .Error("Can't find node for backup command");
      continue;
    }
    model::BackupCommand cmd;
    cmd.NodeID = node->ID;
    cmd.Command = entry.Command;
    cmd.Status = entry.Status;
    // Each entry under a savepoint: a failing one is logged and the others still apply.
    TC_CHECK(store::beginBackupStatusEntry(tx));
    if (core::Error err = services_.BackupService()->UpdateBackupCommandStatus(c, cmd)) {
      TC_CHECK(store::undoBackupStatusEntry(tx));
      c.Log()
          .With("backup", json::Marshal(entry))
          .With("error", err.Message())
          .Error("Can't update backup command status");
      continue;
    }
    TC_CHECK(store::endBackupStatusEntry(tx));
  }
  std::vector<model::BackupCommandStatus> out;
  for (const auto& cmd : TC_TRY(services_.BackupService()->ListExpectedBackupCommands(c, d))) {
    const model::DomainNode* node = nullptr;
    for (const auto& n : nodes)
      if (n.ID == cmd.NodeID) {
        node = &n;
        break;
      }
    if (!node) {
      c.Log()
          .With("domainId", std::to_string(d.ID))
          .With("command", json::Marshal(cmd))
          .Error(core::Sprintf("node with ID %d not found", cmd.NodeID));
      continue;
    }
    model::BackupCommandStatus s;
    s.NodeName = node->Name;
    s.Command = cmd.Command;
    s.Status = cmd.Status;
    s.BackupFileIDToRestore = cmd.BackupFileIDToRestore;
    s.LocalConfiguration = cmd.LocalConfiguration;
    s.SharedConfiguration = cmd.SharedConfiguration;
    s.Tickets = cmd.Tickets;
    out.push_back(std::move(s));
  }
  return out;
}

core::Result<std::optional<model::ArmedModeStatus>> Service::UpdateArmedModeStatus(
    model::DBContext& c, const model::Domain& d, const std::optional<model::ArmedModeStatus>& r) {
  if (!r) return std::optional<model::ArmedModeStatus>();
  auto domains = services_.DomainService();
  auto [current, pending] = TC_TRY(domains->FindCurrentAndPendingArmedModeIntervalsByDomain(c, d));
  model::ArmedModeStatus out;
  if (!current) return std::optional<model::ArmedModeStatus>(out);
  bool armed = current->InArmedMode();
  // The pending period may be the current one: then both names mean one record.
  bool same = pending && pending->Record.ID == current->Record.ID;
  if (armed != r->ArmedMode) TC_CHECK(current->TransitToPending());
  if (same) pending = current;
  if (pending) {
    TC_CHECK(pending->TransitFromPendingTo(r->Status));
    if (same) current = pending;
  }
  TC_CHECK(domains->UpsertDomainArmedModeIntervals(c, {&*current, pending ? &*pending : nullptr}));
  out.ArmedMode = armed;
  out.UserID = current->Record.TurnedOffUserID.value_or(current->Record.TurnedOnUserID);
  return std::optional<model::ArmedModeStatus>(out);
}

core::Result<model::DomainSynchronizationStatus> Service::SyncDomainStatus(
    model::DBContext& c, const model::DomainSynchronizationStatus& reported, const model::Domain& d) {
  model::DomainSynchronizationStatus out;
  out.Security = TC_TRY(UpdateSecurityConfigurationStatus(c, d, reported.Security));
  out.Backup = TC_TRY(UpdateBackupStatus(c, d, reported.Backup));
  if (reported.DomainNodeStatus)
    TC_CHECK(services_.DomainService()->UpdateDomainNodes(c, d, *reported.DomainNodeStatus));
  out.Arm = TC_TRY(UpdateArmedModeStatus(c, d, reported.Arm));
  c.Log()
      .With("newStatus", json::Marshal(out))
      .With("currentStatus", json::Marshal(reported))
      .Debug("SyncDomainStatus finished");
  return out;
}

core::Error Service::DomainWentOnline(int64_t domain_id) {
  std::optional<model::Domain> d;
  TC_CHECK(services_.DoInNewContext([&](model::TVCContext& c) -> core::Error {
    d = TC_TRY(services_.DomainService()->FindByID(c, domain_id));
    c.GetTx();
    return nullptr;
  }));
  if (!d) return core::Errorf("domain with id %d not exists", domain_id);
  if (d->Type == model::kDomainTypeTunnelDevice) return nullptr;
  TC_CHECK(SynchronizeSecurityWithDomain(*d));
  core::Error faces = SynchronizeFacesWithDomain(*d);
  core::Error lpr = SynchronizeLPRWithDomain(*d);
  return faces ? faces : lpr;
}

}  // namespace local_tarvocloud::service::synchronization
