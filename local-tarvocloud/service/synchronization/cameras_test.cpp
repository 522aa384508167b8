#include <gtest/gtest.h>

#include "local-tarvocloud/model/sync.h"
#include "local-tarvocloud/service/domain/testing/testsupport.h"
#include "local-tarvocloud/service/synchronization/synchronization.h"

namespace local_tarvocloud::service::synchronization {
namespace {

class Cameras : public domain::testsupport::DomainTest {};

TEST_F(Cameras, TheMirrorsCamerasOfADomainRemovedOnesIncluded) {
  // The mirror's table as the synchronizer lays it out in the same database.
  for (const char* sql :
       {"CREATE TABLE cf_cameras (id uuid PRIMARY KEY, vms_uid text, node_name text, domain_id bigint NOT NULL, "
        "access_point text NOT NULL, display_id text NOT NULL, display_name text, comment text, group_ids jsonb, "
        "model text NOT NULL, vendor text NOT NULL, created timestamptz NOT NULL DEFAULT now(), history_time "
        "timestamptz)",
        "INSERT INTO cf_cameras (id, domain_id, access_point, display_id, display_name, group_ids, model, vendor, "
        "history_time) VALUES ('00000000-0000-0000-0000-000000000001', 5, 'hosts/a/1', '1', 'Gate', '[\"g1\", "
        "\"g2\"]', 'M1', 'V1', NULL), ('00000000-0000-0000-0000-000000000002', 5, 'hosts/a/2', '2', NULL, NULL, "
        "'M2', 'V2', now()), ('00000000-0000-0000-0000-000000000003', 6, 'hosts/b/1', '1', 'Other', '[]', 'M', 'V', "
        "NULL)"}) {
    core::Error err = s_.db->Exec(sql).error();
    ASSERT_FALSE(err) << err.Message();
  }
  Service sync(s_, clock_);
  ASSERT_EQ("ok", Text(Tx([&](model::TVCContext& c) -> core::Error {
              auto cams = TC_TRY(sync.GetDomainCameras(c, 5));
              std::sort(cams.begin(), cams.end(), [](auto& a, auto& b) { return a.DisplayID < b.DisplayID; });
              EXPECT_EQ(cams.size(), 2u);
              if (cams.size() == 2) {
                EXPECT_EQ(cams[0].ID, "00000000-0000-0000-0000-000000000001");
                EXPECT_EQ(cams[0].AccessPoint, "hosts/a/1");
                EXPECT_EQ(cams[0].DisplayName, "Gate");
                EXPECT_EQ(static_cast<const std::vector<std::string>&>(cams[0].GroupsIDs),
                          (std::vector<std::string>{"g1", "g2"}));
                EXPECT_EQ(cams[0].Model, "M1");
                EXPECT_EQ(cams[0].Vendor, "V1");
                EXPECT_TRUE(cams[1].GroupsIDs.empty());
              }
              EXPECT_TRUE(TC_TRY(sync.GetDomainCameras(c, 7)).empty());
              return nullptr;
            })));
}

}  // namespace
}  // namespace local_tarvocloud::service::synchronization
