// The scanner side of ScannerClient against the in-process scanner simulator: how
// replies are cut at the delimiter, what is dropped before a command and what stays
// buffered without one, the failures that disconnect, the reply length cap, and the log
// lines.
#include "station/scanner_device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "linesim/common/tcp_server.h"
#include "linesim/scanner/scanner_simulator.h"
#include "scanner/scanner_test_support.h"
#include "support/fake_clock.h"
#include "support/memory_sink.h"

namespace {

using linesim::ScannerFault;
using linesim::ScannerSimulator;
using namespace scannertest;

class ScannerClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger.setOutput(sink);
    freshScanner();
  }

  // A new simulator with nothing queued, received or counted; the section points at it.
  void freshScanner() {
    sim = nullptr;
    auto started = ScannerSimulator::start({});
    ASSERT_TRUE(started) << started.error().message;
    sim = std::move(*started);
    config = scannerConfig(1, sim->port());
  }

  ScannerClient& connected() {
    client = std::make_unique<ScannerClient>(config, logger, clock, shortReads());
    auto ok = client->ConnectScanner();
    EXPECT_TRUE(ok) << ok.error().message;
    return *client;
  }

  std::string endpoint() const { return "127.0.0.1:" + std::to_string(config.Scanner.ScannerPort); }

  // A read's outcome as one text: the barcode, or "error: <message>".
  static std::string outcome(const Result<std::string>& r) { return r ? *r : "error: " + r.error().message; }

  std::unique_ptr<ScannerSimulator> sim;
  Config config;
  FakeClock clock;
  Logger logger{clock};
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  std::unique_ptr<ScannerClient> client;
};

