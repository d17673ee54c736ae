// The scanner simulator seen from a bare TCP connection: replies in order, the fallback,
// what it records, and each fault.
#include "linesim/scanner/scanner_simulator.h"

#include <gtest/gtest.h>

#include <string>

#include "net/tcp_stream.h"

namespace {

using linesim::ScannerFault;
using linesim::ScannerSimulator;
using namespace std::chrono_literals;

class ScannerSimulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ScannerSimulator::Options options;
    options.replies = {"A1$", "B2$", "C3$"};
    auto started = ScannerSimulator::start(options);
    ASSERT_TRUE(started) << started.error().message;
    sim = std::move(*started);
    auto stream = net::TcpStream::connect("127.0.0.1", sim->port(), 2s);
    ASSERT_TRUE(stream) << stream.error().message;
    conn = std::move(*stream);
  }

  // Sends `command`, then reads until `bytes` bytes came or the connection ends; returns
  // what came, and "<EOF>" appended when the connection ended.
  std::string exchange(std::string_view command, size_t bytes) {
    if (!command.empty()) {
      EXPECT_TRUE(conn.writeAll(command, net::deadlineIn(2s)));
    }
    std::string got;
    uint8_t buf[4096];
    while (got.size() < bytes) {
      auto n = conn.readSome(std::span(buf, std::min(sizeof buf, bytes - got.size())), net::deadlineIn(5s));
      if (!n) return got + (n.error().message == "EOF" ? "<EOF>" : "<" + n.error().message + ">");
      got.append(reinterpret_cast<const char*>(buf), *n);
    }
    return got;
  }

  std::unique_ptr<ScannerSimulator> sim;
  net::TcpStream conn;
};

TEST_F(ScannerSimulatorTest, AnswersEachCommandWithTheNextReplyThenTheFallback) {
  EXPECT_EQ(exchange("T", 3), "A1$");
  EXPECT_EQ(exchange("xxTyy", 3), "B2$");  // the command is found among other bytes
  EXPECT_EQ(exchange("TT", 10), "C3$NoRead$");
  sim->setFallbackReply("");
  sim->addReply("D4");
  EXPECT_EQ(exchange("T", 2), "D4");
  EXPECT_EQ(sim->received(), "TxxTyyTTT");
  EXPECT_EQ(sim->commandCount(), 5u);
}

TEST_F(ScannerSimulatorTest, FaultsBendTheAnswer) {
  sim->setFault(ScannerFault::batch(2), 1);
  EXPECT_EQ(exchange("T", 6), "A1$B2$");
  sim->setFault(ScannerFault::pieces(1, 5ms), 1);
  EXPECT_EQ(exchange("T", 3), "C3$");
  sim->setFault(ScannerFault::flood(100000, "ab"), 1);
  std::string flood;
  while (flood.size() < 100000) flood += "ab";
  EXPECT_EQ(exchange("T", 100000), flood);
  // Silence answers nothing and keeps the list: the reply comes with the next command.
  sim->setReplies({"E5$"});
  sim->setFault(ScannerFault::silence(), 1);
  EXPECT_TRUE(conn.writeAll(std::string_view("T"), net::deadlineIn(2s)));
  EXPECT_EQ(exchange("T", 3), "E5$");
  EXPECT_EQ(sim->commandCount(), 5u);
  sim->push("P$");
  EXPECT_EQ(exchange("", 2), "P$");
  sim->setFault(ScannerFault::close());
  EXPECT_EQ(exchange("T", 1), "<EOF>");
  EXPECT_TRUE(sim->waitFor([&] { return sim->connectionsClosed() == 1; }, 10s));
}

TEST_F(ScannerSimulatorTest, ABurstRepeatsOneReplyThenTheScannerBehaves) {
  sim->setFault(ScannerFault::burst(3), 1);
  EXPECT_EQ(exchange("T", 9), "A1$A1$A1$");
  EXPECT_EQ(exchange("T", 3), "B2$");
  EXPECT_EQ(sim->commandCount(), 2u);
}

}  // namespace
