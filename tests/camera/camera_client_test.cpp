// The shot sequence against the in-process camera simulator on 127.0.0.1, with real
// temporary watch and archive directories and every pause on a fake clock.
#include "camera/camera_client.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "camera_test_support.h"
#include "linesim/camera/camera_simulator.h"
#include "support/memory_sink.h"

namespace {

using namespace cameratest;
using linesim::CameraFault;
using linesim::CameraSimulator;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Runs real CameraClient shots over loopback TCP against a simulated camera that drops JPEGs into
// a temporary watch directory, then checks the returned path, the archived bytes, the exact log
// lines and the recorded sleeps. startCamera() must come first, because it writes the simulator's
// port into config_, from which client() then builds the object under test. Settings a test
// changes go into config_ before client() is called. The simulator, the client and the logger
// share one fake clock, so photo dates, archive names and pauses follow from the same start time.
// Faults set on the simulator steer each shot into its retry, reconnect or pickup path.
class ShotTest : public ::testing::Test {
 protected:
  // The fixed start, 07:08:09 on 5 March 2024, is what makes archive names predictable: a first
  // shot that sleeps 5 s is filed as 20240305-070814.
  ShotTest() {
    logger_.setOutput(sink_);
    config_.Camera = cameraConfig(base_, data_);
    clock_.fake.setWall(logtest::utcTime(2024, 3, 5, 7, 8, 9));
  }

  void SetUp() override { startCamera(); }

  // Overwrites the caller's watchDir, subdir and clock, so other options are the ones worth
  // passing. The sub-directory cam_images contains the configured WatchDirKey "images" without
  // being equal to it. When called again in a test, the new simulator starts before the old one is
  // destroyed, and a client built earlier was given the old port.
  void startCamera(CameraSimulator::Options options = {}) {
    options.watchDir = base_;
    options.subdir = "cam_images";
    options.clock = &clock_;
    auto sim = CameraSimulator::start(options);
    ASSERT_TRUE(sim.has_value()) << sim.error().message;
    sim_ = std::move(*sim);
    config_.Camera.CameraPort = sim_->port();
  }

  // Each call destroys the client of the previous call, so a reference kept from before is then
  // dangling. Tests that need two shots on one connection hold on to a single reference instead of
  // calling this twice.
  CameraClient& client(CameraOptions options = {}) {
    client_ = std::make_unique<CameraClient>(config_, logger_, clock_, std::move(options));
    return *client_;
  }

  // Options for cases where the camera stays silent: a read gives up after 3 x 20 ms.
  static CameraOptions shortReads() {
    CameraOptions o;
    o.readTimeoutUnit = std::chrono::milliseconds(20);
    return o;
  }

  // Takes the port from config_ rather than from sim_, so the expected text can still be built
  // after sim_->stop().
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(config_.Camera.CameraPort); }

  // Compares the whole line, level and method prefix included; a line that merely contains the
  // text is not counted.
  size_t count(const std::string& line) const {
    const auto lines = sink_->lines();
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
  }

  std::string archived(const std::string& relative) const { return logtest::readFile(data_ + "/" + relative); }
  // Shots are numbered from 1, as in the simulator's file names, so number 1 reads shots[0]. Zero
  // or a number past the last shot yields an empty string instead of an out-of-range access.
  std::string jpegOfShot(size_t number) const {
    const auto shots = sim_->shots();
    if (number == 0 || number > shots.size()) return {};
    return std::string(shots[number - 1].jpeg.begin(), shots[number - 1].jpeg.end());
  }

  // The number of the camera's shot whose JPEG was archived as `relative`; 0: none.
  size_t shotNumberOf(const std::string& relative) const {
    // The archive name holds a time and not a shot number, so the photo is traced back by
    // comparing its bytes with each JPEG the simulator made. This relies on shots having different
    // contents.
    const std::string photo = archived(relative);
    for (size_t n = 1; n <= sim_->shotCount(); ++n) {
      if (photo == jpegOfShot(n)) return n;
    }
    return 0;
  }