TEST_F(ScannerClientTest, ReadsOneReplyAndLogsEachStep) {
  sim->setReplies({"BOX-0042$"});
  auto& scanner = connected();
  EXPECT_EQ(outcome(scanner.ReadBarcode()), "BOX-0042");
  EXPECT_EQ(sim->received(), "T");
  EXPECT_EQ(sink->lines(), (std::vector<std::string>{
                               "info ScannerClient.ConnectScanner 成功连接到扫码枪 " + endpoint(),
                               "info ScannerClient.ReadBarcode 已向扫码枪发送触发命令: T",
                               "info ScannerClient.ReadBarcode 从扫码枪读取到响应: BOX-0042$",
                           }));
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(ScannerClientTest, RepliesEndAtTheFirstByteOfTheDelimiterSetting) {
  struct Case {
    std::string name;
    std::string delimiter;
    std::vector<std::string> replies;
    ScannerFault fault;
    std::vector<std::string> barcodes;  // one read each
  };
  const std::vector<Case> cases = {
      {"dollar", "$", {"ABC$"}, {}, {"ABC"}},
      {"line feed keeps the carriage return", "\n", {"ABC\r\n"}, {}, {"ABC\r"}},
      // The rest of the setting is left behind and dropped before the next command.
      {"two-character setting ends at its first", "$#", {"A1$#", "B2$#"}, {}, {"A1", "B2"}},
      {"UTF-8 character ends at its first byte",
       "\xC2\xA7",
       {"ABC\xC2\xA7", "DEF\xC2\xA7"},
       {},
       {"ABC", "DEF"}},
      // B2 answered the first command, not the second: dropped, never handed out.
      {"two replies in one segment", "$", {"A1$", "B2$", "C3$"}, ScannerFault::batch(2), {"A1", "C3"}},
      {"only the delimiter", "$", {"$", "X$"}, {}, {"", "X"}},
      {"one reply byte by byte", "$", {"BOX-0042$"}, ScannerFault::pieces(1, 2ms), {"BOX-0042"}},
      {"any other byte", "\x01", {std::string("\0\xFF\x01", 3)}, {}, {std::string("\0\xFF", 2)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    freshScanner();
    config.Scanner.BarcodeDelimiter = c.delimiter;
    sim->setReplies(c.replies);
    sim->setFault(c.fault, 1);
    auto& scanner = connected();
    std::vector<std::string> barcodes;
    for (size_t i = 0; i < c.barcodes.size(); ++i) barcodes.push_back(outcome(scanner.ReadBarcode()));
    EXPECT_EQ(barcodes, c.barcodes);
    // Every read sent the command and got the answer to it.
    EXPECT_TRUE(sim->waitFor([&] { return sim->commandCount() == c.barcodes.size(); }, 10s));
    EXPECT_TRUE(scanner.IsScannerConnected());
  }
}

TEST_F(ScannerClientTest, FailedReadDisconnectsAndDropsThePartialReply) {
  struct Case {
    std::string name;
    std::string sentFirst;  // pushed before the command: the start of a reply
    ScannerFault fault;
    std::string error;  // after "读取扫码枪响应失败: "; "timeout" for the socket's time-out text
  };
  const std::vector<Case> cases = {
      {"silence", "", ScannerFault::silence(), "timeout"},
      {"reply without delimiter", "PART", ScannerFault::silence(), "timeout"},
      {"scanner closes", "PART", ScannerFault::close(), "EOF"},
      {"flood without delimiter", "", ScannerFault::flood(), "reply exceeds the limit of 65536 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    freshScanner();
    const std::string error = c.error == "timeout" ? "read tcp " + endpoint() + ": i/o timeout" : c.error;
    auto& scanner = connected();
    ASSERT_TRUE(sim->waitFor([&] { return sim->connectionsOpen() == 1; }, 10s));
    sim->push(c.sentFirst);
    sim->setFault(c.fault, 1);
    sink->clear();
    EXPECT_EQ(outcome(scanner.ReadBarcode()), "error: 读取扫码枪响应失败: " + error);
    EXPECT_FALSE(scanner.IsScannerConnected());
    EXPECT_EQ(sink->lines().back(), "info ScannerClient.DisconnectScanner 已断开扫码枪连接");
    // A new connection starts with an empty buffer: nothing of before comes back.
    sim->setReplies({"NEXT$"});
    ASSERT_TRUE(scanner.ConnectScanner());
    EXPECT_EQ(outcome(scanner.ReadBarcode()), "NEXT");
  }
}

TEST_F(ScannerClientTest, ANegativeTimeoutStillServesACompleteBufferedReply) {
  // Without a command nothing is dropped: the scanner's own replies come out in order.
  config.Scanner.BarcodeCommand = "";
  auto& scanner = connected();
  ASSERT_TRUE(sim->waitFor([&] { return sim->connectionsOpen() == 1; }, 10s));
  sim->push("A1$B2$");
  EXPECT_EQ(outcome(scanner.ReadBarcode()), "A1");
  sim->push("C3$");
  config.Scanner.ReadTimeoutSeconds = -1;
  EXPECT_EQ(outcome(scanner.ReadBarcode()), "B2");
  // C3$ may already wait on the socket: a deadline in the past fails the read all the same.
  EXPECT_EQ(outcome(scanner.ReadBarcode()), "error: 读取扫码枪响应失败: read tcp " + endpoint() + ": i/o timeout");
  EXPECT_FALSE(scanner.IsScannerConnected());
}

TEST_F(ScannerClientTest, AScannerThatBurstsOnceNeverHandsOutAStaleBarcode) {
  struct Case {
    std::string name;
    ScannerFault fault;
  };
  const std::vector<Case> cases = {
      {"a few copies, all in the buffer", ScannerFault::burst(100)},
      // More than the socket buffers hold: the scanner is still sending when the next
      // command is due.
      {"megabytes of copies", ScannerFault::burst(300000)},
      {"other codes", ScannerFault::batch(5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    freshScanner();
    sim->setReplies({"BOX-1$", "BOX-2$", "BOX-3$", "BOX-4$", "BOX-5$", "BOX-6$", "BOX-7$"});
    sim->setFault(c.fault, 1);
    auto& scanner = connected();
    const std::string first = outcome(scanner.ReadBarcode());
    EXPECT_EQ(first, "BOX-1");
    sink->clear();
    // Each later box gets the answer to its own command; nothing of the burst comes back.
    std::vector<std::string> later;
    for (int i = 0; i < 2; ++i) later.push_back(outcome(scanner.ReadBarcode()));
    const size_t used = c.fault.kind == ScannerFault::Kind::Batch ? c.fault.count : 1;
    EXPECT_EQ(later, (std::vector<std::string>{"BOX-" + std::to_string(used + 1), "BOX-" + std::to_string(used + 2)}));
    EXPECT_EQ(sim->commandCount(), 3u);
    // The burst cost one new connection, taken before the second command was sent.
    EXPECT_EQ(sim->connectionsAccepted(), 2u);
    const auto lines = sink->lines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_TRUE(lines[0].starts_with("warning ScannerClient.ReadBarcode 丢弃扫码枪连接上未取走的旧响应 (")) << lines[0];
    EXPECT_EQ(lines[1], "info ScannerClient.DisconnectScanner 已断开扫码枪连接");
    EXPECT_EQ(lines[2], "info ScannerClient.ConnectScanner 成功连接到扫码枪 " + endpoint());
    EXPECT_EQ(lines[3], "info ScannerClient.ReadBarcode 已向扫码枪发送触发命令: T");
    EXPECT_TRUE(scanner.IsScannerConnected());
  }
}

TEST_F(ScannerClientTest, ANewConnectionThatFailsAfterABurstLeavesTheScannerDisconnected) {
  sim->setReplies({"BOX-1$"});
  sim->setFault(ScannerFault::burst(10), 1);
  auto& scanner = connected();
  EXPECT_EQ(outcome(scanner.ReadBarcode()), "BOX-1");
  // Stopping the simulator closes the connection as well; the copies already sent stay
  // in the reader's buffer.
  sim->stop();
  EXPECT_EQ(outcome(scanner.ReadBarcode()), "error: 连接扫码枪失败: dial tcp " + endpoint() + ": Connection refused");
  EXPECT_FALSE(scanner.IsScannerConnected());
}

TEST_F(ScannerClientTest, EmptyCommandSendsNothingAndWaitsForWhatTheScannerSends) {
  config.Scanner.BarcodeCommand = "";
  auto& scanner = connected();
  ASSERT_TRUE(sim->waitFor([&] { return sim->connectionsOpen() == 1; }, 10s));
  sim->push("AUTO-1$");
  EXPECT_EQ(outcome(scanner.ReadBarcode()), "AUTO-1");
  EXPECT_EQ(sim->received(), "");
  EXPECT_EQ(sink->messages().back(), "ScannerClient.ReadBarcode 从扫码枪读取到响应: AUTO-1$");
  EXPECT_EQ(sink->messages().size(), 2u);  // connect and reply, no send line
}

TEST_F(ScannerClientTest, WithoutAConnectionReadsFailAndDisconnectOnlyLogs) {
  ScannerClient scanner(config, logger, clock, shortReads());
  EXPECT_EQ(outcome(scanner.ReadBarcode()), "error: 扫码枪未连接");
  EXPECT_TRUE(sink->lines().empty());
  scanner.DisconnectScanner();
  EXPECT_EQ(sink->lines(), std::vector<std::string>{"info ScannerClient.DisconnectScanner 已断开扫码枪连接"});
  sim->stop();
  auto refused = scanner.ConnectScanner();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "连接扫码枪失败: dial tcp " + endpoint() + ": Connection refused");
  EXPECT_FALSE(scanner.IsScannerConnected());
}

TEST_F(ScannerClientTest, CommandThatCannotBeSentDisconnects) {
  // A peer that never reads: a command larger than both socket buffers cannot go out.
  std::atomic<bool> release{false};
  auto peer = linesim::TcpServer::start([&](int) {
    while (!release.load()) std::this_thread::sleep_for(1ms);
  });
  ASSERT_TRUE(peer);
  config.Scanner.ScannerPort = (*peer)->port();
  config.Scanner.BarcodeCommand = std::string(32 << 20, 'T');
  auto& scanner = connected();
  EXPECT_EQ(outcome(scanner.ReadBarcode()), "error: 发送触发命令失败: write tcp " + endpoint() + ": i/o timeout");
  EXPECT_FALSE(scanner.IsScannerConnected());
  release = true;
}

}  // namespace
