// The camera mirror on a real server: one apply writes its lists together or not at all.
#include "local-tarvocloud/configsync/service/clients/store.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "local-tarvocloud/configsync/service/clients/schema.h"
#include "testing/pg/pg.h"

namespace local_tarvocloud::configsync::service::clients {
namespace {

using model::CFCamera;
using model::CFSync;

// Fixture for the mirror's tests against a migrated database. Tests write through `store`, then
// check the result through its reads or by counting rows with plain SQL. Several counts cover a
// whole table, so a test relies on starting with no rows.
class CameraStore : public tctest::pg::DatabaseTest {
 protected:
  CameraStore() : DatabaseTest(Schema::kEmpty) {}
  void SetUpDatabase() override {
    auto pool = DB().NewPool();
    ASSERT_TRUE(pool.ok()) << pool.error().Message();
    // PGStore's constructor only takes a pool; migrating is done by NewStore, which this fixture
    // bypasses. The tables must therefore be made here before any test uses the store.
    ASSERT_TRUE(createSchema(**pool).ok());
    store = std::make_unique<PGStore>(*pool);
  }

  void Exec(const std::string& sql) {
    auto r = Pool().Exec(sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().Message();
  }

  int64_t Count(const std::string& sql) {
    // Scan returns an error that is false on success. Starting at -1 keeps a failed query from
    // passing as a count of zero.
    int64_t n = -1;
    EXPECT_FALSE(Pool().QueryRow(sql).Scan(n)) << sql;
    return n;
  }

  // The unit id is the access point up to its last slash:
  // "hosts/N1/DeviceIpint.7/SourceEndpoint.video:0:0" gives "hosts/N1/DeviceIpint.7", the form the
  // device id look-up matches. Each call makes a new ID, so two cameras built from one access
  // point clash on the access point and not on the ID.
  static CFCamera Cam(std::string ap, std::string display = "1", int64_t domain = 1) {
    return CFCamera{.ID = core::NewUUID(),
                    .VmsUid = ap.substr(0, ap.rfind('/')),
                    .NodeName = "N1",
                    .DomainID = domain,
                    .AccessPoint = ap,
                    .DisplayID = std::move(display),
                    .Model = "m",
                    .Vendor = "v"};
  }
  // Each run gets its own ID, so one test can record several. Added stays 1 whatever the lists
  // hold; the tests only count the recorded runs.
  static CFSync Sync(int64_t domain = 1) {
    core::Time now = core::Now();
    return CFSync{.ID = core::NewUUID(), .DomainID = domain, .Started = now, .Finished = now, .Added = 1};
  }

  std::unique_ptr<PGStore> store;
};

TEST_F(CameraStore, EmptyApplyWritesNothing) {
  // An apply returns an error that converts to true on failure, so ASSERT_FALSE here means that it
  // succeeded.
  ASSERT_FALSE(store->ApplyCameraChanges(Sync(), {}, {}, {}));
  EXPECT_EQ(Count("SELECT count(*) FROM cf_syncs"), 0);
}

TEST_F(CameraStore, AddChangeRemoveAndReturn) {
  CFCamera a = Cam("hosts/N1/DeviceIpint.7/SourceEndpoint.video:0:0", "7");
  CFCamera b = Cam("hosts/N1/DeviceIpint.17/SourceEndpoint.video:0:0", "17");
  a.GroupsIDs = std::vector<std::string>{"g2", "g1"};
  a.GeoLatitude = 1.5;
  // An empty list of groups is not the same as none: this one must read back as an empty list,
  // while the reset further down must read back as no value.
  b.GroupsIDs = std::vector<std::string>{};
  ASSERT_FALSE(store->ApplyCameraChanges(Sync(), {a, b}, {}, {}));
  auto got = store->ListCameras(1);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  // ListCameras promises no order. Display ids sort as text, so "17" comes before "7": index 0 is
  // `b` and index 1 is `a`.
  std::sort(got->begin(), got->end(), [](auto& x, auto& y) { return x.DisplayID < y.DisplayID; });
  EXPECT_EQ((*got)[0].DisplayID, "17");
  EXPECT_EQ((*got)[0].GroupsIDs, std::optional<std::vector<std::string>>(std::vector<std::string>{}));
  EXPECT_EQ((*got)[1].GroupsIDs, (std::optional<std::vector<std::string>>(std::vector<std::string>{"g2", "g1"})));
  EXPECT_EQ((*got)[1].GeoLatitude, 1.5);
  EXPECT_FALSE((*got)[1].Created.IsZero());
  EXPECT_TRUE((*got)[1].HistoryTime.IsZero());

  // The unit id of `b` ends in "DeviceIpint.17", which also ends in "7". The look-up has to match
  // the whole "DeviceIpint.7" ending, or this would find two cameras.
  auto uid = store->GetCameraUIDByDeviceID("7");
  ASSERT_TRUE(uid.ok()) << uid.error().Message();
  EXPECT_EQ(*uid, "hosts/N1/DeviceIpint.7");
  EXPECT_EQ(store->GetCameraUIDByDeviceID("9").error().Message(), "sql: no rows in result set");

  // Both edits start from rows as read back, so they keep the stored IDs. One apply then carries a
  // change and a removal together.
  CFCamera a2 = (*got)[1];
  a2.DisplayName = "door";
  a2.GroupsIDs.reset();
  CFCamera gone = (*got)[0];
  gone.HistoryTime = core::Now();
  ASSERT_FALSE(store->ApplyCameraChanges(Sync(), {}, {a2}, {gone}));
  got = store->ListCameras(1);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].DisplayName, "door");
  EXPECT_FALSE((*got)[0].GroupsIDs.has_value());
  // The removed camera is still seen by display id, and a camera may come back at its place.
  auto by = store->GetCamerasByParams("17");
  ASSERT_TRUE(by.ok());
  ASSERT_EQ(by->size(), 1u);
  EXPECT_FALSE((*by)[0].HistoryTime.IsZero());
  ASSERT_FALSE(store->ApplyCameraChanges(Sync(), {Cam(b.AccessPoint, "17")}, {}, {}));
  // Two rows now have a unit id ending in "DeviceIpint.17", the retired one and the new one. Only
  // the live row counts, so the answer is still unique.
  auto back = store->GetCameraUIDByDeviceID("17");
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, "hosts/N1/DeviceIpint.17");
  // Two live cameras with that device, in any domains, are ambiguous.
  ASSERT_FALSE(store->ApplyCameraChanges(Sync(2), {Cam(b.AccessPoint, "17", 2)}, {}, {}));
  EXPECT_EQ(store->GetCameraUIDByDeviceID("17").error().Message(), "not unique value found");
  // One run for each apply that held something: the first add, the change with the removal, the
  // return, and the add in domain 2.
  EXPECT_EQ(Count("SELECT count(*) FROM cf_syncs"), 4);
}

