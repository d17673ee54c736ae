/*
 * Computes the soft descriptor limit that the wanted connections need, requests it from the system
 * and reports how many connections fit. The arithmetic stays in planDescriptors, apart from the
 * system calls.
 */
#include "core/descriptor_limit.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>


namespace {

size_t connectionsWithin(uint64_t limit, size_t wanted) {
  if (limit == kNoDescriptorLimit) return wanted;
  // The subtraction below is unsigned and would wrap under the margin. A limit of 1024 leaves
  // (1024 - 256) / 2 = 384 connections.
  if (limit <= kStationDescriptors) return 0;
  return static_cast<size_t>(std::min<uint64_t>(wanted, (limit - kStationDescriptors) / kDescriptorsPerConnection));
}

uint64_t fromRlim(rlim_t value) { return value == RLIM_INFINITY ? kNoDescriptorLimit : static_cast<uint64_t>(value); }

}  // namespace

DescriptorPlan planDescriptors(size_t wantedConnections, uint64_t soft, uint64_t hard) {
  const uint64_t needed = kStationDescriptors + kDescriptorsPerConnection * wantedConnections;
  // For 1000 connections 2256 are needed: soft 1024 and hard 4096 give 2256, while a soft limit of
  // 3000 stays.
  DescriptorPlan plan{.soft = std::max(soft, std::min(needed, hard)), .hard = hard};
  plan.connections = connectionsWithin(plan.soft, wantedConnections);
  return plan;
}

Result<DescriptorPlan> raiseDescriptorLimit(size_t wantedConnections) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return failf("getrlimit: {}", errnoText(errno));
  const uint64_t soft = fromRlim(limit.rlim_cur);
  const DescriptorPlan plan = planDescriptors(wantedConnections, soft, fromRlim(limit.rlim_max));
  if (plan.soft == soft) return plan;
  limit.rlim_cur = static_cast<rlim_t>(plan.soft);
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return DescriptorPlan{.soft = soft, .hard = plan.hard, .connections = connectionsWithin(soft, wantedConnections)};
  }
  return plan;
}
