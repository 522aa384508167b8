/*
 * Brings a database to the table layout the mirror needs and records how far it got. createSchema
 * first makes missing tables, then the version table, then walks the migrations in ascending
 * order, each in a transaction that also writes its version. A new database starts from version 0
 * as well, so the forward statements run on tables that already have the current columns and must
 * tolerate that. An advisory lock and a second read of the version keep two simultaneous starts
 * from applying a migration twice.
 */
#include "local-tarvocloud/configsync/service/clients/schema.h"

#include <string_view>

namespace local_tarvocloud::configsync::service::clients {
namespace {

// The tables as a new database gets them; older databases are brought here by migrations.
constexpr std::string_view kTables[] = {
    R"(CREATE TABLE IF NOT EXISTS cf_cameras (
  id uuid PRIMARY KEY,
  vms_uid text,
  node_name text,
  domain_id bigint NOT NULL,
  access_point text NOT NULL,
  display_id text NOT NULL,
  display_name text,
  comment text,
  group_ids jsonb,
  geo_latitude double precision,
  geo_longitude double precision,
  geo_azimuth double precision,
  model text NOT NULL,
  vendor text NOT NULL,
  version text,
  ip_address text,
  created timestamptz NOT NULL DEFAULT now(),
  updated timestamptz NOT NULL DEFAULT now(),
  history_time timestamptz DEFAULT NULL,
  CONSTRAINT cf_cameras_domain_id_access_point_key UNIQUE (domain_id, access_point)))",
    R"(CREATE TABLE IF NOT EXISTS cf_groups (
  id uuid PRIMARY KEY,
  domain_id bigint NOT NULL,
  group_id text NOT NULL,
  name text,
  description text,
  parent text,
  groups jsonb,
  created timestamptz NOT NULL DEFAULT now(),
  updated timestamptz NOT NULL DEFAULT now(),
  UNIQUE (domain_id, group_id)))",
    R"(CREATE TABLE IF NOT EXISTS cf_syncs (
  id uuid PRIMARY KEY,
  domain_id bigint NOT NULL,
  started timestamptz NOT NULL,
  finished timestamptz NOT NULL,
  added bigint NOT NULL DEFAULT 0,
  changed bigint NOT NULL DEFAULT 0,
  removed bigint NOT NULL DEFAULT 0))",
    R"(CREATE TABLE IF NOT EXISTS cf_detectors (
  id uuid PRIMARY KEY,
  domain_id bigint NOT NULL,
  vms_uid text NOT NULL,
  node_name text NOT NULL,
  type text NOT NULL,
  detector_type text NOT NULL,
  created timestamptz NOT NULL DEFAULT now(),
  updated timestamptz NOT NULL DEFAULT now(),
  history_time timestamptz DEFAULT NULL))",
    R"(CREATE TABLE IF NOT EXISTS cf_archives (
  id uuid PRIMARY KEY,
  domain_id bigint NOT NULL,
  display_id text,
  vms_uid text NOT NULL,
  node_name text NOT NULL,
  size bigint,
  created timestamptz NOT NULL DEFAULT now(),
  updated timestamptz NOT NULL DEFAULT now(),
  history_time timestamptz DEFAULT NULL))",
};

// Keeps the newest live row of each (domain_id, vms_uid) and marks the others removed, so the
// partial unique index can be built over what pushes stored twice before it existed.
std::string RetireDuplicateUnits(std::string_view table) {
  // Ranks the live rows of one unit from newest to oldest and retires all but rank 1. Three rows
  // created 1, 2 and 3 hours ago get n = 1, 2 and 3, so the last two are marked. The id at the end
  // of the ordering settles ties, so that exactly one row has rank 1 even when both times are
  // equal.
  std::string t(table);
  return "UPDATE " + t + " SET history_time = now() WHERE id IN (SELECT id FROM (SELECT id, row_number() OVER " +
         "(PARTITION BY domain_id, vms_uid ORDER BY created DESC, updated DESC, id DESC) AS n FROM " + t +
         " WHERE history_time IS NULL) ranked WHERE n > 1)";
}

