/*
 * Checks how rotated log backups are named, picked for deletion or compression, and processed on
 * disk. The naming and planning functions are first called directly with times counted back from
 * one fixed noon. The directory tests then lay out files, let a RotatingWriter on a fake clock
 * write a line, wait until retention is idle and compare what is left. Thread start failures and
 * failed compression are provoked on purpose, to show that logs survive them and that a later
 * attempt succeeds.
 */
#include "log/log_retention.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log/log_test_util.h"
#include "log/rotating_writer.h"
#include "support/fake_clock.h"

namespace {

using logtest::listNames;
using logtest::localTime;
using logtest::modeOf;
using logtest::readFile;
using logtest::writeFile;
using std::chrono::hours;

// The whole content of a gzip file, read with zlib.
std::string gunzip(const std::string& path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  // Failures come back as marker text, so the caller's comparison fails and prints the reason.
  if (gz == nullptr) return "<cannot open>";
  std::string out;
  char buf[4096];
  int n = 0;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  // gzread ends the loop with 0 at the end of the data and with a negative value on an error, so
  // the last n tells the two apart.
  const bool ok = n == 0;
  gzclose(gz);
  return ok ? out : "<corrupt>";
}

// Ages are hours before a fixed noon, so a test can say "the backup of 5 hours ago" and get the
// same name on every run.
class RetentionTest : public ::testing::Test {
 protected:
  // The name of the backup rotated `age` before now, optionally compressed.
  std::string name(hours age, bool gz = false) const {
    // For example, hours(5) with gz gives main-2026-06-15T07-00-00.000.log.gz.
    return backupFileName("main", ".log", now - age) + (gz ? ".gz" : "");
  }
  BackupFile file(hours age, bool gz) const { return {name(age, gz), now - age, gz}; }

  // Must stay declared before now: members are initialised in order, and localTime converts in the
  // zone that is set at that moment.
  logtest::ScopedTimeZone zone{"Europe/Berlin"};
  Clock::WallTime now = localTime(2026, 6, 15, 12, 0, 0);
};

TEST_F(RetentionTest, BackupNamesUseLocalTimeWithMillisecondsAndParseBack) {
  const auto when = localTime(2026, 12, 17, 0, 4, 5, 123);
  EXPECT_EQ(backupFileName("main", ".log", when), "main-2026-12-17T00-04-05.123.log");
  const auto plain = parseBackupFileName("main-2026-12-17T00-04-05.123.log", "main", ".log");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->time, when);
  EXPECT_FALSE(plain->compressed);
  // The last millisecond of February 2026, next to the refused 29 February below.
  const auto gz = parseBackupFileName("main-2026-02-28T23-59-59.999.log.gz", "main", ".log");
  ASSERT_TRUE(gz.has_value());
  EXPECT_EQ(gz->time, localTime(2026, 2, 28, 23, 59, 59, 999));
  EXPECT_TRUE(gz->compressed);

  // Near misses of the pattern. mktime would turn 31 April into 1 May, and a lenient number parser
  // would take "+026" as a year, so the parser has to refuse both itself. A name that parses can
  // be deleted by retention.
  for (const char* other : {
           "main.log",
           "main.log.gz",
           "main-2026-12-17T00-04-05.123.log.gz.tmp",
           "main-2026-12-17T00-04-05.123.txt",
           "other-2026-12-17T00-04-05.123.log",
           "main-2026-12-17T00-04-05.12.log",
           "main-2026-12-17 00-04-05.123.log",
           "main-2026-12-17T00:04:05.123.log",
           "main-2026-13-01T00-00-00.000.log",
           "main-2026-02-29T00-00-00.000.log",  // not a leap year
           "main-2026-04-31T00-00-00.000.log",
           "main-2026-12-17T24-00-00.000.log",
           "main-2026-12-17T00-60-00.000.log",
           "main-+026-12-17T00-04-05.123.log",
           "main--2026-12-17T00-04-05.123.log",
       }) {
    EXPECT_FALSE(parseBackupFileName(other, "main", ".log").has_value()) << other;
  }
}

