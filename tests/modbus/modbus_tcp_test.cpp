// The transport and client against the in-process device simulator on loopback.
#include "modbus/modbus_tcp.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "linesim/modbus/modbus_simulator.h"

namespace modbus {
namespace {

using Bytes = std::vector<uint8_t>;
using linesim::ModbusFault;
using linesim::ModbusSimulator;
using namespace std::chrono_literals;

constexpr auto kBound = 10s;  // upper bound for waiting on a condition

// Drives the Modbus TCP transport and the client above it over a loopback connection to a
// simulated device. Client turns a call into a request and checks the reply, while TcpTransport
// owns the socket, the transaction counter and the timeouts. Calling connect() first is optional,
// because a request opens the connection when there is none. Tests declare the transport before
// the client that refers to it, so it is destroyed after the client.
class ModbusTcpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = ModbusSimulator::start();
    ASSERT_TRUE(started) << started.error().message;
    sim = std::move(*started);
  }

  // Returns a transport that has not connected yet, so a test can still count connections from
  // zero or call connect() itself.
  std::unique_ptr<TcpTransport> transport(TransportOptions options = {}, uint8_t unit = 1) {
    return std::make_unique<TcpTransport>("127.0.0.1", sim->port(), unit, options);
  }

  // Transaction ids of the requests the device received, in order.
  std::vector<int> transactionIds() const {
    std::vector<int> ids;
    // The transaction id is the first two bytes of the frame, high byte first.
    for (const auto& r : sim->requests()) ids.push_back(r[0] << 8 | r[1]);
    return ids;
  }

  std::unique_ptr<ModbusSimulator> sim;
};

TEST_F(ModbusTcpTest, SendsExactRequestAndReturnsValueBytes) {
  sim->setHoldingRegister(0x0102, 0xBEEF);
  sim->setHoldingRegister(0x0103, 0x0042);
  auto t = transport({}, 0x11);
  ASSERT_TRUE(t->connect());
  Client client(*t);
  const auto values = client.readHoldingRegisters(0x0102, 2);
  ASSERT_TRUE(values) << values.error().message;
  // The result holds the register bytes only, high byte first; the header, function code and byte
  // count have been stripped.
  EXPECT_EQ(*values, (Bytes{0xBE, 0xEF, 0x00, 0x42}));
  ASSERT_EQ(sim->requests().size(), 1u);
  // The length field of 6 counts what follows it: unit, function, two address bytes and two
  // quantity bytes.
  EXPECT_EQ(sim->requests()[0], (Bytes{0, 1, 0, 0, 0, 6, 0x11, 3, 0x01, 0x02, 0, 2}));
}

// Input register 7 is set while holding register 7 reads as zero, so a mix-up of the two tables
// would show.
TEST_F(ModbusTcpTest, ReadsEachTableByItsFunction) {
  for (uint16_t a : {0, 2, 9}) sim->setCoil(a, true);
  sim->setDiscreteInput(65535, true);
  sim->setInputRegister(7, 0x1234);
  auto t = transport();
  Client client(*t);
  // Bits are packed from the lowest address upwards, eight to a byte. Coils 0 and 2 give 0b101,
  // and coil 9 is bit 1 of the second byte; the bits above the ten asked for are zero.
  EXPECT_EQ(client.readCoils(0, 10).value(), (Bytes{0b101, 0b10}));
  EXPECT_EQ(client.readDiscreteInputs(65535, 1).value(), (Bytes{1}));
  EXPECT_EQ(client.readInputRegisters(7, 1).value(), (Bytes{0x12, 0x34}));
  EXPECT_EQ(client.readHoldingRegisters(7, 1).value(), (Bytes{0, 0}));
}

// The counter belongs to the transport object, so a second transport starts at 1 again although
// the device is the same.
TEST_F(ModbusTcpTest, TransactionIdsStartAtOneForEachTransport) {
  auto first = transport();
  ASSERT_TRUE(first->connect());
  Client a(*first);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(a.readCoils(0, 1));
  ASSERT_TRUE(first->close());
  auto second = transport();
  ASSERT_TRUE(second->connect());
  Client b(*second);
  ASSERT_TRUE(b.readCoils(0, 1));
  EXPECT_EQ(transactionIds(), (std::vector<int>{1, 2, 3, 1}));
  EXPECT_EQ(sim->connectionsAccepted(), 2u);
}

