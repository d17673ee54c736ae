// The simulators' one reader of `fault …` console lines: the shared faults' words, each
// device's own, `once`, `none`, and the errors for anything else.
#include "linesim/common/fault.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "linesim/camera/camera_fault.h"
#include "linesim/modbus/modbus_simulator.h"
#include "linesim/scanner/scanner_simulator.h"

namespace {

using linesim::CameraFault;
using linesim::ModbusFault;
using linesim::ScannerFault;

// A fault as text, with what a case checks of it.
std::string describe(const ModbusFault& f) {
  // Faults are compared through this text, so a mismatch prints readable values. Of `raw` only the
  // length takes part.
  return fmt::format("kind {} code {} value {} delay {} raw {}", static_cast<int>(f.kind), f.code, f.value,
                     f.delay.count(), f.raw.size());
}
// The check picks this overload by the fault's type; each one prints the fields that the words of
// its device can set.
std::string describe(const ScannerFault& f) {
  return fmt::format("kind {} count {} piece {} delay {} flood {}", static_cast<int>(f.kind), f.count, f.pieceBytes,
                     f.delay.count(), f.floodBytes);
}
std::string describe(const CameraFault& f) {
  // The text goes in whole, a zero byte included, and its quotes make an empty text or a trailing
  // space visible.
  return fmt::format("kind {} text '{}' delay {} age {} copies {}", static_cast<int>(f.kind), f.text, f.delay.count(),
                     f.age.count(), f.copies);
}

// A console line after `fault`, and what it gives: the fault and its count, or the error.
template <typename F>
struct Case {
  std::string line;
  F fault;
  // How often the fault applies: -1 without `once`, 1 with it, 0 for `none`. For a refused line
  // neither this nor the fault is looked at.
  int count;
  std::string error;  // set: the line is refused with this text
};

// Runs a table of lines through a device's words. F is deduced from both arguments, so the cases
// and the words must belong to the same device. `base` is handed to the parser for reading
// numbers.
template <typename F>
void check(const std::vector<Case<F>>& cases, const std::vector<linesim::FaultWord<F>>& words, int base) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto choice = linesim::parseFault(c.line, words, base);
    if (!c.error.empty()) {
      // An ASSERT in a helper returns from the helper only: the rest of this table is skipped, the
      // test goes on.
      ASSERT_FALSE(choice);
      EXPECT_EQ(choice.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(choice) << choice.error().message;
    EXPECT_EQ(describe(choice->fault), describe(c.fault));
    EXPECT_EQ(choice->count, c.count);
  }
}

// Covers an unknown name, a missing or surplus argument and a number out of range alike. An
// argument that is no number gets a message that quotes it.
const std::string kUnknown = "unknown fault; try help";

TEST(FaultWordsTest, SplitsNameArgumentsAndOnce) {
  struct Split {
    std::string rest;
    std::string name;
    std::string args;
    int count;
  };
  // Spaces around the arguments go, those inside stay, as in `a b`. Escapes are still raw here:
  // the backslashes in the table are the characters typed, not control characters.
  const std::vector<Split> cases = {
      {"delay 100", "delay", "100", -1},
      {" delay 100 once", "delay", "100", 1},
      {"close once", "close", "", 1},
      {"close", "close", "", -1},
      {"wrong a b once", "wrong", "a b", 1},
      {"wrong  \\r\\n", "wrong", "\\r\\n", -1},
      // `once` counts only as a word of its own.
      {"wrong aonce", "wrong", "aonce", -1},
      {"", "", "", -1},
  };
  for (const auto& c : cases) {
    const auto line = linesim::splitFaultLine(c.rest);
    EXPECT_EQ(line.name, c.name) << c.rest;
    EXPECT_EQ(line.args, c.args) << c.rest;
    EXPECT_EQ(line.count, c.count) << c.rest;
  }
}

TEST(FaultWordsTest, ModbusWords) {
  using F = ModbusFault;
  // The limits are tested from both sides where they matter: 255 and 256 for a unit, 251 and 252
  // for a byte count. `none` yields a default fault with count 0, and the scanner's `burst` is
  // unknown here.
  const std::vector<Case<F>> cases = {
      {"delay 250", F::delayed(std::chrono::milliseconds(250)), -1, ""},
      {"delay 0x10 once", F::delayed(std::chrono::milliseconds(16)), 1, ""},
      {"delay 65536", {}, 0, kUnknown},
      {"delay abc", {}, 0, "'abc' is not a number; try help"},
      {"delay", {}, 0, kUnknown},
      {"noreply", F::noReply(), -1, ""},
      {"silence once", F::noReply(), 1, ""},
      {"close", F::close(), -1, ""},
      {"midframe once", F::closeMidFrame(), 1, ""},
      {"exception 4", F::exception(4), -1, ""},
      {"exception 256", {}, 0, kUnknown},
      {"tid 0x7777", F::transactionId(0x7777), -1, ""},
      {"pid 1", F::protocolId(1), -1, ""},
      {"unit 255", F::unitId(255), -1, ""},
      {"unit 256", {}, 0, kUnknown},
      {"length 300", F::lengthField(300), -1, ""},
      {"count 251", F::byteCount(251), -1, ""},
      {"count 252", {}, 0, kUnknown},
      {"refuse 4 once", F::writeRefused(4), 1, ""},
      {"echo 9", F::writeEcho(9), -1, ""},
      {"none", {}, 0, ""},
      {"close now", {}, 0, kUnknown},
      {"burst 3", {}, 0, kUnknown},
      {"bogus", {}, 0, kUnknown},
  };
  // Base 0 lets a prefix choose the number system, so `0x10` is 16 and `0x7777` can be typed as
  // such.
  check(cases, linesim::modbusFaultWords(), 0);
}

TEST(FaultWordsTest, ScannerWords) {
  using F = ScannerFault;
  // `batch` and `burst` need a number, and neither 0 for a batch nor 1000001 for a burst is
  // accepted. The second number of `pieces` is the pause in milliseconds, and `flood` falls back
  // to a default size. `none` takes no argument.
  const std::vector<Case<F>> cases = {
      {"batch 3", F::batch(3), -1, ""},
      {"batch 0", {}, 0, kUnknown},
      {"burst 2 once", F::burst(2), 1, ""},
      {"burst 1000001", {}, 0, kUnknown},
      {"burst", {}, 0, kUnknown},
      {"pieces 2", F::pieces(2), -1, ""},
      {"pieces 1 40 once", F::pieces(1, std::chrono::milliseconds(40)), 1, ""},
      {"pieces 1 2 3", {}, 0, kUnknown},
      {"pieces x", {}, 0, "'x' is not a number; try help"},
      {"silence", F::silence(), -1, ""},
      {"noreply once", F::silence(), 1, ""},
      {"flood", F::flood(), -1, ""},
      {"flood 4096", F::flood(4096), -1, ""},
      {"close once", F::close(), 1, ""},
      {"none", {}, 0, ""},
      {"none 1", {}, 0, kUnknown},
      {"delay 5", {}, 0, kUnknown},
  };
  check(cases, linesim::scannerFaultWords(), 10);
}

TEST(FaultWordsTest, CameraWords) {
  using F = CameraFault;
  // Text arguments have their escapes decoded: the typed `\r\n` becomes two control characters,
  // while `\x` without digits stays as it is. In `wrong once` the last word is taken as the count,
  // which leaves no text, so the line is refused.
  const std::vector<Case<F>> cases = {
      {"wrong ERR\\r\\n", F::wrongReply("ERR\r\n"), -1, ""},
      {"wrong a b once", F::wrongReply("a b"), 1, ""},
      {"wrong once", {}, 0, kUnknown},
      {"split", F::splitReply(), -1, ""},
      {"split 30", F::splitReply(0, std::chrono::milliseconds(30)), -1, ""},
      {"trailing \\x00", F::trailing(std::string(1, '\0')), -1, ""},
      // The camera's own `silence` and `close`: no photo, and close after the reply.
      {"silence", F::silence(), -1, ""},
      {"close once", F::closeAfterReply(), 1, ""},
      {"stream", F::stream(), -1, ""},
      {"stream ok\\r", F::stream("ok\r"), -1, ""},
      {"burst", F::burst(), -1, ""},
      {"burst 3 once", F::burst(3), 1, ""},
      {"burst 0", {}, 0, kUnknown},
      {"nofile", F::noFile(), -1, ""},
      {"late", F::lateFile(), -1, ""},
      {"late 200", F::lateFile(std::chrono::milliseconds(200)), -1, ""},
      {"wrongdir other\\x", F::wrongSubdir("other\\x"), -1, ""},
      {"old 60", F::oldFile(std::chrono::seconds(60)), -1, ""},
      {"old", {}, 0, kUnknown},
      {"noreply", {}, 0, kUnknown},
      {"none", {}, 0, ""},
  };
  check(cases, linesim::cameraFaultWords(), 10);
}

// Every name in a device's table reaches its own word, and help shows each word once.
TEST(FaultWordsTest, EveryWordIsReachableAndHelped) {
  // Takes any device's table, checks its names and returns its help text for the checks below.
  const auto reachable = [](const auto& words) {
    std::vector<linesim::FaultSyntax> syntaxes;
    for (size_t i = 0; i < words.size(); ++i) {
      // Comparing the index, not just success, also catches a name used twice: the lookup gives
      // one index, so the other word would fail.
      for (const auto name : words[i].syntax.names) EXPECT_EQ(linesim::findFaultWord(words, name), i) << name;
      syntaxes.push_back(words[i].syntax);
    }
    return linesim::faultHelp(syntaxes, 24);
  };
  const std::string modbus = reachable(linesim::modbusFaultWords());
  // Names with the same meaning share one help line, joined by a bar.
  EXPECT_NE(modbus.find("  fault noreply | silence"), std::string::npos);
  const std::string camera = reachable(linesim::cameraFaultWords());
  EXPECT_NE(camera.find("  fault burst [N]"), std::string::npos);
  // The first and last match coincide only if the text does not occur twice, so the camera's own
  // `close` is not listed beside a shared one.
  EXPECT_EQ(camera.find("  fault close"), camera.rfind("  fault close"));
  const std::string scanner = reachable(linesim::scannerFaultWords());
  // No brackets here, unlike the camera's `[N]`: the scanner refuses `burst` without a number.
  EXPECT_NE(scanner.find("  fault burst N "), std::string::npos);
  EXPECT_NE(scanner.find("  fault none"), std::string::npos);
}

}  // namespace
