#include "core/descriptor_limit.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(DescriptorPlan, RaisesTheSoftLimitTowardTheHardOneAndFitsTheConnectionsInIt) {
  struct Case {
    size_t wanted;
    uint64_t soft, hard;
    DescriptorPlan plan;
  };
  const std::vector<Case> cases = {
      // 1,000 connections need 2,000 descriptors beside the station's 256.
      {1000, 1024, 524288, {.soft = 2256, .hard = 524288, .connections = 1000}},
      {1000, 1024, kNoDescriptorLimit, {.soft = 2256, .hard = kNoDescriptorLimit, .connections = 1000}},
      // Never lowered.
      {1000, 65536, 65536, {.soft = 65536, .hard = 65536, .connections = 1000}},
      // A hard limit too low: as many as fit.
      {1000, 1024, 1024, {.soft = 1024, .hard = 1024, .connections = 384}},
      {1000, 600, 600, {.soft = 600, .hard = 600, .connections = 172}},
      {1000, 100, 256, {.soft = 256, .hard = 256, .connections = 0}},
      // Without the picture service only the station's margin is wanted.
      {0, 128, 4096, {.soft = 256, .hard = 4096, .connections = 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.wanted << " under " << c.soft << "/" << c.hard);
    const DescriptorPlan plan = planDescriptors(c.wanted, c.soft, c.hard);
    EXPECT_EQ(plan.soft, c.plan.soft);
    EXPECT_EQ(plan.hard, c.plan.hard);
    EXPECT_EQ(plan.connections, c.plan.connections);
  }
}

}  // namespace
