// The line's PLC program side of the handshake, against a stand-in for the station: the
// stand-in polls the trigger and writes its codes over real loopback connections (S7 read
// and write requests, Modbus function 1/3 reads and 6/16 writes), as the service does.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/service_process.h"
#include "core/config.h"
#include "linesim/line/line.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// One TCP connection to a device on loopback, sending a request and reading its reply.
class Wire {
 public:
  explicit Wire(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Wire() {
    if (fd_ >= 0) ::close(fd_);
  }
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;

  // Sends `request`, then reads a reply whose total length `lengthOf` tells from its
  // first `header` bytes. Empty on any failure.
  std::vector<uint8_t> exchange(const std::vector<uint8_t>& request, size_t header,
                                const std::function<size_t(const std::vector<uint8_t>&)>& lengthOf) {
    if (!ok_ || ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      return {};
    }
    std::vector<uint8_t> reply;
    if (!readInto(reply, header)) return {};
    const size_t length = lengthOf(reply);
    if (length < header || !readInto(reply, length)) return {};
    return reply;
  }

 private:
  bool readInto(std::vector<uint8_t>& out, size_t size) {
    while (out.size() < size) {
      uint8_t buf[512];
      const ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, size - out.size()), 0);
      if (n <= 0) return false;
      out.insert(out.end(), buf, buf + n);
    }
    return true;
  }
  int fd_ = -1;
  bool ok_ = false;
};

uint16_t get16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

// What the stand-in needs of the trigger device: the trigger, the box counter, and the
// handshake word to write. Each call is one request; a failed one sets `failed`.
class Link {
 public:
  virtual ~Link() = default;
  virtual bool trigger() = 0;
  virtual uint16_t counter() = 0;
  virtual void writeAck(uint16_t code) = 0;
  bool failed = false;
};

// A Modbus client: trigger on a coil (function 1), counter by function 3, codes by 6 or 16.
class ModbusLink : public Link {
 public:
  ModbusLink(uint16_t port, uint16_t triggerCoil, uint16_t counterRegister, uint16_t ackRegister, uint8_t ackFunction)
      : wire_(port), trigger_(triggerCoil), counter_(counterRegister), ack_(ackRegister), ackFunction_(ackFunction) {}

  bool trigger() override {
    const auto reply = request({1, hi(trigger_), lo(trigger_), 0, 1});
    return reply.size() >= 10 && (reply[9] & 1) != 0;
  }
  uint16_t counter() override {
    const auto reply = request({3, hi(counter_), lo(counter_), 0, 1});
    return reply.size() >= 11 ? get16(reply, 9) : 0;
  }
  void writeAck(uint16_t code) override {
    if (ackFunction_ == 6) {
      request({6, hi(ack_), lo(ack_), hi(code), lo(code)});
    } else {
      request({16, hi(ack_), lo(ack_), 0, 1, 2, hi(code), lo(code)});
    }
  }

 private:
  static uint8_t hi(uint16_t v) { return static_cast<uint8_t>(v >> 8); }
  static uint8_t lo(uint16_t v) { return static_cast<uint8_t>(v & 0xFF); }
  std::vector<uint8_t> request(const std::vector<uint8_t>& pdu) {
    ++tid_;
    std::vector<uint8_t> frame = {
        hi(tid_), lo(tid_), 0, 0, hi(static_cast<uint16_t>(pdu.size() + 1)), lo(static_cast<uint16_t>(pdu.size() + 1)),
        1};
    frame.insert(frame.end(), pdu.begin(), pdu.end());
    auto reply = wire_.exchange(frame, 6, [](const std::vector<uint8_t>& r) { return 6u + get16(r, 4); });
    if (reply.size() < 8 || (reply[7] & 0x80) != 0) failed = true;
    return reply;
  }
  Wire wire_;
  uint16_t trigger_, counter_, ack_;
  uint8_t ackFunction_;
  uint16_t tid_ = 0;
};

