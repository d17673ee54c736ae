// The undelivered-reports journal on real files, with the durability calls seen and
// broken through the FaultyFiles seam.
#include "wms/undelivered_journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "events/event_log.h"
#include "linesim/wms/wms_sim.h"
#include "support/fake_clock.h"
#include "support/memory_sink.h"
#include "support/temp_dir.h"
#include "wms/faulty_files.h"
#include "wms/report.h"
#include "wms/wms_client.h"

#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 2026-12-17 08:15:02 UTC.
const Clock::WallTime kTime = std::chrono::system_clock::from_time_t(1797495302);

// Reads the whole file byte for byte. A file that cannot be opened gives an empty string, the same
// as an empty file.
std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces the whole content of the file. The temporary stream is closed at the end of the
// statement, so the bytes are in the file before the next line reads it.
void writeText(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// The journal line of a report with the given code, without its line feed.
std::string entryLine(std::string_view code, Clock::WallTime time = kTime) {
  // The fields must stay equal to those JournalTest::append() sends: the tests compare appended
  // lines with this text byte for byte.
  std::string line = undeliveredLine({time, code, "A-01", "", "HTTP请求失败: refused"});
  line.pop_back();
  return line;
}

// Gives each test a fresh directory and a fresh file seam, and fixes the time zone at UTC, because
// the journal writes local times and the tests expect fixed texts. The journals themselves are
// built in the tests, some on files_ to record or break calls and some on the real files.
class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied before setenv, which may change the storage getenv points to. An empty optional means
    // the variable was not set at all, which TearDown must tell apart from a variable set to an
    // empty text.
    oldTz_ = tz == nullptr ? std::optional<std::string>() : std::optional<std::string>(tz);
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (oldTz_) {
      setenv("TZ", oldTz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // The C library keeps the zone it last read, so it has to be told again after the variable is
    // put back.
    tzset();
  }

  // Not created by the fixture: the journal makes it on its first write, and tests that place
  // files by hand create it first.
  std::string logs() const { return dir_ / "logs"; }
  std::string journalPath() const { return logs() + "/undelivered.jsonl"; }
  Result<std::string> append(UndeliveredJournal& journal, std::string_view code) {
    return journal.append({kTime, code, "A-01", "", "HTTP请求失败: refused"});
  }
  // Lists the undelivered lines through the journal's own reader, so the cursor is respected. The
  // callback returns true to ask for the next line. A failed listing marks the test as failed, but
  // the lines read so far are still returned.
  static std::vector<std::string> pendingLines(const UndeliveredJournal& journal) {
    std::vector<std::string> lines;
    const Status listed = journal.forEachPending([&lines](const JournalLine& line) {
      lines.push_back(line.text);
      return true;
    });
    EXPECT_TRUE(listed);
    return lines;
  }
  static std::vector<std::string> pendingCodes(const UndeliveredJournal& journal) {
    std::vector<std::string> codes;
    for (const std::string& line : pendingLines(journal)) {
      const auto entry = parseUndeliveredLine(line);
      // A line that does not parse shows up as "?" instead of being dropped, so the number and
      // order of the codes still match the lines.
      codes.push_back(entry ? entry->containerCode : "?");
    }
    return codes;
  }

  TempDir dir_;
  FaultyFiles files_;
  std::optional<std::string> oldTz_;
};

TEST_F(JournalTest, AppendIsOnDiskBeforeItReturnsAndANewJournalsDirectoryIsSynced) {
  UndeliveredJournal journal(logs(), files_);
  ASSERT_EQ(append(journal, "C1"), journalPath());
  const std::string file = journalPath();
  // The order is the point: the line is written and synced first, and then the directory, because
  // syncing a file does not by itself secure the name of a new file. The append returns its
  // success after both.
  EXPECT_EQ(files_.calls(),
            (std::vector<std::string>{"open " + file, "write " + file, "fsync " + file, "open " + logs(),
                                      "fsync " + logs(), "close " + logs(), "close " + file}));
  files_.clearCalls();
  ASSERT_EQ(append(journal, "C2"), journalPath());
  // The name is already on disk, so a second append does without the three calls on the directory.
  EXPECT_EQ(files_.calls(),
            (std::vector<std::string>{"open " + file, "write " + file, "fsync " + file, "close " + file}));
  EXPECT_EQ(readText(file), entryLine("C1") + "\n" + entryLine("C2") + "\n");
}

// reportToWMS gives up on a report and journals it: it may say "recorded" only when the
// line and, for a new journal, its directory entry reached the disk.
TEST_F(JournalTest, ReportToWMSSaysRecordedOnlyWhenTheJournalIsOnDisk) {
  // One row breaks one file call. op and suffix choose the call and the end of the path it is made
  // on, and err is the errno it fails with. An empty op breaks nothing.
  struct Case {
    std::string name, op, suffix;
    int err;
    bool existingJournal;
    std::string cause;  // empty: recorded
  };
  const std::string file = journalPath();
  // The suffix "logs" matches the directory and not the files inside it, so the directory's sync
  // can fail while the journal's own sync succeeds. That sync is made for a new journal, which is
  // why this row starts without one.
  const std::vector<Case> cases = {
      {"all calls succeed", "", "", 0, false, ""},
      {"fsync of the journal fails", "fsync", "undelivered.jsonl", EIO, true, "fsync " + file + ": Input/output error"},
      {"fsync of a new journal fails", "fsync", "undelivered.jsonl", EIO, false,
       "fsync " + file + ": Input/output error"},
      {"fsync of the directory of a new journal fails", "fsync", "logs", EIO, false,
       "fsync " + logs() + ": Input/output error"},
      {"the disk is full", "write", "undelivered.jsonl", ENOSPC, true, "write " + file + ": No space left on device"},
      {"the journal cannot be opened", "open", "undelivered.jsonl", EACCES, true,
       "open " + file + ": Permission denied"},
  };
  auto sim = linesim::WmsSimulator::start();
  ASSERT_TRUE(sim.has_value());
  (*sim)->setDefault(linesim::WmsAnswer::reply(500, "down"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(logs());
    fs::create_directories(logs());
    if (c.existingJournal) writeText(file, entryLine("OLD") + "\n");
    const std::string before = c.existingJournal ? entryLine("OLD") + "\n" : "";
    Config config;
    config.WMS.APIURL = (*sim)->url();
    config.WMS.LocCode = "A-01";
    FakeClock clock;
    Logger logger(clock);
    auto sink = std::make_shared<MemorySink>();
    logger.setOutput(sink);
    WMSClient client(config, logger);
    UndeliveredJournal journal(logs(), files_);
    // Drops the fault of the row before. It has to come before failNext, or it would remove the
    // new fault as well.
    files_.clear();
    if (!c.op.empty()) files_.failNext(c.op, c.suffix, c.err);

    reportToWMS(client, logger, clock, journal, "C1", "");

    // Journaling is the last thing reportToWMS does with a failed report, so the last entry tells
    // how that went.
    const LogEntry last = sink->entries().back();
    if (c.cause.empty()) {
      EXPECT_EQ(last, (LogEntry{"warning", "reportToWMS 未送达的条码 C1 已记录到 " + file}));
    } else {
      // The journal is as it was (no half line) and the report waits in memory.
      EXPECT_EQ(last, (LogEntry{"error", "reportToWMS 记录未送达的条码 C1 失败: " + c.cause +
                                             ", 已暂存内存等待写入 (共 1 条)"}));
      for (const std::string& msg : sink->messages()) EXPECT_EQ(msg.find("已记录到"), std::string::npos) << msg;
      // When the directory's sync fails, the line has already been written and synced, and it must
      // still be taken out again. Otherwise the report would be in the file and in memory, and
      // would be sent twice.
      EXPECT_EQ(fs::exists(file) ? readText(file) : "", before);
      EXPECT_EQ(journal.heldCount(), 1u);
    }
  }
}

// Someone else keeps the journal's lock (a stuck tool, a hostile local user): each box's
// report is held in memory once the bounded wait is over, the log names the wait, and the
// station goes on; once the lock is free the held reports are written in order.
TEST_F(JournalTest, ALockKeptByAnotherProcessHoldsTheReportAfterABoundedWait) {
  struct Case {
    const char* name;
    bool otherProcess;  // a forked child takes the lock; else another open file description
  };
  auto sim = linesim::WmsSimulator::start();
  ASSERT_TRUE(sim.has_value());
  (*sim)->setDefault(linesim::WmsAnswer::reply(503, "down"));
  // flock belongs to an open file description, so a second open in this same process conflicts
  // with the journal's lock just as another process does. Both ways are tried.
  for (const Case c : {Case{"another open file description", false}, Case{"another process", true}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(logs());
    FakeClock clock;
    Logger logger(clock);
    auto sink = std::make_shared<MemorySink>();
    logger.setOutput(sink);
    // Real files, because the lock must be real, but the fake clock, so that the bounded wait
    // takes no real time.
    UndeliveredJournal journal(logs(), JournalFiles::system(), clock);
    // Creates the journal file, so that the holder of the lock has something to open.
    ASSERT_TRUE(append(journal, "OLD"));

    // The child reports on "locked" once it has the lock and then reads from "release" until end
    // of file. It must close its own copy of the write end of "release", or that end of file would
    // never come.
    int release[2] = {-1, -1};
    int locked[2] = {-1, -1};
    ASSERT_EQ(::pipe(release), 0);
    ASSERT_EQ(::pipe(locked), 0);
    pid_t child = -1;
    int holder = -1;
    if (c.otherProcess) {
      child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        // System calls only: the parent has threads.
        ::close(release[1]);
        const int fd = ::open(journalPath().c_str(), O_RDONLY);
        char byte = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
        (void)::write(locked[1], &byte, 1);
        (void)::read(release[0], &byte, 1);  // until the parent closes its end
        ::_exit(0);
      }
      char byte = 0;
      // Blocks until the child has tried to take the lock. Without this the first report could
      // reach the journal before the lock is held.
      ASSERT_EQ(::read(locked[0], &byte, 1), 1);
      ASSERT_EQ(byte, 'y');
    } else {
      holder = ::open(journalPath().c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(holder, 0);
      ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    }

    Config config;
    config.WMS.APIURL = (*sim)->url();
    config.WMS.LocCode = "A-01";
    WMSClient client(config, logger);
    for (const char* box : {"B1", "B2"}) {
      // The policy for a running redelivery makes one attempt without a pause, so the time spent
      // is the wait for the lock alone.
      const ReportResult result = reportToWMS(client, logger, clock, journal, box, "", reportPolicy(true));
      EXPECT_EQ(result.outcome, WmsOutcome::Held);
      // The wait is bounded on the clock: the bound and at most one more look.
      EXPECT_GE(result.spent, kAppendLockWait);
      EXPECT_LE(result.spent, kAppendLockWait + kAppendLockPoll);
    }
    EXPECT_EQ(journal.heldCount(), 2u);
    // Both boxes wait in memory by now. The message names the lock, the 2000 ms bound and the
    // number of reports held.
    EXPECT_EQ(sink->entries().back(),
              (LogEntry{"error", "reportToWMS 记录未送达的条码 B2 失败: lock " + journalPath() +
                                     ": still locked by another process after 2000 ms, 已暂存内存等待写入 (共 2 条)"}));

    ::close(release[1]);
    if (c.otherProcess) {
      int status = 0;
      // The parent's close of the write end lets the child's read return. Waiting for its exit
      // makes sure the lock is gone before the held reports are written.
      ASSERT_EQ(::waitpid(child, &status, 0), child);
    } else {
      ::close(holder);
    }
    ::close(release[0]);
    ::close(locked[0]);
    ::close(locked[1]);
    EXPECT_EQ(journal.writeHeld().value(), 2u);
    // The held reports follow the entry already in the file, in the order in which the boxes came.
    EXPECT_EQ(pendingCodes(journal), (std::vector<std::string>{"OLD", "B1", "B2"}));
  }
}

// The files that hold reports and records are created for the owner and the service's
// group only, whatever the umask lets through.
TEST_F(JournalTest, FilesOfReportsAndRecordsAreCreatedWithoutAccessForOthers) {
  // With no mask, the files get exactly the mode the code asks for. A usual mask would hide a
  // request that is too wide.
  const mode_t oldMask = ::umask(0);
  FakeClock clock(kTime);
  Logger logger(clock);
  logger.setOutput(std::make_shared<MemorySink>());
  UndeliveredJournal journal(logs());
  ASSERT_TRUE(append(journal, "C1"));
  // A second entry keeps the journal from running empty at the advance below, which would replace
  // the file by a new one.
  ASSERT_TRUE(append(journal, "C2"));
  // The first move of the cursor creates the cursor file, whose mode is checked further down with
  // the others.
  ASSERT_TRUE(journal.advance(**journal.head()));
  ASSERT_TRUE(journal.reject(entryLine("R1"), "400", kTime));
  EventLog events(logs(), logger, clock);
  events.append(EventRecord{});
  ::umask(oldMask);

  const std::string eventFile = fs::directory_iterator(logs() + "/events")->path();
  for (const std::string& path : {journalPath(), journal.cursorPath(), journal.rejectedPath(), eventFile}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask drops the file type and keeps the permission bits together with the set-id and
    // sticky bits, so none of those may be set either.
    EXPECT_EQ(st.st_mode & 07777, 0640u) << path;
  }
  // retry-rejected's new rejected.jsonl keeps the mode.
  ASSERT_EQ(journal.retryRejected([](std::string_view, std::string_view) { return true; }).value(), 1u);
  for (const std::string& path : {journalPath(), journal.rejectedPath()}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 07777, 0640u) << path;
  }
}

TEST_F(JournalTest, DeliveringMovesTheCursorInPlaceAndLeavesTheEntriesAlone) {
  UndeliveredJournal journal(logs(), files_);
  for (const char* code : {"C1", "C2", "C3"}) ASSERT_TRUE(append(journal, code));
  const std::string entries = readText(journalPath());
  auto head = journal.head();
  // head() has two layers: an error when the journal cannot be read, and an empty optional when
  // nothing is pending. The message tells which of the two happened.
  ASSERT_TRUE(head && *head) << (head ? "empty" : head.error().message);
  EXPECT_EQ((*head)->line.text, entryLine("C1"));
  EXPECT_EQ((*head)->cursorNote, "");  // no cursor yet: nothing delivered, as an earlier version left it
  files_.clearCalls();
  ASSERT_TRUE(journal.advance(**head));
  const std::string cursor = journal.cursorPath();
  // A delivery costs one small write at a fixed place and one sync. The journal's path is not
  // among the calls, so its entries are not rewritten.
  EXPECT_EQ(files_.calls(),
            (std::vector<std::string>{"open " + cursor, "pwrite " + cursor, "fsync " + cursor, "close " + cursor}));
  EXPECT_EQ(readText(journalPath()), entries);
  // The file has room for two slots, and a single move already gives it its full size.
  EXPECT_EQ(fs::file_size(cursor), kCursorFileSize);
  EXPECT_EQ(pendingCodes(journal), (std::vector<std::string>{"C2", "C3"}));
  EXPECT_EQ(journal.backlog().value().entries, 2u);

  // The last one delivered: the journal is replaced by an empty file, its name synced.
  ASSERT_TRUE(journal.advance(**journal.head()));
  head = journal.head();
  files_.clearCalls();
  ASSERT_TRUE(journal.advance(**head));
  const std::string tmp = journalPath() + ".tmp";
  // The order matters. The empty file is synced before it takes the journal's name, and the
  // directory is synced before the cursor is written for the new file. After a crash in between,
  // the old cursor still names the replaced file and can be recognised as not belonging to the new
  // one.
  EXPECT_EQ(files_.calls(),
            (std::vector<std::string>{"open " + cursor, "open " + tmp, "fsync " + tmp, "rename " + journalPath(),
                                      "open " + logs(), "fsync " + logs(), "close " + logs(), "pwrite " + cursor,
                                      "fsync " + cursor, "close " + tmp, "close " + cursor}));
  EXPECT_EQ(fs::file_size(journalPath()), 0u);
  // An empty journal is a success without an entry, not an error.
  EXPECT_FALSE(journal.head().value().has_value());
  EXPECT_EQ(journal.backlog().value().entries, 0u);
}

// Draining 10,000 entries costs about the journal's size in writes, not its square: the
// cursor moves in place, and the delivered front is rewritten away at most once per
// halving. Counted through the seam, syncs counted but not made.
TEST_F(JournalTest, ADrainOfTenThousandEntriesWritesAtMostTwiceTheJournal) {
  constexpr int kEntries = 10000;
  struct Case {
    const char* name;
    int appendEvery;  // the station appends one more entry after every n deliveries (0: none)
  };
  for (const Case c : {Case{"a quiet station", 0}, Case{"a station appending meanwhile", 2}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(logs());
    fs::create_directories(logs());
    std::string bytes;
    // About 300 bytes a line, as a real report with a picture URL and an error text makes.
    const std::string error(200, 'e');
    // Written in one go instead of by 10,000 appends, so the set-up is quick and does not enter
    // the counts.
    for (int i = 0; i < kEntries; ++i) bytes += undeliveredLine({kTime, "C" + std::to_string(i), "A-01", "", error});
    writeText(journalPath(), bytes);
    // A new counter for each case, so that its limits are checked from zero.
    FaultyFiles counted;
    counted.skipSyncs(true);
    UndeliveredJournal journal(logs(), counted);
    uint64_t journalBytes = bytes.size();
    int delivered = 0, appended = 0;
    for (;;) {
      auto head = journal.head();
      ASSERT_TRUE(head) << head.error().message;
      if (!*head) break;
      // Entries must come out in file order, the prepared ones before those appended meanwhile.
      // After 10,000 deliveries C9999 has gone, and with 10,003 behind it the next one expected is
      // N3.
      const std::string expected =
          delivered < kEntries ? "C" + std::to_string(delivered) : "N" + std::to_string(delivered - kEntries);
      ASSERT_EQ(parseUndeliveredLine((*head)->line.text).value().containerCode, expected);
      ASSERT_TRUE(journal.advance(**head));
      ++delivered;
      // Appending ends with the prepared entries. One entry for every two deliveries up to 10,000
      // makes 5,000 more, so this case delivers 15,000.
      if (c.appendEvery > 0 && delivered % c.appendEvery == 0 && delivered <= kEntries) {
        const std::string line = undeliveredLine({kTime, "N" + std::to_string(appended++), "A-01", "", error});
        // The limit below is set against all bytes that were ever in the journal, including those
        // appended during the drain.
        journalBytes += line.size();
        ASSERT_TRUE(journal.appendLines(line));
      }
    }
    ASSERT_EQ(delivered, kEntries + appended);
    // The cost of draining is the cursor's writes and the replacement files. The station's own
    // appends go to the journal under its usual name and are left out.
    const uint64_t drainBytes = counted.bytesWrittenTo(".cursor") + counted.bytesWrittenTo(".tmp");
    const uint64_t entries = static_cast<uint64_t>(delivered);
    RecordProperty(std::string(c.name) + " bytes", std::to_string(drainBytes));
    // A cursor move writes one 80-byte slot, so 100 bytes an entry leaves some room. For 10,000
    // entries that is 800,000 bytes against 1,000,000 allowed. Twice the journal covers the
    // rewrites, which copy a smaller rest each time.
    EXPECT_LE(drainBytes, 2 * journalBytes + 100 * entries) << "journal " << journalBytes;
    // One sync per entry for the cursor, plus a few per replacement and per append.
    EXPECT_LE(counted.syncs(), entries + static_cast<uint64_t>(appended) + 40);
  }
}

TEST_F(JournalTest, AFailedAppendLeavesNoHalfLineAndTheReportIsWrittenOnceSpaceReturns) {
  UndeliveredJournal journal(logs(), files_);
  ASSERT_TRUE(append(journal, "C1"));
  const std::string before = readText(journalPath());
  // Half the line reaches the file, then the disk is full.
  files_.failNext("write-half", "undelivered.jsonl", 0, 1);
  // A count of -1 keeps the fault in place until files_.clear(), so later appends and writeHeld()
  // meet the full disk too.
  files_.failNext("write", "undelivered.jsonl", ENOSPC, -1);
  const auto failed = append(journal, "C2");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            "write " + journalPath() + ": No space left on device, 已暂存内存等待写入 (共 1 条)");
  // The half line that did reach the file has been removed again. If it stayed, the next entry
  // would be joined to it and neither could be read.
  EXPECT_EQ(readText(journalPath()), before);
  ASSERT_FALSE(append(journal, "C3"));
  EXPECT_EQ(journal.heldCount(), 2u);
  // A failed attempt to write the held reports keeps them in memory, as the later count of 2
  // shows.
  EXPECT_FALSE(journal.writeHeld());
  EXPECT_EQ(readText(journalPath()), before);

  files_.clear();
  EXPECT_EQ(journal.writeHeld().value(), 2u);
  EXPECT_EQ(journal.heldCount(), 0u);
  ASSERT_TRUE(append(journal, "C4"));
  // C2 and C3 stand before C4, so the order of the boxes survives the time without disk space.
  EXPECT_EQ(pendingCodes(journal), (std::vector<std::string>{"C1", "C2", "C3", "C4"}));
}

TEST_F(JournalTest, HeldReportsGoFirstWithTheNextAppendAndTheMemoryIsBounded) {
  UndeliveredJournal journal(logs(), files_);
  files_.failNext("open", "undelivered.jsonl", EMFILE, -1);
  // These appends report failure, yet their reports are kept. The failure tells the caller that
  // nothing is on disk, not that the report is gone.
  for (size_t i = 0; i < kMaxHeldReports; ++i) ASSERT_FALSE(append(journal, "H" + std::to_string(i)));
  const auto lost = append(journal, "LOST");
  ASSERT_FALSE(lost);
  // Once the memory is full the newest report is refused and the older ones stay. The message says
  // "lost" instead of "held", so the log shows which report has to be looked after by hand.
  EXPECT_EQ(lost.error().message, "open " + journalPath() + ": Too many open files, 内存暂存已满 (10000 条), 此条丢失");
  files_.clear();
  ASSERT_TRUE(append(journal, "NEW"));
  const std::vector<std::string> codes = pendingCodes(journal);
  // One successful append carried all 10,000 held reports along with its own, which comes last.
  ASSERT_EQ(codes.size(), kMaxHeldReports + 1);
  EXPECT_EQ(codes.front(), "H0");
  EXPECT_EQ(codes[kMaxHeldReports - 1], "H9999");
  EXPECT_EQ(codes.back(), "NEW");
}

// A cursor file that makes no sense never skips an entry: it is replaced by the start of
// the line at or before it (the journal's start when it belongs elsewhere), said once.
TEST_F(JournalTest, ACursorThatMakesNoSenseIsReplacedWithoutSkippingEntries) {
  UndeliveredJournal journal(logs());
  for (const char* code : {"C1", "C2", "C3"}) ASSERT_TRUE(append(journal, code));
  // The offset just after C1's line feed, which is where C2 begins.
  const uint64_t line = entryLine("C1").size() + 1;
  struct stat st {};
  ASSERT_EQ(::stat(journalPath().c_str(), &st), 0);
  // The cursor records the inode of the journal it belongs to. That is how a cursor left over from
  // a replaced journal is told from a valid one.
  const uint64_t inode = st.st_ino;
  // Two slots with rising sequence numbers, the highest readable one being the current position. A
  // write torn in one slot leaves the other to fall back on.
  const std::string good = encodeCursorSlot({2, inode, line}) + encodeCursorSlot({1, inode, line});
  struct Case {
    const char* name;
    std::optional<std::string> cursor;  // nothing: no cursor file
    std::string firstCode;
    std::string note;  // the start of what head() says, empty when nothing was wrong
  };
  // Where the position can be narrowed down, the start of that line is used: an offset 7 bytes
  // into the second line goes back to C2, not on to C3. An offset of 1048576 in this small file
  // says nothing about the position, so delivery starts at C1. Repeating an entry is accepted
  // here, skipping one is not.
  const std::vector<Case> cases = {
      {"no cursor file (an earlier version)", std::nullopt, "C1", ""},
      {"an empty cursor file", "", "C1", ""},
      {"a good cursor", good, "C2", ""},
      {"garbage", std::string(kCursorFileSize, 'x'), "C1", "游标文件无法读取 (160 字节)"},
      {"shorter than a slot", good.substr(0, 40), "C1", "游标文件无法读取 (40 字节)"},
      {"the newer slot torn, the older one stands",
       encodeCursorSlot({2, inode, 0}).substr(0, 30) + std::string(50, ' ') + encodeCursorSlot({1, inode, line}), "C2",
       ""},
      {"past the end", encodeCursorSlot({4, inode, 1 << 20}), "C1", "游标 1048576 超出文件末尾"},
      {"in the middle of a line", encodeCursorSlot({4, inode, line + 7}), "C2",
       "游标 " + std::to_string(line + 7) + " 指向一行的中间"},
      {"of a journal since replaced", encodeCursorSlot({4, inode + 1, line}), "C1", "游标属于已被替换的记录文件"},
      // Its successor would wrap to 0 and lose to it for ever: taken as damaged.
      {"a slot at the highest sequence, the other stands",
       encodeCursorSlot({4, inode, line}) + encodeCursorSlot({UINT64_MAX, inode, 0}), "C2", ""},
      {"only a slot at the highest sequence", std::string(kCursorSlotSize, ' ') + encodeCursorSlot({UINT64_MAX, inode, line}),
       "C1", "游标文件无法读取 (160 字节)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(journal.cursorPath());
    if (c.cursor) writeText(journal.cursorPath(), *c.cursor);
    // Listing is checked before head() repairs the cursor, so the plain reader has to reach the
    // same position by itself from the bad file.
    EXPECT_EQ(pendingCodes(journal).front(), c.firstCode);
    auto head = journal.head();
    ASSERT_TRUE(head && *head);
    EXPECT_EQ(parseUndeliveredLine((*head)->line.text).value().containerCode, c.firstCode);
    EXPECT_TRUE((*head)->cursorNote.starts_with(c.note)) << (*head)->cursorNote;
    // The check above passes for any note when none is expected, because every text starts with
    // the empty one. This one catches a note where there should be none.
    EXPECT_EQ((*head)->cursorNote.empty(), c.note.empty()) << (*head)->cursorNote;
    // Written back: the next look finds nothing wrong.
    EXPECT_EQ(journal.head().value()->cursorNote, "");
  }
}

// A cursor at the last sequence number starts the count again: every entry is delivered
// once, none again and again.
TEST_F(JournalTest, ACursorAtTheLastSequenceNumberStartsTheCountAgain) {
  UndeliveredJournal journal(logs());
  for (const char* code : {"C1", "C2", "C3"}) ASSERT_TRUE(append(journal, code));
  struct stat st {};
  ASSERT_EQ(::stat(journalPath().c_str(), &st), 0);
  // Both slots are filled, the higher number first, with the position at the journal's start. The
  // next move has no higher number left to use.
  writeText(journal.cursorPath(), encodeCursorSlot({kLastCursorSequence, st.st_ino, 0}) +
                                      encodeCursorSlot({kLastCursorSequence - 1, st.st_ino, 0}));
  std::vector<std::string> delivered;
  // Three entries need three moves and a fourth look that finds nothing. The limit of six lets a
  // cursor that stays in place show up as repeated codes instead of an endless loop.
  for (int step = 0; step < 6; ++step) {
    auto head = journal.head();
    ASSERT_TRUE(head);
    if (!*head) break;
    delivered.push_back(parseUndeliveredLine((*head)->line.text).value().containerCode);
    EXPECT_EQ((*head)->cursorNote, "");
    ASSERT_TRUE(journal.advance(**head));
  }
  EXPECT_EQ(delivered, (std::vector<std::string>{"C1", "C2", "C3"}));
  const std::optional<JournalCursor> cursor = decodeCursorFile(readText(journal.cursorPath()));
  ASSERT_TRUE(cursor.has_value());
  EXPECT_EQ(cursor->sequence, 4u);  // 1 and 2 for the restart, then one per move
}

TEST_F(JournalTest, AReplacementCutShortBeforeTheCursorMovesNeitherRepeatsNorSkips) {
  UndeliveredJournal journal(logs(), files_);
  ASSERT_TRUE(append(journal, "C1"));
  // The empty journal takes the name, then the cursor write fails: as a crash there would.
  auto head = journal.head();
  ASSERT_TRUE(head && *head);
  // C1 is the sole entry, so its delivery replaces the journal before writing the cursor. Breaking
  // that one write stops the work between the two steps.
  files_.failNext("pwrite", "undelivered.cursor", EIO, 1);
  // The caller is told of the failure although the entry has already left the journal.
  EXPECT_FALSE(journal.advance(**head));
  EXPECT_EQ(fs::file_size(journalPath()), 0u);
  // The new entry lands at the start of the replaced file, where an offset taken from the old file
  // would miss it.
  ASSERT_TRUE(append(journal, "C2"));
  head = journal.head();
  ASSERT_TRUE(head && *head);
  EXPECT_EQ(parseUndeliveredLine((*head)->line.text).value().containerCode, "C2");
  // The inode no longer matches, so reading starts at the beginning of the new file. C1 went with
  // the old file and cannot come back.
  EXPECT_EQ((*head)->cursorNote, "游标属于已被替换的记录文件, 从头开始");
}

TEST_F(JournalTest, TheDeliveredFrontIsRewrittenAwayOnceItIsOverAMebibyteAndHalfTheFile) {
  files_.skipSyncs(true);
  UndeliveredJournal journal(logs(), files_);
  std::string bytes;
  int n = 0;
  // Found by counting through the prepared bytes, so the expected moment of the rewrite does not
  // depend on the journal's own arithmetic.
  int half = -1;  // the first entry whose end passes half of the file
  while (bytes.size() < 3 * kCompactAfterBytes) bytes += undeliveredLine({kTime, "C" + std::to_string(n++), "A", "", "x"});
  // end is the offset just after entry i's line feed, so it is the cursor's position once entry i
  // has been delivered. The file is over three times the threshold, which puts its half well above
  // that threshold: the half decides when to rewrite.
  for (size_t end = 0, i = 0; half < 0; ++i) {
    end = bytes.find('\n', end) + 1;
    if (end > bytes.size() / 2) half = static_cast<int>(i);
  }
  fs::create_directories(logs());
  writeText(journalPath(), bytes);
  int delivered = 0;
  uint64_t sizeBefore = bytes.size();
  for (;; ++delivered) {
    auto head = journal.head();
    ASSERT_TRUE(head && *head);
    ASSERT_TRUE(journal.advance(**head));
    // Nothing is appended here, so a smaller file can only mean that the front was rewritten away.
    // Breaking out skips the increment, and delivered stays the index of the entry whose advance
    // did it.
    if (fs::file_size(journalPath()) < sizeBefore) break;
  }
  // Compacted just after the front passed half the file: the rest is all that is left.
  EXPECT_EQ(delivered, half);
  EXPECT_LT(fs::file_size(journalPath()), sizeBefore / 2 + 1);
  const std::vector<std::string> codes = pendingCodes(journal);
  // Entries 0 up to and including delivered are gone, which makes delivered + 1 of the n.
  ASSERT_EQ(codes.size(), static_cast<size_t>(n - delivered - 1));
  EXPECT_EQ(codes.front(), "C" + std::to_string(delivered + 1));
  // The rewrite gave the journal a new file, and the cursor was moved to it in the same call. A
  // cursor still naming the old file would leave a note here.
  EXPECT_EQ(journal.head().value()->cursorNote, "");
}

TEST_F(JournalTest, AppendsDuringDeliveriesAreNeverLost) {
  constexpr int kReports = 200;
  UndeliveredJournal journal(logs());
  std::thread station([&] {
    // A failed assertion leaves this lambda alone, not the test. The loop below then runs into its
    // deadline for want of entries.
    for (int i = 0; i < kReports; ++i) ASSERT_TRUE(append(journal, "C" + std::to_string(i)));
  });
  std::vector<std::string> taken;
  // Real time, as two real threads race here. The limit turns a lost entry into a failed test
  // instead of a loop without end.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (taken.size() < kReports && std::chrono::steady_clock::now() < deadline) {
    const auto head = journal.head();
    ASSERT_TRUE(head) << head.error().message;
    // Empty does not mean finished: the deliveries may simply have caught up with the station.
    if (!*head) continue;
    // The reader must not see a line the station is still writing, as advancing past half of it
    // would lose the rest.
    ASSERT_TRUE((*head)->line.complete);
    ASSERT_TRUE(journal.advance(**head));
    taken.push_back((*head)->line.text);
  }
  station.join();
  ASSERT_EQ(taken.size(), size_t{kReports});
  // Whole lines are compared in order, so a lost, repeated, swapped or mixed entry would show. The
  // journal is emptied and replaced whenever the deliveries catch up, which is when an append
  // could most easily go to the old file.
  for (int i = 0; i < kReports; ++i) EXPECT_EQ(taken[i], entryLine("C" + std::to_string(i)));
  EXPECT_EQ(pendingCodes(journal), std::vector<std::string>{});
}

TEST_F(JournalTest, ALineCutShortByACrashStaysALineOfItsOwn) {
  fs::create_directories(logs());
  const std::string torn = R"({"time":"2026-12-17 08:00:00","contai)";
  // Between the good entry and the torn one stand an empty line and one of spaces. The torn line
  // is the last and has no line feed.
  writeText(journalPath(), entryLine("C0") + "\n\n  \n" + torn);
  UndeliveredJournal journal(logs());
  // Blank lines are skipped. The torn line is still listed, even without its line feed, so that it
  // can be dealt with instead of vanishing.
  EXPECT_EQ(pendingLines(journal), (std::vector<std::string>{entryLine("C0"), torn}));
  ASSERT_TRUE(append(journal, "C1"));
  // The append had to end the torn line before adding its own. Otherwise C1 would have continued
  // it and become unreadable too.
  EXPECT_EQ(pendingLines(journal), (std::vector<std::string>{entryLine("C0"), torn, entryLine("C1")}));
}

TEST_F(JournalTest, ALineOverTheLimitIsReadCutWithoutHoldingItWhole) {
  fs::create_directories(logs());
  const std::string huge(3 * kMaxJournalLine, 'z');
  writeText(journalPath(), huge + "\n" + entryLine("C2") + "\n");
  UndeliveredJournal journal(logs());
  auto head = journal.head();
  ASSERT_TRUE(head && *head);
  EXPECT_TRUE((*head)->line.cut());
  EXPECT_EQ((*head)->line.text.size(), kMaxJournalLine);
  // The text stops at the limit, but the length is that of the whole line. The cursor needs the
  // full length to get past the line instead of landing inside it.
  EXPECT_EQ((*head)->line.length, huge.size());
  ASSERT_TRUE(journal.advance(**head));
  EXPECT_EQ(pendingCodes(journal), std::vector<std::string>{"C2"});
}

TEST(UndeliveredLine, CutsTheErrorAtACharacterBoundary) {
  std::string chinese;
  for (int i = 0; i < 300; ++i) chinese += "错";
  // The parser refuses text that is not valid UTF-8, so parsing alone already shows that no
  // character was cut in two.
  const auto entry = nlohmann::json::parse(undeliveredLine({kTime, "C", "A", "", chinese}));
  const std::string kept = entry.at("error").get<std::string>();
  EXPECT_EQ(kept.size(), 510u);  // 170 characters of 3 bytes: the 171st would pass 512
  EXPECT_EQ(kept, chinese.substr(0, 510));
}

TEST_F(JournalTest, RejectKeepsTheEntryOrTheRawLineWithTimeAndReason) {
  UndeliveredJournal journal(logs(), files_);
  // The time written is that of the rejection, a minute after the entry's own, which stays inside
  // the entry.
  ASSERT_TRUE(journal.reject(entryLine("C1"), "WMS API返回错误: 400 Bad Request, 响应: no", kTime + 60s));
  const std::string rejected = logs() + "/rejected.jsonl";
  // A new file: its directory entry is synced too.
  EXPECT_EQ(files_.calls(),
            (std::vector<std::string>{"open " + rejected, "write " + rejected, "fsync " + rejected, "open " + logs(),
                                      "fsync " + logs(), "close " + logs(), "close " + rejected}));
  // This line is not JSON and cannot be embedded as an object. It is kept as a string under "line"
  // instead of "entry", with its quotes and angle brackets escaped, so the rejected file stays one
  // valid JSON object a line.
  ASSERT_TRUE(journal.reject("{\"time\":\"x\",<b>", "未送达记录无法解析: …", kTime + 120s));
  EXPECT_EQ(
      readText(rejected),
      R"({"time":"2026-12-17 08:16:02","reason":"WMS API返回错误: 400 Bad Request, 响应: no","entry":)" +
          entryLine("C1") + "}\n" +
          R"({"time":"2026-12-17 08:17:02","reason":"未送达记录无法解析: …","line":"{\"time\":\"x\",\u003cb\u003e"})"
          "\n");

  files_.failNext("fsync", "rejected.jsonl", EIO);
  const Status failed = journal.reject(entryLine("C2"), "r", kTime);
  ASSERT_FALSE(failed);
  // The failure names the call and the file. The caller can then leave the entry in the journal
  // instead of moving past a rejection that may not be on disk.
  EXPECT_EQ(failed.error().message, "fsync " + rejected + ": Input/output error");
}