  size_t jpegsInWatchDir() const {
    size_t n = 0;
    for (const auto& name : logtest::listNames(base_ + "/cam_images")) n += name.ends_with(".jpg") ? 1 : 0;
    return n;
  }

  // Pins the zone so that the wall time set in UTC and the expected archive names agree on a
  // machine in another zone.
  logtest::ScopedTimeZone zone_{"UTC"};
  TempDir dir_;
  const std::string base_ = dir_ / "watch";
  const std::string data_ = dir_ / "archive";
  Config config_;
  // Declared before logger_, which is built from it, and before sim_ and client_, which use it
  // too. Members are destroyed in reverse order, so the client goes first, then the simulator, and
  // the clock outlives both.
  HookedClock clock_;
  Logger logger_{clock_};
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
  std::unique_ptr<CameraSimulator> sim_;
  std::unique_ptr<CameraClient> client_;
};

TEST_F(ShotTest, TakesArchivesAndReturnsThePhoto) {
  auto path = client().Shot();
  ASSERT_TRUE(path.has_value()) << path.error().message;
  // The name carries the time after the 5 s wait for the file, 07:08:09 + 5 s, and not the moment
  // the command was sent.
  EXPECT_EQ(*path, "20240305/20240305-070814.jpg");
  EXPECT_EQ(archived(*path), jpegOfShot(1));
  // The photo has left the watch directory by the time Shot() returns, so a later scan cannot pick
  // it up again.
  EXPECT_EQ(jpegsInWatchDir(), 0u);
  EXPECT_EQ(sim_->received(), "shot");
  EXPECT_EQ(clock_.fake.sleeps(), std::vector<std::chrono::nanoseconds>{5s});
  EXPECT_THAT(sink_->lines(), ElementsAre("info CameraClient.Shot 正在连接相机...",
                                          "info CameraClient.connect 成功连接到相机 " + endpoint(),
                                          "info CameraClient.Shot 已发送拍照命令: shot",
                                          "info CameraClient.Shot 相机拍照成功，开始处理照片文件...",
                                          "info CameraClient.Shot 检测到照片文件: IMG_000001.jpg",
                                          "info CameraClient.Shot 照片已保存: 20240305/20240305-070814.jpg"));
}

TEST_F(ShotTest, TwoShotsInARowShareOneConnection) {
  auto& camera = client();
  auto first = camera.Shot();
  auto second = camera.Shot();
  ASSERT_TRUE(first.has_value()) << first.error().message;
  ASSERT_TRUE(second.has_value()) << second.error().message;
  // The second shot starts at 07:08:14, where the first one ended, and sleeps another 5 s, hence
  // 070819.
  EXPECT_EQ(*second, "20240305/20240305-070819.jpg");
  EXPECT_EQ(archived(*second), jpegOfShot(2));
  EXPECT_EQ(sim_->connectionsAccepted(), 1u);
  EXPECT_EQ(count("info CameraClient.connect 成功连接到相机 " + endpoint()), 1u);
  EXPECT_EQ(sim_->received(), "shotshot");
}