// An S7 client: connection request, communication set-up, then single-item data-block
// reads and byte writes.
class S7Link : public Link {
 public:
  S7Link(uint16_t port, uint16_t db, size_t triggerByte, unsigned triggerBit, size_t counterByte, size_t ackByte)
      : wire_(port),
        db_(db),
        triggerByte_(triggerByte),
        triggerBit_(triggerBit),
        counterByte_(counterByte),
        ackByte_(ackByte) {
    // TPKT, COTP connection request with source/destination TSAPs and a TPDU size.
    exchange({0x03, 0x00, 0x00, 0x16, 0x11, 0xE0, 0x00, 0x00, 0x00, 0x01, 0x00,
              0xC0, 0x01, 0x0A, 0xC1, 0x02, 0x01, 0x00, 0xC2, 0x02, 0x01, 0x02});
    // Set-up communication: one job each way, PDU 480.
    exchange({0x03, 0x00, 0x00, 0x19, 0x02, 0xF0, 0x80, 0x32, 0x01, 0x00, 0x00, 0x00, 0x01,
              0x00, 0x08, 0x00, 0x00, 0xF0, 0x00, 0x00, 0x01, 0x00, 0x01, 0x01, 0xE0});
  }

  bool trigger() override {
    const auto bytes = read(triggerByte_, 1);  // trigger_bytes 1
    return bytes.size() == 1 && ((bytes[0] >> triggerBit_) & 1) != 0;
  }
  uint16_t counter() override {
    const auto bytes = read(counterByte_, 2);
    return bytes.size() == 2 ? get16(bytes, 0) : 0;
  }
  void writeAck(uint16_t code) override {
    // Write var, one item: DB byte area at ackByte, one byte of data (length in bits).
    auto request = job(0x05, 0x0E, 5);
    request.insert(request.end(), {0x00, 0x04, 0x00, 0x08, static_cast<uint8_t>(code)});
    const auto reply = exchange(request);
    if (reply.size() < 22 || reply[21] != 0xFF) failed = true;
  }

 private:
  // TPKT, COTP data, job header with `paramLength` and `dataLength`, then the function
  // and one item of the DB area at `start`.
  std::vector<uint8_t> job(uint8_t function, uint16_t paramLength, uint16_t dataLength, size_t start = 0,
                           uint16_t count = 1) {
    if (function == 0x05) start = ackByte_;
    const size_t bits = start * 8;
    const size_t total = 17 + paramLength + dataLength;
    return {0x03,
            0x00,
            static_cast<uint8_t>(total >> 8),
            static_cast<uint8_t>(total),
            0x02,
            0xF0,
            0x80,
            0x32,
            0x01,
            0x00,
            0x00,
            0x00,
            0x02,
            0x00,
            static_cast<uint8_t>(paramLength),
            0x00,
            static_cast<uint8_t>(dataLength),
            function,
            0x01,
            0x12,
            0x0A,
            0x10,
            0x02,
            static_cast<uint8_t>(count >> 8),
            static_cast<uint8_t>(count),
            static_cast<uint8_t>(db_ >> 8),
            static_cast<uint8_t>(db_),
            0x84,
            static_cast<uint8_t>(bits >> 16),
            static_cast<uint8_t>(bits >> 8),
            static_cast<uint8_t>(bits)};
  }
  std::vector<uint8_t> read(size_t start, uint16_t count) {
    const auto reply = exchange(job(0x04, 0x0E, 0, start, count));
    if (reply.size() < 25u + count || reply[21] != 0xFF) {
      failed = true;
      return {};
    }
    return {reply.begin() + 25, reply.begin() + 25 + count};
  }
  std::vector<uint8_t> exchange(const std::vector<uint8_t>& request) {
    auto reply = wire_.exchange(request, 4, [](const std::vector<uint8_t>& r) { return size_t{get16(r, 2)}; });
    if (reply.empty()) failed = true;
    return reply;
  }
  Wire wire_;
  uint16_t db_;
  size_t triggerByte_;
  unsigned triggerBit_;
  size_t counterByte_, ackByte_;
};