TEST_F(CameraStore, FailedApplyKeepsNothing) {
  CFCamera a = Cam("hosts/N1/DeviceIpint.1/SourceEndpoint.video:0:0");
  ASSERT_FALSE(store->ApplyCameraChanges(Sync(), {a}, {}, {}));
  // A second live camera at one access point is refused, and the rest of that apply with it.
  CFCamera other = Cam("hosts/N1/DeviceIpint.2/SourceEndpoint.video:0:0");
  // Removing `a` in the same apply does not free its access point, since added cameras are
  // inserted before removed ones are retired.
  EXPECT_TRUE(store->ApplyCameraChanges(Sync(), {other, Cam(a.AccessPoint)}, {}, {a}));
  // The three counts show each part undone: `other` was not kept, `a` was not retired, and the
  // failed run was not recorded.
  EXPECT_EQ(Count("SELECT count(*) FROM cf_cameras"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM cf_cameras WHERE history_time IS NULL"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM cf_syncs"), 1);
  // The same access point in another domain is a different camera.
  ASSERT_FALSE(store->ApplyCameraChanges(Sync(2), {Cam(a.AccessPoint, "1", 2)}, {}, {}));
  // An empty model is stored as empty text rather than failing the apply.
  CFCamera bare = Cam("hosts/N1/DeviceIpint.3/SourceEndpoint.video:0:0", "");
  bare.Model = "";
  ASSERT_FALSE(store->ApplyCameraChanges(Sync(), {bare}, {}, {}));
  // In SQL a NULL never equals '', so this count also shows that the columns hold empty text and
  // not NULL.
  EXPECT_EQ(Count("SELECT count(*) FROM cf_cameras WHERE model = '' AND display_id = ''"), 1);
}