TEST_F(ShotTest, GivesUpOnAnUnreachableCameraAfterNAttempts) {
  // With the listener gone, connecting to the old port is refused at once, so the attempts fail
  // without waiting for a timeout.
  sim_->stop();
  struct Case {
    int64_t maxRetry;
    int64_t attempts;
  };
  // MaxRetry counts attempts in total, not repeats after the first: 1 means a single try. Zero and
  // negative values fall back to 3 attempts.
  for (const Case c : {Case{3, 3}, Case{0, 3}, Case{-2, 3}, Case{1, 1}, Case{5, 5}}) {
    SCOPED_TRACE(c.maxRetry);
    config_.Camera.MaxRetry = c.maxRetry;
    sink_->clear();
    clock_.fake.clearSleeps();
    auto path = client().Shot();
    ASSERT_FALSE(path.has_value());
    EXPECT_EQ(path.error().message, "拍照失败，重试" + std::to_string(c.attempts) + "次后放弃");
    std::vector<std::string> expected;
    for (int64_t k = 1; k <= c.attempts; ++k) {
      expected.push_back("info CameraClient.Shot 正在连接相机...");
      expected.push_back("error CameraClient.Shot 连接相机失败 (第" + std::to_string(k) +
                         "次): 连接相机失败: dial tcp " + endpoint() + ": Connection refused");
    }
    EXPECT_EQ(sink_->lines(), expected);
    // The 1 s pause lies between attempts and does not follow the last one, so 5 attempts give 4
    // sleeps and a single attempt gives none.
    EXPECT_EQ(clock_.fake.sleeps(), repeat(1s, static_cast<size_t>(c.attempts - 1)));
  }
}

TEST_F(ShotTest, AMismatchedReplyDropsTheConnectionAndTheNextAttemptSendsOnANewOne) {
  sim_->setReply("fail");
  auto path = client().Shot();
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(path.error().message, "拍照失败，重试3次后放弃");
  EXPECT_EQ(count("warning CameraClient.Shot 相机返回非预期的响应 (期望: done)"), 3u);
  EXPECT_EQ(count("info CameraClient.Shot 已发送拍照命令: shot"), 3u);
  EXPECT_EQ(count("info CameraClient.Shot 正在连接相机..."), 3u);
  // Three attempts on three connections: a connection that gave a wrong reply is not used again,
  // since the rest of that reply could be taken for the next answer.
  EXPECT_EQ(sim_->connectionsAccepted(), 3u);
  EXPECT_EQ(sim_->received(), "shotshotshot");
  // The 5 s wait for a file is absent here, because the pickup starts only after a matching reply.
  EXPECT_EQ(clock_.fake.sleeps(), repeat(1s, 2));
}

TEST_F(ShotTest, MatchesTheReplyTrimmedOfUnicodeSpaceByteForByte) {
  struct Case {
    std::string reply;
    bool matches;
  };
  // The literals are split around "done" because a hex escape swallows each hex digit that
  // follows, and the "d" would become part of it. The case with a leading NUL passes its length,
  // 5, since a plain C string would end before the first letter.
  const std::vector<Case> cases = {
      {"done", true},
      {"done\r\n", true},
      {"  done  ", true},
      {"\t\v\fdone\r", true},
      {"\xC2\xA0"
       "done"
       "\xE3\x80\x80",
       true},  // no-break space, ideographic space
      {"\xE2\x80\xA8"
       "done"
       "\xC2\x85",
       true},  // line separator, next line
      {"DONE", false},
      {"Done\r\n", false},
      {"do ne", false},
      {"done\r\nok", false},
      {std::string("\0done", 5), false},
      {"done\x85", false},  // a lone byte of a cut character is not space
  };
  // One attempt per case makes the result depend on that single reply, with no retry to repeat it.
  config_.Camera.MaxRetry = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.reply));
    sim_->setReply(c.reply);
    clock_.fake.advance(1s);  // photos left by earlier cases are older than this shot
    auto path = client().Shot();
    EXPECT_EQ(path.has_value(), c.matches) << (path ? *path : path.error().message);
  }
}

TEST_F(ShotTest, AReplySplitInTwoFailsOnceAndItsRestSpoilsNothing) {
  // The 1 limits the fault to one shot; the retry then meets a camera that answers normally.
  sim_->setFault(CameraFault::splitReply(), 1);
  auto path = client().Shot();
  ASSERT_TRUE(path.has_value()) << path.error().message;
  // "do" now; "ne" would come with the next answer on that connection, which is gone.
  EXPECT_EQ(count("warning CameraClient.Shot 相机返回非预期的响应 (期望: done)"), 1u);
  EXPECT_EQ(archived(*path), jpegOfShot(2));
  // The 1 s is the pause after the failed attempt, the 5 s the wait for the photo of the second.
  // The mismatched attempt never reached the file wait.
  EXPECT_EQ(clock_.fake.sleeps(), (std::vector<std::chrono::nanoseconds>{1s, 5s}));
  EXPECT_EQ(sim_->connectionsAccepted(), 2u);
}

