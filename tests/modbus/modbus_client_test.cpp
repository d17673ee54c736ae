// ModbusClient against the in-process device simulator: trigger reads by function code,
// the read-log throttle, barcode assembly and the errors of each operation.
#include "station/modbus_device.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "linesim/modbus/modbus_simulator.h"
#include "modbus/modbus_test_support.h"
#include "support/fake_clock.h"

namespace {

using Bytes = std::vector<uint8_t>;
using linesim::ModbusFault;
using linesim::ModbusSimulator;
using modbus_test::MemorySink;
using namespace std::chrono_literals;

// Runs a ModbusClient over real loopback TCP against a simulated device and checks three things:
// the value returned, the exact request bytes the device received and the log lines captured in
// memory. A test first fills the simulator's tables and edits config, then creates and connects a
// client, and only then arms a fault, so that the fault meets the read. The clock is fake, so the
// log throttle is driven by explicit advances and not by waiting.
class ModbusClientTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a null
  // simulator. The config can only be built after the start, because it needs the port the
  // simulator is listening on.
  void SetUp() override {
    auto started = ModbusSimulator::start();
    ASSERT_TRUE(started) << started.error().message;
    sim = std::move(*started);
    config = modbus_test::deviceConfig(sim->port());
    logger.setOutput(sink);
  }

  // Uses EXPECT because the ASSERT macros return void and cannot be used in a function with a
  // result. After a failed connect the caller still gets the client, and its following read fails
  // as well.
  std::unique_ptr<ModbusClient> connectedClient() {
    auto client = NewModbusClient(config, logger, clock);
    const auto ok = client->Connect();
    EXPECT_TRUE(ok) << ok.error().message;
    return client;
  }

  std::unique_ptr<ModbusSimulator> sim;
  Config config;
  FakeClock clock;
  // Members are initialised in declaration order, so clock has to stay above logger, which takes
  // it in its constructor.
  Logger logger{clock};
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
};

// For function codes 1 and 2 the bit itself is the result and TriggerValue is not compared: coil 3
// is on and gives true even with value 0. For 3 and 4 the register must equal the low 16 bits of
// TriggerValue, so input register 6, holding 1, gives false against 2 although it is not zero.
TEST_F(ModbusClientTest, TriggerByFunctionCode) {
  struct Case {
    int64_t funCode, addr, value;
    bool expected;
    std::string reading;
  };
  sim->setCoil(3, true);
  sim->setDiscreteInput(4, false);
  sim->setHoldingRegister(5, 7);
  sim->setInputRegister(6, 1);
  sim->setHoldingRegister(8, 0);
  sim->setHoldingRegister(9, 65535);
  const std::vector<Case> cases = {
      {1, 3, 0, true, "FC1 addr=3 value=true"},
      {1, 65536 + 3, 0, true, "FC1 addr=3 value=true"},  // low 16 bits sent and logged
      {1, 4, 1, false, "FC1 addr=4 value=false"},
      {2, 4, 1, false, "FC2 addr=4 value=false"},
      {3, 5, 7, true, "FC3 addr=5 value=7"},
      {3, 5, 8, false, "FC3 addr=5 value=7"},
      {4, 6, 2, false, "FC4 addr=6 value=1"},
      {4, 6, 1, true, "FC4 addr=6 value=1"},
      {3, 8, 0, true, "FC3 addr=8 value=0"},       // a register resting at 0 with value 0
      {3, 8, 65536, true, "FC3 addr=8 value=0"},   // 65536 counts as 0
      {3, 9, -1, true, "FC3 addr=9 value=65535"},  // -1 counts as 65535
  };
  for (const auto& c : cases) {
    config.Modbus.TriggerFunCode = c.funCode;
    config.Modbus.TriggerAddr = c.addr;
    config.Modbus.TriggerValue = c.value;
    // Cleared before connecting, so the expected log holds the connect line as well as the
    // reading.
    sink->clear();
    sim->clearRequests();
    // A new client for each case has no earlier reading to throttle against and numbers its
    // request 1, which the expected bytes rely on.
    auto client = connectedClient();
    const auto level = client->ReadTrigger();
    ASSERT_TRUE(level) << c.reading << ": " << level.error().message;
    EXPECT_EQ(*level, c.expected) << c.reading;
    EXPECT_EQ(sink->lines(), (std::vector<std::string>{"info ModbusClient.Connect 成功连接到Modbus设备",
                                                       "info ModbusClient.logTriggerRead 读取触发位: " + c.reading}));
    const auto requests = sim->requests();
    ASSERT_EQ(requests.size(), 1u);
    // The configured address is wider than the protocol field: 65536 + 3 becomes 3 here, as it
    // must on the wire.
    const auto addr = static_cast<uint16_t>(c.addr);
    // The header is transaction id 1, protocol id 0, length 6 and unit 1. Function, address and a
    // quantity of 1 follow, with the high byte first. For FC3 at address 5 the tail is 3, 0, 5, 0,
    // 1.
    EXPECT_EQ(requests[0], (Bytes{0, 1, 0, 0, 0, 6, 1, static_cast<uint8_t>(c.funCode), static_cast<uint8_t>(addr >> 8),
                                  static_cast<uint8_t>(addr), 0, 1}))
        << c.reading;
  }
}