TEST_F(JournalTest, BacklogCountsEntriesAndReadsTheOldestTime) {
  UndeliveredJournal journal(logs());
  // Neither the directory nor the journal exists yet. That counts as an empty backlog, not as an
  // error.
  EXPECT_EQ(journal.backlog().value().entries, 0u);
  EXPECT_FALSE(journal.backlog().value().oldest.has_value());
  fs::create_directories(logs());
  writeText(journalPath(), entryLine("C1", kTime) + "\n" + entryLine("C2", kTime + 5s) + "\n");
  const JournalBacklog backlog = journal.backlog().value();
  EXPECT_EQ(backlog.entries, 2u);
  // The time is read back from the text of the first entry, which has whole seconds in local time.
  // The comparison is exact because kTime has no fraction and the fixture sets UTC.
  EXPECT_EQ(backlog.oldest, kTime);
}

// The gauges follow the files when another process (scanbridgectl, a person) changes them.
TEST_F(JournalTest, JournalGaugesFollowChangesMadeOutsideTheService) {
  UndeliveredJournal journal(logs());
  // An instance of its own, so the expected values do not depend on what other tests have counted.
  Metrics counted;
  ASSERT_TRUE(append(journal, "C1"));
  ASSERT_TRUE(append(journal, "C2"));
  ASSERT_TRUE(refreshJournalGauges(journal, counted));
  EXPECT_EQ(counted.journalEntries.value(), 2);
  EXPECT_EQ(counted.journalBytes.value(), static_cast<int64_t>(fs::file_size(journalPath())));
  EXPECT_EQ(counted.journalOldestUnixSeconds.value(), Metrics::unixSeconds(kTime));
  EXPECT_EQ(counted.journalRejectedEntries.value(), 0);

  // A second object on the same directory stands for another process: it shares the files with the
  // first journal, but nothing in memory.
  UndeliveredJournal outside(logs());
  ASSERT_TRUE(outside.reject(entryLine("R1"), "400", kTime));
  ASSERT_TRUE(refreshJournalGauges(journal, counted));
  EXPECT_EQ(counted.journalRejectedEntries.value(), 1);
  ASSERT_TRUE(outside.reject(entryLine("R2"), "400", kTime));  // appended in place
  ASSERT_TRUE(refreshJournalGauges(journal, counted));
  // The rejected file has grown under the same name, so noticing a new file would not be enough to
  // get this count right.
  EXPECT_EQ(counted.journalRejectedEntries.value(), 2);

  // The callback accepts both rejected entries. They go back to the journal, which then has 2 + 2
  // = 4 entries, and the rejected count falls to 0.
  ASSERT_EQ(outside.retryRejected([](std::string_view, std::string_view) { return true; }).value(), 2u);
  ASSERT_TRUE(refreshJournalGauges(journal, counted));
  EXPECT_EQ(counted.journalEntries.value(), 4);
  EXPECT_EQ(counted.journalBytes.value(), static_cast<int64_t>(fs::file_size(journalPath())));
  EXPECT_EQ(counted.journalRejectedEntries.value(), 0);

  // Edited by hand down to one later entry.
  writeText(journalPath(), entryLine("C5", kTime + 5s) + "\n");
  ASSERT_TRUE(refreshJournalGauges(journal, counted));
  EXPECT_EQ(counted.journalEntries.value(), 1);
  // The oldest time can move forward as well: it follows the first entry that is left, not the
  // earliest one ever seen.
  EXPECT_EQ(counted.journalOldestUnixSeconds.value(), Metrics::unixSeconds(kTime + 5s));
  // Nothing changed: the same answer again.
  ASSERT_TRUE(refreshJournalGauges(journal, counted));
  EXPECT_EQ(counted.journalEntries.value(), 1);
  EXPECT_EQ(counted.journalBytes.value(), static_cast<int64_t>(fs::file_size(journalPath())));
}