TEST_F(ShotTest, ALongReplyIsJudgedByItsFirstPartAndTheRestIsDroppedBeforeTheNextShot) {
  // 4 + 16 bytes are read; "tail" is left waiting on the connection.
  sim_->setFault(CameraFault::trailing(std::string(16, ' ') + "tail"), 1);
  // The first reply is "done", 16 spaces and "tail", 24 bytes. The 20 bytes read trim down to
  // "done" and match, so the first shot succeeds and 4 bytes stay unread, the number named in the
  // warning expected below.
  auto& camera = client();
  auto first = camera.Shot();
  ASSERT_TRUE(first.has_value()) << first.error().message;
  config_.Camera.MaxRetry = 1;
  // Clearing here leaves the log with the second shot alone, so its first line must be the one
  // about the stale bytes: they are dropped before the command goes out.
  sink_->clear();
  auto second = camera.Shot();
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_EQ(archived(*second), jpegOfShot(2));
  const auto lines = sink_->lines();
  // Guards the begin() + 4 below, which would run past the end of a shorter log.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4),
            (std::vector<std::string>{"warning CameraClient.Shot 丢弃相机连接上的 4 字节旧数据，重新连接相机",
                                      "info CameraClient.Shot 正在连接相机...",
                                      "info CameraClient.connect 成功连接到相机 " + endpoint(),
                                      "info CameraClient.Shot 已发送拍照命令: shot"}));
  EXPECT_EQ(count("warning CameraClient.Shot 相机返回非预期的响应 (期望: done)"), 0u);
  EXPECT_EQ(sim_->connectionsAccepted(), 2u);
}

TEST_F(ShotTest, ACameraThatAnswersManyTimesOverOnceCostsOneAttemptOnly) {
  const std::vector<std::pair<const char*, CameraFault>> faults = {
      {"64 KiB of confirmations", CameraFault::burst()},
      {"garbage until the connection closes", CameraFault::stream("garbage\x01\xff")},
  };
  for (const auto& [name, fault] : faults) {
    SCOPED_TRACE(name);
    // A new simulator for each fault restarts the shot numbers and the connection count, so both
    // rounds can expect the same figures. The fake clock is not reset, which keeps the archive
    // names of the second round later than those of the first.
    startCamera();
    sim_->setFault(fault, 1);
    sink_->clear();
    clock_.fake.clearSleeps();
    auto& camera = client();
    std::vector<size_t> photos;  // the camera's shot number of each photo archived
    for (int shot = 0; shot < 3; ++shot) {
      auto path = camera.Shot();
      ASSERT_TRUE(path.has_value()) << path.error().message;
      photos.push_back(shotNumberOf(*path));
    }
    // The first shot's first attempt fails; every later one gets its own photo at once.
    EXPECT_EQ(photos, (std::vector<size_t>{2, 3, 4}));
    // In the burst case the first 20 bytes are "done" five times over, which is not equal to
    // "done", so the attempt counts as a mismatch just as the garbage does.
    EXPECT_EQ(count("warning CameraClient.Shot 相机返回非预期的响应 (期望: done)"), 1u);
    // One failed attempt costs 1 s, and then each of the three shots waits 5 s for its file.
    // Further 1 s entries would mean that leftover replies had spoiled a later shot.
    EXPECT_EQ(clock_.fake.sleeps(), (std::vector<std::chrono::nanoseconds>{1s, 5s, 5s, 5s}));
    EXPECT_EQ(sim_->connectionsAccepted(), 2u);
    EXPECT_EQ(jpegsInWatchDir(), 0u);
  }
}

