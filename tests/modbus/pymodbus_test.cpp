// The client and the station against an independent peer: Debian's pymodbus server,
// run as a child process from tests/modbus/pymodbus_server.py on loopback.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "modbus/modbus_tcp.h"
#include "modbus/modbus_test_support.h"
#include "station/modbus_device.h"
#include "station/modbus_station.h"
#include "support/fake_clock.h"

namespace {

using modbus_test::MemorySink;
using namespace std::chrono_literals;

// The shell command in pymodbusAvailable() spells this same path out, so the two must change
// together or the probe would test a different interpreter from the one start() runs.
constexpr const char* kPython = "/usr/bin/python3";

// Tests skip on a false result. The module is really imported in a short-lived interpreter,
// because an executable python3 alone does not show that pymodbus is installed.
bool pymodbusAvailable() {
  if (::access(kPython, X_OK) != 0) return false;
  // The result is the shell's wait status, which is zero just when the import ran and exited
  // cleanly; the redirections keep an import error out of the test output.
  const int rc = std::system("/usr/bin/python3 -c 'import pymodbus.server.async_io' >/dev/null 2>&1");
  return rc == 0;
}

// The server process: started with initial values, stopped by its PID.
class PymodbusServer {
 public:
  // Stopping here reaps the child even when a failed ASSERT leaves the test body early.
  ~PymodbusServer() { stop(); }

  // Starts the script and waits (bounded) for the port it listens on.
  ::testing::AssertionResult start(const std::vector<std::string>& values) {
    // O_CLOEXEC makes the four original descriptors vanish in the child at execv, while the dup2
    // copies on 0 and 1 do not inherit the flag and stay open. Without it the server would also
    // hold the write end of its own input and never see it end.
    int toChild[2], fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) {
      return ::testing::AssertionFailure() << "pipe failed";
    }
    const std::string script = std::string(SCANBRIDGE_SOURCE_DIR) + "/tests/modbus/pymodbus_server.py";
    // The port passed is 0, so the number clients must use is taken from the server's first output
    // line. Unit 1 matches the SlaveID in deviceConfig() and the unit given to TcpTransport below.
    std::vector<std::string> args = {kPython, script, "--port", "0", "--unit", "1"};
    args.insert(args.end(), values.begin(), values.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(toChild[0], 0);
      ::dup2(fromChild[1], 1);
      // The pointers refer into the strings of args, which stay alive until execv replaces the
      // process; execv needs the closing null pointer. If it returns at all, _exit(127) ends the
      // child without running the test program's exit handlers.
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(kPython, argv.data());
      ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    // The parent has just closed its copies of the child's ends. That is what lets a read on out_
    // report the end of the stream once the server exits, instead of waiting for the whole bound.
    in_ = toChild[1];
    out_ = fromChild[0];
    // Checked only after both descriptors are stored, so that stop() can still close them; with
    // pid_ at -1 it skips the kill.
    if (pid_ < 0) return ::testing::AssertionFailure() << "fork failed";
    const std::string line = readLine(20s);
    if (line.rfind("port ", 0) != 0) return ::testing::AssertionFailure() << "no port from the server: " << line;
    // "port 40213" gives 40213: the prefix checked above is five characters long.
    port_ = static_cast<uint16_t>(std::stoi(line.substr(5)));
    return ::testing::AssertionSuccess();
  }

  // Sends "set TABLE ADDR VALUE..." and waits for its "ok".
  ::testing::AssertionResult set(const std::string& command) {
    // set("co 0 1") sends the line "set co 0 1".
    const std::string line = "set " + command + "\n";
    if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      return ::testing::AssertionFailure() << "write to server failed";
    }
    // Waiting for the answer keeps commands and replies in step and makes sure the new value is in
    // place before the test's next poll or read.
    const std::string answer = readLine(10s);
    if (answer != "ok") return ::testing::AssertionFailure() << "server answered: " << answer;
    return ::testing::AssertionSuccess();
  }

  uint16_t port() const { return port_; }

  // Can be called repeatedly: each resource is released only while its member is valid, and the
  // members are reset afterwards. Resetting pid_ after waitpid keeps a later call from signalling
  // an unrelated process that got the same PID.
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    in_ = out_ = -1;
  }

 private:
  // Reads one byte at a time so that nothing after the line feed is taken from the pipe; the next
  // call finds it there. The line comes back without its line feed. A time-out or an ended server
  // is reported as a suffix on the text, which fails the caller's comparison and shows up in its
  // message.
  std::string readLine(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::string line;
    for (;;) {
      // Worked out again on each pass, so a server that trickles bytes cannot stretch the bound.
      // The cast drops fractions, so less than one millisecond left counts as expired.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return line + " (timed out)";
      pollfd p{out_, POLLIN, 0};
      // Both a poll time-out and an interrupted poll go back to the deadline check, which alone
      // decides when to give up.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char c = 0;
      if (::read(out_, &c, 1) != 1) return line + " (server ended)";
      if (c == '\n') return line;
      line.push_back(c);
    }
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  uint16_t port_ = 0;
};

class PymodbusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp() keeps the test body from running, so no test tries to start a missing
    // server.
    if (!pymodbusAvailable()) GTEST_SKIP() << "/usr/bin/python3 with pymodbus is not installed";
    logger.setOutput(sink);
  }

  // The port is known only once the server runs, so config is filled here; tests adjust it
  // afterwards and then build their client or station from it.
  void startServer(const std::vector<std::string>& values) {
    ASSERT_TRUE(server.start(values));
    config = modbus_test::deviceConfig(server.port());
  }

  PymodbusServer server;
  Config config;
  FakeClock clock;
  // Built from clock, which therefore has to be declared before it.
  Logger logger{clock};
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
};

TEST_F(PymodbusTest, TriggerByEachFunctionCode) {
  startServer({"co:3=1", "di:4=1", "hr:5=7", "ir:6=65535"});
  struct Case {
    int64_t funCode, addr, value;
    bool expected;
    std::string reading;
  };
  // For the bit tables the level is the bit itself: the value column is 0 and a set bit still
  // reads true. For registers the value is compared modulo 65536, so -1 matches 65535 and 65536
  // matches 0.
  const std::vector<Case> cases = {
      {1, 3, 0, true, "FC1 addr=3 value=true"},  {1, 2, 0, false, "FC1 addr=2 value=false"},
      {2, 4, 0, true, "FC2 addr=4 value=true"},  {3, 5, 7, true, "FC3 addr=5 value=7"},
      {3, 5, 6, false, "FC3 addr=5 value=7"},    {4, 6, -1, true, "FC4 addr=6 value=65535"},
      {3, 0, 65536, true, "FC3 addr=0 value=0"},
  };
  for (const auto& c : cases) {
    config.Modbus.TriggerFunCode = c.funCode;
    config.Modbus.TriggerAddr = c.addr;
    config.Modbus.TriggerValue = c.value;
    // Cleared for each case so that the last message checked below belongs to this read.
    sink->clear();
    auto client = NewModbusClient(config, logger, clock);
    ASSERT_TRUE(client->Connect());
    const auto level = client->ReadTrigger();
    ASSERT_TRUE(level) << c.reading << ": " << level.error().message;
    EXPECT_EQ(*level, c.expected) << c.reading;
    EXPECT_EQ(sink->messages().back(), "ModbusClient.logTriggerRead 读取触发位: " + c.reading);
  }
}

TEST_F(PymodbusTest, ExceptionReplyCarriesTheReplyFunctionCode) {
  startServer({});
  config.Modbus.TriggerFunCode = 3;
  config.Modbus.TriggerAddr = 500;  // beyond the server's 200 registers
  auto client = NewModbusClient(config, logger, clock);
  ASSERT_TRUE(client->Connect());
  const auto level = client->ReadTrigger();
  ASSERT_FALSE(level);
  // The peer answers function 3 with its top bit set: 3 + 128 = 131.
  EXPECT_EQ(level.error().message, "读取触发位失败(FC3): modbus: exception '2' (illegal data address), function '131'");
}

TEST_F(PymodbusTest, BarcodeLengths) {
  startServer({});
  // "ABCDEFGHIJ..." over 130 registers from 10.
  std::string command = "hr 10";
  // Two letters go into each register, high byte first: register 10 holds 'A' << 8 | 'B' = 0x4142.
  // The alphabet starts again after 13 registers. The 130 registers hold 260 bytes, more than the
  // longest successful read takes.
  std::string text;
  for (int i = 0; i < 130; ++i) {
    const char a = static_cast<char>('A' + (2 * i) % 26), b = static_cast<char>('A' + (2 * i + 1) % 26);
    text += a;
    text += b;
    command += " " + std::to_string(a << 8 | b);
  }
  ASSERT_TRUE(server.set(command));
  struct Case {
    int64_t maxLength;
    std::string expected;  // or the error
    bool ok;
  };
  // A length of 0 falls back to 100 bytes. An odd length is rounded up to whole registers and the
  // text cut back: 7 bytes need 4 registers. 250 bytes are exactly the 125 registers one request
  // may ask for; 251 would need 126 and fails.
  const std::vector<Case> cases = {
      {0, text.substr(0, 100), true},
      {7, text.substr(0, 7), true},
      {250, text.substr(0, 250), true},
      {251, "读取条码字符串失败: modbus: quantity '126' must be between '1' and '125',", false},
  };
  for (const auto& c : cases) {
    config.Modbus.StringMaxLength = c.maxLength;
    auto client = NewModbusClient(config, logger, clock);
    ASSERT_TRUE(client->Connect());
    const auto barcode = client->ReadBarcodeString();
    if (c.ok) {
      ASSERT_TRUE(barcode) << c.maxLength << ": " << barcode.error().message;
      EXPECT_EQ(*barcode, c.expected);
    } else {
      ASSERT_FALSE(barcode);
      EXPECT_EQ(barcode.error().message, c.expected);
    }
  }
}