TEST_F(CameraStore, GroupsAreDeletedAndComeBackAsNewRows) {
  using model::CFGroup;
  auto G = [](std::string id, std::string parent) {
    return CFGroup{.ID = core::NewUUID(),
                   .DomainID = 1,
                   .GroupID = std::move(id),
                   .Name = "n",
                   .Parent = parent,
                   .Groups = std::vector<std::string>{}};
  };
  ASSERT_FALSE(store->ApplyGroupChanges(Sync(), {}, {}, {}));
  EXPECT_EQ(Count("SELECT count(*) FROM cf_syncs"), 0);
  CFGroup root = G("root", ""), a = G("a", "root");
  // The child is listed before its parent, so the insert must not depend on parents coming first.
  ASSERT_FALSE(store->ApplyGroupChanges(Sync(), {a, root}, {}, {}));
  auto tree = store->GetGroupsTree(1);
  ASSERT_TRUE(tree.ok()) << tree.error().Message();
  EXPECT_EQ(tree->FindFirstLevel({"a"}).GroupID, "a");

  // The same group id twice in one domain is refused as a whole.
  EXPECT_TRUE(store->ApplyGroupChanges(Sync(), {G("b", "root"), G("a", "root")}, {}, {}));
  // Group "b" was valid by itself, yet it is dropped with the duplicate, leaving only "root" and
  // "a".
  EXPECT_EQ(Count("SELECT count(*) FROM cf_groups"), 2);

  a.Parent = "";
  a.Groups = std::vector<std::string>{"x"};
  // `a` moves to the top level in the same apply that deletes its former parent.
  ASSERT_FALSE(store->ApplyGroupChanges(Sync(), {}, {a}, {root}));
  auto groups = store->ListGroups(1);
  ASSERT_TRUE(groups.ok());
  ASSERT_EQ(groups->size(), 1u);
  EXPECT_EQ((*groups)[0].Parent, "");
  EXPECT_EQ((*groups)[0].Groups, (std::optional<std::vector<std::string>>(std::vector<std::string>{"x"})));
  ASSERT_FALSE(store->ApplyGroupChanges(Sync(), {G("root", "")}, {}, {}));
  // Groups are deleted, not retired: had the old row stayed, this count would be 2.
  EXPECT_EQ(Count("SELECT count(*) FROM cf_groups WHERE group_id = 'root'"), 1);
  // The first add, the move with the deletion, and the return of "root" each record a run; the
  // empty apply and the refused one record none.
  EXPECT_EQ(Count("SELECT count(*) FROM cf_syncs"), 3);
}