TEST_F(RetentionTest, PlanCountsTwinsOnceThenAppliesAgeThenCompresses) {
  // The input is found; remove and compress are the file names the plan should hold.
  struct Case {
    std::string name;
    std::vector<BackupFile> found;
    std::set<std::string> remove, compress;
  };
  // Both ends are included, so range(1, 30) gives 30 backups.
  auto range = [&](int from, int to, bool gz) {
    std::vector<BackupFile> files;
    for (int h = from; h <= to; ++h) files.push_back(file(hours(h), gz));
    return files;
  };
  auto plus = [](std::vector<BackupFile> a, std::vector<BackupFile> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // 720 hours; the last case places files at 719, 721 and 722 to sit on both sides of it.
  const hours month(30 * 24);
  // The count is of rotation times, not files. Thirty compressed backups plus a plain twin at 5
  // hours are 31 files but 30 times, so nothing goes and the plain twin is compressed again. With
  // 31 times, both files of the oldest go.
  const std::vector<Case> cases = {
      {"31 compressed: the oldest goes", range(1, 31, true), {name(hours(31), true)}, {}},
      {"the oldest goes even uncompressed", plus(range(1, 30, true), {file(hours(31), false)}), {name(hours(31))}, {}},
      {"a twin counts once and is compressed", plus(range(1, 30, true), {file(hours(5), false)}), {}, {name(hours(5))}},
      {"both twins past the count go",
       plus(range(1, 31, true), {file(hours(31), false)}),
       {name(hours(31), true), name(hours(31))},
       {}},
      {"older than 30 days goes however few",
       {file(month + hours(1), false), file(month - hours(1), false), file(month + hours(2), true)},
       {name(month + hours(1)), name(month + hours(2), true)},
       {name(month - hours(1))}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RetentionPlan plan = planRetention(c.found, now, 30, month, true);
    // Compared as sets, because the order inside the plan is not part of what is checked.
    EXPECT_EQ(std::set<std::string>(plan.remove.begin(), plan.remove.end()), c.remove);
    EXPECT_EQ(std::set<std::string>(plan.compress.begin(), plan.compress.end()), c.compress);
  }
}

TEST_F(RetentionTest, PassOnARealDirectoryKeepsThirtyCompressesAndLeavesForeignFilesAlone) {
  TempDir dir;
  // Grows next to the files laid out below, so it ends as the exact listing after the pass.
  std::set<std::string> expected = {"main.log"};
  for (int h = 1; h <= 29; ++h) {
    // Not real gzip data: apart from the 5-hour one, which is replaced, just the names of these
    // files are checked.
    writeFile(dir / name(hours(h), true), "old gzip");
    expected.insert(name(hours(h), true));
  }
  writeFile(dir / name(hours(5)), "twin of five\n");  // replaces its .gz twin
  // Longer than the 4096-byte buffer in gunzip, so reading it back takes more than one round.
  const std::string thirtieth(5000, 'l');
  writeFile(dir / name(hours(30)), thirtieth);
  ASSERT_EQ(::chmod((dir / name(hours(30))).c_str(), 0640), 0);
  // Only root may give a file to another owner, so the ownership checks are left out for other
  // users.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown((dir / name(hours(30))).c_str(), 1234, 5678), 0);
  }
  // Only the .gz name is expected: the plain file has to be gone once it is compressed.
  expected.insert(name(hours(30), true));
  writeFile(dir / name(hours(31), true), "31st");  // past the count
  // None of these is a valid backup name, though some come close: month 13, a word in place of the
  // time, and a real name with .bak added.
  const std::set<std::string> foreign = {"notes.txt", "main.log.1", "main-2026-13-01T00-00-00.000.log",
                                         "main-latest.log.gz", name(hours(40)) + ".bak"};
  for (const auto& f : foreign) writeFile(dir / f, "foreign");
  std::filesystem::create_directory(dir / name(hours(50)));  // a directory is never a backup
  expected.insert(foreign.begin(), foreign.end());
  // It stays even though its name is older than the 31-hour backup that goes.
  expected.insert(name(hours(50)));

  FakeClock clock(now);
  {
    // Only the directory is given, so the limits of 30 backups and 30 days are the writer's
    // defaults. The inner scope ends the writer before the directory is examined.
    RotatingWriter writer({.directory = dir.path()}, clock);
    ASSERT_TRUE(writer.write("live\n").has_value());
    // The bound is real time, not the fake clock, so a stuck worker fails the test instead of
    // hanging it.
    ASSERT_TRUE(writer.waitRetentionIdle(std::chrono::seconds(30)));
  }

  EXPECT_EQ(listNames(dir.path()), expected);
  EXPECT_EQ(readFile(dir / "main.log"), "live\n");
  // The plain twin's text, not "old gzip", shows that the existing .gz was replaced.
  EXPECT_EQ(gunzip(dir / name(hours(5), true)), "twin of five\n");
  const std::string gz = dir / name(hours(30), true);
  EXPECT_EQ(gunzip(gz), thirtieth);
  EXPECT_EQ(modeOf(gz), 0640u);
  if (root) {
    struct stat st {};
    ASSERT_EQ(::stat(gz.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
  }
  for (const auto& f : foreign) EXPECT_EQ(readFile(dir / f), "foreign") << f;
}

TEST_F(RetentionTest, BackupOlderThanThirtyDaysGoesAtTheNextPass) {
  TempDir dir;
  const hours month(30 * 24);
  writeFile(dir / name(month + hours(1)), "too old\n");
  writeFile(dir / name(month - hours(1)), "recent\n");
  FakeClock clock(now);
  {
    RotatingWriter writer({.directory = dir.path()}, clock);
    ASSERT_TRUE(writer.write("live\n").has_value());
    ASSERT_TRUE(writer.waitRetentionIdle(std::chrono::seconds(30)));
  }
  // The younger file is within both limits, so it is kept but compressed.
  EXPECT_EQ(listNames(dir.path()), (std::set<std::string>{"main.log", name(month - hours(1), true)}));
}

TEST_F(RetentionTest, EventDayFilesDatedBeforeTheKeptDaysGoAndNothingElse) {
  // 2026-06-15 with 30 days kept: 2026-05-16 is the oldest day kept.
  EXPECT_EQ(expiredEventFiles({"20260515.jsonl", "20260516.jsonl", "20260615.jsonl", "20270101.jsonl"}, now, 30),
            std::vector<std::string>{"20260515.jsonl"});
  EXPECT_TRUE(expiredEventFiles({"20260515.jsonl"}, now, 0).empty()) << "no limit below one day";

  TempDir dir;
  const std::filesystem::path events = dir / "events";
  std::filesystem::create_directories(events);
  // Besides the two dates in range, these fail as day files: seven digits, 30 February, an extra
  // suffix or prefix, or a letter among the digits.
  const std::set<std::string> kept = {"20260516.jsonl", "20260615.jsonl", "notes.txt", "2026051.jsonl",
                                      "20260230.jsonl", "20200101.jsonl.gz", "x20200101.jsonl", "2020010a.jsonl"};
  for (const auto& f : kept) writeFile(events / f, "{}\n");
  writeFile(events / "20260515.jsonl", "{}\n");
  writeFile(events / "20200101.jsonl", "{}\n");
  std::filesystem::create_directory(events / "20200102.jsonl");  // a directory stays
  FakeClock clock(now);
  {
    RotatingWriter writer({.directory = dir.path(), .eventsDirectory = events.string(), .eventKeepDays = 30}, clock);
    ASSERT_TRUE(writer.write("live\n").has_value());
    ASSERT_TRUE(writer.waitRetentionIdle(std::chrono::seconds(30)));
  }
  std::set<std::string> expected = kept;
  expected.insert("20200102.jsonl");
  EXPECT_EQ(listNames(events), expected);
}

// Out of threads: the pass is an error for the one who asked, logging goes on, and the
// next request (here, the next rotation) starts the worker and does the work.
TEST_F(RetentionTest, WorkerThatCannotStartDropsThatPassAndTheNextRequestRuns) {
  TempDir dir;
  const hours month(30 * 24);
  writeFile(dir / name(month + hours(1)), "too old\n");
  FakeClock clock(now);
  // Declared before the writer, which holds a starter that refers to it and so must be destroyed
  // first.
  std::atomic<bool> failing{true};
  const ThreadStarter starter = [&](std::function<void()> body) {
    // The same error std::thread throws when the system has no more threads.
    if (failing) throw std::system_error(EAGAIN, std::generic_category());
    return std::thread(std::move(body));
  };

  BackupRetention retention({.directory = dir.path(), .stem = "main", .ext = ".log"}, clock, starter);
  const Status refused = retention.request();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "start the log retention thread: Resource temporarily unavailable");
  // With a zero wait this is true only if the refused request was not left queued.
  EXPECT_TRUE(retention.waitIdle(std::chrono::milliseconds(0)));  // nothing left pending

  RotatingWriter writer({.directory = dir.path(), .threadStarter = starter}, clock);
  // The write succeeds although the pass behind it cannot start; the old backup still being there
  // below proves that it did not run.
  ASSERT_TRUE(writer.write("live\n").has_value());
  ASSERT_TRUE(writer.waitRetentionIdle(std::chrono::seconds(30)));
  EXPECT_TRUE(std::filesystem::exists(dir / name(month + hours(1))));

  failing = false;
  ASSERT_TRUE(writer.rotate().has_value());
  ASSERT_TRUE(writer.waitRetentionIdle(std::chrono::seconds(30)));
  EXPECT_FALSE(std::filesystem::exists(dir / name(month + hours(1))));
  // Empty because the rotation moved "live" into a backup.
  EXPECT_EQ(readFile(dir / "main.log"), "");
}

TEST(GzipFile, FailureLeavesTheSourceAndNoPartialFile) {
  TempDir dir;
  const std::string source = dir / "main-2026-06-15T12-00-00.000.log";
  // One MiB, enough for the compression to ask about cancelling a second time.
  const std::string content(1 << 20, 'z');
  writeFile(source, content);

  // Cancelled after the first block: the half-written .gz must go.
  int blocks = 0;
  // Gives false on the first call and true on the second, so the stop comes with output already
  // begun.
  const auto cancelled = gzipFile(source, [&] { return ++blocks > 1; });
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().message, "cancelled");
  EXPECT_EQ(listNames(dir.path()), std::set<std::string>{"main-2026-06-15T12-00-00.000.log"});

  // The .gz name is taken by a directory.
  std::filesystem::create_directory(source + ".gz");
  // An empty function means that nothing can cancel the work.
  const auto blocked = gzipFile(source, {});
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().message, "open " + source + ".gz: Is a directory");
  EXPECT_EQ(readFile(source), content);
  std::filesystem::remove(source + ".gz");

  // The same source compresses once the name is free, and only this success removes it.
  ASSERT_TRUE(gzipFile(source, {}).has_value());
  EXPECT_EQ(listNames(dir.path()), std::set<std::string>{"main-2026-06-15T12-00-00.000.log.gz"});
  EXPECT_EQ(gunzip(source + ".gz"), content);
}

}  // namespace