TEST_F(PymodbusTest, StationReportsOnRisingEdge) {
  // High byte first, these registers spell "AB", "C1" and "23". A length of 20 reads registers 10
  // to 19, and the expected barcode holds nothing of the unset ones after the text.
  startServer({"hr:10=0x4142", "hr:11=0x4331", "hr:12=0x3233"});
  config.Modbus.StringFunCode = 3;
  config.Modbus.StringMaxLength = 20;
  // The report callback captures this by reference, so it is declared before the station that
  // calls it.
  std::vector<std::string> reports;
  Metrics metrics;
  const StationContext context{config, logger, clock,
                               [&](std::string_view barcode, std::string_view, Clock::WallTime) {
                                 reports.emplace_back(barcode);
                                 return ReportResult{};
                               },
                               metrics};
  ModbusConnector station(context);
  station.pollOnce();  // trigger clear
  EXPECT_TRUE(reports.empty());
  ASSERT_TRUE(server.set("co 0 1"));
  station.pollOnce();
  station.pollOnce();  // still set: no second report
  EXPECT_EQ(reports, std::vector<std::string>{"ABC123"});
  // The station has to poll once while the coil is clear; otherwise setting it again would not be
  // a new edge.
  ASSERT_TRUE(server.set("co 0 0"));
  station.pollOnce();
  // Written before the coil is set, so the poll that sees the edge reads the new text. 0x3400 is
  // '4' and a zero byte, which turns "ABC123" into "ABC14".
  ASSERT_TRUE(server.set("hr 12 0x3400"));
  ASSERT_TRUE(server.set("co 0 1"));
  station.pollOnce();
  EXPECT_EQ(reports, (std::vector<std::string>{"ABC123", "ABC14"}));
  // Each of the five polls slept once for the configured 100 ms, on the fake clock.
  EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::nanoseconds>(5, 100ms));
}

// The register writes against an independent device: each is echoed as the client
// expects, and what was written reads back.
TEST_F(PymodbusTest, WritesWithSixAndSixteenReadBack) {
  startServer({"hr:20=9"});
  modbus::TcpTransport transport("127.0.0.1", server.port(), 1);
  modbus::Client client(transport);
  ASSERT_TRUE(client.readHoldingRegisters(20, 1));
  const auto single = client.writeRegister(20, 21);
  ASSERT_TRUE(single) << single.error().message;
  // 0xABCD has two different bytes, so a swapped byte order would show in the read-back below.
  const uint16_t values[] = {0, 0xABCD, 65535};
  const auto multiple = client.writeRegisters(30, values);
  ASSERT_TRUE(multiple) << multiple.error().message;
  const uint16_t one[] = {4};
  // Function 16 also has to work for a single register; 199 is the last of the device's 200.
  const auto byCode = client.write(modbus::kWriteMultipleRegisters, 199, one);
  ASSERT_TRUE(byCode) << byCode.error().message;

  const auto back = client.readHoldingRegisters(20, 1);
  ASSERT_TRUE(back) << back.error().message;
  // Reads return raw bytes, high byte first, so the value 21 comes back as 0, 21.
  EXPECT_EQ(*back, (std::vector<uint8_t>{0, 21}));
  const auto backMany = client.readHoldingRegisters(30, 3);
  ASSERT_TRUE(backMany) << backMany.error().message;
  EXPECT_EQ(*backMany, (std::vector<uint8_t>{0, 0, 0xAB, 0xCD, 0xFF, 0xFF}));
  EXPECT_EQ(client.readHoldingRegisters(199, 1).value(), (std::vector<uint8_t>{0, 4}));

  // Past the device's 200 registers: refused with the device's exception.
  const auto refused = client.writeRegister(500, 1);
  ASSERT_FALSE(refused);
  // 134 is function 6 with the top bit set, 6 + 128.
  EXPECT_EQ(refused.error().message, "modbus: exception '2' (illegal data address), function '134'");
  EXPECT_TRUE(refused.error().is(ErrorKind::Refused));
}

}  // namespace
