#pragma once
// What a test of idle connections records of IdleHold's outcome and holds it to: every one of
// the want connections opened and (nearly all) held by the program at once, descriptors to
// spare, its threads within a margin of those at rest, and every probe answered in time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/edge/edge.h"

namespace tctest::edge {

inline void ExpectIdleHeld(const IdleOutcome& o, int want, int thread_margin = 32) {
  ::testing::Test::RecordProperty("threads_before", o.threads_before);
  ::testing::Test::RecordProperty("threads_answering", o.threads_answering);
  ::testing::Test::RecordProperty("threads_settled", o.threads_settled);
  ::testing::Test::RecordProperty("threads_peak", o.threads_peak);
  ::testing::Test::RecordProperty("threads_held", o.names_held);
  ::testing::Test::RecordProperty("connections", o.seen.opened);
  ::testing::Test::RecordProperty("descriptors_held", o.descriptors_held);
  ::testing::Test::RecordProperty("outcome", o.String());
  EXPECT_EQ(o.seen.opened, want) << o.String();
  EXPECT_EQ(o.seen.failed, 0) << o.String();
  EXPECT_GE(o.descriptor_limit, want + 1024) << o.String();
  // All of them at once: the program held (nearly) every one when they were open.
  EXPECT_GE(o.descriptors_held, want - want / 10) << o.String();
  EXPECT_LE(o.threads_peak, o.threads_before + thread_margin) << o.String();
  EXPECT_EQ(o.late, std::vector<std::string>{}) << o.String();
}

}  // namespace tctest::edge