// The station's side, played on its own thread: polls the trigger every `poll`; on a
// rising edge writes 1 and reads the box counter; `pollsToAnswer` polls later, the trigger
// still up, writes the box's final code (`codeFor(box)`, none: never); on the trigger low
// writes 0, and after the low of box `lastBox` calls `done`.
class StandIn {
 public:
  StandIn(std::unique_ptr<Link> link, std::chrono::milliseconds poll, int pollsToAnswer,
          std::function<std::optional<uint16_t>(size_t box)> codeFor, size_t lastBox, std::function<void()> done)
      : link_(std::move(link)),
        poll_(poll),
        pollsToAnswer_(pollsToAnswer),
        codeFor_(std::move(codeFor)),
        lastBox_(lastBox),
        done_(std::move(done)) {
    thread_ = std::thread([this] { run(); });
  }
  ~StandIn() { stop(); }

  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // After stop(): what the stand-in saw.
  size_t edges = 0;                // rising edges
  std::vector<uint16_t> counters;  // the box counter at each
  size_t droppedBeforeCode = 0;    // triggers seen low before their final code was written
  bool linkFailed = false;

 private:
  void run() {
    bool was = false, answered = false;
    int polls = 0;  // since the rising edge
    for (;;) {
      {
        std::unique_lock lock(mu_);
        if (wake_.wait_for(lock, poll_, [this] { return stopping_; })) break;
      }
      const bool on = link_->trigger();
      if (on && !was) {
        ++edges;
        link_->writeAck(1);
        counters.push_back(link_->counter());
        answered = false;
        polls = 0;
      } else if (on && !answered && ++polls >= pollsToAnswer_) {
        if (auto code = codeFor_(edges)) {
          link_->writeAck(*code);
          answered = true;
        }
      } else if (!on && was) {
        if (!answered) ++droppedBeforeCode;
        link_->writeAck(0);
        if (edges == lastBox_) done_();
      }
      was = on;
    }
    linkFailed = link_->failed;
  }

  std::unique_ptr<Link> link_;
  const std::chrono::milliseconds poll_;
  const int pollsToAnswer_;
  const std::function<std::optional<uint16_t>(size_t)> codeFor_;
  const size_t lastBox_;
  const std::function<void()> done_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

struct Ports {
  uint16_t device = freePort(), scanner = freePort(), wms = freePort();
};

// A configuration with the handshake on, polling every 100 ms, for `protocol`; the S7 station
// reads one trigger byte.
json handshakeConfig(const std::string& protocol, const Ports& p, int ackFunCode) {
  return json::parse(fmt::format(
      R"({{"protocol":"{0}",
  "s7":{{"host":"127.0.0.1","port":{1},"db":3,"trigger_byte":4,"trigger_bit":5,"trigger_bytes":1,"string_addr":10,
         "string_max_length":16,"read_millis":100,"ack_byte":6,"box_counter_byte":8}},
  "modbus":{{"host":"127.0.0.1","port":{1},"read_millis":100,"trigger_addr":7,"trigger_fun_code":1,"string_addr":20,
             "string_fun_code":3,"string_max_length":21,"ack_register":40,"ack_fun_code":{4},
             "box_counter_register":41}},
  "scanner":{{"host":"127.0.0.1","port":{1},"read_millis":100,"trigger_addr":7,"trigger_fun_code":1,
              "scanner_host":"127.0.0.1","scanner_port":{2},"barcode_delimiter":"\n","ack_register":40,
              "ack_fun_code":{4},"box_counter_register":41}},
  "wms":{{"api_url":"http://127.0.0.1:{3}/api/report"}}}})",
      protocol, p.device, p.scanner, p.wms, ackFunCode));
}