// A bad function code does not stop Connect; it is reported by each read. The second pass shows
// that the first failure changes nothing, and the simulator's request list stays empty across all
// the clients.
TEST_F(ModbusClientTest, UnsupportedTriggerCodeSendsNothingOnEveryRead) {
  // Code 5 exists in Modbus but writes a coil, so it is no trigger read. The -1 shows that the
  // message prints the configured number in full, with no narrowing to a byte.
  for (int64_t code : {0, 5, -1}) {
    config.Modbus.TriggerFunCode = code;
    auto client = connectedClient();
    for (int i = 0; i < 2; ++i) {
      const auto level = client->ReadTrigger();
      ASSERT_FALSE(level);
      EXPECT_EQ(level.error().message, "不支持的触发位功能码: " + std::to_string(code));
    }
  }
  EXPECT_TRUE(sim->requests().empty());
}

TEST_F(ModbusClientTest, TriggerReadFailures) {
  struct Case {
    int64_t funCode;
    ModbusFault fault;
    std::string error;
  };
  // An exception reply carries the function code plus 128, hence 131 for FC3 and 129 for FC1. One
  // coil or input needs one value byte and one register needs two, so a byte count of 1 is already
  // wrong for FC3.
  const std::vector<Case> cases = {
      {3, ModbusFault::exception(2),
       "读取触发位失败(FC3): modbus: exception '2' (illegal data address), function '131'"},
      {1, ModbusFault::exception(1), "读取触发位失败(FC1): modbus: exception '1' (illegal function), function '129'"},
      {4, ModbusFault::unitId(3), "读取触发位失败(FC4): modbus: response unit id '3' does not match request '1'"},
      // Well-framed replies that carry no trigger value (or half a register) answer
      // another quantity than the 1 asked for.
      {1, ModbusFault::rawReply({0, 0, 0, 0, 0, 3, 1, 1, 0}),
       "读取触发位失败(FC1): modbus: response byte count '0' does not match quantity '1' asked for"},
      {2, ModbusFault::rawReply({0, 0, 0, 0, 0, 3, 1, 2, 0}),
       "读取触发位失败(FC2): modbus: response byte count '0' does not match quantity '1' asked for"},
      {3, ModbusFault::rawReply({0, 0, 0, 0, 0, 4, 1, 3, 1, 7}),
       "读取触发位失败(FC3): modbus: response byte count '1' does not match quantity '1' asked for"},
      {4, ModbusFault::rawReply({0, 0, 0, 0, 0, 3, 1, 4, 0}),
       "读取触发位失败(FC4): modbus: response byte count '0' does not match quantity '1' asked for"},
      {3, ModbusFault::byteCount(4),
       "读取触发位失败(FC3): modbus: response byte count '4' does not match quantity '1' asked for"},
  };
  for (const auto& c : cases) {
    config.Modbus.TriggerFunCode = c.funCode;
    auto client = connectedClient();
    // The fault is armed for a single request, so it does not leak into the next case.
    sim->setFault(c.fault, 1);
    sink->clear();
    const auto level = client->ReadTrigger();
    ASSERT_FALSE(level) << c.error;
    EXPECT_EQ(level.error().message, c.error);
    EXPECT_TRUE(sink->lines().empty()) << "a failed read logs no reading";
    EXPECT_TRUE(client->IsConnected()) << "the client leaves reconnecting to the station";
  }
}

// Covers both ways of being disconnected: never connected, and connected then closed. Reads must
// report this themselves and not open a connection on their own.
TEST_F(ModbusClientTest, NotConnected) {
  auto client = NewModbusClient(config, logger, clock);
  EXPECT_FALSE(client->IsConnected());
  EXPECT_EQ(client->ReadTrigger().error().message, "Modbus未连接");
  EXPECT_EQ(client->ReadBarcodeString().error().message, "Modbus未连接");
  ASSERT_TRUE(client->Connect());
  client->Disconnect();
  EXPECT_EQ(client->ReadTrigger().error().message, "Modbus未连接");
  // Connect can return before the simulator's side has counted the connection, so the count is
  // awaited and not read once.
  EXPECT_TRUE(sim->waitFor([&] { return sim->connectionsAccepted() == 1; }, 10s));
  EXPECT_TRUE(sim->requests().empty());
}