TEST_F(ShotTest, ASilentCameraIsDroppedAndReconnectedEachAttempt) {
  sim_->setFault(CameraFault::silence());
  auto path = client(shortReads()).Shot();
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(path.error().message, "拍照失败，重试3次后放弃");
  for (int k = 1; k <= 3; ++k) {
    // The attempt number is part of the text, so a count of 1 for each k shows that each attempt
    // timed out exactly once.
    EXPECT_EQ(count("error CameraClient.Shot 读取相机响应失败 (第" + std::to_string(k) + "次): read tcp " + endpoint() +
                    ": i/o timeout"),
              1u);
  }
  EXPECT_EQ(count("info CameraClient.connect 成功连接到相机 " + endpoint()), 3u);
  // The simulator notices a closed connection on its own side, possibly after Shot() has returned,
  // so the count is waited for and not read once.
  EXPECT_TRUE(sim_->waitFor([&] { return sim_->connectionsClosed() == 3; }, 10s));
  EXPECT_EQ(clock_.fake.sleeps(), repeat(1s, 2));
}

TEST_F(ShotTest, ANegativeReadTimeoutFailsEveryReadAtOnce) {
  // A negative timeout puts the read deadline in the past, so this test needs no shortReads() to
  // finish quickly.
  config_.Camera.ReadTimeoutSeconds = -1;
  auto path = client().Shot();
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(path.error().message, "拍照失败，重试3次后放弃");
  EXPECT_EQ(count("error CameraClient.Shot 读取相机响应失败 (第2次): read tcp " + endpoint() + ": i/o timeout"), 1u);
  // A connect can complete in the kernel before the simulator accepts it, and here the client does
  // not wait for an answer, so the accept count may lag behind the finished shot.
  EXPECT_TRUE(sim_->waitFor([&] { return sim_->connectionsAccepted() == 3; }, 10s));
}

TEST_F(ShotTest, ACameraThatClosesAfterEachReplyCostsOneAttemptAndAReconnect) {
  sim_->setFault(CameraFault::closeAfterReply());
  auto& camera = client();
  ASSERT_TRUE(camera.Shot().has_value());
  // Waits until the close has happened, so the second shot is sure to start on a dead connection
  // and the expected first error does not depend on timing.
  ASSERT_TRUE(sim_->waitFor([&] { return sim_->connectionsClosed() == 1; }, 10s));
  sink_->clear();
  clock_.fake.clearSleeps();

  auto path = camera.Shot();
  ASSERT_TRUE(path.has_value()) << path.error().message;
  // The command sent on the closed connection did not trigger the camera: the photo from the retry
  // is its second shot, not its third.
  EXPECT_EQ(archived(*path), jpegOfShot(2));
  std::vector<std::string> errors;
  for (const auto& line : sink_->lines()) {
    if (line.starts_with("error ")) errors.push_back(line);
  }
  // The send may still go through; the read then reports the closed connection.
  EXPECT_THAT(errors, ElementsAre(::testing::AnyOf(StartsWith("error CameraClient.Shot 读取相机响应失败 (第1次): "),
                                                   StartsWith("error CameraClient.Shot 发送拍照命令失败 (第1次): "))));
  // The log was cleared after the first shot, so this one line is the reconnect made by the second
  // attempt.
  EXPECT_EQ(count("info CameraClient.connect 成功连接到相机 " + endpoint()), 1u);
  EXPECT_EQ(clock_.fake.sleeps(), (std::vector<std::chrono::nanoseconds>{1s, 5s}));
}

