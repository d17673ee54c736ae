// The S7 client against the in-process PLC simulator on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "linesim/s7/s7_plc_simulator.h"
#include "s7/s7_client.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Telegrams as a real PLC expects them, written out here rather than taken from the client.
const Bytes kConnectRequestSlot2 = {0x03, 0x00, 0x00, 0x16, 0x11, 0xE0, 0x00, 0x00, 0x00, 0x01, 0x00,
                                    0xC0, 0x01, 0x0A, 0xC1, 0x02, 0x01, 0x00, 0xC2, 0x02, 0x01, 0x02};
// The last two bytes, 0x01E0, ask for a PDU of 480 bytes. The telegram is 25 bytes long (0x19) and
// carries the reference 0x0400.
const Bytes kSetupRequest = {0x03, 0x00, 0x00, 0x19, 0x02, 0xF0, 0x80, 0x32, 0x01, 0x00, 0x00, 0x04, 0x00,
                             0x00, 0x08, 0x00, 0x00, 0xF0, 0x00, 0x00, 0x01, 0x00, 0x01, 0x01, 0xE0};
// A connect confirm of 22 bytes (0x16) with type 0xD0; the failure cases queue it as it is or
// shortened.
const Bytes kConfirm = {0x03, 0x00, 0x00, 0x16, 0x11, 0xD0, 0x00, 0x01, 0x00, 0x02, 0x00,
                        0xC0, 0x01, 0x0A, 0xC1, 0x02, 0x01, 0x00, 0xC2, 0x02, 0x01, 0x02};

// Builds the 31-byte read request for `count` bytes of a data block, so that tests can compare
// whole telegrams with what the simulator received.
Bytes readRequest(uint16_t db, uint32_t start, uint16_t count) {
  // The protocol addresses bits, not bytes, in a 24-bit field. Start 227 becomes 1816 = 0x000718
  // and goes out as 00 07 18.
  const uint32_t bits = start * 8;
  return {0x03,
          0x00,
          0x00,
          0x1F,
          0x02,
          0xF0,
          0x80,
          0x32,
          0x01,
          0x00,
          0x00,
          0x05,
          0x00,
          0x00,
          0x0E,
          0x00,
          0x00,
          0x04,
          0x01,
          0x12,
          0x0A,
          0x10,
          0x02,
          static_cast<uint8_t>(count >> 8),
          static_cast<uint8_t>(count),
          static_cast<uint8_t>(db >> 8),
          static_cast<uint8_t>(db),
          0x84,
          static_cast<uint8_t>(bits >> 16),
          static_cast<uint8_t>(bits >> 8),
          static_cast<uint8_t>(bits)};
}

// A write request for `data` at DB `db`, byte `start`, written out field by field.
Bytes writeRequest(uint16_t db, uint32_t start, const Bytes& data) {
  const uint32_t bits = start * 8;
  // 35 bytes come before the data: the 31 a read request has, and a 4-byte header for the data
  // item.
  const size_t total = 35 + data.size();
  // The item header gives its length in bits, so two data bytes are announced as 16, while the
  // size inside the S7ANY item stays in bytes.
  const size_t dataBits = data.size() * 8;
  Bytes t = {0x03, 0x00, static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total),  // TPKT
             0x02, 0xF0, 0x80,                                                           // COTP data
             0x32, 0x01, 0x00, 0x00, 0x06, 0x00,                                         // job, reference 0x0600
             0x00, 0x0E, static_cast<uint8_t>((4 + data.size()) >> 8), static_cast<uint8_t>(4 + data.size()),
             0x05, 0x01, 0x12, 0x0A, 0x10, 0x02,  // write variable, one S7ANY item of bytes
             static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size()), static_cast<uint8_t>(db >> 8),
             static_cast<uint8_t>(db), 0x84, static_cast<uint8_t>(bits >> 16), static_cast<uint8_t>(bits >> 8),
             static_cast<uint8_t>(bits), 0x00, 0x04, static_cast<uint8_t>(dataBits >> 8),
             static_cast<uint8_t>(dataBits)};
  // Makes room behind the 35 header bytes for the copy that follows.
  t.resize(total);
  std::copy(data.begin(), data.end(), t.begin() + 35);
  return t;
}