TEST_F(ModbusClientTest, ConnectFailureKeepsTheClientDisconnected) {
  // The port is taken while the simulator still runs; stopping it then leaves nothing listening
  // there, and the dial is refused.
  const auto port = sim->port();
  sim->stop();
  auto client = NewModbusClient(config, logger, clock);
  const auto ok = client->Connect();
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().message,
            "连接Modbus设备失败: dial tcp 127.0.0.1:" + std::to_string(port) + ": Connection refused");
  EXPECT_FALSE(client->IsConnected());
  EXPECT_TRUE(sink->lines().empty());
}

// The third read comes after a reconnect but adds no log line: the value is unchanged and the fake
// clock has not moved, so the throttle's memory outlives the connection. Transaction ids do not,
// and they run 1, 2 and then 1 again.
TEST_F(ModbusClientTest, DisconnectLogsOnEveryCallAndReconnectRestartsTransactionIds) {
  auto client = NewModbusClient(config, logger, clock);
  client->Disconnect();  // never connected: nothing to close, still logged
  ASSERT_TRUE(client->Connect());
  ASSERT_TRUE(client->ReadTrigger());
  ASSERT_TRUE(client->ReadTrigger());
  client->Disconnect();
  client->Disconnect();
  ASSERT_TRUE(sim->waitForClosed(1, 10s));
  ASSERT_TRUE(client->Connect());
  ASSERT_TRUE(client->ReadTrigger());
  std::vector<int> ids;
  // The first two bytes of a request are its transaction id, high byte first.
  for (const auto& r : sim->requests()) ids.push_back(r[0] << 8 | r[1]);
  EXPECT_EQ(ids, (std::vector<int>{1, 2, 1}));
  EXPECT_EQ(sink->lines(), (std::vector<std::string>{
                               "info ModbusClient.Disconnect 已断开Modbus连接",
                               "info ModbusClient.Connect 成功连接到Modbus设备",
                               "info ModbusClient.logTriggerRead 读取触发位: FC1 addr=0 value=false",
                               "info ModbusClient.Disconnect 已断开Modbus连接",
                               "info ModbusClient.Disconnect 已断开Modbus连接",
                               "info ModbusClient.Connect 成功连接到Modbus设备",
                           }));
}

// The quiet period counts from the previous reading, not from the last logged one. The readings at
// 0, 0, 30 and 60 s give one line; the one at 91 s is logged because 31 s have passed since the
// reading at 60 s. A change of value is logged at once, with no time passing.
TEST_F(ModbusClientTest, TriggerLogThrottle) {
  auto client = connectedClient();
  sink->clear();
  // ASSERT inside the lambda returns from the lambda only, so the test goes on after a failed read
  // and the final comparison shows the missing lines.
  auto read = [&] { ASSERT_TRUE(client->ReadTrigger()); };
  read();  // first reading: logged
  read();  // same, no time passed: quiet
  clock.advance(30s);
  read();  // same, exactly 30 s after the previous reading: quiet
  clock.advance(30s);
  read();  // quiet again: each reading restarts the quiet period
  clock.advance(31s);
  read();  // more than 30 s since the previous reading: logged
  sim->setCoil(0, true);
  read();  // changed: logged
  sim->setCoil(0, false);
  read();  // changed back: logged
  EXPECT_EQ(sink->messages(), (std::vector<std::string>{
                                  "ModbusClient.logTriggerRead 读取触发位: FC1 addr=0 value=false",
                                  "ModbusClient.logTriggerRead 读取触发位: FC1 addr=0 value=false",
                                  "ModbusClient.logTriggerRead 读取触发位: FC1 addr=0 value=true",
                                  "ModbusClient.logTriggerRead 读取触发位: FC1 addr=0 value=false",
                              }));
}

// A register holds two characters, so the quantity is half the length rounded up, and the surplus
// character is cut off: length 7 asks for 4 registers, gets 8 bytes and keeps 7. Zero and negative
// lengths fall back to 100 characters, which is 50 registers.
TEST_F(ModbusClientTest, BarcodeLengthsAndQuantities) {
  std::string text;
  // The text has no zero byte, which would end a barcode early, and its 260 characters exceed the
  // longest read of 250. The result's length therefore depends on the setting alone.
  for (int i = 0; i < 260; ++i) text.push_back(static_cast<char>('A' + i % 26));
  sim->setString(ModbusSimulator::Table::HoldingRegisters, 10, text);
  struct Case {
    int64_t maxLength;
    int quantity;
    size_t length;
  };
  const std::vector<Case> cases = {
      {0, 50, 100}, {-4, 50, 100}, {1, 1, 1}, {7, 4, 7}, {8, 4, 8}, {250, 125, 250},
  };
  for (const auto& c : cases) {
    config.Modbus.StringMaxLength = c.maxLength;
    sim->clearRequests();
    auto client = connectedClient();
    const auto barcode = client->ReadBarcodeString();
    ASSERT_TRUE(barcode) << c.maxLength << ": " << barcode.error().message;
    EXPECT_EQ(*barcode, text.substr(0, c.length)) << c.maxLength;
    ASSERT_EQ(sim->requests().size(), 1u);
    EXPECT_EQ(sim->requests()[0], (Bytes{0, 1, 0, 0, 0, 6, 1, 3, 0, 10, 0, static_cast<uint8_t>(c.quantity)}))
        << c.maxLength;
  }
}