// Entries have to stay in ascending version order, because createSchema stops at the first one
// above its limit and tests read the last one as the newest.
std::vector<SchemaMigration> Build() {
  // Within an entry the statements run from first to last, and some depend on it. Version 4 drops
  // the full unique constraint, which the table definition above also creates, and puts a unique
  // index over live rows in its place. Version 8 retires duplicates before it builds its indexes,
  // since building a unique index over duplicate live rows would fail.
  return {
      {1,
       "v1AddVmsUIDAndNodeNameColumns",
       {"ALTER TABLE cf_cameras ADD COLUMN IF NOT EXISTS vms_uid varchar(1024)",
        "ALTER TABLE cf_cameras ADD COLUMN IF NOT EXISTS node_name varchar(255)"},
       {"ALTER TABLE cf_cameras DROP COLUMN IF EXISTS vms_uid",
        "ALTER TABLE cf_cameras DROP COLUMN IF EXISTS node_name"}},
      // The suffix is cut as a pattern: trimming a set of characters would also eat the
      // trailing digits of the device ("DeviceIpint.10" would end as "DeviceIpint.1").
      {2,
       "v2FillVMSUidAndNodeName",
       {"UPDATE cf_cameras SET node_name = split_part(access_point, '/', 2), "
        "vms_uid = regexp_replace(access_point, '/SourceEndpoint\\.video:0:0$', '')"},
       {}},
      {3,
       "v3AddHistoryTimeColumn",
       {"ALTER TABLE cf_cameras ADD COLUMN IF NOT EXISTS history_time timestamp with time zone"},
       {"ALTER TABLE cf_cameras DROP COLUMN IF EXISTS history_time"}},
      {4,
       "v4AddHistoryTimeToConstrain",
       {"ALTER TABLE cf_cameras DROP CONSTRAINT IF EXISTS cf_cameras_domain_id_access_point_key",
        "CREATE UNIQUE INDEX IF NOT EXISTS cf_cameras_domain_id_access_point_idx ON cf_cameras (domain_id, "
        "access_point) WHERE history_time IS NULL"},
       {"DROP INDEX IF EXISTS cf_cameras_domain_id_access_point_idx",
        "ALTER TABLE cf_cameras ADD CONSTRAINT cf_cameras_domain_id_access_point_key UNIQUE (domain_id, "
        "access_point)"}},
      {5,
       "v5AddIpAddressFieldToCameras",
       {"ALTER TABLE cf_cameras ADD COLUMN IF NOT EXISTS ip_address varchar(30)"},
       {"ALTER TABLE cf_cameras DROP COLUMN IF EXISTS ip_address"}},
      {6,
       "v6DisplayNameFieldToArchives",
       {"ALTER TABLE cf_archives ADD COLUMN IF NOT EXISTS display_id varchar(256)"},
       {"ALTER TABLE cf_archives DROP COLUMN IF EXISTS display_id"}},
      {7,
       "v7CFCamerasIPAddressTypeToText",
       {"ALTER TABLE cf_cameras ALTER COLUMN ip_address TYPE text"},
       {"ALTER TABLE cf_cameras ALTER COLUMN ip_address TYPE varchar(30)"}},
      {8,
       "v8UniqueLiveUnits",
       {RetireDuplicateUnits("cf_archives"), RetireDuplicateUnits("cf_detectors"),
        "CREATE UNIQUE INDEX IF NOT EXISTS cf_archives_domain_id_vms_uid_idx ON cf_archives (domain_id, vms_uid) "
        "WHERE history_time IS NULL",
        "CREATE UNIQUE INDEX IF NOT EXISTS cf_detectors_domain_id_vms_uid_idx ON cf_detectors (domain_id, vms_uid) "
        "WHERE history_time IS NULL"},
       {"DROP INDEX IF EXISTS cf_archives_domain_id_vms_uid_idx",
        "DROP INDEX IF EXISTS cf_detectors_domain_id_vms_uid_idx"}},
  };
}