// A set-up reply (27 bytes) with the given PDU, error class and code.
Bytes setupReply(uint16_t pdu, uint8_t errClass = 0, uint8_t errCode = 0) {
  // Error class and code sit at offsets 17 and 18, the PDU in the last two bytes, high byte first:
  // 480 is sent as 01 E0.
  return {0x03,
          0x00,
          0x00,
          0x1B,
          0x02,
          0xF0,
          0x80,
          0x32,
          0x03,
          0x00,
          0x00,
          0x04,
          0x00,
          0x00,
          0x08,
          0x00,
          0x00,
          errClass,
          errCode,
          0xF0,
          0x00,
          0x00,
          0x01,
          0x00,
          0x01,
          static_cast<uint8_t>(pdu >> 8),
          static_cast<uint8_t>(pdu)};
}

// A read reply with return code 0xFF carrying `data`.
Bytes readReply(const Bytes& data) {
  // 25 header bytes, then the data: two data bytes make a telegram of 27 with an item length of 16
  // bits. That bit length has a single byte here, enough for 31 data bytes; the 470-byte reply
  // built below matters only for its total length.
  const size_t total = 25 + data.size();
  Bytes t = {0x03,
             0x00,
             static_cast<uint8_t>(total >> 8),
             static_cast<uint8_t>(total),
             0x02,
             0xF0,
             0x80,
             0x32,
             0x03,
             0x00,
             0x00,
             0x05,
             0x00,
             0x00,
             0x02,
             0x00,
             static_cast<uint8_t>(4 + data.size()),
             0x00,
             0x00,
             0x04,
             0x01,
             0xFF,
             0x04,
             0x00,
             static_cast<uint8_t>(data.size() * 8)};
  for (uint8_t b : data) t.push_back(b);
  return t;
}

// Each test gets its own simulator, so received telegrams, the connection count and memory start
// fresh. Tests shape the simulator's behaviour first and then talk to it through a transport and a
// client.
class S7ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sim = linesim::S7PlcSimulator::start();
    ASSERT_TRUE(sim.has_value()) << sim.error().message;
    sim_ = std::move(*sim);
    // Block 1 has the bytes 0 to 1023. No other block is added, so a request for block 9 meets a
    // missing one.
    sim_->addDataBlock(1, 1024);
  }

  s7::ClientOptions options() {
    s7::ClientOptions o;
    o.timeout = 2s;  // bounds the stalled-peer cases; a healthy exchange takes microseconds
    // The callback captures the fixture, so a transport must not outlive the test. It takes the
    // lock because the transport may report from a thread other than the one reading the list.
    o.diagnostic = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      diagnostics_.emplace_back(line);
    };
    return o;
  }

  // Creates the transport without connecting it. The 2 selects the slot that ends
  // kConnectRequestSlot2.
  std::shared_ptr<s7::Transport> transport(s7::ClientOptions o) {
    return std::make_shared<s7::Transport>("127.0.0.1", sim_->port(), 0, 2, std::move(o));
  }
  std::shared_ptr<s7::Transport> transport() { return transport(options()); }

  // A failed connect is recorded but does not stop the test, because a function that returns a
  // value cannot use ASSERT.
  std::shared_ptr<s7::Transport> connected() {
    auto t = transport();
    auto ok = t->connect();
    EXPECT_TRUE(ok.has_value()) << ok.error().message;
    return t;
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(sim_->port()); }
  // Returns a copy made under the lock, so the caller can compare it while the callback may still
  // add lines.
  std::vector<std::string> diagnostics() {
    std::lock_guard lock(mu_);
    return diagnostics_;
  }

  std::unique_ptr<linesim::S7PlcSimulator> sim_;
  std::mutex mu_;
  std::vector<std::string> diagnostics_;
};

TEST_F(S7ClientTest, SendsExactTelegramsAndReadsData) {
  sim_->setBytes(1, 10, Bytes{0x00, 0x01});
  auto t = connected();
  EXPECT_EQ(t->pduLength(), 480);
  s7::Client client(t);
  Bytes out(2);
  ASSERT_TRUE(client.readDB(1, 10, out).has_value());
  EXPECT_EQ(out, (Bytes{0x00, 0x01}));
  // The whole list is compared, so an extra, missing or reordered telegram fails as well as a
  // wrong byte.
  EXPECT_EQ(sim_->received(), (std::vector<Bytes>{kConnectRequestSlot2, kSetupRequest, readRequest(1, 10, 2)}));
}