TEST(LineHandshake, HoldsEachTriggerForItsCode) {
  struct Case {
    std::string name;
    std::string protocol;
    int ackFunCode;
    std::optional<std::chrono::milliseconds> answerWait;
    std::function<std::optional<uint16_t>(size_t box)> codeFor;
    std::optional<linesim::HandshakeCounts> expected;  // none: the handshake is off
  };
  const auto always = [](std::optional<uint16_t> code) { return [code](size_t) { return code; }; };
  const std::vector<Case> cases = {
      {"delivered, Modbus fn 6", "modbus", 6, std::nullopt, always(2), linesim::HandshakeCounts{.delivered = 3}},
      {"no read and refused are diverted, S7", "s7", 6, std::nullopt,
       [](size_t box) -> std::optional<uint16_t> { return box == 2 ? 4 : 3; },
       linesim::HandshakeCounts{.noRead = 2, .refused = 1, .diverted = 3}},
      {"delivered without photo, scanner fn 16", "scanner", 16, std::nullopt, always(2 | 0x10),
       linesim::HandshakeCounts{.delivered = 3, .noPhoto = 3}},
      {"no answer within the bound", "modbus", 6, 400ms, always(std::nullopt),
       linesim::HandshakeCounts{.noAnswer = 3, .diverted = 3}},
      // Without an ack register the line only counts the boxes; the codes go unread.
      {"box counter without handshake", "modbus", 6, std::nullopt, always(2), std::nullopt},
  };
  constexpr size_t kBoxes = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Ports ports;
    TempDir work;
    json configJson = handshakeConfig(c.protocol, ports, c.ackFunCode);
    if (!c.expected) configJson[c.protocol].erase("ack_register");
    writeFile(work.path() / "config.json", configJson.dump());
    auto config = loadConfig((work.path() / "config.json").string());
    ASSERT_TRUE(config.has_value()) << config.error().message;

    std::vector<std::string> console;
    linesim::LineOptions options;
    options.config = *config;
    // Without the handshake the trigger's own length lets the stand-in see each box.
    options.every = c.expected ? 300ms : 1000ms;
    options.boxes = kBoxes;
    options.stationWait = 10s;
    // Far shorter than the stand-in's poll: only the wait for the code lets it see each box.
    options.hold = c.expected ? 1ms : 500ms;
    options.answerWait = c.answerWait;
    options.print = [&](const std::string& line) { console.push_back(line); };
    auto line = linesim::Line::start(std::move(options));
    ASSERT_TRUE(line.has_value()) << line.error().message;

    std::unique_ptr<Link> link;
    if (c.protocol == "s7") {
      link = std::make_unique<S7Link>(ports.device, 3, 4, 5, 8, 6);
    } else {
      link = std::make_unique<ModbusLink>(ports.device, 7, 41, 40, static_cast<uint8_t>(c.ackFunCode));
    }
    // The stand-in reports nothing to the WMS: once the last box is done, two stop
    // requests skip the line's wait for reports.
    linesim::Line& played = **line;
    StandIn station(std::move(link), 100ms, 2, c.codeFor, kBoxes, [&played] {
      played.stop();
      played.stop();
    });
    const linesim::LineSummary summary = (*line)->run();
    station.stop();

    std::string shown;
    for (const auto& l : console) shown += l + "\n";
    SCOPED_TRACE(shown);
    EXPECT_FALSE(station.linkFailed);
    ASSERT_EQ(summary.boxes.size(), kBoxes);
    EXPECT_EQ(station.edges, kBoxes);
    EXPECT_EQ(station.counters, (std::vector<uint16_t>{1, 2, 3}));
    if (!c.expected) {
      EXPECT_FALSE(summary.handshake.has_value());
      continue;
    }
    EXPECT_EQ(station.droppedBeforeCode, c.answerWait ? kBoxes : 0u);
    ASSERT_TRUE(summary.handshake.has_value());
    const linesim::HandshakeCounts& h = *summary.handshake;
    const linesim::HandshakeCounts& want = *c.expected;
    EXPECT_EQ(h.delivered, want.delivered);
    EXPECT_EQ(h.noRead, want.noRead);
    EXPECT_EQ(h.refused, want.refused);
    EXPECT_EQ(h.notDelivered, want.notDelivered);
    EXPECT_EQ(h.noAnswer, want.noAnswer);
    EXPECT_EQ(h.diverted, want.diverted);
    EXPECT_EQ(h.noPhoto, want.noPhoto);
    for (size_t i = 0; i < kBoxes; ++i) EXPECT_EQ(summary.boxes[i].code, c.codeFor(i + 1)) << "box " << i + 1;
  }
}

}  // namespace