TEST_F(ShotTest, WithoutAShotCommandItWaitsForTheCameraToReportOnItsOwn) {
  config_.Camera.ShotCommand = "";
  config_.Camera.MaxRetry = 1;
  auto& camera = client();
  // A placeholder that would show up as an error if the thread stored nothing. The thread writes
  // it and the test reads it after join(), so no lock is needed.
  Result<std::string> path = fail("not run");
  std::thread shooter([&] { path = camera.Shot(); });
  // Shot() blocks in its read, hence the separate thread. The camera must not fire before the
  // connection is open, or its report would have no one to go to.
  ASSERT_TRUE(sim_->waitFor([&] { return sim_->connectionsOpen() == 1; }, 10s));
  sim_->shoot();
  shooter.join();
  ASSERT_TRUE(path.has_value()) << path.error().message;
  EXPECT_EQ(sim_->received(), "");
  EXPECT_THAT(sink_->lines(), Contains("warning CameraClient.Shot ShotCommand 未配置，跳过发送命令，直接读取相机响应"));
  EXPECT_THAT(sink_->messages(), Not(Contains(HasSubstr("已发送拍照命令"))));
}

TEST_F(ShotTest, NoPhotoOnTheLastAttemptEndsWithTheMissingFileError) {
  const std::vector<std::pair<const char*, CameraFault>> faults = {
      {"no file", CameraFault::noFile()},
      {"file in another sub-directory", CameraFault::wrongSubdir("other")},
      {"file dated before the shot", CameraFault::oldFile(1s)},
      {"file written after the deadline", CameraFault::lateFile()},
  };
  config_.Camera.MaxRetry = 2;
  for (const auto& [name, fault] : faults) {
    SCOPED_TRACE(name);
    sim_->setFault(fault);
    sink_->clear();
    clock_.fake.clearSleeps();
    auto path = client().Shot();
    ASSERT_FALSE(path.has_value());
    // When the last attempt fails at the pickup stage, its own error is returned and not the
    // general message about giving up after N attempts.
    EXPECT_EQ(path.error().message, "未找到拍照后的jpg文件");
    EXPECT_EQ(count("warning CameraClient.Shot 等待照片文件超时"), 2u);
    EXPECT_THAT(sink_->messages(), Not(Contains("超时")));
    // The 30 s limit includes the first 5 s wait: 5 + 12 x 2 = 29 is still below it, and the 13th
    // sleep brings 31, which ends the scan. The single 1 s is the pause before the second attempt;
    // nothing follows the last.
    EXPECT_EQ(clock_.fake.sleeps(), concat({{5s}, repeat(2s, 13), {1s}, {5s}, repeat(2s, 13)}));
  }
  EXPECT_EQ(sim_->connectionsAccepted(), 4u);  // one client per case, each kept its connection
}

TEST_F(ShotTest, APickupThatFailsBeforeTheLastAttemptIsRetriedWithANewShot) {
  // Two shots without a file use up two of the three configured attempts, so the third is the last
  // one that can still succeed.
  sim_->setFault(CameraFault::noFile(), 2);
  auto path = client().Shot();
  ASSERT_TRUE(path.has_value()) << path.error().message;
  EXPECT_EQ(archived(*path), jpegOfShot(3));
  EXPECT_EQ(count("warning CameraClient.Shot 等待照片文件超时"), 2u);
  EXPECT_EQ(sim_->received(), "shotshotshot");
}

TEST_F(ShotTest, APhotoThatArrivesLateIsTakenOnALaterScan) {
  sim_->setFault(CameraFault::lateFile(), 1);
  // The hook runs on the sleeping thread right after the sleep, so the file is in place before the
  // next scan. Scans at 5 s and 7 s find nothing, which gives the two retry messages; the release
  // at 5 + 2 + 2 = 9 s lets the third scan succeed.
  clock_.afterSleep = [&](std::chrono::nanoseconds elapsed) {
    if (elapsed == 9s) sim_->releaseHeldFiles();
  };
  auto path = client().Shot();
  ASSERT_TRUE(path.has_value()) << path.error().message;
  EXPECT_EQ(archived(*path), jpegOfShot(1));
  EXPECT_EQ(count("info CameraClient.Shot 照片文件尚未生成，2秒后重试扫描..."), 2u);
  EXPECT_EQ(clock_.fake.sleeps(), (std::vector<std::chrono::nanoseconds>{5s, 2s, 2s}));
}