TEST(ParseUndeliveredLine, ReadsTheFieldsAndNamesWhatIsWrong) {
  const auto entry = parseUndeliveredLine(
      R"({"time":"2026-12-17 08:15:02","containerCode":"C\"1","locationCode":"A","pictureUrl":"http://p/1.jpg","error":"x"})");
  ASSERT_TRUE(entry) << entry.error().message;
  EXPECT_EQ(entry->containerCode, "C\"1");
  EXPECT_EQ(entry->locationCode, "A");
  EXPECT_EQ(entry->pictureUrl, "http://p/1.jpg");
  EXPECT_TRUE(entry->time.has_value());

  // A missing picture address reads as empty, and a time that cannot be read is left out. Neither
  // keeps the report from being sent, so the line is still accepted.
  const auto bare = parseUndeliveredLine(R"({"containerCode":"C","locationCode":"A","time":"yesterday"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->pictureUrl, "");
  EXPECT_FALSE(bare->time.has_value());

  // The container and location codes must be present as strings. A picture address may be missing,
  // but a value of another type is an error. The text after "not JSON" is the JSON library's own
  // wording, so a change there would show up here.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"({"containerCode":"C"})", "locationCode is missing or not a string"},
      {R"({"containerCode":7,"locationCode":"A"})", "containerCode is missing or not a string"},
      {R"({"containerCode":"C","locationCode":"A","pictureUrl":5})", "pictureUrl is missing or not a string"},
      {R"(["C","A"])", "not a JSON object"},
      {"garbage",
       "not JSON: parse error at line 1, column 1: syntax error while parsing value - invalid literal; last "
       "read: 'g'"},
  };
  for (const auto& [line, error] : bad) {
    const auto parsed = parseUndeliveredLine(line);
    ASSERT_FALSE(parsed) << line;
    EXPECT_EQ(parsed.error().message, error) << line;
  }
}

}  // namespace