// An idle close is invisible to the caller: the next request reconnects by itself. The same
// transport object goes on counting, so the third request has id 3 on the second connection.
TEST_F(ModbusTcpTest, IdleCloseReopensOnNextRequestAndKeepsCounting) {
  auto t = transport({.idleTimeout = 50ms});
  ASSERT_TRUE(t->connect());
  Client client(*t);
  ASSERT_TRUE(client.readCoils(0, 1));
  ASSERT_TRUE(client.readCoils(0, 1));
  // Waiting until the device sees the close ensures that the next read really has to reopen the
  // connection.
  ASSERT_TRUE(sim->waitForClosed(1, kBound)) << "the idle connection was not closed";
  const auto values = client.readCoils(0, 1);
  ASSERT_TRUE(values) << values.error().message;
  EXPECT_EQ(transactionIds(), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(sim->connectionsAccepted(), 2u);
}

// When the silent reopening fails, the read returns the dial error itself, not an end-of-file from
// the old connection.
TEST_F(ModbusTcpTest, ReopenAfterIdleCloseFailsWithConnectError) {
  auto t = transport({.idleTimeout = 50ms});
  ASSERT_TRUE(t->connect());
  Client client(*t);
  ASSERT_TRUE(client.readCoils(0, 1));
  ASSERT_TRUE(sim->waitForClosed(1, kBound));
  const auto port = sim->port();
  sim->stop();
  const auto values = client.readCoils(0, 1);
  ASSERT_FALSE(values);
  EXPECT_EQ(values.error().message, "dial tcp 127.0.0.1:" + std::to_string(port) + ": Connection refused");
}

TEST_F(ModbusTcpTest, QuantityIsCheckedBeforeAnythingIsSent) {
  auto t = transport();
  Client client(*t);
  // 125 registers are the most one read can carry; the limit for bits is separate, and 2001 coils
  // are one too many.
  const auto values = client.readHoldingRegisters(0, 126);
  ASSERT_FALSE(values);
  EXPECT_EQ(values.error().message, "modbus: quantity '126' must be between '1' and '125',");
  // Not even a connection was opened, so the quantity is checked before the transport is used.
  EXPECT_EQ(sim->connectionsAccepted(), 0u);
  EXPECT_FALSE(client.readCoils(0, 2001));
  EXPECT_TRUE(sim->requests().empty());
}

TEST_F(ModbusTcpTest, FaultyRepliesFailWithTheirCheck) {
  struct Case {
    std::string name;
    ModbusFault fault;
    std::string error;
  };
  // Each reply breaks one rule. Transaction id 0x7777 is 30583. A length of 1 covers only the unit
  // id and leaves no function code. The "count" reply announces 4 data bytes but carries 2,
  // whereas byteCount(4) disagrees with the one register asked for, which needs 2. A close before
  // any byte gives "EOF", and one inside a frame gives "unexpected EOF".
  const std::vector<Case> cases = {
      {"exception", ModbusFault::exception(2), "modbus: exception '2' (illegal data address), function '131'"},
      {"busy", ModbusFault::exception(6), "modbus: exception '6' (server device busy), function '131'"},
      {"transaction id", ModbusFault::transactionId(0x7777),
       "modbus: response transaction id '30583' does not match request '1'"},
      {"protocol id", ModbusFault::protocolId(1), "modbus: response protocol id '1' does not match request '0'"},
      {"unit id", ModbusFault::unitId(9), "modbus: response unit id '9' does not match request '1'"},
      {"length zero", ModbusFault::lengthField(0), "modbus: length in response header '0' must not be zero"},
      {"length 300", ModbusFault::lengthField(300),
       "modbus: length in response header '300' must not greater than '254'"},
      {"no function code", ModbusFault::rawReply({0, 0, 0, 0, 0, 1, 1}),
       "modbus: length in response '1' does not match pdu data length '0'"},
      {"empty data", ModbusFault::rawReply({0, 0, 0, 0, 0, 2, 1, 3}), "modbus: response data is empty"},
      {"count", ModbusFault::rawReply({0, 0, 0, 0, 0, 5, 1, 3, 4, 0, 1}),
       "modbus: response data size '2' does not match count '4'"},
      {"no register for one", ModbusFault::byteCount(0),
       "modbus: response byte count '0' does not match quantity '1' asked for"},
      {"two registers for one", ModbusFault::byteCount(4),
       "modbus: response byte count '4' does not match quantity '1' asked for"},
      {"closed mid-frame", ModbusFault::closeMidFrame(), "unexpected EOF"},
      {"closed", ModbusFault::close(), "EOF"},
  };
  for (const auto& c : cases) {
    sim->setFault(c.fault, 1);
    // A fresh transport keeps the request id at 1, which the expected messages name, and carries
    // nothing over from a connection the previous case broke.
    auto t = transport();
    Client client(*t);
    const auto values = client.readHoldingRegisters(0, 1);
    ASSERT_FALSE(values) << c.name;
    EXPECT_EQ(values.error().message, c.error) << c.name;
  }
}

// The device said no, the reply is garbage, the link broke or went quiet: each failure
// carries its kind, so a caller can tell them apart without reading the text.
TEST_F(ModbusTcpTest, FailuresCarryTheirKind) {
  struct Case {
    std::string name;
    ModbusFault fault;
    ErrorKind kind;
  };
  // An exception is a valid answer and counts as Refused; a reply that fails a check is Malformed.
  // Both ways of closing are LinkBroken, and only silence is TimedOut.
  const std::vector<Case> cases = {
      {"exception", ModbusFault::exception(2), ErrorKind::Refused},
      {"transaction id", ModbusFault::transactionId(0x7777), ErrorKind::Malformed},
      {"unit id", ModbusFault::unitId(9), ErrorKind::Malformed},
      {"length zero", ModbusFault::lengthField(0), ErrorKind::Malformed},
      {"count", ModbusFault::rawReply({0, 0, 0, 0, 0, 5, 1, 3, 4, 0, 1}), ErrorKind::Malformed},
      {"byte count", ModbusFault::byteCount(0), ErrorKind::Malformed},
      {"closed mid-frame", ModbusFault::closeMidFrame(), ErrorKind::LinkBroken},
      {"closed", ModbusFault::close(), ErrorKind::LinkBroken},
      {"silent", ModbusFault::noReply(), ErrorKind::TimedOut},
  };
  for (const auto& c : cases) {
    sim->setFault(c.fault, 1);
    // The short timeout bounds the wait in the silent case.
    auto t = transport({.timeout = 200ms});
    Client client(*t);
    const auto values = client.readHoldingRegisters(0, 1);
    ASSERT_FALSE(values) << c.name;
    EXPECT_TRUE(values.error().is(c.kind)) << c.name << ": " << values.error().message;
  }
  sim->setFault(ModbusFault{});

  // Settings the client cannot use fail before anything is sent.
  auto t = transport();
  Client client(*t);
  EXPECT_TRUE(client.readHoldingRegisters(0, 126).error().is(ErrorKind::Config));
  // Function 5 writes a coil, so the generic read rejects it as a configuration error.
  EXPECT_TRUE(client.read(5, 0, 1).error().is(ErrorKind::Config));
  // Each case used its own transport and so one connection; the two configuration errors added
  // none.
  EXPECT_EQ(sim->connectionsAccepted(), static_cast<size_t>(cases.size()));

  const auto port = sim->port();
  sim->stop();
  auto gone = std::make_unique<TcpTransport>("127.0.0.1", port, 1);
  EXPECT_TRUE(gone->connect().error().is(ErrorKind::LinkBroken));
}

// With a length of 0 the client cannot tell where the frame ends, and the bytes behind the header
// are still arriving. If they stayed in the stream, the next reply would be parsed from the middle
// of the old one.
TEST_F(ModbusTcpTest, BadLengthDropsTheRestSoTheNextReplyIsClean) {
  sim->setHoldingRegister(0, 0x0A0B);
  sim->setFault(ModbusFault::lengthField(0), 1);
  auto t = transport();
  Client client(*t);
  ASSERT_FALSE(client.readHoldingRegisters(0, 1));
  // The failed request left the connection open; the next reply is read from its start.
  const auto values = client.readHoldingRegisters(0, 1);
  ASSERT_TRUE(values) << values.error().message;
  EXPECT_EQ(*values, (Bytes{0x0A, 0x0B}));
  // One connection in total shows that the recovery came from discarding the bytes and not from
  // reconnecting.
  EXPECT_EQ(sim->connectionsAccepted(), 1u);
}

TEST_F(ModbusTcpTest, UnansweredRequestTimesOut) {
  sim->setFault(ModbusFault::noReply());
  auto t = transport({.timeout = 200ms});
  Client client(*t);
  const auto values = client.readCoils(0, 1);
  ASSERT_FALSE(values);
  // The text begins with "read tcp", unlike the "dial tcp" of a failed connection, so the two
  // stages can be told apart.
  EXPECT_EQ(values.error().message, "read tcp 127.0.0.1:" + std::to_string(sim->port()) + ": i/o timeout");
}

TEST_F(ModbusTcpTest, ConnectFailureNamesTheEndpoint) {
  const auto port = sim->port();
  sim->stop();
  auto t = transport();
  const auto ok = t->connect();
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().message, "dial tcp 127.0.0.1:" + std::to_string(port) + ": Connection refused");
}

