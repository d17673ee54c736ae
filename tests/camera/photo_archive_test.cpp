// Photo pickup, archive and clean-up on real temporary directories, time on a fake clock.
#include "camera/photo_archive.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "camera_test_support.h"
#include "support/memory_sink.h"

namespace {

using namespace cameratest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Exercises the search for a shot's photo and its move into a dated archive directory. The fixture
// builds settings over a temporary tree, and archive() makes a fresh object from them, so a test
// changes config_ before that call. Pickup tests place files dated relative to start_, poll, and
// compare the result with log lines, recorded sleeps and scan times. Waiting happens on the fake
// clock, so long timeouts cost no real time. Archive tests call savePhotoFile directly and then
// look at the directories and names left behind.
class PhotoArchiveTest : public ::testing::Test {
 protected:
  PhotoArchiveTest() : base_(dir_ / "watch"), data_(dir_ / "archive"), config_(cameraConfig(base_, data_)) {
    logger_.setOutput(sink_);
    logger_.setLevel(LogLevel::Debug);
    start_ = {clock_.now(), clock_.monotonic()};
  }

  // A pickup over the fixture's settings; records when each scan lists its first
  // sub-directory, and runs `onListing` before each sub-directory is listed.
  PhotoArchive archive() {
    PickupHooks hooks;
    hooks.beforeSubdirListing = [this](const std::string& subdir) {
      // The first directory ever listed becomes the marker for a scan. It is listed once per scan,
      // so each scan adds one entry however many directories it visits, measured from the shot
      // start.
      if (subdir == firstWatched_ || firstWatched_.empty()) {
        if (firstWatched_.empty()) firstWatched_ = subdir;
        scanTimes_.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock_.monotonic() - start_.monotonic));
      }
      // Runs after the time is noted but before the listing, so a file created or a directory
      // removed here affects this same scan.
      if (onListing_) onListing_(subdir);
    };
    return PhotoArchive(config_, logger_, clock_, std::move(hooks));
  }

  // `rel` under the watch base, dated `offset` after the shot started.
  std::string photo(const std::string& rel, std::chrono::nanoseconds offset = 0s) {
    const std::string path = base_ + "/" + rel;
    putFile(path, start_.wall + std::chrono::duration_cast<Clock::WallTime::duration>(offset), "photo " + rel);
    return path;
  }

  // Declaration order matters: base_ and data_ are built from dir_, config_ from both, and logger_
  // from clock_. Members are initialised in this order whatever the constructor's list says.
  TempDir dir_;
  const std::string base_;
  const std::string data_;
  CameraConfig config_;
  FakeClock clock_;
  Logger logger_{clock_};
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
  ShotStart start_;
  std::string firstWatched_;
  std::vector<std::chrono::seconds> scanTimes_;
  std::function<void(const std::string&)> onListing_;
};

struct PickCase {
  const char* name;
  std::vector<std::pair<std::string, std::chrono::nanoseconds>> files;  // under the base, dated after the start
  std::string picked;                                                   // "sub/name", or "" for none
  std::vector<std::string> newDirs = {};                                // directories dated 5 s after the start
};