TEST_F(ShotTest, AnArchiveFailureEndsTheShotAtOnceAndKeepsThePhoto) {
  // A regular file stands where the archive directory should be, so creating the directory fails
  // with "Not a directory".
  config_.Camera.DataDir = dir_ / "not_a_directory";
  logtest::writeFile(config_.Camera.DataDir, "x");
  auto path = client().Shot();
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(path.error().message, "创建目录失败: mkdir " + config_.Camera.DataDir + ": Not a directory");
  // One shot and one 5 s sleep show that there was no retry: another photo would meet the same
  // archive error.
  EXPECT_EQ(sim_->shotCount(), 1u);
  EXPECT_EQ(clock_.fake.sleeps(), std::vector<std::chrono::nanoseconds>{5s});
  EXPECT_EQ(jpegsInWatchDir(), 1u);
  EXPECT_EQ(sink_->lines().back(), "info CameraClient.Shot 检测到照片文件: IMG_000001.jpg");
}

TEST_F(ShotTest, ACameraThatAnswersForeverCannotHoldAShot) {
  sim_->setFault(CameraFault::stream("garbage\x01\xff"));
  auto path = client().Shot();
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(path.error().message, "拍照失败，重试3次后放弃");
  // Each attempt judges a bounded first part of the stream, so it ends in a mismatch although the
  // camera never stops sending.
  EXPECT_EQ(count("warning CameraClient.Shot 相机返回非预期的响应 (期望: done)"), 3u);
  EXPECT_EQ(sim_->connectionsAccepted(), 3u);
}

TEST_F(ShotTest, ConcurrentShotsTakeTurnsInArrivalOrder) {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::vector<size_t> photosAtShotStart;
  // Holds the first shot inside the simulator until `open` is set, which gives the other callers
  // time to queue up. The observer runs before the shot's own photo is written, so the expected
  // count is 0 even for a correct run's later shots.
  sim_->setShotObserver([&](uint64_t number) {
    // Another shot's photo in the watch directory would mean two shots overlap.
    const size_t photos = jpegsInWatchDir();
    std::unique_lock lock(mu);
    photosAtShotStart.push_back(photos);
    if (number == 1) cv.wait(lock, [&] { return open; });
  });
  auto& camera = client();
  std::vector<Result<std::string>> results(3, fail("not run"));
  std::vector<std::thread> callers;
  callers.emplace_back([&] { results[0] = camera.Shot(); });
  ASSERT_TRUE(sim_->waitFor([&] { return sim_->shotCount() == 1; }, 10s));
  callers.emplace_back([&] { results[1] = camera.Shot(); });
  // The next caller starts once this one is known to be waiting; without that, the threads could
  // queue in either order and the arrival order would be undefined.
  ASSERT_TRUE(logtest::waitUntil([&] { return camera.shotsWaiting() == 1; }, 10s));
  callers.emplace_back([&] { results[2] = camera.Shot(); });
  ASSERT_TRUE(logtest::waitUntil([&] { return camera.shotsWaiting() == 2; }, 10s));
  {
    std::lock_guard lock(mu);
    open = true;
  }
  cv.notify_all();
  for (auto& t : callers) t.join();

  for (size_t i = 0; i < results.size(); ++i) {
    ASSERT_TRUE(results[i].has_value()) << i << ": " << results[i].error().message;
    EXPECT_EQ(archived(*results[i]), jpegOfShot(i + 1)) << i;
  }
  // The turns run one after another on the shared clock, 5 s each: 07:08:14, :19 and :24.
  EXPECT_THAT(
      std::vector<std::string>({*results[0], *results[1], *results[2]}),
      ElementsAre("20240305/20240305-070814.jpg", "20240305/20240305-070819.jpg", "20240305/20240305-070824.jpg"));
  EXPECT_EQ(photosAtShotStart, (std::vector<size_t>{0, 0, 0}));
  EXPECT_EQ(sim_->connectionsAccepted(), 1u);
}

