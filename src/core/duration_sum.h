// Bounds of how long something may take, built from settings: sums and multiples of
// durations that stop at the largest one instead of wrapping (a day's worth of attempts
// of a day each is already beyond what nanoseconds hold), and counts or seconds from the
// configuration kept within 0..one day before they are multiplied.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "core/config.h"

// A count or a number of seconds from the file, kept within 0..kMaxSettingSeconds.
[[nodiscard]] inline int64_t boundedSetting(int64_t value) { return std::clamp<int64_t>(value, 0, kMaxSettingSeconds); }

// a + b (+ more), at most nanoseconds::max() (at least min()).
[[nodiscard]] inline std::chrono::nanoseconds saturatingPlus(std::chrono::nanoseconds a, std::chrono::nanoseconds b) {
  int64_t sum = 0;
  if (__builtin_add_overflow(a.count(), b.count(), &sum)) {
    return a.count() < 0 ? std::chrono::nanoseconds::min() : std::chrono::nanoseconds::max();
  }
  return std::chrono::nanoseconds(sum);
}
template <class... More>
[[nodiscard]] std::chrono::nanoseconds saturatingPlus(std::chrono::nanoseconds a, std::chrono::nanoseconds b,
                                                      More... more) {
  return saturatingPlus(saturatingPlus(a, b), std::chrono::nanoseconds(more)...);
}

// n * d, at most nanoseconds::max() (at least min()).
[[nodiscard]] inline std::chrono::nanoseconds saturatingTimes(int64_t n, std::chrono::nanoseconds d) {
  int64_t product = 0;
  if (__builtin_mul_overflow(n, d.count(), &product)) {
    return (n < 0) != (d.count() < 0) ? std::chrono::nanoseconds::min() : std::chrono::nanoseconds::max();
  }
  return std::chrono::nanoseconds(product);
}