// Takes the highest version found, or 0 when the table is empty, as on a new database. It accepts
// the pool or an open transaction, so the same read serves before and after the lock is taken.
core::Result<int64_t> RecordedVersion(db::Queryer& q) {
  int64_t v = 0;
  db::Rows rows = TC_TRY(q.Query("SELECT version FROM " + std::string(kVersionTable)));
  while (rows.Next()) {
    int64_t got = 0;
    if (core::Error e = rows.Scan(got)) return e;
    if (got > v) v = got;
  }
  return v;
}

}  // namespace

const std::vector<SchemaMigration>& getMigrations() {
  // Built once at the first call and kept for the life of the process, so the returned reference
  // stays valid.
  static const std::vector<SchemaMigration> m = Build();
  return m;
}

core::Result<SchemaVersions> createSchema(db::Pool& pool, int64_t up_to) {
  for (std::string_view t : kTables) {
    // Runs outside the migration transactions. A failure here leaves the tables made so far, which
    // the next start passes over through IF NOT EXISTS.
    if (auto r = pool.Exec(t); !r.ok()) return r.error();
  }
  // Two starts at once may race on the create; the loser's "already exists" is harmless.
  if (auto r = pool.Exec("CREATE TABLE IF NOT EXISTS " + std::string(kVersionTable) + " (version bigint NOT NULL)");
      !r.ok() && r.error().Message().find("already exists") == std::string::npos) {
    return r.error();
  }
  SchemaVersions out;
  // This first read happens without the lock, so it is only a starting point; each migration reads
  // the version again once it holds the lock.
  out.old_version = TC_TRY(RecordedVersion(pool));
  out.new_version = out.old_version;
  for (const auto& m : getMigrations()) {
    if (m.version <= out.new_version) continue;
    // A limit of 0 applies no migration at all, while a negative one switches the check off.
    // Stopping here instead of skipping relies on the ascending order.
    if (up_to >= 0 && m.version > up_to) break;
    // A return before Commit abandons this transaction, and with it both the statements and the
    // version change.
    std::unique_ptr<db::Tx> tx = TC_TRY(pool.Begin());
    // One runner at a time; a second start waits and then finds the work done.
    if (auto r = tx->Exec("SELECT pg_advisory_xact_lock(hashtext('" + std::string(kVersionTable) + "'))"); !r.ok()) {
      return r.error();
    }
    // Two starts may both have read 7 above. The first applies version 8 and commits; the second
    // then gets the lock, reads 8 here and leaves the migration alone.
    int64_t now = TC_TRY(RecordedVersion(*tx));
    if (now >= m.version) {
      // Nothing was changed, but ending the transaction is what releases the advisory lock.
      if (core::Error e = tx->Commit()) return e;
      // May be higher than m.version when the other runner went further; the loop then skips those
      // migrations without opening a transaction.
      out.new_version = now;
      continue;
    }
    for (const auto& stmt : m.forward) {
      if (auto r = tx->Exec(stmt); !r.ok()) return r.error();
    }
    // Delete and insert together leave a single row, and being in the migration's own transaction
    // they become visible only along with its changes.
    if (auto r = tx->Exec("DELETE FROM " + std::string(kVersionTable)); !r.ok()) return r.error();
    if (auto r = tx->Exec("INSERT INTO " + std::string(kVersionTable) + " (version) VALUES ($1)", m.version); !r.ok()) {
      return r.error();
    }
    if (core::Error e = tx->Commit()) return e;
    // Advanced only after the commit, so the result never names a version that was not stored.
    out.new_version = m.version;
  }
  return out;
}

}  // namespace local_tarvocloud::configsync::service::clients
