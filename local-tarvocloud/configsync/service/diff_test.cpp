// The camera merge, one table: what each installation report makes of a stored mirror.
#include "local-tarvocloud/configsync/service/diff.h"

#include <gtest/gtest.h>

#include <cmath>

namespace local_tarvocloud::configsync::service {
namespace {

using ::local_tarvocloud::model::RemoteCamera;
using model::CFCamera;

// The uid follows from the access point, so a row shows which camera it came from.
RemoteCamera R(std::string ap, std::vector<std::string> groups = {}, std::string model = "m") {
  RemoteCamera r;
  r.AccessPoint = std::move(ap);
  r.VMSUid = "uid-" + r.AccessPoint;
  r.NodeName = "N1";
  r.DisplayID = "1";
  r.Model = std::move(model);
  r.Vendor = "v";
  r.GroupsIDs = std::move(groups);
  return r;
}

// Built through newCameraFromRemote, so the row agrees with R(ap, groups) in each compared field
// and a test sees just the difference it makes. The domain is set by hand because that function
// leaves it out.
CFCamera S(std::string ap, std::vector<std::string> groups = {}) {
  RemoteCamera r = R(ap, groups);
  CFCamera c = newCameraFromRemote(r, core::Time::Unix(1000));
  c.DomainID = 5;
  return c;
}

// Joins in list order, so the expected strings also check the order of the result.
std::string Keys(const std::vector<CFCamera>& l) {
  std::string out;
  for (const auto& c : l) out += (out.empty() ? "" : ",") + c.AccessPoint;
  return out;
}

// Stored rows date from second 1000 and the diff runs at 2000, so a fresh stamp can be told from
// an old one.
TEST(CameraDiff, Table) {
  struct Case {
    std::string name;
    std::vector<CFCamera> stored;
    std::vector<RemoteCamera> remote;
    std::string added, changed, removed;
    size_t dropped;
  };
  // Same access point but another uid and node, the two fields compareCameras does not look at.
  RemoteCamera uid_only = R("b");
  uid_only.VMSUid = "other";
  uid_only.NodeName = "N9";
  RemoteCamera model_changed = R("b", {}, "m2");
  // In the byte order row, 'b' is 0x62 and below 0xff, so the keys run a, ab, a\xff; ab matches
  // and the other two are added. In the row where case differs, Cam and cam are two separate keys,
  // hence one removal and one addition.
  std::vector<Case> cases = {
      {"empty mirror", {}, {R("b"), R("a")}, "a,b", "", "", 0},
      {"unchanged", {S("a"), S("b")}, {R("b"), R("a")}, "", "", "", 0},
      {"all gone", {S("b"), S("a")}, {}, "", "", "a,b", 0},
      {"uid or node only changed", {S("b")}, {uid_only}, "", "", "", 0},
      {"model changed", {S("a"), S("b")}, {R("a"), model_changed}, "", "b", "", 0},
      {"reordered group ids", {S("a", {"g1", "g2"})}, {R("a", {"g2", "g1"})}, "", "", "", 0},
      {"other group ids", {S("a", {"g1", "g2"})}, {R("a", {"g1"})}, "", "a", "", 0},
      {"case differs", {S("Cam")}, {R("cam")}, "cam", "", "Cam", 0},
      {"byte order: prefix first", {S("ab")}, {R("a"), R("ab"), R("a\xff")}, "a,a\xff", "", "", 0},
      {"empty access point dropped", {S("a")}, {R(""), R("a")}, "", "", "", 1},
      {"repeated access point keeps first", {}, {R("a", {}, "first"), R("a", {}, "second")}, "a", "", "", 1},
      {"moved to a new access point", {S("old")}, {R("new")}, "new", "", "old", 0},
  };
  // Not const, because the diff sorts both lists in place and edits the stored rows.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::Time now = core::Time::Unix(2000);
    CameraDiff d = domainCamerasDiff(now, c.stored, c.remote);
    EXPECT_EQ(Keys(d.added), c.added);
    EXPECT_EQ(Keys(d.changed), c.changed);
    EXPECT_EQ(Keys(d.removed), c.removed);
    EXPECT_EQ(d.dropped.size(), c.dropped);
    for (const auto& a : d.added) {
      EXPECT_EQ(a.Created, now);
      EXPECT_EQ(a.Updated, now);
      EXPECT_TRUE(a.HistoryTime.IsZero());
      // The text form of a UUID has 32 hex digits and 4 hyphens.
      EXPECT_EQ(a.ID.size(), 36u);
    }
    for (const auto& r : d.removed) EXPECT_EQ(r.HistoryTime, now);
  }
}

TEST(CameraDiff, ChangedRowTakesRemoteValuesButKeepsItsIdentity) {
  std::vector<CFCamera> stored = {S("a", {"g1"})};
  std::string id = stored[0].ID;
  RemoteCamera r = R("a", {"g3", "g2"});
  r.VMSUid = "new-uid";
  r.DisplayName = "door";
  r.IpAddress = "10.0.0.1";
  std::vector<RemoteCamera> remote = {r};
  CameraDiff d = domainCamerasDiff(core::Time::Unix(3000), stored, remote);
  ASSERT_EQ(d.changed.size(), 1u);
  const CFCamera& c = d.changed[0];
  EXPECT_EQ(c.ID, id);
  EXPECT_EQ(c.DomainID, 5);
  // The remote uid is new-uid, yet the stored one stays, because compareCameras does not copy
  // uids.
  EXPECT_EQ(c.VmsUid, "uid-a");
  EXPECT_EQ(c.DisplayName, "door");
  EXPECT_EQ(c.IpAddress, "10.0.0.1");
  // Lengths differed: the installation's order is kept.
  EXPECT_EQ(c.GroupsIDs, (std::optional<std::vector<std::string>>(std::vector<std::string>{"g3", "g2"})));
  EXPECT_EQ(c.Updated, core::Time::Unix(3000));
  EXPECT_EQ(c.Created, core::Time::Unix(1000));
}

// After the sort the list is a/first, a/second, b. The second a is dropped, which leaves two added
// rows with a at index 0.
TEST(CameraDiff, RepeatedAccessPointKeepsTheFirstListed) {
  std::vector<CFCamera> stored;
  std::vector<RemoteCamera> remote = {R("b"), R("a", {}, "first"), R("a", {}, "second")};
  CameraDiff d = domainCamerasDiff(core::Time::Unix(1), stored, remote);
  ASSERT_EQ(d.added.size(), 2u);
  EXPECT_EQ(d.added[0].Model, "first");
}

// The two cameras agree in all other compared fields, so the true result comes from the azimuth
// alone: NaN == NaN is false. Such a camera is reported as changed on every comparison.
TEST(CameraDiff, NotANumberAlwaysDiffers) {
  CFCamera s = S("a");
  s.GeoAzimuth = std::nan("");
  RemoteCamera r = R("a");
  r.GeoAzimuth = std::nan("");
  EXPECT_TRUE(compareCameras(s, r, core::Time::Unix(1)));
}

TEST(CameraDiff, SlicesEqual) {
  struct Case {
    std::vector<std::string> a, b;
    bool want;
  };
  // {x, x} against {x, y} has equal lengths and shows that repeats are counted, not just
  // membership; {x} against {x, x} is settled by length before any sorting.
  std::vector<Case> cases = {{{}, {}, true},
                             {{"x", "y"}, {"y", "x"}, true},
                             {{"x", "x"}, {"x", "y"}, false},
                             {{"x"}, {"x", "x"}, false},
                             {{"X"}, {"x"}, false}};
  for (auto& c : cases) EXPECT_EQ(slicesEqual(c.a, c.b), c.want);
}

using ::local_tarvocloud::model::RemoteGroup;
using model::CFGroup;

RemoteGroup RG(std::string id, std::string parent = "", std::vector<std::string> children = {}) {
  RemoteGroup g;
  g.GroupID = std::move(id);
  g.Name = "n-" + g.GroupID;
  g.Parent = std::move(parent);
  g.Groups = std::move(children);
  return g;
}

CFGroup SG(std::string id, std::string parent = "", std::vector<std::string> children = {}) {
  return newGroupFromRemote(RG(std::move(id), std::move(parent), std::move(children)), core::Time::Unix(1));
}

TEST(GroupDiff, Table) {
  struct Case {
    std::string name;
    std::vector<CFGroup> stored;
    std::vector<RemoteGroup> remote;
    std::string added, changed, removed;
    size_t dropped;
  };
  RemoteGroup renamed = RG("b");
  renamed.Name = "other";
  // In the last row the sorted ids are "", a, a: the empty one and the second a are dropped, which
  // gives the count of 2.
  std::vector<Case> cases = {
      {"nothing differs", {SG("a"), SG("b", "a")}, {RG("b", "a"), RG("a")}, "", "", "", 0},
      {"no remote groups", {SG("a"), SG("b")}, {}, "", "", "a,b", 0},
      {"children reordered", {SG("a", "", {"x", "y"})}, {RG("a", "", {"y", "x"})}, "", "", "", 0},
      {"moved under another parent", {SG("b", "a")}, {RG("b", "c")}, "", "b", "", 0},
      {"renamed", {SG("b")}, {renamed}, "", "b", "", 0},
      {"new and gone", {SG("old")}, {RG("new")}, "new", "", "old", 0},
      {"empty and repeated ids dropped", {}, {RG(""), RG("a"), RG("a")}, "a", "", "", 2},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    GroupDiff d = domainGroupsDiff(core::Time::Unix(9), c.stored, c.remote);
    auto keys = [](const std::vector<CFGroup>& l) {
      std::string out;
      for (const auto& g : l) out += (out.empty() ? "" : ",") + g.GroupID;
      return out;
    };
    EXPECT_EQ(keys(d.added), c.added);
    EXPECT_EQ(keys(d.changed), c.changed);
    EXPECT_EQ(keys(d.removed), c.removed);
    EXPECT_EQ(d.dropped.size(), c.dropped);
  }
}

namespace lm = ::local_tarvocloud::model;

// The type is free text here, so a test can give a detector object an archive's type and reach the
// failed cast.
std::shared_ptr<lm::RemoteUnit> PD(std::string uid, std::string type, std::string dt) {
  auto d = std::make_shared<lm::RemoteDetector>();
  d->Data = {std::move(uid), std::move(type)};
  d->DetectorType = std::move(dt);
  return d;
}
std::shared_ptr<lm::RemoteUnit> PA(std::string uid, int64_t size, std::string type = "MultimediaStorage") {
  auto a = std::make_shared<lm::RemoteArchive>();
  a->Data = {std::move(uid), std::move(type)};
  a->Size = size;
  return a;
}

TEST(UnitDiff, PushedListsAgainstStoredUnits) {
  core::Time then = core::Time::Unix(10), now = core::Time::Unix(20);
  std::vector<model::CFUnit> stored = {
      {.detector = model::CFDetector{.ID = "d1",
                                     .DomainID = 3,
                                     .VmsUid = "det",
                                     .NodeName = "N1",
                                     .Type = "AVDetector",
                                     .DetectorType = "motion",
                                     .Updated = then}},
      {.archive =
           model::CFArchive{.ID = "a1", .DomainID = 3, .VmsUid = "arc", .NodeName = "N1", .Size = 5, .Updated = then}},
  };
  // Differs from the stored N1, which shows that new units take the push's node while stored ones
  // keep theirs.
  lm::RemoteUnitDiff diff{.NodeName = "N2"};
  // det is stored already and becomes a change. The first new-arc is added with size 7 and the
  // second is skipped as a repeat. The rest yield nothing: an unknown type, an empty uid, a
  // detector object typed as an archive, and a null pointer.
  diff.Added = {PD("det", "AVDetector", "face"),
                PA("new-arc", 7),
                PA("new-arc", 8),
                PD("x", "Other", "t"),
                PD("", "AVDetector", "t"),
                PD("typed-as-archive", "MultimediaStorage", "t"),
                nullptr};
  // The first takes size 9, the second is not stored, and the third finds an archive where a
  // detector is needed.
  diff.Changed = {PA("arc", 9), PA("unknown", 1), PD("arc", "AVDetector", "kind-mismatch")};
  // AppDataDetector matches the stored AVDetector because both types share the detector record;
  // the empty detector type is not copied on removal.
  diff.Removed = {PD("det", "AppDataDetector", ""), PA("unknown", 0)};
  UnitDiff d = domainUnitsDiff(now, stored, diff, 3);

  ASSERT_EQ(d.added.size(), 1u);
  ASSERT_TRUE(d.added[0].archive);
  EXPECT_EQ(d.added[0].archive->Size, 7);
  EXPECT_EQ(d.added[0].archive->NodeName, "N2");
  EXPECT_EQ(d.added[0].archive->DomainID, 3);
  EXPECT_EQ(d.added[0].archive->Created, now);

  ASSERT_EQ(d.changed.size(), 2u);
  ASSERT_TRUE(d.changed[0].detector);  // added but already stored: a change
  EXPECT_EQ(d.changed[0].detector->DetectorType, "face");
  EXPECT_EQ(d.changed[0].detector->NodeName, "N1");
  EXPECT_EQ(d.changed[0].detector->Updated, now);
  ASSERT_TRUE(d.changed[1].archive);
  EXPECT_EQ(d.changed[1].archive->Size, 9);
  EXPECT_EQ(d.changed[1].archive->ID, "a1");

  ASSERT_EQ(d.removed.size(), 1u);
  ASSERT_TRUE(d.removed[0].detector);
  EXPECT_EQ(d.removed[0].detector->HistoryTime, now);
  // Updated and DetectorType keep their stored values, since a removal sets just HistoryTime.
  EXPECT_EQ(d.removed[0].detector->Updated, then);
  EXPECT_EQ(d.removed[0].detector->DetectorType, "motion");
}

}  // namespace
}  // namespace local_tarvocloud::configsync::service
