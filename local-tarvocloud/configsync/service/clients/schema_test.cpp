// The mirror's schema on a real server: a new database, databases left at older versions,
// and repeated starts.
#include "local-tarvocloud/configsync/service/clients/schema.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "testing/pg/pg.h"

namespace local_tarvocloud::configsync::service::clients {
namespace {

// Asks for an empty database, so that the tables under test come from createSchema or from the
// test's own statements. The helpers run SQL directly on the pool, beside the code under test.
class MirrorSchema : public tctest::pg::DatabaseTest {
 protected:
  MirrorSchema() : DatabaseTest(Schema::kEmpty) {}

  // The assertion ends only this helper when it fails; the calling test is marked failed but goes
  // on.
  void Exec(const std::string& sql) {
    auto r = Pool().Exec(sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().Message();
  }

  // Returns each index as PostgreSQL prints its definition, so one comparison covers uniqueness,
  // columns and the WHERE condition.
  std::set<std::string> Indexes(const std::string& table) {
    std::set<std::string> out;
    auto rows = Pool().Query("SELECT indexdef FROM pg_indexes WHERE tablename = $1", table);
    EXPECT_TRUE(rows.ok());
    // An EXPECT does not stop the function, so it has to return before it would read rows from a
    // failed result.
    if (!rows.ok()) return out;
    while (rows->Next()) {
      std::string d;
      EXPECT_FALSE(rows->Scan(d));
      out.insert(d);
    }
    return out;
  }

  // Reads one text column per row, which is why the queries passed in cast names, counts and ids
  // to text.
  std::vector<std::string> Strings(const std::string& sql) {
    std::vector<std::string> out;
    auto rows = Pool().Query(sql);
    EXPECT_TRUE(rows.ok()) << sql << ": " << (rows.ok() ? "" : rows.error().Message());
    if (!rows.ok()) return out;
    while (rows->Next()) {
      std::string s;
      EXPECT_FALSE(rows->Scan(s));
      out.push_back(s);
    }
    return out;
  }
};

TEST_F(MirrorSchema, NewDatabaseEndsAtTheLastVersionWithPartialUniqueIndexes) {
  auto v = createSchema(Pool());
  ASSERT_TRUE(v.ok()) << v.error().Message();
  // A new database counts as version 0 although its tables already have the current columns, so
  // all eight migrations run over it.
  EXPECT_EQ(v->old_version, 0);
  EXPECT_EQ(v->new_version, 8);
  EXPECT_EQ(getMigrations().back().version, 8);

  auto cams = Indexes("cf_cameras");
  // The expected text is the server's own wording: schema name, access method and parentheses are
  // added by it, and IF NOT EXISTS is gone.
  EXPECT_TRUE(
      cams.count("CREATE UNIQUE INDEX cf_cameras_domain_id_access_point_idx ON public.cf_cameras USING btree "
                 "(domain_id, access_point) WHERE (history_time IS NULL)"))
      << ::testing::PrintToString(cams);
  // The table definition creates this constraint and version 4 has to remove it; with it in place,
  // the retired and the live camera inserted below could not share an access point.
  EXPECT_EQ(Strings("SELECT conname::text FROM pg_constraint WHERE conname = 'cf_cameras_domain_id_access_point_key'"),
            std::vector<std::string>{});
  for (std::string t : {"cf_archives", "cf_detectors"}) {
    auto ix = Indexes(t);
    EXPECT_TRUE(ix.count("CREATE UNIQUE INDEX " + t + "_domain_id_vms_uid_idx ON public." + t +
                         " USING btree (domain_id, vms_uid) WHERE (history_time IS NULL)"))
        << ::testing::PrintToString(ix);
  }
  EXPECT_EQ(Strings("SELECT data_type::text FROM information_schema.columns WHERE table_name = 'cf_cameras' AND "
                    "column_name = 'ip_address'"),
            std::vector<std::string>{"text"});

  // A removed camera leaves room for a live one at its access point; two live ones do not fit.
  Exec(
      "INSERT INTO cf_cameras (id, domain_id, access_point, display_id, model, vendor, history_time) VALUES "
      "(gen_random_uuid(), 1, 'a', '1', 'm', 'v', now()), (gen_random_uuid(), 1, 'a', '1', 'm', 'v', NULL)");
  // One live row for (1, 'a') exists by now, so the partial index refuses this second one.
  EXPECT_FALSE(Pool()
                   .Exec("INSERT INTO cf_cameras (id, domain_id, access_point, display_id, model, vendor) VALUES "
                         "(gen_random_uuid(), 1, 'a', '1', 'm', 'v')")
                   .ok());

  // A second start finds nothing to do.
  auto again = createSchema(Pool());
  ASSERT_TRUE(again.ok()) << again.error().Message();
  // The old version is what the start found, not what it applied, so equal numbers mean that no
  // migration ran.
  EXPECT_EQ(again->old_version, 8);
  EXPECT_EQ(again->new_version, 8);
}

TEST_F(MirrorSchema, DuplicateLiveUnitsKeepOnlyTheNewestBeforeTheIndexIsBuilt) {
  // Stops one short of the version that adds the unique indexes, as the duplicates below could not
  // be inserted afterwards.
  auto v7 = createSchema(Pool(), 7);
  ASSERT_TRUE(v7.ok()) << v7.error().Message();
  ASSERT_EQ(v7->new_version, 7);
  // Size tells the rows apart in the checks. In domain 1 the sizes 2, 1 and 3 are ranked in that
  // order by creation time, size 4 stands alone in domain 2, and size 5 is the youngest of all.
  Exec(
      "INSERT INTO cf_archives (id, domain_id, vms_uid, node_name, size, created) VALUES "
      "('00000000-0000-0000-0000-000000000001', 1, 'ar', 'N', 1, now() - interval '2 hours'),"
      "('00000000-0000-0000-0000-000000000002', 1, 'ar', 'N', 2, now() - interval '1 hour'),"
      "('00000000-0000-0000-0000-000000000003', 1, 'ar', 'N', 3, now() - interval '3 hours'),"
      "('00000000-0000-0000-0000-000000000004', 2, 'ar', 'N', 4, now() - interval '3 hours'),"
      "('00000000-0000-0000-0000-000000000005', 1, 'ar', 'N', 5, now()  - interval '1 minute')");
  // The last one was already removed: it stays removed and does not count as live.
  Exec("UPDATE cf_archives SET history_time = now() - interval '1 day' WHERE size = 5");
  // The first two share a unit id and only the younger may stay; the third has an id of its own
  // and must not be touched.
  Exec(
      "INSERT INTO cf_detectors (id, domain_id, vms_uid, node_name, type, detector_type, created) VALUES "
      "('00000000-0000-0000-0000-000000000011', 1, 'de', 'N', 'AVDetector', 't', now() - interval '2 hours'),"
      "('00000000-0000-0000-0000-000000000012', 1, 'de', 'N', 'AVDetector', 't', now()),"
      "('00000000-0000-0000-0000-000000000013', 1, 'other', 'N', 'AVDetector', 't', now())");

  auto v8 = createSchema(Pool());
  ASSERT_TRUE(v8.ok()) << v8.error().Message();
  EXPECT_EQ(v8->old_version, 7);
  EXPECT_EQ(v8->new_version, 8);
  // Size 2 wins in domain 1. Had the retired size 5 been ranked too, it would have taken first
  // place and size 2 would be gone from this list.
  EXPECT_EQ(Strings("SELECT size::text FROM cf_archives WHERE history_time IS NULL ORDER BY size"),
            (std::vector<std::string>{"2", "4"}));
  // The mark set a day ago must survive; had the migration written it again, it would be about now
  // and the count would be 0.
  EXPECT_EQ(
      Strings("SELECT count(*)::text FROM cf_archives WHERE size = 5 AND history_time < now() - interval '1 hour'"),
      std::vector<std::string>{"1"});
  EXPECT_EQ(Strings("SELECT id::text FROM cf_detectors WHERE history_time IS NULL ORDER BY id"),
            (std::vector<std::string>{"00000000-0000-0000-0000-000000000012", "00000000-0000-0000-0000-000000000013"}));
  // Shows that the index exists and is enforced once the duplicates are out of the way.
  EXPECT_FALSE(Pool()
                   .Exec("INSERT INTO cf_detectors (id, domain_id, vms_uid, node_name, type, detector_type) VALUES "
                         "(gen_random_uuid(), 1, 'de', 'N', 'AVDetector', 't')")
                   .ok());
}

TEST_F(MirrorSchema, OldCamerasGetTheirUnitIdAndNodeFromTheAccessPoint) {
  // The camera table as the first release made it, before any migration.
  Exec(
      "CREATE TABLE cf_cameras (id uuid PRIMARY KEY, domain_id bigint NOT NULL, access_point text NOT NULL, "
      "display_id text NOT NULL, display_name text, comment text, group_ids jsonb, geo_latitude double precision, "
      "geo_longitude double precision, geo_azimuth double precision, model text NOT NULL, vendor text NOT NULL, "
      "version text, created timestamptz NOT NULL DEFAULT now(), updated timestamptz NOT NULL DEFAULT now(), "
      "CONSTRAINT cf_cameras_domain_id_access_point_key UNIQUE (domain_id, access_point))");
  // The three access points cover the suffix to be cut, a suffix that differs in its last digit,
  // and the right suffix followed by more text.
  Exec(
      "INSERT INTO cf_cameras (id, domain_id, access_point, display_id, model, vendor) VALUES "
      "(gen_random_uuid(), 1, 'hosts/N1/DeviceIpint.10/SourceEndpoint.video:0:0', '10', 'm', 'v'),"
      "(gen_random_uuid(), 1, 'hosts/N1/DeviceIpint.2/SourceEndpoint.video:0:1', '2', 'm', 'v'),"
      "(gen_random_uuid(), 1, 'hosts/N2/DeviceIpint.3/SourceEndpoint.video:0:0/x', '3', 'm', 'v')");
  // CREATE TABLE IF NOT EXISTS leaves this old cf_cameras as it is, so its missing columns can
  // come only from the migrations; the other tables are created in full.
  auto v = createSchema(Pool());
  ASSERT_TRUE(v.ok()) << v.error().Message();
  EXPECT_EQ(v->old_version, 0);
  EXPECT_EQ(v->new_version, 8);
  // Only the first id is shortened, and it keeps the zero of "DeviceIpint.10". The pattern is
  // anchored at the end, so the other two stay whole. The node is the second piece between
  // slashes. Sorted as text, "10" comes before "2".
  EXPECT_EQ(
      Strings("SELECT node_name || ' ' || vms_uid FROM cf_cameras ORDER BY display_id"),
      (std::vector<std::string>{"N1 hosts/N1/DeviceIpint.10", "N1 hosts/N1/DeviceIpint.2/SourceEndpoint.video:0:1",
                                "N2 hosts/N2/DeviceIpint.3/SourceEndpoint.video:0:0/x"}));
  EXPECT_EQ(Strings("SELECT conname::text FROM pg_constraint WHERE conname = 'cf_cameras_domain_id_access_point_key'"),
            std::vector<std::string>{});
  EXPECT_EQ(Strings("SELECT count(*)::text FROM information_schema.columns WHERE table_name = 'cf_cameras' AND "
                    "column_name IN ('history_time', 'ip_address')"),
            std::vector<std::string>{"2"});
}

TEST_F(MirrorSchema, FailedMigrationKeepsTheLastGoodVersion) {
  // A column of another type in the way makes the type change of version 7 fail.
  auto v6 = createSchema(Pool(), 6);
  ASSERT_TRUE(v6.ok()) << v6.error().Message();
  // The column is text from the start in a new database, so it is put back to the type that
  // version 7 changes from.
  Exec("ALTER TABLE cf_cameras ALTER COLUMN ip_address TYPE varchar(30)");
  // PostgreSQL refuses to change the type of a column that a view uses, which makes the migration
  // fail.
  Exec("CREATE VIEW cf_cameras_ip AS SELECT ip_address FROM cf_cameras");
  auto failed = createSchema(Pool());
  ASSERT_FALSE(failed.ok());
  // The version row is replaced in the same transaction as the failing statement, so it still says
  // 6.
  EXPECT_EQ(Strings("SELECT version::text FROM cf_schema_version"), std::vector<std::string>{"6"});
  Exec("DROP VIEW cf_cameras_ip");
  // With the view gone the same call picks up at 6 and applies versions 7 and 8.
  auto v = createSchema(Pool());
  ASSERT_TRUE(v.ok()) << v.error().Message();
  EXPECT_EQ(v->old_version, 6);
  EXPECT_EQ(v->new_version, 8);
}

}  // namespace
}  // namespace local_tarvocloud::configsync::service::clients