TEST_F(S7ClientTest, ReadsInChunksOfNegotiatedPduLess18) {
  struct Case {
    uint16_t pdu;
    std::vector<std::pair<uint32_t, uint16_t>> chunks;  // start, count
  };
  // A chunk holds the PDU less 18 bytes. With 240 that is 222: bytes 5 to 226, then the remaining
  // 78 from 227. With 480 it is 462, so all 300 fit into one request. With 100 it is 82, giving
  // three full chunks and 54 bytes from 251.
  const std::vector<Case> cases = {
      {240, {{5, 222}, {227, 78}}},
      {480, {{5, 300}}},
      {100, {{5, 82}, {87, 82}, {169, 82}, {251, 54}}},
  };
  Bytes pattern(300);
  // Steps of 7 give 256 different values before the pattern repeats, so chunks that are swapped or
  // put in the wrong place cannot look right.
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 7 + 1);
  sim_->setBytes(1, 5, pattern);
  for (const auto& c : cases) {
    // The size is negotiated during connect, so it has to be set before each new connection.
    sim_->setPduLength(c.pdu);
    auto t = connected();
    EXPECT_EQ(t->pduLength(), c.pdu);
    // Drops the two handshake telegrams, leaving only the read requests to compare.
    sim_->clearReceived();
    Bytes out(300);
    ASSERT_TRUE(s7::Client(t).readDB(1, 5, out).has_value());
    EXPECT_EQ(out, pattern);
    std::vector<Bytes> expected;
    for (auto [start, count] : c.chunks) expected.push_back(readRequest(1, start, count));
    EXPECT_EQ(sim_->received(), expected) << "pdu " << c.pdu;
  }
}

TEST_F(S7ClientTest, EmptyReadSendsNothing) {
  auto t = connected();
  sim_->clearReceived();
  // An empty span asks for zero bytes; that succeeds without a telegram.
  ASSERT_TRUE(s7::Client(t).readDB(1, 0, {}).has_value());
  EXPECT_TRUE(sim_->received().empty());
}

TEST_F(S7ClientTest, KeepAlivesBeforeRepliesAreSkipped) {
  // Three keep-alives arrive ahead of a reply; the client must read past them and still return the
  // data of the real answer.
  sim_->setKeepAlives(3);
  sim_->setBytes(1, 0, Bytes{0x42, 0x43});
  auto t = connected();
  Bytes out(2);
  ASSERT_TRUE(s7::Client(t).readDB(1, 0, out).has_value());
  EXPECT_EQ(out, (Bytes{0x42, 0x43}));
}

