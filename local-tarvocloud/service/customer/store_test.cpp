// The site store's column lists against the migrated tables, and a site with its groups
// written and read back field by field.
#include "local-tarvocloud/service/customer/store.h"

#include <gtest/gtest.h>

#include <set>

#include "local-tarvocloud/service/customer/store_columns.h"
#include "platform/core/strings.h"
#include "testing/pg/pg.h"

namespace local_tarvocloud::service::customer {
namespace {

class SiteStore : public tctest::pg::DatabaseTest {};

std::multiset<std::string> Names(std::string_view list) {
  auto v = core::strings::Split(list, ", ");
  return {v.begin(), v.end()};
}

// A column added to a table and not to its list fails here: the reader would not scan it
// and the update of a whole record would not write it.
TEST_F(SiteStore, ListsNameEveryColumnOfTheirTable) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {store::columns::kSite, "site"},
      {store::columns::kCameraGroup, "site_camera_groups"},
      {store::columns::kCameraGroupStream, "site_camera_group_streams"},
  };
  for (auto [list, table] : cases) {
    auto cols = tctest::pg::TableColumns(Pool(), table);
    EXPECT_EQ(Names(list), std::multiset<std::string>(cols.begin(), cols.end())) << table;
    EXPECT_TRUE(list.starts_with("id, ")) << table;
  }
}

model::Site Record(int64_t base) {
  model::Site s;
  s.Status = base % 2 ? "error" : "active";
  s.DomainID = base + 1;
  s.ArchiveDepth = base + 2;
  s.Name = core::Sprintf("name%d", base);
  s.Description = core::Sprintf("description%d", base);
  s.Contacts = core::Sprintf("contacts%d", base);
  s.Address = core::Sprintf("address%d", base);
  s.ErrorKey = core::Sprintf("key%d", base);
  s.ErrorDescription = core::Sprintf("error%d", base);
  s.VMSNodeName = core::Sprintf("node%d", base);
  s.CountCamerasWithFace = base + 3;
  s.CountCamerasWithTracker = base + 4;
  s.CountCamerasWithConstRec = base + 5;
  s.CountCamerasWithEmbeddedDetector = base + 6;
  s.CountCamerasWithPeopleCounter = base + 7;
  s.CountCamerasWithLPR = base + 8;
  s.Created = core::Time::Date(2021, 1, 2, 3, 4, static_cast<int>(base % 60));
  s.HistoryTime = core::Time::Date(2022, 1, 2, 3, 4, static_cast<int>(base % 60));
  s.ObjectsLimitExceededTime = core::Time::Date(2023, 1, 2, 3, 4, static_cast<int>(base % 60));
  return s;
}

void ExpectSame(const model::Site& want, const model::Site& got) {
  EXPECT_EQ(got.ID, want.ID);
  EXPECT_EQ(got.Status, want.Status);
  EXPECT_EQ(got.DomainID, want.DomainID);
  EXPECT_EQ(got.ArchiveDepth, want.ArchiveDepth);
  EXPECT_EQ(got.Name, want.Name);
  EXPECT_EQ(got.Description, want.Description);
  EXPECT_EQ(got.Contacts, want.Contacts);
  EXPECT_EQ(got.Address, want.Address);
  EXPECT_EQ(got.ErrorKey, want.ErrorKey);
  EXPECT_EQ(got.ErrorDescription, want.ErrorDescription);
  EXPECT_EQ(got.VMSNodeName, want.VMSNodeName);
  EXPECT_EQ(got.CountCamerasWithFace, want.CountCamerasWithFace);
  EXPECT_EQ(got.CountCamerasWithTracker, want.CountCamerasWithTracker);
  EXPECT_EQ(got.CountCamerasWithConstRec, want.CountCamerasWithConstRec);
  EXPECT_EQ(got.CountCamerasWithEmbeddedDetector, want.CountCamerasWithEmbeddedDetector);
  EXPECT_EQ(got.CountCamerasWithPeopleCounter, want.CountCamerasWithPeopleCounter);
  EXPECT_EQ(got.CountCamerasWithLPR, want.CountCamerasWithLPR);
  EXPECT_TRUE(got.Created.Equal(want.Created));
  for (auto [g, w] : {std::pair{&got.HistoryTime, &want.HistoryTime},
                      {&got.ObjectsLimitExceededTime, &want.ObjectsLimitExceededTime}}) {
    ASSERT_EQ(g->has_value(), w->has_value());
    if (*g) {
      EXPECT_TRUE((*g)->Equal(**w));
    }
  }
}

// Every value lands in its own column and comes back in its own field: a list, a scan and
// an update out of step would swap two of them.
TEST_F(SiteStore, ARecordGoesInAndComesBackFieldByField) {
  auto tx = Pool().Begin();
  ASSERT_TRUE(tx.ok()) << tx.error().Message();
  // Only the rows are under test, not the domain they name.
  ASSERT_TRUE((*tx)->Exec("SET LOCAL session_replication_role = replica").ok());

  model::Site s = Record(10);
  s.HistoryTime.reset();
  core::Error ins = store::insertSite(**tx, s);
  ASSERT_FALSE(ins) << ins.Message();
  ASSERT_NE(s.ID, 0);
  model::Site changed = Record(21);
  changed.ID = s.ID;
  changed.HistoryTime.reset();  // still live, so the reader finds it
  ASSERT_FALSE(store::updateSite(**tx, changed));
  auto got = store::getSite(**tx, s.ID);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_TRUE(got->has_value());
  ExpectSame(changed, **got);

  model::SiteCameraGroupStream st;
  st.Resolution = "1920x1080";
  st.FPS = 25;
  st.Codec = "H264";
  st.Bitrate = 2.5;
  st.Detectors = std::vector<std::string>{"face"};
  std::vector<model::SiteCameraGroup> groups(1);
  groups[0].CamerasCount = 7;
  groups[0].PercentRecordsPerDay = 40;
  groups[0].Streams = std::vector<model::SiteCameraGroupStream>{st};
  ASSERT_FALSE(store::insertCameraGroups(**tx, s.ID, groups));
  auto read = store::listCameraGroups(**tx, s.ID);
  ASSERT_TRUE(read.ok()) << read.error().Message();
  ASSERT_EQ(read->size(), 1u);
  const auto& g = read->front();
  EXPECT_EQ(g.ID, groups[0].ID);
  EXPECT_EQ(g.SiteID, s.ID);
  EXPECT_EQ(g.CamerasCount, 7);
  EXPECT_EQ(g.PercentRecordsPerDay, 40);
  ASSERT_TRUE(g.Streams && g.Streams->size() == 1);
  const auto& r = g.Streams->front();
  EXPECT_EQ(r.CameraGroupID, g.ID);
  EXPECT_EQ(r.Resolution, "1920x1080");
  EXPECT_EQ(r.FPS, 25);
  EXPECT_EQ(r.Codec, "H264");
  EXPECT_EQ(r.Bitrate, 2.5);
  EXPECT_EQ(r.Detectors, st.Detectors);
}

}  // namespace
}  // namespace local_tarvocloud::service::customer
