#pragma once
// The statements on the synchronization state of domains: "tvn_sync_security" (one row a
// domain), "tvn_sync_faces" and "tvn_sync_lpr" (one row a domain and on-site server), and the
// configuration mirror's live cameras in "cf_cameras". A version is a compact timestamp as
// text. Single-row look-ups give no record and no error when nothing matches.
#include <optional>
#include <string>
#include <vector>

#include "local-tarvocloud/model/sync.h"

namespace db {
class Queryer;
}

namespace local_tarvocloud::service::synchronization::store {

core::Result<std::optional<model::DomainSecurityConfigurationStatus>> getSecurity(db::Queryer& q, int64_t domain_id);
// Writes both versions, inserting the row when the domain has none.
core::Error upsertSecurity(db::Queryer& q, const model::DomainSecurityConfigurationStatus& s);
core::Error emptySecurityDomainVersion(db::Queryer& q, int64_t domain_id);
// The installation holds `held`: the domain's version moves up to it, never back.
core::Error markSecurityHeld(db::Queryer& q, int64_t domain_id, const std::string& held);

core::Result<std::optional<model::DomainFaceSynchronizationStatus>> getFaces(db::Queryer& q, int64_t domain_id,
                                                                             const std::string& server_name);
// Any one server's row of the domain.
core::Result<std::optional<model::DomainFaceSynchronizationStatus>> getAnyFaces(db::Queryer& q, int64_t domain_id);
core::Error upsertFaces(db::Queryer& q, const model::DomainFaceSynchronizationStatus& s);
// Every server of the domain has to catch up with `version`.
core::Error setFacesSyncVersion(db::Queryer& q, int64_t domain_id, const std::string& version);

// A missing domain version reads as the zero time.
core::Result<std::optional<model::DomainLPRSyncStatus>> getLPR(db::Queryer& q, int64_t domain_id,
                                                               const std::string& server_name);
core::Error upsertLPR(db::Queryer& q, const model::DomainLPRSyncStatus& s);

// A savepoint around one reported backup command, so a failing one is undone alone.
core::Error beginBackupStatusEntry(db::Queryer& q);
core::Error undoBackupStatusEntry(db::Queryer& q);
core::Error endBackupStatusEntry(db::Queryer& q);

// The domain's live mirrored cameras with their group lists, in no order.
core::Result<std::vector<model::RemoteCamera>> listMirroredCameras(db::Queryer& q, int64_t domain_id);

}  // namespace local_tarvocloud::service::synchronization::store
