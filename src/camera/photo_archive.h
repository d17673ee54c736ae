// Photo pickup and archive: finds the JPEG the camera's software dropped into the watch
// directory, moves it into the dated picture archive and clears the watch directory.
//
// Layout: the sub-directories of camera.watch_dir_base whose name contains
// camera.watch_dir_key are watched; a photo candidate is a regular file directly inside
// one of them whose name ends in ".jpg" in any letter case. Links are never followed.
// Listings are taken in byte order of the names. The archive is
// camera.data_dir/YYYYMMDD/YYYYMMDD-hhmmss.jpg (local time of archiving); a name that
// exists already is never replaced: the photo takes the next free YYYYMMDD-hhmmss-N.jpg.
// The move is a rename that refuses an existing name; where the file system offers
// neither that nor hard links (vfat, exFAT, some FUSE mounts), a plain rename after
// checking that the name is free.
//
// A PhotoArchive keeps references to the camera settings, the logger and the clock,
// which must outlive it, and no state between calls. Its calls are safe from any thread,
// but two pickups on the same watch directories must not overlap (CameraClient
// serializes them).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/config.h"
#include "core/error.h"
#include "log/logger.h"

// When a shot attempt began: wall time (compared with file times) and the monotonic
// reading taken with it.
struct ShotStart {
  Clock::WallTime wall;
  Clock::MonoTime monotonic;
};

// What a successful pickup found.
struct PickedPhoto {
  std::string fileName;                  // the photo's name, without directory
  std::string directory;                 // the watched sub-directory holding it
  std::vector<std::string> watchedDirs;  // every watched sub-directory of that scan, in order
};

// The file system calls that archiving tries in turn; each returns 0 or -1 with errno
// set, like the system call. Tests stand in for a file system that refuses them.
struct FileOps {
  std::function<int(const char* from, const char* to)> renameNoReplace;  // renameat2 RENAME_NOREPLACE
  std::function<int(const char* from, const char* to)> link;             // link(2)
  static FileOps system();
};

// Test seams: called on the pickup's thread.
struct PickupHooks {
  // Just before each watched sub-directory (its path) is listed during a scan.
  std::function<void(const std::string& subdir)> beforeSubdirListing;
  // Empty: the system's calls.
  FileOps fileOps;
};

// The pause between two scans of the watch directory while waiting for a photo.
inline constexpr std::chrono::seconds kPickupScanPause{2};

// The longest pollImageFile waits for a photo that never comes: wait_for_file_seconds or
// wait_for_file_timeout, whichever is longer (each taken as 0..one day), and one more scan
// pause that may run past the time-out.
[[nodiscard]] std::chrono::nanoseconds longestPickup(const CameraConfig& config);

class PhotoArchive {
 public:
  PhotoArchive(const CameraConfig& config, Logger& logger, Clock& clock, PickupHooks hooks = {});

  // Waits wait_for_file_seconds, then scans every 2 seconds until a candidate modified at
  // or after shotStart.wall appears or wait_for_file_timeout seconds (counted from the
  // call, on the monotonic clock) are over. Errors: "未配置WatchDirBase" (at once),
  // "读取监控基目录失败: <cause>", "未找到包含关键字\"<key>\"的子目录", "超时".
  [[nodiscard]] Result<PickedPhoto> pollImageFile(const ShotStart& shotStart);

  // Moves directory/fileName into today's archive directory (created 0755 with parents)
  // with one rename, then runs cleanupWatchDir on each of watchedDirs. Returns the path
  // relative to data_dir, "YYYYMMDD/YYYYMMDD-hhmmss.jpg". Errors, after which the photo
  // stays where it was and nothing is cleaned: "创建目录失败: <cause>",
  // "移动文件失败: <cause>" (also when the archive is on another file system).
  [[nodiscard]] Result<std::string> savePhotoFile(const std::string& directory, const std::string& fileName,
                                                  const std::vector<std::string>& watchedDirs);

  // Removes every non-directory entry of `directory` whose name ends in ".jpg" in any
  // case, whatever its age; failures are logged as warnings, never returned.
  void cleanupWatchDir(const std::string& directory);

 private:
  const CameraConfig& config_;
  Logger& logger_;
  Clock& clock_;
  PickupHooks hooks_;
};
