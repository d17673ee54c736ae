// The real clock against the kernel's file times.
#include "core/clock.h"

#include <sys/stat.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace {

Clock::WallTime modified(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return Clock::WallTime(std::chrono::duration_cast<Clock::WallTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// A camera's photo written right after a shot started must not look older than the
// shot: the file time of a file written after fileTimeNow() is never earlier. The
// precise now() fails this within a few hundred tries on a kernel with coarse file times.
TEST(RealClock, AFileWrittenAfterFileTimeNowIsNeverDatedEarlier) {
  TempDir dir;
  const std::string path = dir / "photo.jpg";
  Clock& clock = Clock::real();
  for (int i = 0; i < 500; ++i) {
    const Clock::WallTime start = clock.fileTimeNow();
    std::ofstream(path, std::ios::trunc) << i;
    const Clock::WallTime stamped = modified(path);
    ASSERT_GE(stamped, start) << "try " << i;
    ASSERT_LE(start, clock.now());
  }
}

}  // namespace
