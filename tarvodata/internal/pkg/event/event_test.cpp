/*
 * Pins the JSON text of a default EventsDTO, then decodes into that same object.
 */
#include "tarvodata/internal/pkg/event/event.h"

#include <gtest/gtest.h>

#include "platform/json/json.h"

namespace tarvodata::internal::pkg::event {
namespace {

TEST(EventsDTO, EveryMemberInOrderAndStrictTypesOnRead) {
  EventsDTO d;
  EXPECT_EQ(json::Marshal(d), R"({"team":"","team_cloud_id":0,"domain_id":0,"events":[],"account_number":""})");
  // Unmarshal returns a truthy value on failure; absent members and the unknown "extra" key must
  // not cause one.
  ASSERT_FALSE(json::Unmarshal(R"({"team":"t","domain_id":7,"events":[{"a":1}],"extra":true})", d));
  EXPECT_EQ(d.TeamID, "t");
  EXPECT_EQ(d.DomainID, 7);
  ASSERT_EQ(d.Events.size(), 1u);
  EXPECT_EQ(d.Events[0].GetFieldAsInt("a"), 1);
  // A quoted number must fail, not convert to 7.
  EXPECT_TRUE(json::Unmarshal(R"({"domain_id":"7"})", d));
  EXPECT_TRUE(json::Unmarshal("not json", d));
}

}  // namespace
}  // namespace tarvodata::internal::pkg::event
