/*
 * Drives a RotatingWriter with a 100-byte limit and checks which bytes end up in main.log and
 * which in backups. The fake clock stands still unless a test moves it, so backup names are known
 * in advance. The tests cover the size rule, names already taken, the mode and owner of the new
 * file, and failures of directories, opens and writes. After a failure the same writer is usually
 * used again, because a lost entry must not stop later ones. Most tests wait for retention to go
 * idle before they end.
 */
#include "log/rotating_writer.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/log_test_util.h"
#include "log/logger.h"
#include "support/fake_clock.h"

namespace {

using logtest::listNames;
using logtest::localTime;
using logtest::modeOf;
using logtest::readFile;
using logtest::writeFile;

// Small enough for one or two short lines to reach it; the byte counts in the tests below depend
// on it.
constexpr int64_t kLimit = 100;

class RotatingWriterTest : public ::testing::Test {
 protected:
  // Plain backups, so the tests can read them; compression has its own tests.
  RotatingWriterOptions small() const { return {.directory = dir.path(), .maxSize = kLimit, .compress = false}; }
  std::string mainLog() const { return dir / "main.log"; }

  // Comes before clock, whose start time is converted in this zone.
  logtest::ScopedTimeZone zone{"Asia/Shanghai"};
  TempDir dir;
  // A rotation at this time is named main-2026-12-17T00-04-05.123.log.
  FakeClock clock{localTime(2026, 12, 17, 0, 4, 5, 123)};
};

// For a file that already exists, the first write rotates when the sum reaches the limit: 90 + 10
// = 100 rotates, 90 + 9 = 99 is appended.
TEST_F(RotatingWriterTest, FirstWriteRotatesWhenSizePlusLineReachesTheLimit) {
  struct Case {
    size_t lineLength;
    bool rotates;
  };
  for (const Case c : {Case{10, true}, Case{9, false}}) {
    SCOPED_TRACE(c.lineLength);
    // Both cases run at the same fake time, so a backup left by the first would spoil the listing
    // of the second.
    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directory(dir.path());
    std::string old(kLimit - 10, 'o');
    // Without the final newline the writer would take the file for one with a cut line and add a
    // newline of its own, which changes the sum.
    old.back() = '\n';
    writeFile(mainLog(), old);
    // The length includes the newline, hence the minus one.
    const std::string line = std::string(c.lineLength - 1, 'n') + "\n";
    {
      RotatingWriter writer(small(), clock);
      ASSERT_TRUE(writer.write(line).has_value());
      ASSERT_TRUE(writer.waitRetentionIdle(std::chrono::seconds(30)));
    }
    if (c.rotates) {
      EXPECT_EQ(listNames(dir.path()), (std::set<std::string>{"main.log", "main-2026-12-17T00-04-05.123.log"}));
      EXPECT_EQ(readFile(dir / "main-2026-12-17T00-04-05.123.log"), old);
      EXPECT_EQ(readFile(mainLog()), line);
    } else {
      EXPECT_EQ(listNames(dir.path()), std::set<std::string>{"main.log"});
      EXPECT_EQ(readFile(mainLog()), old + line);
    }
  }
}

// Once the file is open the rule differs from the first write: 60 + 40 = 100 still fits, and only
// the next line, which would make 102, rotates.
TEST_F(RotatingWriterTest, FileAtExactlyTheLimitRotatesOnTheNextWrite) {
  RotatingWriter writer(small(), clock);
  const std::string first(59, 'a'), second(39, 'b');
  ASSERT_TRUE(writer.write(first + "\n").has_value());
  ASSERT_TRUE(writer.write(second + "\n").has_value());
  EXPECT_EQ(std::filesystem::file_size(mainLog()), static_cast<uintmax_t>(kLimit));
  EXPECT_EQ(listNames(dir.path()), std::set<std::string>{"main.log"});

  // Moves the expected backup name to .124, showing that it carries the time of the rotation and
  // not that of opening.
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(writer.write("c\n").has_value());
  EXPECT_EQ(readFile(dir / "main-2026-12-17T00-04-05.124.log"), first + "\n" + second + "\n");
  EXPECT_EQ(readFile(mainLog()), "c\n");
  ASSERT_TRUE(writer.waitRetentionIdle(std::chrono::seconds(30)));
}

TEST_F(RotatingWriterTest, LineLongerThanTheLimitIsRefusedAndLost) {
  RotatingWriter writer(small(), clock);
  ASSERT_TRUE(writer.write("kept\n").has_value());
  // 101 bytes can fit in no file, so the line is refused without a rotation, and main.log goes on
  // with the next one.
  const auto refused = writer.write(std::string(kLimit + 1, 'x'));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "write length 101 exceeds maximum file size 100");
  ASSERT_TRUE(writer.write("next\n").has_value());
  EXPECT_EQ(readFile(mainLog()), "kept\nnext\n");
  ASSERT_TRUE(writer.waitRetentionIdle(std::chrono::seconds(30)));
}