TEST_F(ModbusTcpTest, WritesRegistersWithSixAndSixteen) {
  auto t = transport({}, 0x11);
  Client client(*t);
  ASSERT_TRUE(client.writeRegister(100, 21));
  const uint16_t values[] = {0x1234, 0, 0xFFFF};
  // Three registers from 0xFFFD end exactly at 0xFFFF, the last address.
  ASSERT_TRUE(client.writeRegisters(0xFFFD, values));
  const uint16_t one[] = {7};
  // The generic write keeps the function it is given: a single value with function 16 still goes
  // out in the multiple-register form and is not turned into function 6.
  ASSERT_TRUE(client.write(kWriteMultipleRegisters, 5, one));

  // Function 6 has a fixed length of 6. Function 16 adds a byte count and two bytes per value: for
  // three values 1 + 1 + 2 + 2 + 1 + 6 = 13, and for one value 9.
  EXPECT_EQ(sim->requests(), (std::vector<Bytes>{
                                 {0, 1, 0, 0, 0, 6, 0x11, 6, 0, 100, 0, 21},
                                 {0, 2, 0, 0, 0, 13, 0x11, 16, 0xFF, 0xFD, 0, 3, 6, 0x12, 0x34, 0, 0, 0xFF, 0xFF},
                                 {0, 3, 0, 0, 0, 9, 0x11, 16, 0, 5, 0, 1, 2, 0, 7},
                             }));
  EXPECT_EQ(sim->writes(), (std::vector<linesim::ModbusWrite>{
                               {6, 100, {21}}, {16, 0xFFFD, {0x1234, 0, 0xFFFF}}, {16, 5, {7}}}));
  // What was written reads back, over the same connection and transaction counter.
  EXPECT_EQ(client.readHoldingRegisters(100, 1).value(), (Bytes{0, 21}));
  EXPECT_EQ(client.readHoldingRegisters(0xFFFD, 3).value(), (Bytes{0x12, 0x34, 0, 0, 0xFF, 0xFF}));
  // Three writes and two reads make five requests, all numbered by one counter.
  EXPECT_EQ(transactionIds().back(), 5);
  EXPECT_EQ(sim->connectionsAccepted(), 1u);
}

