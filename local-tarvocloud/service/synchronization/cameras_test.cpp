/*
 * Checks which cameras the synchronization service lists for a domain. The rows are written by the
 * configuration synchronizer's own store and read back through the service inside a transaction,
 * so the test covers the agreement between the two on one set of tables. It uses a domain with one
 * live and one removed camera, a domain with a camera in no group, and a domain with no cameras.
 */
#include <gtest/gtest.h>

#include "local-tarvocloud/configsync/service/clients/store.h"
#include "local-tarvocloud/model/sync.h"
#include "local-tarvocloud/service/domain/testing/testsupport.h"
#include "local-tarvocloud/service/synchronization/synchronization.h"

namespace local_tarvocloud::service::synchronization {
namespace {

class Cameras : public domain::testsupport::DomainTest {};

TEST_F(Cameras, TheMirrorsLiveCamerasOfADomain) {
  // The mirror's tables made by the synchronizer's own store in the same database.
  auto store = ::local_tarvocloud::configsync::service::clients::NewStore(DB().URL(), logging::Logger(), 1);
  ASSERT_TRUE(store.ok()) << store.error().Message();
  // A missing name is stored as an empty string, but groups stay optional, so "no value" and "an
  // empty list" can both be written.
  auto cam = [](const char* id, int64_t domain, const char* ap, const char* display, std::optional<std::string> name,
                std::optional<std::vector<std::string>> groups, const char* model, const char* vendor) {
    return ::local_tarvocloud::configsync::model::CFCamera{.ID = id,
                                                           .NodeName = "N1",
                                                           .DomainID = domain,
                                                           .AccessPoint = ap,
                                                           .DisplayID = display,
                                                           .DisplayName = name.value_or(""),
                                                           .GroupsIDs = std::move(groups),
                                                           .Model = model,
                                                           .Vendor = vendor};
  };
  auto gate = cam("00000000-0000-0000-0000-000000000001", 5, "hosts/a/1", "1", "Gate",
                  std::vector<std::string>{"g1", "g2"}, "M1", "V1");
  // This camera has neither name nor groups, so the store must also accept a row with both absent.
  auto gone = cam("00000000-0000-0000-0000-000000000002", 5, "hosts/a/2", "2", std::nullopt, std::nullopt, "M2", "V2");
  auto other =
      cam("00000000-0000-0000-0000-000000000003", 6, "hosts/b/1", "1", "Other", std::vector<std::string>{}, "M", "V");
  // A fresh UUID per call keeps the two runs of domain 5 apart as separate sync records.
  auto sync_row = [](int64_t d) {
    return ::local_tarvocloud::configsync::model::CFSync{
        .ID = core::NewUUID(), .DomainID = d, .Started = core::Now(), .Finished = core::Now()};
  };
  ASSERT_FALSE((*store)->ApplyCameraChanges(sync_row(5), {gate, gone}, {}, {}));
  ASSERT_FALSE((*store)->ApplyCameraChanges(sync_row(6), {other}, {}, {}));
  // The same record goes in a second time, now with HistoryTime set and in the last argument,
  // which turns the stored camera into a removed one.
  gone.HistoryTime = core::Now();
  ASSERT_FALSE((*store)->ApplyCameraChanges(sync_row(5), {}, {}, {gone}));
  Service sync(s_, clock_);
  // The lambda names its return type because TC_TRY returns an error early while the end returns
  // nullptr; the two could not be deduced as one type.
  ASSERT_EQ("ok", Text(Tx([&](model::TVCContext& c) -> core::Error {
              auto cams = TC_TRY(sync.GetDomainCameras(c, 5));
              // Sorting makes the checks independent of the order in which the service lists the
              // cameras.
              std::sort(cams.begin(), cams.end(), [](auto& a, auto& b) { return a.DisplayID < b.DisplayID; });
              EXPECT_EQ(cams.size(), 1u) << "the removed camera is not listed";
              // EXPECT_EQ lets the test go on after a failure, so the index needs its own guard.
              // ASSERT_EQ cannot be used here, as it needs a function returning void.
              if (cams.size() == 1) {
                EXPECT_EQ(cams[0].ID, "00000000-0000-0000-0000-000000000001");
                EXPECT_EQ(cams[0].AccessPoint, "hosts/a/1");
                EXPECT_EQ(cams[0].DisplayName, "Gate");
                // The cast gives the comparison a plain vector on both sides.
                EXPECT_EQ(static_cast<const std::vector<std::string>&>(cams[0].GroupsIDs),
                          (std::vector<std::string>{"g1", "g2"}));
                EXPECT_EQ(cams[0].Model, "M1");
                EXPECT_EQ(cams[0].Vendor, "V1");
              }
              auto six = TC_TRY(sync.GetDomainCameras(c, 6));
              EXPECT_EQ(six.size(), 1u);
              // Domain 6 uses the display id "1" as well, so a size of one also shows that the
              // domains are kept apart.
              if (!six.empty()) {
                EXPECT_TRUE(six[0].GroupsIDs.empty());
              }
              // Nothing was written for domain 7: the answer is an empty list and not an error.
              EXPECT_TRUE(TC_TRY(sync.GetDomainCameras(c, 7)).empty());
              return nullptr;
            })));
}

}  // namespace
}  // namespace local_tarvocloud::service::synchronization