TEST_F(RotatingWriterTest, NewFileIsPrivateAndRotationCarriesModeAndOwner) {
  RotatingWriter writer(small(), clock);
  ASSERT_TRUE(writer.write("one\n").has_value());
  EXPECT_EQ(modeOf(mainLog()), 0600u);

  // A mode the umask (022) would cut down, so it must be set explicitly.
  ASSERT_EQ(::chmod(mainLog().c_str(), 0662), 0);
  // Changing the owner needs root, so for other users only the mode is checked.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(mainLog().c_str(), 1234, 5678), 0);
  }
  ASSERT_TRUE(writer.rotate().has_value());
  ASSERT_TRUE(writer.write("two\n").has_value());

  // Creating the file with 0662 under umask 022 would give 0640, so this value shows that the mode
  // was set after creation.
  EXPECT_EQ(modeOf(mainLog()), 0662u);
  EXPECT_EQ(readFile(mainLog()), "two\n");
  EXPECT_EQ(readFile(dir / "main-2026-12-17T00-04-05.123.log"), "one\n");
  if (root) {
    struct stat st {};
    ASSERT_EQ(::stat(mainLog().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
  }
  ASSERT_TRUE(writer.waitRetentionIdle(std::chrono::seconds(30)));
}

TEST_F(RotatingWriterTest, RotationsWithinOneMillisecondKeepEveryBackup) {
  RotatingWriter writer(small(), clock);
  // An older compressed backup holds the first name already.
  writeFile(dir / "main-2026-12-17T00-04-05.123.log.gz", "old");
  // The clock does not move, so each rotation wants .123 again and takes the next free
  // millisecond. The compressed .123 counts as taken although the plain name is free, so the first
  // backup becomes .124.
  for (const char* line : {"a\n", "b\n", "c\n"}) {
    ASSERT_TRUE(writer.write(line).has_value());
    ASSERT_TRUE(writer.rotate().has_value());
  }
  EXPECT_EQ(readFile(dir / "main-2026-12-17T00-04-05.123.log.gz"), "old");
  EXPECT_EQ(readFile(dir / "main-2026-12-17T00-04-05.124.log"), "a\n");
  EXPECT_EQ(readFile(dir / "main-2026-12-17T00-04-05.125.log"), "b\n");
  EXPECT_EQ(readFile(dir / "main-2026-12-17T00-04-05.126.log"), "c\n");
  ASSERT_TRUE(writer.waitRetentionIdle(std::chrono::seconds(30)));
}

TEST_F(RotatingWriterTest, FailuresNameTheirCauseAndTheNextWriteTriesAgain) {
  // A plain file standing where a directory is needed.
  const std::string blocker = dir / "blocker";
  struct Case {
    std::string name;
    std::string directory;
    std::function<void()> prepare;  // makes the failure
    // Picks the call that has to fail: rotate when true, write when false. The two meet the
    // blocked directory at different steps and so report different errors.
    bool viaRotate;
    std::string error;
    std::function<void()> repair;  // after which writing works again
  };
  const std::vector<Case> cases = {
      {"directory below a file", blocker + "/sub", [&] { writeFile(blocker, ""); }, false,
       "error getting log file info: stat " + blocker + "/sub/main.log: Not a directory",
       [&] { std::filesystem::remove(blocker); }},
      {"rotate below a file", blocker + "/sub",
       [&] {
         // The first case ends with a successful write, which leaves blocker as a directory with a
         // log in it, so the whole tree has to go first.
         std::filesystem::remove_all(blocker);
         writeFile(blocker, "");
       },
       true, "can't make directories for new logfile: mkdir " + blocker + ": Not a directory",
       [&] { std::filesystem::remove(blocker); }},
      {"dangling link", dir / "logs",
       [&] {
         // The link's target lies in a directory that does not exist. Were that directory there,
         // opening for creation would follow the link and make the file instead of failing.
         std::filesystem::create_directory(dir / "logs");
         std::filesystem::create_symlink(dir / "missing/target", dir / "logs/main.log");
       },
       false, "can't open new logfile: open " + (dir / "logs/main.log") + ": No such file or directory",
       [&] { std::filesystem::remove(dir / "logs/main.log"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    RotatingWriterOptions options = small();
    options.directory = c.directory;
    // Made after the failure is in place and used again after the repair, so one writer goes
    // through both.
    RotatingWriter writer(options, clock);
    const auto failed = c.viaRotate ? writer.rotate() : writer.write("lost\n");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, c.error);
    c.repair();
    ASSERT_TRUE(writer.write("back\n").has_value());
    EXPECT_EQ(readFile(c.directory + "/main.log"), "back\n");
    ASSERT_TRUE(writer.waitRetentionIdle(std::chrono::seconds(30)));
  }
}

TEST_F(RotatingWriterTest, FullDiskLosesTheEntryWithAConsoleMessageAndLoggingGoesOn) {
  // Linux's /dev/full accepts being opened but fails every write with "no space left", so the
  // error comes from the write and not from the open.
  std::filesystem::create_symlink("/dev/full", mainLog());
  const std::string cause = "write " + mainLog() + ": No space left on device";
  {
    RotatingWriter writer(small(), clock);
    const auto failed = writer.write("lost\n");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, cause);
    ASSERT_TRUE(writer.waitRetentionIdle(std::chrono::seconds(30)));
  }
  // Through the logger: each lost entry is named on standard error, the caller goes on.
  const std::string message = "Failed to write to log, " + cause + "\n";
  // The child's standard error has to equal the message twice, once for each logged line, so any
  // other output fails the test too.
  EXPECT_EXIT(
      {
        auto writer = std::make_shared<RotatingWriter>(small(), clock);
        Logger logger(clock);
        logger.setOutput(writer);
        logger.infof("first");
        logger.errorf("second");
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), testing::Eq(message + message));
}

// SIGXFSZ is ignored because its default action would kill the child; ignored, it lets the write
// return an error. The exit codes 2 to 5 tell which step went wrong.
TEST_F(RotatingWriterTest, LineCutByAFailedWriteLeavesTheNextLineWhole) {
  // The file size limit of the process cuts a write the way a full disk does: the bytes up
  // to it land, the rest is refused. Set in a child, so the test process keeps its limit.
  EXPECT_EXIT(
      {
        ::signal(SIGXFSZ, SIG_IGN);
        RotatingWriter writer(small(), clock);
        if (!writer.write("first\n")) std::_Exit(2);
        struct rlimit limit {};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        struct rlimit low = limit;
        low.rlim_cur = 10;
        ::setrlimit(RLIMIT_FSIZE, &low);
        if (writer.write("second line\n")) std::_Exit(3);  // "seco" lands
        ::setrlimit(RLIMIT_FSIZE, &limit);
        if (!writer.write("third\n")) std::_Exit(4);
        if (!writer.write("fourth\n")) std::_Exit(5);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
  // "first" and its newline take 6 of the 10 bytes allowed, so 4 bytes of the second line land.
  // The next write begins with a newline to close that piece; the one after it needs none.
  EXPECT_EQ(readFile(mainLog()), "first\nseco\nthird\nfourth\n");
}

TEST_F(RotatingWriterTest, FileLeftWithACutLineGetsTheNextLineOnALineOfItsOwn) {
  // No newline at the end, as if an earlier process had stopped in the middle of a line.
  writeFile(mainLog(), "whole\ncut sho");
  {
    RotatingWriter writer(small(), clock);
    ASSERT_TRUE(writer.write("next\n"));
    ASSERT_TRUE(writer.write("after\n"));
    ASSERT_TRUE(writer.waitRetentionIdle(std::chrono::seconds(30)));
  }
  EXPECT_EQ(readFile(mainLog()), "whole\ncut sho\nnext\nafter\n");
}

TEST(MakeLogDirectory, CreatesParentsWith0755AndAcceptsAnExistingOne) {
  TempDir dir;
  // The slash at the end is deliberate: it must not upset the walk through the parents.
  const std::string deep = dir / "a/b/c/";
  ASSERT_TRUE(makeLogDirectory(deep).has_value());
  // The second call finds everything in place, which has to count as success.
  ASSERT_TRUE(makeLogDirectory(deep).has_value());
  for (const char* sub : {"a", "a/b", "a/b/c"}) EXPECT_EQ(modeOf(dir / sub), 0755u) << sub;
  logtest::writeFile(dir / "file", "");
  const auto failed = makeLogDirectory(dir / "file/x");
  ASSERT_FALSE(failed.has_value());
  // The error names the part of the path that blocks, not the whole path asked for.
  EXPECT_EQ(failed.error().message, "mkdir " + (dir / "file") + ": Not a directory");
}

}  // namespace