TEST_F(ModbusTcpTest, WriteValuesAreCheckedBeforeAnythingIsSent) {
  auto t = transport();
  Client client(*t);
  // 124 values would need 6 + 248 = 254 bytes after the unit id, one more than the 253 a Modbus
  // frame allows; 123 is the limit.
  const std::vector<uint16_t> tooMany(124, 1);
  const auto many = client.writeRegisters(0, tooMany);
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().message, "modbus: write quantity '124' must be between '1' and '123',");
  EXPECT_TRUE(client.writeRegisters(0, {}).error().is(ErrorKind::Config));
  const uint16_t two[] = {1, 2};
  // Function 6 has room for one value only, so a longer list is refused and not cut to its first
  // element.
  EXPECT_EQ(client.write(kWriteSingleRegister, 0, two).error().message,
            "modbus: write quantity '2' must be between '1' and '1',");
  EXPECT_EQ(client.write(kReadHoldingRegisters, 0, two).error().message,
            "modbus: function code '3' is not a supported write");
  EXPECT_EQ(sim->connectionsAccepted(), 0u);
}

// A write the device refused, did not echo, or never answered fails with its check and
// kind; a refused write leaves the register as it was.
TEST_F(ModbusTcpTest, FaultyWriteRepliesFailWithTheirCheck) {
  struct Case {
    std::string name;
    ModbusFault fault;
    uint8_t function;
    std::string error;
    ErrorKind kind;
    // This is 0 only where the device refused the write. In the other cases the value was stored
    // and just the reply was bad or absent, so an error from a write does not prove that the
    // register is unchanged.
    uint16_t stored;  // register 9 afterwards
  };
  // Exception replies carry the function plus 128: 134 for 6 and 144 for 16. The echo differs by
  // function: 6 repeats the value, so 4 is compared with 3, while 16 repeats the quantity, so 2 is
  // compared with 1. The reply shaped like a read has 3 bytes after its function code where a
  // write reply has 4.
  const std::vector<Case> cases = {
      {"6 refused", ModbusFault::writeRefused(4), 6, "modbus: exception '4' (server device failure), function '134'",
       ErrorKind::Refused, 0},
      {"16 refused", ModbusFault::writeRefused(2), 16, "modbus: exception '2' (illegal data address), function '144'",
       ErrorKind::Refused, 0},
      {"6 wrong echo", ModbusFault::writeEcho(4), 6, "modbus: write response value '4' does not match request '3'",
       ErrorKind::Malformed, 3},
      {"16 wrong echo", ModbusFault::writeEcho(2), 16,
       "modbus: write response quantity '2' does not match request '1'", ErrorKind::Malformed, 3},
      {"transaction id", ModbusFault::transactionId(9), 6,
       "modbus: response transaction id '9' does not match request '1'", ErrorKind::Malformed, 3},
      {"unit id", ModbusFault::unitId(2), 16, "modbus: response unit id '2' does not match request '1'",
       ErrorKind::Malformed, 3},
      {"echo of a read", ModbusFault::rawReply({0, 0, 0, 0, 0, 5, 1, 6, 2, 0, 3}), 6,
       "modbus: write response data size '3' does not match '4'", ErrorKind::Malformed, 3},
      {"closed", ModbusFault::close(), 6, "EOF", ErrorKind::LinkBroken, 3},
      {"silent", ModbusFault::noReply(), 16, "read tcp 127.0.0.1:" + std::to_string(sim->port()) + ": i/o timeout",
       ErrorKind::TimedOut, 3},
  };
  for (const auto& c : cases) {
    // Most cases leave 3 behind, so the register is reset to make a stored write distinguishable
    // from a refused one.
    sim->setHoldingRegister(9, 0);
    sim->setFault(c.fault, 1);
    auto t = transport({.timeout = 200ms});
    Client client(*t);
    const uint16_t value[] = {3};
    const auto ok = client.write(c.function, 9, value);
    ASSERT_FALSE(ok) << c.name;
    EXPECT_EQ(ok.error().message, c.error) << c.name;
    EXPECT_TRUE(ok.error().is(c.kind)) << c.name;
    EXPECT_EQ(sim->holdingRegister(9), c.stored) << c.name;
  }
}

// Faults meant for writes leave reads alone, and a read does not use up a "once".
TEST_F(ModbusTcpTest, WriteFaultsPassReadsBy) {
  sim->setHoldingRegister(1, 0x0102);
  sim->setFault(ModbusFault::writeRefused(4), 1);
  auto t = transport();
  Client client(*t);
  EXPECT_EQ(client.readHoldingRegisters(1, 1).value(), (Bytes{1, 2}));
  // The fault is still armed after the read, hits this write and is then used up, so the same
  // write succeeds next.
  EXPECT_TRUE(client.writeRegister(1, 5).error().is(ErrorKind::Refused));
  EXPECT_TRUE(client.writeRegister(1, 5));
  // Only the accepted write is recorded; the refused one leaves no entry.
  EXPECT_EQ(sim->writes(), (std::vector<linesim::ModbusWrite>{{6, 1, {5}}}));
}

}  // namespace
}  // namespace modbus