TEST_F(CameraStore, UnitsOverlappingPushesLeaveOneLiveRow) {
  using model::CFArchive;
  using model::CFDetector;
  using model::CFUnit;
  // Each unit holds either an archive or a detector. The ID is new on every call, so a repeated
  // push overlaps by uid and not by ID.
  auto Arc = [](std::string uid, int64_t size) {
    return CFUnit{.archive = CFArchive{
                      .ID = core::NewUUID(), .DomainID = 1, .VmsUid = std::move(uid), .NodeName = "N1", .Size = size}};
  };
  auto Det = [](std::string uid, std::string dt) {
    return CFUnit{.detector = CFDetector{.ID = core::NewUUID(),
                                         .DomainID = 1,
                                         .VmsUid = std::move(uid),
                                         .NodeName = "N1",
                                         .Type = "AVDetector",
                                         .DetectorType = std::move(dt)}};
  };
  ASSERT_FALSE(store->ApplyUnitChanges({}, {}, {}));
  ASSERT_FALSE(store->ApplyUnitChanges({Arc("a", 5), Det("d", "motion")}, {}, {}));
  // A second push adding the same uids updates the live rows instead of duplicating them.
  ASSERT_FALSE(store->ApplyUnitChanges({Arc("a", 6), Det("d", "face")}, {}, {}));
  EXPECT_EQ(Count("SELECT count(*) FROM cf_archives"), 1);
  // Reads the size itself, not a number of rows. The second push replaces 5 with 6; the two are
  // not summed.
  EXPECT_EQ(Count("SELECT size FROM cf_archives"), 6);
  EXPECT_EQ(Count("SELECT count(*) FROM cf_detectors WHERE detector_type = 'face'"), 1);

  auto units = store->ListUnits(1);
  ASSERT_TRUE(units.ok()) << units.error().Message();
  ASSERT_EQ(units->size(), 2u);
  ASSERT_TRUE((*units)[0].detector);  // detectors first
  ASSERT_TRUE((*units)[1].archive);
  CFUnit gone = (*units)[1];
  gone.archive->HistoryTime = core::Now();
  CFUnit det = (*units)[0];
  det.detector->DetectorType = "lpr";
  ASSERT_FALSE(store->ApplyUnitChanges({}, {det}, {gone}));
  units = store->ListUnits(1);
  ASSERT_TRUE(units.ok());
  ASSERT_EQ(units->size(), 1u);
  EXPECT_EQ((*units)[0].detector->DetectorType, "lpr");
  // A removed unit added again is a new row.
  ASSERT_FALSE(store->ApplyUnitChanges({Arc("a", 1)}, {}, {}));
  // The retired row still has uid "a", but only a live row turns an add into an update.
  EXPECT_EQ(Count("SELECT count(*) FROM cf_archives"), 2);
  // A failing list takes the whole apply with it.
  EXPECT_TRUE(store->ApplyUnitChanges({Arc("b", 1)}, {},
                                      {CFUnit{.detector = CFDetector{.ID = "not-a-uuid", .Type = "AVDetector"}}}));
  // The bad ID is in the detectors' removal list while "b" is an added archive, so the rollback
  // has to span both tables.
  EXPECT_EQ(Count("SELECT count(*) FROM cf_archives WHERE vms_uid = 'b'"), 0);
}