TEST_F(ShotTest, StationShotGoesBeforeWaitingRequestedShots) {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  sim_->setShotObserver([&](uint64_t number) {
    std::unique_lock lock(mu);
    if (number == 1) cv.wait(lock, [&] { return open; });
  });
  auto& camera = client();
  std::mutex orderMu;
  std::vector<std::string> turns;  // who asked the camera, in order
  // The predicate is called when the request's turn comes, so `turns` records the order of service
  // and not of arrival. `name` is captured by value because the parameter belongs to this call,
  // and orderMu is needed as the callers run on different threads.
  auto requested = [&](std::string name) {
    return camera.shotOnRequest([&, name] {
      std::lock_guard lock(orderMu);
      turns.push_back(name);
      return true;
    });
  };
  std::vector<Result<std::string>> results(4, fail("not run"));
  std::vector<std::thread> callers;
  callers.emplace_back([&] { results[0] = requested("request 1"); });
  ASSERT_TRUE(sim_->waitFor([&] { return sim_->shotCount() == 1; }, 10s));
  callers.emplace_back([&] { results[1] = requested("request 2"); });
  ASSERT_TRUE(logtest::waitUntil([&] { return camera.shotsWaiting() == 1; }, 10s));
  callers.emplace_back([&] { results[2] = requested("request 3"); });
  ASSERT_TRUE(logtest::waitUntil([&] { return camera.shotsWaiting() == 2; }, 10s));
  // The station's Shot() joins last, behind two waiting requests, so being served second can only
  // come from its priority.
  callers.emplace_back([&] { results[3] = camera.Shot(); });
  ASSERT_TRUE(logtest::waitUntil([&] { return camera.shotsWaiting() == 3; }, 10s));
  {
    std::lock_guard lock(mu);
    open = true;
  }
  cv.notify_all();
  for (auto& t : callers) t.join();
  for (const auto& r : results) ASSERT_TRUE(r.has_value()) << r.error().message;
  // The station call has no predicate and leaves no entry here. The requests keep their own order
  // even though it overtook two of them.
  EXPECT_EQ(turns, (std::vector<std::string>{"request 1", "request 2", "request 3"}));
  // The station's photo is the second one taken, right after the shot that was running.
  EXPECT_EQ(archived(*results[0]), jpegOfShot(1));
  EXPECT_EQ(archived(*results[3]), jpegOfShot(2));
  EXPECT_EQ(archived(*results[1]), jpegOfShot(3));
  EXPECT_EQ(archived(*results[2]), jpegOfShot(4));
  EXPECT_EQ(sim_->shotCount(), 4u);
}

TEST_F(ShotTest, RequestedShotWhoseClientHasGoneAsksNothingOfTheCamera) {
  auto& camera = client();
  auto path = camera.shotOnRequest([] { return false; });
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(path.error().message, "shot dropped: the client has gone");
  EXPECT_EQ(sim_->shotCount(), 0u);
  EXPECT_EQ(sim_->connectionsAccepted(), 0u);
  // A second request that succeeds shows that the dropped one gave its turn back and did not block
  // the queue.
  ASSERT_TRUE(camera.shotOnRequest([] { return true; }).has_value());
  EXPECT_EQ(sim_->shotCount(), 1u);
}

TEST(GetCameraClientTest, EveryCallerGetsTheOneInstanceCreatedByTheFirstCall) {
  // Process-wide, so its arguments must live as long as the process.
  static const Config config;
  static Logger logger;
  std::vector<CameraClient*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    // `i` is copied, as the loop goes on while the thread runs. Each thread writes its own element
    // of `seen`, which needs no lock.
    threads.emplace_back([&, i] { seen[i] = &GetCameraClient(config, logger); });
  }
  for (auto& t : threads) t.join();
  static const Config other;
  // A different Config changes nothing once the instance exists: the later argument is ignored and
  // the same address comes back.
  EXPECT_EQ(&GetCameraClient(other, logger), seen[0]);
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
}

}  // namespace