TEST_F(PhotoArchiveTest, PicksTheNewestCandidateByTheRules) {
  const std::vector<PickCase> cases = {
      {"time equal to the shot start is new", {{"images/a.jpg", 0s}}, "images/a.jpg"},
      {"older by a nanosecond is ignored", {{"images/a.jpg", -1ns}}, ""},
      {"sub-second times decide", {{"images/a.jpg", 1ms}, {"images/b.jpg", 2ms}}, "images/b.jpg"},
      {"first sub-directory wins a tie", {{"b_images/x.jpg", 1s}, {"a_images/y.jpg", 1s}}, "a_images/y.jpg"},
      {"first name wins a tie in one sub-directory",
       {{"images/b.jpg", 1s}, {"images/a.jpg", 1s}, {"images/c.jpg", 1s}},
       "images/a.jpg"},
      {"newer in the second beats older in the first",
       {{"a_images/x.jpg", 1s}, {"b_images/y.jpg", 2s}},
       "b_images/y.jpg"},
      {"upper-case .JPG is a candidate", {{"images/A.JPG", 1s}}, "images/A.JPG"},
      {".jpeg and .jpg.tmp are not, a bare .jpg is",
       {{"images/a.jpeg", 1s}, {"images/b.jpg.tmp", 1s}, {"images/.jpg", 1s}},
       "images/.jpg"},
      {"base and deeper files are never looked at",
       {{"new.jpg", 5s}, {"images/deep/x.jpg", 5s}, {"images/old.jpg", 0s}},
       "images/old.jpg"},
      {"a directory named x.jpg is not a photo", {{"images/x.jpg/inner.jpg", 5s}}, "", {"images/x.jpg"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Start each case from an empty tree, or a newer photo from an earlier case could win.
    std::filesystem::remove_all(base_);
    std::filesystem::create_directories(base_);
    for (const auto& [rel, offset] : c.files) photo(rel, offset);
    // Dated after the files are in place, because creating an entry in a directory updates that
    // directory's modification time.
    for (const auto& d : c.newDirs) setModified(base_ + "/" + d, start_.wall + 5s);
    auto picked = archive().pollImageFile(start_);
    // An empty `picked` means the poll has to run into its timeout; on the fake clock that is
    // immediate.
    if (c.picked.empty()) {
      ASSERT_FALSE(picked.has_value());
      EXPECT_EQ(picked.error().message, "超时");
      continue;
    }
    ASSERT_TRUE(picked.has_value()) << picked.error().message;
    const auto slash = c.picked.find('/');
    // The expected path is split at its slash: "images/a.jpg" must come back as directory
    // base/images and file name "a.jpg".
    EXPECT_EQ(picked->directory, base_ + "/" + c.picked.substr(0, slash));
    EXPECT_EQ(picked->fileName, c.picked.substr(slash + 1));
    EXPECT_EQ(sink_->lines().back(), "info CameraClient.Shot 检测到照片文件: " + c.picked.substr(slash + 1));
  }
}

TEST_F(PhotoArchiveTest, WatchesSubdirectoriesWhoseNameHoldsTheKey) {
  std::filesystem::create_directories(base_ + "/cam_images_1");
  std::filesystem::create_directories(base_ + "/Images");
  std::filesystem::create_directories(base_ + "/imagesX");
  std::filesystem::create_directories(dir_ / "elsewhere_images");
  logtest::writeFile(base_ + "/images_file", "not a directory");
  ASSERT_EQ(::symlink((dir_ / "elsewhere_images").c_str(), (base_ + "/images_link").c_str()), 0);
  photo("imagesX/p.jpg", 1s);
  // Dated 9s against 1s for p.jpg, so it would win if the link were followed.
  photo("images_link/linked.jpg", 9s);  // through the link: never seen

  auto picked = archive().pollImageFile(start_);
  ASSERT_TRUE(picked.has_value()) << picked.error().message;
  EXPECT_EQ(picked->fileName, "p.jpg");
  // Matching is case-sensitive, which leaves out "Images". The plain file and the link hold the
  // key too but are not directories, and a directory without photos is still reported as watched.
  EXPECT_THAT(picked->watchedDirs, ElementsAre(base_ + "/cam_images_1", base_ + "/imagesX"));

  config_.WatchDirKey = "";
  picked = archive().pollImageFile(start_);
  ASSERT_TRUE(picked.has_value()) << picked.error().message;
  // "Images" comes first because upper-case letters sort before lower-case ones by byte value.
  EXPECT_THAT(picked->watchedDirs, ElementsAre(base_ + "/Images", base_ + "/cam_images_1", base_ + "/imagesX"));
}

TEST_F(PhotoArchiveTest, ScansEveryTwoSecondsUntilTheDeadlineThenTimesOut) {
  std::filesystem::create_directories(base_ + "/images");
  photo("images/left_over.jpg", -1s);

  auto picked = archive().pollImageFile(start_);
  ASSERT_FALSE(picked.has_value());
  EXPECT_EQ(picked.error().message, "超时");
  std::vector<std::chrono::seconds> expected;
  // A first pause of 5s and 13 pauses of 2s give 5 + 26 = 31, hence 14 scans. The scan at 29s is
  // still followed by another pause, so the last one falls just past 30s.
  for (int t = 5; t <= 31; t += 2) expected.emplace_back(t);
  EXPECT_EQ(scanTimes_, expected);
  EXPECT_EQ(clock_.sleeps(), concat({{5s}, repeat(2s, 13)}));
  // One line per retry: the 14th scan ends in the timeout and announces no further one, which
  // leaves 13.
  EXPECT_EQ(sink_->lines(), std::vector<std::string>(13, "info CameraClient.Shot 照片文件尚未生成，2秒后重试扫描..."));
}

TEST_F(PhotoArchiveTest, MakesOneScanWhenTheFirstPauseIsNotShorterThanTheTimeout) {
  std::filesystem::create_directories(base_ + "/images");
  // 30 is the boundary where the pause equals the timeout, and 45 lies beyond it.
  for (int64_t wait : {30, 45}) {
    SCOPED_TRACE(wait);
    config_.WaitForFileSeconds = wait;
    scanTimes_.clear();
    clock_.clearSleeps();
    const auto before = clock_.monotonic();
    // scanTimes_ is measured from start_.monotonic. Without this reset the second round would
    // record 30 + 45 = 75s instead of 45s.
    start_.monotonic = before;
    auto picked = archive().pollImageFile(start_);
    ASSERT_FALSE(picked.has_value());
    EXPECT_EQ(picked.error().message, "超时");
    EXPECT_EQ(scanTimes_, std::vector<std::chrono::seconds>{std::chrono::seconds(wait)});
    EXPECT_EQ(clock_.sleeps(), std::vector<std::chrono::nanoseconds>{std::chrono::seconds(wait)});
  }
}

// longestPickup, which the health check's bound counts, holds for a photo that never
// comes: the pickup waits at least its longer setting and never more than the bound.
TEST_F(PhotoArchiveTest, LongestPickupBoundsAWaitForAPhotoThatNeverComes) {
  std::filesystem::create_directories(base_ + "/images");
  struct Case {
    int64_t wait;
    int64_t timeout;
  };
  // Covers the usual order, a zero pause, both settings zero, a pause longer than the timeout, and
  // a negative pause. For {-3, 7} the lower bound is 7s; the extra 0 in the max keeps that bound
  // from going negative.
  for (const Case c : {Case{5, 30}, Case{4, 30}, Case{0, 1}, Case{0, 0}, Case{30, 5}, Case{-3, 7}}) {
    SCOPED_TRACE(testing::Message() << "wait " << c.wait << ", timeout " << c.timeout);
    config_.WaitForFileSeconds = c.wait;
    config_.WaitForFileTimeout = c.timeout;
    const auto before = clock_.monotonic();
    auto picked = archive().pollImageFile(start_);
    ASSERT_FALSE(picked.has_value());
    // Measured from just before the call, because start_ stays the same while the clock moves on
    // from case to case.
    const std::chrono::nanoseconds took = clock_.monotonic() - before;
    EXPECT_GE(took, std::chrono::seconds(std::max<int64_t>({c.wait, c.timeout, 0})));
    EXPECT_LE(took, longestPickup(config_));
  }
}

TEST_F(PhotoArchiveTest, WallClockStepsDoNotMoveTheDeadline) {
  std::filesystem::create_directories(base_ + "/images");
  bool stepped = false;
  onListing_ = [&](const std::string&) {
    // The exchange lets the step happen on the first listing only. A deadline kept in wall time
    // would then move an hour away and allow far more than 14 scans.
    if (!std::exchange(stepped, true)) clock_.setWall(clock_.now() - 1h);
  };
  auto picked = archive().pollImageFile(start_);
  ASSERT_FALSE(picked.has_value());
  EXPECT_EQ(scanTimes_.size(), 14u);
  EXPECT_EQ(scanTimes_.back(), 31s);
}

TEST_F(PhotoArchiveTest, TakesAPhotoThatAppearsOnALaterScan) {
  std::filesystem::create_directories(base_ + "/images");
  onListing_ = [&](const std::string&) {
    // Scans fall at 5, 7, 9 and 11s, so the photo appears during the fourth, just before its
    // listing, and that scan already finds it.
    if (clock_.monotonic() - start_.monotonic == 11s) photo("images/IMG_1.jpg", 11s);
  };
  auto picked = archive().pollImageFile(start_);
  ASSERT_TRUE(picked.has_value()) << picked.error().message;
  EXPECT_EQ(picked->fileName, "IMG_1.jpg");
  EXPECT_EQ(scanTimes_, (std::vector<std::chrono::seconds>{5s, 7s, 9s, 11s}));
  EXPECT_EQ(sink_->lines().back(), "info CameraClient.Shot 检测到照片文件: IMG_1.jpg");
}

TEST_F(PhotoArchiveTest, FailsAtOnceOrOnTheFirstScanWhenTheTreeIsUnusable) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;
    // Tells the two kinds of failure apart: no sleep when the setting itself is missing, one 5s
    // pause when the fault shows up on the first scan. None of them is retried until the deadline.
    std::vector<std::chrono::nanoseconds> sleeps;
  };
  const std::vector<Case> cases = {
      {"no base configured", [&] { config_.WatchDirBase = ""; }, "未配置WatchDirBase", {}},
      {"base missing", [] {}, "读取监控基目录失败: open " + base_ + ": No such file or directory", {5s}},
      {"base is a file",
       [&] { logtest::writeFile(base_, "x"); },
       "读取监控基目录失败: open " + base_ + ": Not a directory",
       {5s}},
      {"no sub-directory with the key",
       [&] {
         std::filesystem::create_directories(base_ + "/other");
         // The name of this file contains the key, but it is a file in the base and so does not
         // count as a sub-directory.
         photo("images.jpg", 1s);
       },
       "未找到包含关键字\"images\"的子目录",
       {5s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(base_);
    // An earlier case clears this setting, so it is restored before each case arranges its own
    // fault.
    config_.WatchDirBase = base_;
    clock_.clearSleeps();
    c.arrange();
    auto picked = archive().pollImageFile(start_);
    ASSERT_FALSE(picked.has_value());
    EXPECT_EQ(picked.error().message, c.error);
    EXPECT_EQ(clock_.sleeps(), c.sleeps);
  }
}

TEST_F(PhotoArchiveTest, SkipsASubdirectoryThatVanishesMidScan) {
  photo("a_images/old.jpg", -1s);
  photo("b_images/new.jpg", 1s);
  onListing_ = [&](const std::string& subdir) {
    // The directory is already on the scan's list when it is removed, so opening it fails. That
    // costs a warning, and the same scan goes on to b_images.
    if (subdir == base_ + "/a_images") std::filesystem::remove_all(subdir);
  };
  auto picked = archive().pollImageFile(start_);
  ASSERT_TRUE(picked.has_value()) << picked.error().message;
  EXPECT_EQ(picked->directory, base_ + "/b_images");
  EXPECT_THAT(sink_->lines(), ElementsAre("warning CameraClient.Shot 读取子目录失败，跳过: " + base_ +
                                              "/a_images - open " + base_ + "/a_images: No such file or directory",
                                          "info CameraClient.Shot 检测到照片文件: new.jpg"));
}

TEST_F(PhotoArchiveTest, NeverTakesALinkOrAnythingButARegularFile) {
  // The one acceptable photo is also the oldest: the link and the FIFO are dated 5s, so choosing
  // by time alone would take one of them.
  photo("images/older.jpg", 1s);
  putFile(dir_ / "outside.jpg", start_.wall + 5s);
  ASSERT_EQ(::symlink((dir_ / "outside.jpg").c_str(), (base_ + "/images/link.jpg").c_str()), 0);
  setModified(base_ + "/images/link.jpg", start_.wall + 5s);
  ASSERT_EQ(::mkfifo((base_ + "/images/fifo.jpg").c_str(), 0644), 0);
  setModified(base_ + "/images/fifo.jpg", start_.wall + 5s);

  auto picked = archive().pollImageFile(start_);
  ASSERT_TRUE(picked.has_value()) << picked.error().message;
  EXPECT_EQ(picked->fileName, "older.jpg");
}

TEST_F(PhotoArchiveTest, FindsTheNewPhotoAmongTenThousandOldOnes) {
  std::filesystem::create_directories(base_ + "/images");
  for (int i = 0; i < 10000; ++i) photo("images/old_" + std::to_string(i) + ".jpg", -1s);
  // Dated exactly at the shot start, the earliest time that still counts as new, with a name that
  // sorts after all the old ones.
  photo("images/zz_new.jpg", 0s);
  auto picked = archive().pollImageFile(start_);
  ASSERT_TRUE(picked.has_value()) << picked.error().message;
  EXPECT_EQ(picked->fileName, "zz_new.jpg");
  EXPECT_EQ(scanTimes_.size(), 1u);
}

// Fixes two process-wide settings that archive results depend on: the umask, which shapes the mode
// of a new day directory, and the time zone, which shapes the names. The destructor puts the old
// mask back so that later tests are not affected.
class ArchiveSaveTest : public PhotoArchiveTest {
 protected:
  ArchiveSaveTest() : oldMask_(::umask(022)) {}
  ~ArchiveSaveTest() override { ::umask(oldMask_); }

  logtest::ScopedTimeZone zone_{"UTC"};
  mode_t oldMask_;
};

TEST_F(ArchiveSaveTest, MovesThePhotoIntoTheDayDirectoryAndCleansEveryWatchedDirectory) {
  // The 600 milliseconds are dropped from the archive name: 07:08:09.600 becomes 070809.
  clock_.setWall(logtest::utcTime(2024, 3, 5, 7, 8, 9, 600));
  const std::string src = photo("b_images/IMG_7.jpg", 0s);
  photo("a_images/older.jpg", -10s);
  // Clean-up does not compare times: this file is newer than the archived photo and has an
  // upper-case extension, and it is removed all the same.
  photo("a_images/NEWER.JPG", 10s);
  photo("a_images/keep.jpeg", 0s);
  photo("a_images/deep/keep.jpg", 0s);
  photo("b_images/notes.txt", 0s);
  photo("base_keep.jpg", 0s);
  // A directory whose name ends in .jpg must survive the clean-up.
  std::filesystem::create_directories(base_ + "/b_images/dir.jpg");

  auto saved = archive().savePhotoFile(base_ + "/b_images", "IMG_7.jpg", {base_ + "/a_images", base_ + "/b_images"});
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  EXPECT_EQ(*saved, "20240305/20240305-070809.jpg");
  EXPECT_EQ(logtest::readFile(data_ + "/" + *saved), "photo b_images/IMG_7.jpg");
  EXPECT_FALSE(exists(src));
  EXPECT_EQ(logtest::modeOf(data_ + "/20240305"), 0755u);
  EXPECT_EQ(logtest::listNames(base_ + "/a_images"), (std::set<std::string>{"deep", "keep.jpeg"}));
  EXPECT_EQ(logtest::listNames(base_ + "/b_images"), (std::set<std::string>{"dir.jpg", "notes.txt"}));
  EXPECT_TRUE(exists(base_ + "/a_images/deep/keep.jpg"));
  EXPECT_TRUE(exists(base_ + "/base_keep.jpg"));
  // IMG_7.jpg is missing here because the move had already taken it out of b_images before the
  // clean-up ran.
  EXPECT_THAT(sink_->lines(),
              ElementsAre("debug CameraClient.cleanupWatchDir 已清理旧照片: " + base_ + "/a_images/NEWER.JPG",
                          "debug CameraClient.cleanupWatchDir 已清理旧照片: " + base_ + "/a_images/older.jpg"));
}

TEST_F(ArchiveSaveTest, UsesTheLocalTimeOfArchivingNotThePhotos) {
  // Overrides the fixture's UTC for this test, so that local midnight differs from UTC midnight.
  logtest::ScopedTimeZone shanghai("Asia/Shanghai");
  const auto lateEvening = logtest::localTime(2024, 12, 31, 23, 59, 59);
  putFile(base_ + "/images/p.jpg", lateEvening);
  clock_.setWall(lateEvening + 2s);
  auto saved = archive().savePhotoFile(base_ + "/images", "p.jpg", {base_ + "/images"});
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  // Two seconds after 23:59:59 on 31 December is 00:00:01 on 1 January, so day directory and name
  // both change year, although the photo is dated the evening before.
  EXPECT_EQ(*saved, "20250101/20250101-000001.jpg");
}

TEST_F(ArchiveSaveTest, NeverOverwritesAnArchivedPhoto) {
  clock_.setWall(logtest::utcTime(2024, 3, 5, 7, 8, 9));
  putFile(data_ + "/20240305/20240305-070809.jpg", start_.wall, "earlier photo");
  std::vector<std::string> paths;
  // The clock stands still, so all three photos want the name that is already taken and get the
  // suffixes -1, -2 and -3.
  for (int i = 0; i < 3; ++i) {
    photo("images/p.jpg", 0s);
    auto saved = archive().savePhotoFile(base_ + "/images", "p.jpg", {base_ + "/images"});
    ASSERT_TRUE(saved.has_value()) << saved.error().message;
    paths.push_back(*saved);
  }
  EXPECT_THAT(paths, ElementsAre("20240305/20240305-070809-1.jpg", "20240305/20240305-070809-2.jpg",
                                 "20240305/20240305-070809-3.jpg"));
  EXPECT_EQ(logtest::readFile(data_ + "/20240305/20240305-070809.jpg"), "earlier photo");
}

TEST_F(ArchiveSaveTest, FileSystemWithoutNoReplaceRenameOrHardLinksStillArchivesWithoutOverwriting) {
  // As vfat and exFAT answer: the rename flag is refused, and so are hard links.
  for (const int refusal : {EINVAL, ENOSYS, EPERM, EOPNOTSUPP}) {
    SCOPED_TRACE(refusal);
    // Each refusal starts without archived files; otherwise the suffixes would continue from the
    // previous round instead of starting at -1.
    std::filesystem::remove_all(data_);
    clock_.setWall(logtest::utcTime(2024, 3, 5, 7, 8, 9));
    putFile(data_ + "/20240305/20240305-070809.jpg", start_.wall, "earlier photo");
    int refused = 0;
    PickupHooks hooks;
    // One lambda serves both operations and counts by reference. It reports failure as the system
    // calls do, with -1 and the reason in errno.
    auto refuse = [&](const char*, const char*) {
      ++refused;
      errno = refusal;
      return -1;
    };
    hooks.fileOps = FileOps{.renameNoReplace = refuse, .link = refuse};
    // Built by hand because archive() makes its own hooks and would leave out these file
    // operations.
    PhotoArchive archive(config_, logger_, clock_, std::move(hooks));
    std::vector<std::string> paths;
    for (int i = 0; i < 2; ++i) {
      photo("images/p.jpg", 0s);
      auto saved = archive.savePhotoFile(base_ + "/images", "p.jpg", {base_ + "/images"});
      ASSERT_TRUE(saved.has_value()) << saved.error().message;
      paths.push_back(*saved);
      EXPECT_EQ(logtest::readFile(data_ + "/" + *saved), "photo images/p.jpg");
    }
    EXPECT_THAT(paths, ElementsAre("20240305/20240305-070809-1.jpg", "20240305/20240305-070809-2.jpg"));
    EXPECT_EQ(logtest::readFile(data_ + "/20240305/20240305-070809.jpg"), "earlier photo");
    EXPECT_FALSE(std::filesystem::exists(base_ + "/images/p.jpg"));
    // Shows that the replaced operations were really called, so the results above come from the
    // fallback.
    EXPECT_GT(refused, 0);
  }
}

TEST_F(ArchiveSaveTest, OtherRefusalsOfTheRenameAreNotTakenForAMissingFeature) {
  clock_.setWall(logtest::utcTime(2024, 3, 5, 7, 8, 9));
  photo("images/p.jpg", 0s);
  PickupHooks hooks;
  hooks.fileOps.renameNoReplace = [](const char*, const char*) {
    errno = EXDEV;  // another file system
    return -1;
  };
  // Being called at all fails the test: a rename refused with EXDEV must be reported at once and
  // not lead to another way of moving.
  hooks.fileOps.link = [](const char*, const char*) -> int {
    ADD_FAILURE() << "no fallback for a cross-device move";
    return -1;
  };
  PhotoArchive archive(config_, logger_, clock_, std::move(hooks));
  auto saved = archive.savePhotoFile(base_ + "/images", "p.jpg", {base_ + "/images"});
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(saved.error().message.starts_with("移动文件失败: rename ")) << saved.error().message;
  EXPECT_TRUE(std::filesystem::exists(base_ + "/images/p.jpg"));
}

TEST_F(ArchiveSaveTest, AnEmptyDataDirPutsDayDirectoriesBelowTheWorkingDirectory) {
  clock_.setWall(logtest::utcTime(2024, 3, 5, 7, 8, 9));
  std::filesystem::create_directories(dir_ / "cwd/20240305");  // an existing day directory is reused
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir_ / "cwd");
  config_.DataDir = "";
  photo("images/p.jpg", 0s);
  // The empty list of watched directories means there is nothing to clean after the move.
  auto saved = archive().savePhotoFile(base_ + "/images", "p.jpg", {});
  // Restored before the first ASSERT, which would otherwise return from the test with the process
  // still inside the temporary directory.
  std::filesystem::current_path(previous);
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  // The returned path is relative to the data directory, so it has the same form here as with a
  // configured one.
  EXPECT_EQ(*saved, "20240305/20240305-070809.jpg");
  EXPECT_TRUE(exists(dir_ / "cwd/20240305/20240305-070809.jpg"));
}

TEST_F(ArchiveSaveTest, AFailedArchiveLeavesThePhotoAndTheWatchDirectoriesAlone) {
  clock_.setWall(logtest::utcTime(2024, 3, 5, 7, 8, 9));
  struct Case {
    const char* name;
    std::string dataDir;
    std::string error;
  };
  std::vector<Case> cases = {
      {"day directory cannot be made", dir_ / "plainfile",
       "创建目录失败: mkdir " + (dir_ / "plainfile") + ": Not a directory"},
  };
  // A plain file stands where the data directory should be, so making a day directory below it
  // fails with "Not a directory".
  logtest::writeFile(dir_ / "plainfile", "x");
  // A second file system (tmpfs) for the archive, when there is one.
  struct stat a {
  }, b{};
  // The process id keeps test runs at the same time from sharing this directory.
  const std::string shmDir = "/dev/shm/scanbridge-camera-" + std::to_string(::getpid());
  // Different device numbers mean different file systems, which rename cannot cross. If either
  // stat fails, the case is left out.
  const bool otherFs = ::stat(dir_.path().c_str(), &a) == 0 && ::stat("/dev/shm", &b) == 0 && a.st_dev != b.st_dev;
  if (otherFs) {
    cases.push_back({"archive on another file system", shmDir,
                     "移动文件失败: rename " + base_ + "/images/p.jpg " + shmDir +
                         "/20240305/20240305-070809.jpg: Invalid cross-device link"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config_.DataDir = c.dataDir;
    photo("images/p.jpg", 0s);
    photo("images/other.jpg", 0s);
    auto saved = archive().savePhotoFile(base_ + "/images", "p.jpg", {base_ + "/images"});
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().message, c.error);
    // other.jpg would be gone if clean-up ran after a failed archive, so its presence shows that
    // the failure ends the work before that step.
    EXPECT_EQ(logtest::listNames(base_ + "/images"), (std::set<std::string>{"other.jpg", "p.jpg"}));
  }
  // This directory lies outside dir_, so the fixture does not remove it.
  std::filesystem::remove_all(shmDir);
  // Placed last so that the plain-file case has been checked even where the test then counts as
  // skipped.
  if (!otherFs) GTEST_SKIP() << "no second file system for the cross-device case";
}

TEST_F(PhotoArchiveTest, CleanupOfAMissingDirectoryWarnsOnce) {
  // The call returns nothing to check, so the warning is the one sign that the directory could not
  // be read.
  archive().cleanupWatchDir(base_ + "/gone");
  EXPECT_THAT(sink_->lines(), ElementsAre("warning CameraClient.cleanupWatchDir 读取监控目录失败，跳过清理: open " +
                                          base_ + "/gone: No such file or directory"));
}

TEST_F(PhotoArchiveTest, CleanupRemovesALinkNotItsTarget) {
  putFile(dir_ / "outside.jpg", start_.wall);
  std::filesystem::create_directories(base_ + "/images");
  ASSERT_EQ(::symlink((dir_ / "outside.jpg").c_str(), (base_ + "/images/link.jpg").c_str()), 0);
  archive().cleanupWatchDir(base_ + "/images");
  EXPECT_FALSE(exists(base_ + "/images/link.jpg"));
  EXPECT_TRUE(exists(dir_ / "outside.jpg"));
}

}  // namespace