TEST_F(CameraStore, AmountsAreGroupedByTheDatabase) {
  // Domain 1 has two live cameras on N1, and on N2 one live and one retired, which must not count.
  // Domain 3 is there to be left out, as no query asks for it.
  Exec(
      "INSERT INTO cf_cameras (id, domain_id, node_name, access_point, display_id, model, vendor, history_time) "
      "VALUES (gen_random_uuid(), 1, 'N1', 'a', '1', 'm', 'v', NULL), (gen_random_uuid(), 1, 'N1', 'b', '1', 'm', "
      "'v', NULL), (gen_random_uuid(), 1, 'N2', 'c', '1', 'm', 'v', NULL), (gen_random_uuid(), 1, 'N2', 'd', '1', "
      "'m', 'v', now()), (gen_random_uuid(), 2, 'N1', 'a', '1', 'm', 'v', NULL), (gen_random_uuid(), 3, 'N1', 'a', "
      "'1', 'm', 'v', NULL)");
  Exec(
      "INSERT INTO cf_archives (id, domain_id, vms_uid, node_name, size) VALUES (gen_random_uuid(), 1, 'x', 'N1', "
      "10), (gen_random_uuid(), 1, 'y', 'N1', 5), (gen_random_uuid(), 1, 'z', 'N2', NULL)");
  Exec(
      "INSERT INTO cf_detectors (id, domain_id, vms_uid, node_name, type, detector_type) VALUES (gen_random_uuid(), "
      "1, 'p', 'N1', 'AVDetector', 'motion'), (gen_random_uuid(), 1, 'q', 'N2', 'AVDetector', 'motion'), "
      "(gen_random_uuid(), 2, 'r', 'N1', 'AppDataDetector', 'face')");
  // Makes each row "domain/node=count" and sorts them, so the checks do not depend on the order of
  // the result.
  auto flat = [](const std::vector<model::CFObjectsAmountDB>& l) {
    std::vector<std::string> out;
    for (const auto& a : l)
      out.push_back(std::to_string(a.DomainID) + "/" + a.NodeName + "=" + std::to_string(a.Count));
    std::sort(out.begin(), out.end());
    return out;
  };
  auto cams = store->GetCamerasAmount({1, 2});
  ASSERT_TRUE(cams.ok()) << cams.error().Message();
  EXPECT_EQ(flat(*cams), (std::vector<std::string>{"1/N1=2", "1/N2=1", "2/N1=1"}));
  auto arcs = store->GetArchivesAmount({1});
  ASSERT_TRUE(arcs.ok()) << arcs.error().Message();
  // For archives the count is the summed size: 10 + 5 on N1. The archive on N2 has a NULL size,
  // and its node is still listed, with 0.
  EXPECT_EQ(flat(*arcs), (std::vector<std::string>{"1/N1=15", "1/N2=0"}));
  auto dets = store->GetDetectorsAmount({1, 2});
  ASSERT_TRUE(dets.ok());
  EXPECT_EQ(flat(*dets), (std::vector<std::string>{"1/N1=1", "1/N2=1", "2/N1=1"}));
  auto types = store->GetDetectorTypesAmount({1, 2});
  ASSERT_TRUE(types.ok());
  std::vector<std::string> got;
  for (const auto& t : *types)
    got.push_back(std::to_string(t.DomainID) + "/" + t.DetectorType + "=" + std::to_string(t.Amount));
  std::sort(got.begin(), got.end());
  // The "motion" detectors sit on N1 and N2, but types are counted per domain, so they add up to
  // 2.
  EXPECT_EQ(got, (std::vector<std::string>{"1/motion=2", "2/face=1"}));
}

// Leaves the database unmigrated, unlike CameraStore, so that the first NewStore finds version 0.
class OpenStore : public tctest::pg::DatabaseTest {
 protected:
  OpenStore() : DatabaseTest(Schema::kEmpty) {}
};

TEST_F(OpenStore, MigratesOnOpenAndLogsTheVersions) {
  auto sink = std::make_shared<logging::MemorySink>();
  logging::Options o;
  o.outputs.push_back({sink, logging::NewJSONFormatter()});
  auto first = NewStore(DB().URL(), logging::Logger(o), 1);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  // Opening a database that is already up to date succeeds too and logs its own line, with the
  // latest version as the old one.
  auto again = NewStore(DB().URL(), logging::Logger(o), 1);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 2u) << sink->Text();
  // Taken from the migrations themselves, so adding one needs no edit here as long as the newest
  // stays last.
  const std::string last = std::to_string(getMigrations().back().version);
  EXPECT_NE(lines[0].find(R"("msg":"config sync db schema migrated")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"("oldVersion":0)"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"("newVersion":)" + last), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(R"("oldVersion":)" + last), std::string::npos) << lines[1];
}

// Needs no database: the test expects the connection to port 1 to be refused. With two attempts
// one second apart it stays short.
TEST(NewStoreUnreachable, FailsAfterItsAttempts) {
  auto s = NewStore("postgres://u:p@127.0.0.1:1/x?sslmode=disable&connect_timeout=1", logging::Logger(), 2);
  ASSERT_FALSE(s.ok());
  // rfind from position 0 matches only at the start. What follows the prefix is the last
  // connection error, whose text is not fixed here.
  EXPECT_EQ(s.error().Message().rfind("connecting DB failed 2 times: ", 0), 0u) << s.error().Message();
}

}  // namespace
}  // namespace local_tarvocloud::configsync::service::clients