TEST_F(S7ClientTest, ConnectFailures) {
  struct Case {
    std::string name;
    // Queued replies are used in order: the first answers the connect request, the second the
    // set-up request.
    std::vector<std::pair<Bytes, bool>> raw;  // scripted replies, close after
    uint8_t confirmType = 0xD0;
    uint16_t pdu = 480;
    bool stall = false;
    std::string error;
    ErrorKind kind;  // the PLC said no, the reply is garbage, or no reply came
  };
  // One byte is removed and the length field set to 21 to match, so the frame is consistent and
  // only its size is wrong.
  Bytes shortConfirm = kConfirm;
  shortConfirm.pop_back();
  shortConfirm[3] = 21;
  // The same idea in the other direction: a consistent frame of 28 bytes where the set-up reply
  // has 27.
  Bytes longSetup = setupReply(480);
  longSetup.push_back(0);
  longSetup[3] = 28;
  // The text names the phase that failed, and the kind tells why: several cases share one text and
  // differ only in kind. Cases aimed at the set-up phase queue a good confirm first to get there.
  // A PDU of 18 is refused because a read needs 18 bytes of it for itself, leaving 18 - 18 = 0 for
  // data.
  const std::vector<Case> cases = {
      {"wrong confirm type", {}, 0xE0, 480, false, "errIsoConnect", ErrorKind::Refused},
      {"confirm of 21 bytes",
       {{shortConfirm, false}},
       0xD0,
       480,
       false,
       "ISO : Invalid PDU received",
       ErrorKind::Malformed},
      {"confirm with length 8",
       {{Bytes{3, 0, 0, 8, 2, 0xF0, 0x80, 0}, false}},
       0xD0,
       480,
       false,
       "ISO : Invalid PDU received",
       ErrorKind::Malformed},
      {"closed instead of confirm",
       {{Bytes{}, true}},
       0xD0,
       480,
       false,
       "ISO : Invalid PDU received",
       ErrorKind::LinkBroken},
      {"no confirm", {}, 0xD0, 480, true, "ISO : Invalid PDU received", ErrorKind::TimedOut},
      {"PDU 0", {}, 0xD0, 0, false, "CLI : Error in PDU negotiation", ErrorKind::Malformed},
      {"PDU 18 leaves no data", {}, 0xD0, 18, false, "CLI : Error in PDU negotiation", ErrorKind::Malformed},
      {"set-up error class",
       {{kConfirm, false}, {setupReply(480, 0x81, 0x04), false}},
       0xD0,
       480,
       false,
       "CLI : Error in PDU negotiation",
       ErrorKind::Refused},
      {"set-up reply of 28 bytes",
       {{kConfirm, false}, {longSetup, false}},
       0xD0,
       480,
       false,
       "CLI : Error in PDU negotiation",
       ErrorKind::Malformed},
      {"closed after confirm",
       {{kConfirm, true}},
       0xD0,
       480,
       false,
       "CLI : Error in PDU negotiation",
       ErrorKind::LinkBroken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All three settings are written for each case, so nothing carries over from the one before.
    sim_->setConfirmType(c.confirmType);
    sim_->setPduLength(c.pdu);
    sim_->setStall(c.stall);
    for (const auto& [bytes, close] : c.raw) sim_->queueRawReply(bytes, close);
    auto o = options();
    // This case has to wait out the whole time-out, so it gets a short one.
    if (c.stall) o.timeout = 200ms;
    auto t = transport(o);
    auto ok = t->connect();
    ASSERT_FALSE(ok.has_value());
    EXPECT_EQ(ok.error().message, c.error);
    EXPECT_TRUE(ok.error().is(c.kind));
    EXPECT_FALSE(t->isOpen());
    // The simulator notices the close a little later on its own side, hence a bounded wait instead
    // of a direct check.
    EXPECT_TRUE(sim_->waitForOpenConnections(0, 5s)) << "the client closes a failed connection";
  }
}

TEST_F(S7ClientTest, RefusedConnectNamesTheAddress) {
  // Taken while the simulator is still listening, for comparison with the error after it has
  // stopped.
  const std::string where = address();
  auto t = transport();
  sim_->stop();
  auto ok = t->connect();
  ASSERT_FALSE(ok.has_value());
  EXPECT_EQ(ok.error().message, "dial tcp " + where + ": Connection refused");
}

// An error inside a complete reply leaves the byte stream in step, so the connection must survive
// all the failures here and still serve the read at the end.
TEST_F(S7ClientTest, ReplyChecksKeepTheConnection) {
  struct Case {
    uint8_t code;
    std::string error;
  };
  // Codes without a text of their own share the "Unknown error" message. 0x00 is among them:
  // success is 0xFF, not zero.
  const std::vector<Case> cases = {
      {0x05, "CPU : Address out of range"},
      {0x06, "CPU : Invalid Transport size"},
      {0x07, "CPU : Data size mismatch"},
      {0x0A, "CPU : Item not available"},
      {0x01, "CLI : function refused by CPU (Unknown error)"},
      {0x00, "CLI : function refused by CPU (Unknown error)"},
  };
  auto t = connected();
  s7::Client client(t);
  Bytes out(2);
  for (const auto& c : cases) {
    sim_->setReturnCode(c.code);
    auto ok = client.readDB(1, 0, out);
    ASSERT_FALSE(ok.has_value());
    EXPECT_EQ(ok.error().message, c.error);
  }
  // Takes the forced code away, so the simulator judges the requests itself again.
  sim_->setReturnCode(std::nullopt);
  // A short reply is read whole, so the stream stays in step too.
  Bytes shortReply = readReply({});
  // 24 bytes is one less than the header of a read reply. The length field says 24 too, and the
  // error repeats that number.
  shortReply.resize(24);
  shortReply[3] = 24;
  sim_->queueRawReply(shortReply);
  auto ok = client.readDB(1, 0, out);
  ASSERT_FALSE(ok.has_value());
  EXPECT_EQ(ok.error().message, "ISO : Invalid Buffer passed to Send/Receive'24'");
  // A missing block and a read past the end come from the device itself.
  EXPECT_EQ(client.readDB(9, 0, out).error().message, "CPU : Item not available");
  // Two bytes from 1023 would reach offset 1024, one past the end of the block.
  EXPECT_EQ(client.readDB(1, 1023, out).error().message, "CPU : Address out of range");

  EXPECT_TRUE(client.readDB(1, 0, out).has_value());
  // Still the first connection: none of the errors led to a silent reconnect.
  EXPECT_EQ(sim_->acceptedCount(), 1u);
}

TEST_F(S7ClientTest, LinkFailuresCloseTheConnection) {
  struct Case {
    std::string name;
    Bytes raw;
    bool closeAfter;
    bool stall;
    std::string error;  // "{addr}" stands for host:port
    bool diagnostic;    // the reply header could not be read
  };
  // The header announces 27 bytes, but only 12 are sent before the close. The header itself can be
  // read, so no diagnostic is expected.
  Bytes cut = readReply({1, 2});
  cut.resize(12);
  // The longest telegram allowed is the PDU of 480 plus 7 bytes of framing, 487; this one has 25 +
  // 470 = 495.
  Bytes huge = readReply(Bytes(470, 1));  // 495 bytes
  const std::vector<Case> cases = {
      {"length below 16", {3, 0, 0, 10, 2, 0xF0, 0x80, 0, 0, 0}, false, false, "s7: invalid pdu", false},
      {"length above 487", huge, false, false, "s7: invalid pdu", false},
      {"closed mid-telegram", cut, true, false, "unexpected EOF", false},
      {"closed in the header", Bytes{3, 0, 0}, true, false, "unexpected EOF", true},
      {"closed before a reply", Bytes{}, true, false, "EOF", true},
      {"never answered", Bytes{}, false, true, "read tcp {addr}: i/o timeout", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Connecting needs answers, so a stall left over from an earlier case is lifted first and
    // switched on only after the handshake.
    sim_->setStall(false);
    auto o = options();
    o.timeout = c.stall ? 200ms : 2s;
    auto t = transport(o);
    ASSERT_TRUE(t->connect().has_value());
    {
      std::lock_guard lock(mu_);
      // From here on the list holds only what the read below reports.
      diagnostics_.clear();
    }
    if (c.stall) {
      sim_->setStall(true);
    } else {
      // Queued after the handshake so that it answers the read. With no bytes and closeAfter set,
      // the peer just closes.
      sim_->queueRawReply(c.raw, c.closeAfter);
    }
    s7::Client client(t);
    Bytes out(2);
    auto ok = client.readDB(1, 0, out);
    ASSERT_FALSE(ok.has_value());
    std::string expected = c.error;
    if (auto at = expected.find("{addr}"); at != std::string::npos) expected.replace(at, 6, address());
    EXPECT_EQ(ok.error().message, expected);
    EXPECT_FALSE(t->isOpen());
    // The transport does not reconnect by itself: once closed, further reads fail with this text.
    EXPECT_EQ(client.readDB(1, 0, out).error().message, "Connection to address " + address() + " is null");
    // The diagnostic line repeats the error the caller got, and it appears only when not even the
    // reply header arrived.
    if (c.diagnostic) {
      EXPECT_EQ(diagnostics(),
                (std::vector<std::string>{"s7 client " + address() + ": cannot read reply header: " + expected}));
    } else {
      EXPECT_TRUE(diagnostics().empty());
    }
    EXPECT_TRUE(sim_->waitForOpenConnections(0, 5s));
  }
}

// The PLC said no, the reply is garbage, the link broke or went quiet: each failed read
// carries its kind, whatever its fixed text (ConnectFailures does the same for connect).
TEST_F(S7ClientTest, ReadFailuresCarryTheirKind) {
  struct Case {
    std::string name;
    std::optional<uint8_t> returnCode;
    Bytes raw;
    bool closeAfter;
    ErrorKind kind;
  };
  Bytes shortReply = readReply({});
  shortReply.resize(24);
  shortReply[3] = 24;
  Bytes cut = readReply({1, 2});
  cut.resize(12);
  // An empty raw reply means the simulator answers by itself, using the forced return code if
  // there is one.
  const std::vector<Case> cases = {
      {"item refused", 0x05, {}, false, ErrorKind::Refused},
      {"short reply", std::nullopt, shortReply, false, ErrorKind::Malformed},
      {"length below 16", std::nullopt, {3, 0, 0, 10, 2, 0xF0, 0x80, 0, 0, 0}, false, ErrorKind::Malformed},
      {"closed mid-telegram", std::nullopt, cut, true, ErrorKind::LinkBroken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = connected();
    // Set after connecting, and set for each case, so a forced code does not leak into the next
    // one.
    sim_->setReturnCode(c.returnCode);
    if (!c.raw.empty()) sim_->queueRawReply(c.raw, c.closeAfter);
    s7::Client client(t);
    Bytes out(2);
    auto ok = client.readDB(1, 0, out);
    ASSERT_FALSE(ok.has_value());
    EXPECT_TRUE(ok.error().is(c.kind)) << ok.error().message;
  }
  sim_->setReturnCode(std::nullopt);

  // The silent peer is tested apart from the table because the stall may begin only after the
  // handshake.
  auto o = options();
  o.timeout = 200ms;
  auto t = transport(o);
  ASSERT_TRUE(t->connect().has_value());
  sim_->setStall(true);
  s7::Client client(t);
  Bytes out(2);
  // The time-out closes the connection, so the second read is refused without waiting and has a
  // different kind.
  EXPECT_TRUE(client.readDB(1, 0, out).error().is(ErrorKind::TimedOut));
  EXPECT_TRUE(client.readDB(1, 0, out).error().is(ErrorKind::LinkBroken));  // the connection is null now
}

// A well-framed reply that carries more or fewer bytes than were asked for answers
// another read: none of its bytes are used, and the next read on the link is served.
TEST_F(S7ClientTest, ReplyWithOtherBytesThanAskedIsRefused) {
  const std::string text = "BOX-0042-ABCDEFGHIJK";  // 20 bytes
  sim_->setString(1, 0, text);
  auto t = connected();
  s7::Client client(t);
  struct Case {
    std::optional<size_t> sent;  // data bytes the PLC answers with; nothing: 4 in a raw reply
    size_t asked;
    std::string error;
  };
  // The length check works in bits: 25 bytes sent are 200 against the 160 bits of the 20 asked
  // for, and 4 sent are 32 against 16. Replies that are too short name the telegram size instead,
  // 25 header bytes plus the data: 27 and 25.
  const std::vector<Case> cases = {
      {25, 20, "s7: read reply item length '200' bits does not match '160' asked for"},
      {2, 20, "ISO : Invalid Buffer passed to Send/Receive'27'"},
      {0, 20, "ISO : Invalid Buffer passed to Send/Receive'25'"},
      {std::nullopt, 2, "s7: read reply item length '32' bits does not match '16' asked for"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    if (c.sent) {
      sim_->setReadLength(*c.sent);
    } else {
      sim_->queueRawReply(readReply({9, 8, 7, 6}));
    }
    // The filler 0xEE shows whether a refused reply wrote into the caller's buffer; it has to be
    // intact afterwards.
    Bytes out(c.asked, 0xEE);
    auto ok = client.readDB(1, 0, out);
    ASSERT_FALSE(ok.has_value());
    EXPECT_EQ(ok.error().message, c.error);
    EXPECT_TRUE(ok.error().is(ErrorKind::Malformed));
    EXPECT_EQ(out, Bytes(c.asked, 0xEE));
    // Back to true lengths, so that the last read after the loop gets a proper reply.
    sim_->setReadLength(std::nullopt);
  }
  Bytes out(20);
  ASSERT_TRUE(client.readDB(1, 0, out).has_value());
  EXPECT_EQ(std::string(out.begin(), out.end()), text);
  // All refusals and the good read used one connection.
  EXPECT_EQ(sim_->acceptedCount(), 1u);
}

TEST_F(S7ClientTest, IdleCloseThenNullConnectionThenFreshConnect) {
  auto o = options();
  // Nothing is requested after connecting, so the idle time runs out and the transport closes the
  // connection on its own.
  o.idleTimeout = 50ms;
  auto t = transport(o);
  ASSERT_TRUE(t->connect().has_value());
  ASSERT_TRUE(sim_->waitForOpenConnections(0, 5s)) << "idle connection was not closed";
  EXPECT_FALSE(t->isOpen());
  Bytes out(2);
  auto ok = s7::Client(t).readDB(1, 0, out);
  ASSERT_FALSE(ok.has_value());
  EXPECT_EQ(ok.error().message, "Connection to address " + address() + " is null");

  // A closed transport stays closed; working again takes a new one, which the simulator counts as
  // its second connection.
  auto fresh = transport();
  ASSERT_TRUE(fresh->connect().has_value());
  EXPECT_TRUE(s7::Client(fresh).readDB(1, 0, out).has_value());
  EXPECT_EQ(sim_->acceptedCount(), 2u);
}

// The second close finds nothing open and still succeeds, so callers need not track whether they
// have closed already.
TEST_F(S7ClientTest, ExplicitCloseIsIdempotent) {
  auto t = connected();
  EXPECT_TRUE(t->close().has_value());
  EXPECT_TRUE(t->close().has_value());
  EXPECT_TRUE(sim_->waitForOpenConnections(0, 5s));
  Bytes out(1);
  EXPECT_EQ(s7::Client(t).readDB(1, 0, out).error().message, "Connection to address " + address() + " is null");
}

TEST_F(S7ClientTest, WritesBytesIntoTheDataBlock) {
  // These values differ from the ones written below, so the read-back proves that all three bytes
  // were replaced.
  sim_->setBytes(1, 20, Bytes{0xAA, 0xBB, 0xCC});
  auto t = connected();
  sim_->clearReceived();
  s7::Client client(t);
  ASSERT_TRUE(client.writeDB(1, 20, Bytes{0x15}).has_value());
  ASSERT_TRUE(client.writeDB(1, 21, Bytes{0x00, 0x02}).has_value());
  EXPECT_EQ(sim_->received(), (std::vector<Bytes>{writeRequest(1, 20, {0x15}), writeRequest(1, 21, {0x00, 0x02})}));
  // Each entry records block, start, data and the return code sent back; 0xFF means stored.
  EXPECT_EQ(sim_->writes(), (std::vector<linesim::S7Write>{{1, 20, {0x15}, 0xFF}, {1, 21, {0x00, 0x02}, 0xFF}}));
  // What was written reads back, over the same connection.
  Bytes out(3);
  ASSERT_TRUE(client.readDB(1, 20, out).has_value());
  EXPECT_EQ(out, (Bytes{0x15, 0x00, 0x02}));
  EXPECT_EQ(sim_->acceptedCount(), 1u);
  // Nothing is sent for nothing to write.
  sim_->clearReceived();
  ASSERT_TRUE(client.writeDB(1, 0, {}).has_value());
  EXPECT_TRUE(sim_->received().empty());
}

// The PLC said no, or the reply does not answer the write: the error names it, nothing
// is stored on a refusal, and the connection stays in step for the next request.
TEST_F(S7ClientTest, RefusedOrWrongWriteReplies) {
  // A good write reply, then bent.
  const Bytes good = {0x03, 0x00, 0x00, 0x16, 0x02, 0xF0, 0x80, 0x32, 0x03, 0x00, 0x00,
                      0x06, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00, 0x05, 0x01, 0xFF};
  // Copies the good reply with one byte changed. Offset 11 is the high byte of the reference, 17
  // the error class and 19 the function.
  auto bent = [&](size_t at, uint8_t value) {
    Bytes t = good;
    t[at] = value;
    return t;
  };
  struct Case {
    std::string name;
    std::optional<uint8_t> code;  // forced write return code
    std::optional<Bytes> raw;     // or a scripted reply
    std::string error;
    ErrorKind kind;
  };
  // The numbers in the texts are decimal: error class 0x81 is 129, reference 0x0500 is 1280, and
  // the write's own 0x0600 is 1536. A refusal by the PLC counts as Refused, a reply that belongs
  // to another request as Malformed.
  const std::vector<Case> cases = {
      {"address out of range", 0x05, {}, "CPU : Address out of range", ErrorKind::Refused},
      {"unknown code", 0x03, {}, "CLI : function refused by CPU (Unknown error)", ErrorKind::Refused},
      {"error class", {}, bent(17, 0x81), "s7: write reply error class '129' code '0'", ErrorKind::Refused},
      {"a read's reply", {}, bent(19, 0x04), "s7: write reply function '4' does not match request '5'",
       ErrorKind::Malformed},
      {"the read's reference", {}, bent(11, 0x05), "s7: write reply pdu reference '1280' does not match request '1536'",
       ErrorKind::Malformed},
  };
  auto t = connected();
  s7::Client client(t);
  for (const auto& c : cases) {
    // Reset for each case, so a 0x07 found afterwards could only come from the write under test.
    sim_->setBytes(1, 4, Bytes{0x00});
    sim_->setWriteReturnCode(c.code);
    if (c.raw) sim_->queueRawReply(*c.raw);
    auto ok = client.writeDB(1, 4, Bytes{0x07});
    ASSERT_FALSE(ok.has_value()) << c.name;
    EXPECT_EQ(ok.error().message, c.error) << c.name;
    EXPECT_TRUE(ok.error().is(c.kind)) << c.name;
    // Only the cases with a forced return code are refusals in which the stored byte has to be
    // checked.
    if (c.code) {
      EXPECT_EQ(sim_->bytes(1, 4, 1), Bytes{0x00}) << c.name;
    }
  }
  sim_->setWriteReturnCode(std::nullopt);
  // The PLC's own refusals: no such block, past its end.
  EXPECT_EQ(client.writeDB(9, 0, Bytes{1}).error().message, "CPU : Item not available");
  EXPECT_EQ(client.writeDB(1, 1023, Bytes{1, 2}).error().message, "CPU : Address out of range");
  // Refused writes are recorded too, with the code the simulator answered: 0x05 for a range that
  // ends past the block.
  EXPECT_EQ(sim_->writes().back(), (linesim::S7Write{1, 1023, {1, 2}, 0x05}));
  // After all these errors a normal write still succeeds on the same connection, which shows that
  // requests and replies are in step.
  ASSERT_TRUE(client.writeDB(1, 4, Bytes{0x07}).has_value());
  EXPECT_EQ(sim_->bytes(1, 4, 1), Bytes{0x07});
  EXPECT_EQ(sim_->acceptedCount(), 1u);
}

// Unlike reads, a write is not split into chunks: data that does not fit one telegram is an error,
// raised before a byte goes out.
TEST_F(S7ClientTest, WriteLongerThanThePduIsRefusedBeforeSending) {
  sim_->setPduLength(240);
  auto t = connected();
  sim_->clearReceived();
  s7::Client client(t);
  // 212 is the PDU of 240 less 28 bytes of headers. The telegram is then 35 + 212 = 247 bytes, the
  // PDU plus 7 bytes of framing.
  ASSERT_TRUE(client.writeDB(1, 0, Bytes(212, 1)).has_value());
  const auto ok = client.writeDB(1, 0, Bytes(213, 1));
  ASSERT_FALSE(ok.has_value());
  EXPECT_EQ(ok.error().message, "s7: write of '213' bytes does not fit the PDU '240' (at most '212' bytes)");
  EXPECT_TRUE(ok.error().is(ErrorKind::Config));
  // Only the write of 212 bytes reached the simulator.
  EXPECT_EQ(sim_->received().size(), 1u);

  // Before a connect nothing is sent either: the connection is null.
  s7::Client unconnected(transport());
  EXPECT_EQ(unconnected.writeDB(1, 0, Bytes{1}).error().message, "Connection to address " + address() + " is null");
}

}  // namespace
