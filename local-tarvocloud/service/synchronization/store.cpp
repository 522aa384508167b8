#include "local-tarvocloud/service/synchronization/store.h"

#include "local-tarvocloud/model/records_fields.h"
#include "local-tarvocloud/model/sync_fields.h"
#include "platform/db/db.h"
#include "platform/db/find.h"

namespace local_tarvocloud::service::synchronization::store {

core::Result<std::optional<model::DomainSecurityConfigurationStatus>> getSecurity(db::Queryer& q, int64_t domain_id) {
  return db::Find<model::DomainSecurityConfigurationStatus>(
      q, "SELECT domain_id, domain_version, sync_version FROM tvn_sync_security WHERE domain_id = $1", domain_id);
}

core::Error upsertSecurity(db::Queryer& q, const model::DomainSecurityConfigurationStatus& s) {
  return q
      .Exec(
          "WITH upd AS (UPDATE tvn_sync_security SET domain_version = $2, sync_version = $3 WHERE domain_id = "
          "$1 RETURNING domain_id) INSERT INTO tvn_sync_security (domain_id, domain_version, sync_version) "
          "SELECT $1, $2, $3 WHERE NOT EXISTS (SELECT 1 FROM upd)",
          s.DomainID, s.DomainVersion, s.SyncVersion)
      .error();
}

core::Error emptySecurityDomainVersion(db::Queryer& q, int64_t domain_id) {
  return q.Exec("UPDATE tvn_sync_security SET domain_version = '' WHERE domain_id = $1", domain_id).error();
}

core::Error markSecurityHeld(db::Queryer& q, int64_t domain_id, const std::string& held) {
  return q
      .Exec(
          "INSERT INTO tvn_sync_security (domain_id, domain_version, sync_version) VALUES ($1, $2, $2) ON CONFLICT "
          "(domain_id) DO UPDATE SET domain_version = EXCLUDED.domain_version WHERE tvn_sync_security.domain_version "
          "< EXCLUDED.domain_version",
          domain_id, held)
      .error();
}

core::Result<std::optional<model::DomainFaceSynchronizationStatus>> getFaces(db::Queryer& q, int64_t domain_id,
                                                                             const std::string& server_name) {
  return db::Find<model::DomainFaceSynchronizationStatus>(
      q,
      "SELECT domain_id, domain_version, sync_version, server_name FROM tvn_sync_faces WHERE domain_id = $1 AND "
      "server_name = $2",
      domain_id, server_name);
}

core::Result<std::optional<model::DomainFaceSynchronizationStatus>> getAnyFaces(db::Queryer& q, int64_t domain_id) {
  return db::Find<model::DomainFaceSynchronizationStatus>(
      q, "SELECT domain_id, domain_version, sync_version, server_name FROM tvn_sync_faces WHERE domain_id = $1 LIMIT 1",
      domain_id);
}

core::Error upsertFaces(db::Queryer& q, const model::DomainFaceSynchronizationStatus& s) {
  return q
      .Exec(
          "WITH upd AS (UPDATE tvn_sync_faces SET domain_version = $3, sync_version = $4 WHERE domain_id = $1 "
          "AND server_name = $2 RETURNING domain_id) INSERT INTO tvn_sync_faces (domain_id, server_name, "
          "domain_version, sync_version) SELECT $1, $2, $3, $4 WHERE NOT EXISTS (SELECT 1 FROM upd)",
          s.DomainID, s.ServerName, s.DomainVersion, s.SyncVersion)
      .error();
}

core::Error setFacesSyncVersion(db::Queryer& q, int64_t domain_id, const std::string& version) {
  return q.Exec("UPDATE tvn_sync_faces SET sync_version = $2 WHERE domain_id = $1", domain_id, version).error();
}

core::Result<std::optional<model::DomainLPRSyncStatus>> getLPR(db::Queryer& q, int64_t domain_id,
                                                               const std::string& server_name) {
  return db::Find<model::DomainLPRSyncStatus>(
      q,
      "SELECT domain_id, COALESCE(domain_version, '0001-01-01 00:00:00+00') AS domain_version, server_name FROM "
      "tvn_sync_lpr WHERE domain_id = $1 AND server_name = $2",
      domain_id, server_name);
}

core::Error upsertLPR(db::Queryer& q, const model::DomainLPRSyncStatus& s) {
  return q
      .Exec(
          "WITH upd AS (UPDATE tvn_sync_lpr SET domain_version = $3 WHERE domain_id = $1 AND server_name = $2 "
          "RETURNING domain_id) INSERT INTO tvn_sync_lpr (domain_id, server_name, domain_version) SELECT $1, $2, "
          "$3 WHERE NOT EXISTS (SELECT 1 FROM upd)",
          s.DomainID, s.ServerName, s.DomainVersion)
      .error();
}

core::Error beginBackupStatusEntry(db::Queryer& q) { return q.Exec("SAVEPOINT backup_status_entry").error(); }

core::Error undoBackupStatusEntry(db::Queryer& q) {
  return q.Exec("ROLLBACK TO SAVEPOINT backup_status_entry").error();
}

core::Error endBackupStatusEntry(db::Queryer& q) { return q.Exec("RELEASE SAVEPOINT backup_status_entry").error(); }

core::Result<std::vector<model::RemoteCamera>> listMirroredCameras(db::Queryer& q, int64_t domain_id) {
  return db::Select<model::RemoteCamera>(
      q,
      "SELECT id::text AS id, COALESCE(display_id, '') AS display_id, COALESCE(access_point, '') AS access_point, "
      "COALESCE(display_name, '') AS display_name, COALESCE(model, '') AS model, COALESCE(vendor, '') AS vendor, "
      "group_ids::text AS group_ids FROM cf_cameras WHERE domain_id = $1 AND history_time IS NULL",
      domain_id);
}

}  // namespace local_tarvocloud::service::synchronization::store