TEST_F(ModbusClientTest, BarcodeAbove250FailsEveryReadWithoutSending) {
  // 251 is the first length too large, as it needs 126 registers. The largest int64_t shows that
  // the quantity is checked at full width, before it could be narrowed to the 16-bit field.
  for (int64_t maxLength : std::vector<int64_t>{251, 252, 9223372036854775807}) {
    config.Modbus.StringMaxLength = maxLength;
    auto client = connectedClient();
    // Halving before adding the remainder avoids the overflow that (maxLength + 1) / 2 would have
    // at the largest value. 251 gives 125 + 1 = 126.
    const int64_t quantity = maxLength / 2 + maxLength % 2;
    for (int i = 0; i < 2; ++i) {
      const auto barcode = client->ReadBarcodeString();
      ASSERT_FALSE(barcode);
      EXPECT_EQ(barcode.error().message, "读取条码字符串失败: modbus: quantity '" + std::to_string(quantity) +
                                             "' must be between '1' and '125',");
    }
  }
  EXPECT_TRUE(sim->requests().empty());
}

TEST_F(ModbusClientTest, BarcodeStopsAtFirstZeroByte) {
  struct Case {
    std::vector<uint16_t> registers;
    std::string barcode;
  };
  // Each register yields its high byte first. 0x4300 is "C" and then zero, so the text ends after
  // "ABC" and 0x4445 is ignored; 0x0043 starts with the zero, so its "C" is lost too.
  const std::vector<Case> cases = {
      {{0x4142, 0x4300, 0x4445}, "ABC"},
      {{0x4142, 0x0043, 0x4445}, "AB"},
      {{0x0041, 0x4243}, ""},                       // first high byte zero: empty
      {{0xC3A9, 0x20FF, 0x0000}, "\xC3\xA9 \xFF"},  // bytes as they are, no trimming
  };
  config.Modbus.StringMaxLength = 6;
  for (const auto& c : cases) {
    // A length of 6 reads three registers, while the third case sets only two. The last one keeps
    // 0x4445 from the case before, which does not matter because the text ends at the first byte.
    for (size_t i = 0; i < c.registers.size(); ++i)
      sim->setHoldingRegister(static_cast<uint16_t>(10 + i), c.registers[i]);
    auto client = connectedClient();
    const auto barcode = client->ReadBarcodeString();
    ASSERT_TRUE(barcode) << barcode.error().message;
    EXPECT_EQ(*barcode, c.barcode);
  }
}

TEST_F(ModbusClientTest, BarcodeFromInputRegistersAndUnsupportedCodes) {
  // Four characters fill registers 65534 and 65535, the last two addresses of the table.
  sim->setString(ModbusSimulator::Table::InputRegisters, 65534, "XYZW");
  config.Modbus.StringFunCode = 4;
  config.Modbus.StringAddr = 65534 + 65536;  // low 16 bits are sent
  config.Modbus.StringMaxLength = 4;
  auto client = connectedClient();
  EXPECT_EQ(client->ReadBarcodeString().value(), "XYZW");

  // 1 and 2 are valid for triggers but read single bits, so they are refused here. 259 is 256 + 3
  // and would pass as FC3 if the code were cut to a byte before the check.
  for (int64_t code : {0, 1, 2, 5, 259}) {
    config.Modbus.StringFunCode = code;
    auto other = connectedClient();
    const auto barcode = other->ReadBarcodeString();
    ASSERT_FALSE(barcode);
    EXPECT_EQ(barcode.error().message, "不支持的字符串读取功能码: " + std::to_string(code));
  }
  // The one request is the successful FC4 read above; the refused codes sent nothing.
  EXPECT_EQ(sim->requests().size(), 1u);
}

TEST_F(ModbusClientTest, BarcodeReadFailure) {
  auto client = connectedClient();
  // Armed after connecting. Function 131 in the message is 3 + 128, so the default barcode read
  // uses FC3.
  sim->setFault(ModbusFault::exception(3), 1);
  const auto barcode = client->ReadBarcodeString();
  ASSERT_FALSE(barcode);
  EXPECT_EQ(barcode.error().message, "读取条码字符串失败: modbus: exception '3' (illegal data value), function '131'");
}

}  // namespace
