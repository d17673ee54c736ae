// The live record stream and the live page, over real sockets on loopback.
#include "http/event_stream_api.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "events/event_record.h"
#include "events/event_stream.h"
#include "http/http_server.h"
#include "http/live_page.h"
#include "http_test_client.h"
#include "support/fake_clock.h"
#include "support/memory_sink.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Bounds the waits for bytes that the server sends at once; a broken server fails the
// test at the bound instead of hanging it.
constexpr auto kBound = 10s;

std::string recordLine(const std::string& barcode) {
  EventRecord record;
  record.triggerMs = 1765961234567;
  record.station = "scanner";
  record.locCode = "LINE-01";
  record.barcode = barcode;
  record.photo = "20251217/20251217-084714.jpg";
  record.shot = ShotOutcome::Taken;
  record.wms = WmsOutcome::Delivered;
  record.attempts = 1;
  record.latencyMs = 36.5;
  return eventLine(record);
}

// The line without its line feed, as the stream sends it.
std::string withoutNewline(std::string line) {
  while (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

// The body of a chunked answer from the bytes received so far (whole chunks only).
std::string dechunk(const std::string& raw) {
  size_t pos = raw.find("\r\n\r\n");
  if (pos == std::string::npos) return "";
  pos += 4;
  std::string body;
  while (true) {
    const size_t eol = raw.find("\r\n", pos);
    if (eol == std::string::npos) break;
    const size_t size = std::stoul(raw.substr(pos, eol - pos), nullptr, 16);
    if (size == 0 || raw.size() < eol + 2 + size) break;
    body.append(raw, eol + 2, size);
    pos = eol + 2 + size + 2;
  }
  return body;
}

// A client of the stream on a raw socket: the answer's head as received and its body
// with the chunk framing taken off.
class StreamClient {
 public:
  StreamClient(uint16_t port, int receiveBuffer) : conn_(port, "", receiveBuffer) {
    EXPECT_TRUE(conn_.send("GET /api/v1/events/stream HTTP/1.1\r\nHost: x\r\n\r\n"));
  }

  [[nodiscard]] bool connected() const { return conn_.connected(); }
  [[nodiscard]] std::string head() const { return raw_.substr(0, raw_.find("\r\n\r\n") + 2); }
  [[nodiscard]] std::string body() const { return dechunk(raw_); }
  // Reads until the body holds `needle` (true), the peer closes, or `bound` passes.
  bool readUntil(const std::string& needle, std::chrono::milliseconds bound = kBound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (dechunk(raw_).find(needle) == std::string::npos) {
      if (!readSome(end)) return false;
    }
    return true;
  }
  // True when the peer closed the connection within `bound`.
  bool waitClosed(std::chrono::milliseconds bound = kBound) { return conn_.waitClosed(bound); }

 private:
  bool readSome(std::chrono::steady_clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    return left.count() > 0 && conn_.readSome(raw_, left);
  }

  RawConnection conn_;
  std::string raw_;
};

class EventStreamApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/event_stream_api_test.XXXXXX";
    root_ = ::mkdtemp(tmpl);
    logger_.setOutput(std::make_shared<MemorySink>());
    config_.HttpServer.Enabled = true;
    config_.HttpServer.Port = 0;
    config_.HttpServer.DataDir = root_.string();
  }
  void TearDown() override {
    server_.reset();
    fs::remove_all(root_);
  }

  // A server with a stream of those limits, on the real clock or the fake one.
  EventStream& start(EventStreamLimits limits = {}, bool fakeTime = false) {
    Clock* clock = fakeTime ? static_cast<Clock*>(&clock_) : &Clock::real();
    stream_ = std::make_unique<EventStream>(*clock, limits);
    server_ = http::StartHttpServer(
        config_, logger_, nullptr, {.host = "127.0.0.1", .sweepInterval = 10ms, .clock = clock, .events = stream_.get()});
    EXPECT_TRUE(server_->listening());
    return *stream_;
  }

  // A connection whose stream is open: the opening comment has arrived, so it is
  // subscribed.
  std::unique_ptr<StreamClient> openStream(int receiveBuffer = 0) {
    auto conn = std::make_unique<StreamClient>(server_->port(), receiveBuffer);
    EXPECT_TRUE(conn->connected());
    EXPECT_TRUE(conn->readUntil(": live records of scanbridge\n\n")) << conn->body();
    const std::string head = conn->head();
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
    EXPECT_NE(head.find("Content-Type: text/event-stream\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("Cache-Control: no-store\r\n"), std::string::npos) << head;
    return conn;
  }

  fs::path root_;
  Config config_;
  Logger logger_;
  // In the order they are built; the server goes first.
  FakeClock clock_;
  std::unique_ptr<EventStream> stream_;
  std::unique_ptr<http::HttpServer> server_;
};

TEST(SseMessage, RecordsAndMarkersAreEventsOfTheirOwnName) {
  auto line = std::make_shared<const std::string>("{\"barcode\":\"A\"}");
  EXPECT_EQ(http::sseMessage({line, 0}), "event: record\ndata: {\"barcode\":\"A\"}\n\n");
  EXPECT_EQ(http::sseMessage({nullptr, 7}), "event: dropped\ndata: {\"dropped\":7}\n\n");
  // A line feed inside would end the data field: each piece becomes a data line.
  auto twoLines = std::make_shared<const std::string>("a\nb");
  EXPECT_EQ(http::sseMessage({twoLines, 0}), "event: record\ndata: a\ndata: b\n\n");
}

TEST_F(EventStreamApiTest, ARecordPublishedAfterConnectArrives) {
  EventStream& stream = start();
  auto conn = openStream();
  const std::string line = recordLine("ABC123");
  stream.publish(line);
  const std::string message = "event: record\ndata: " + withoutNewline(line) + "\n\n";
  EXPECT_TRUE(conn->readUntil(message)) << conn->body();
}

TEST_F(EventStreamApiTest, AStalledClientNeitherBlocksPublishNorOtherClients) {
  EventStream& stream = start({.queueRecords = 8});
  auto stalled = openStream(4096);  // never reads from here on
  auto reader = openStream();
  // Megabytes for a client whose socket takes a few kilobytes: were publish to wait for
  // it, this loop would not end.
  const std::string big = recordLine(std::string(1000, 'B'));
  for (int i = 0; i < 3000; ++i) stream.publish(big);
  EXPECT_GT(stream.droppedTotal(), 0u);
  // The reader, behind as well, gets what its queue held and then the count it missed;
  // what is published after that reaches it whatever the stalled client does.
  const std::string marker = "event: dropped\ndata: {\"dropped\":";
  EXPECT_TRUE(reader->readUntil(marker));
  // Its queue may still be full when it shows the first marker (a record published then is
  // dropped as well); once it has drained, a record reaches it.
  const std::string last = recordLine("LAST");
  const std::string message = "data: " + withoutNewline(last) + "\n\n";
  bool arrived = false;
  for (int i = 0; i < 50 && !arrived; ++i) {
    stream.publish(last);
    arrived = reader->readUntil(message, 200ms);
  }
  EXPECT_TRUE(arrived);
  // The stalled client, reading at last, learns what it missed too.
  EXPECT_TRUE(stalled->readUntil(marker));
}

TEST_F(EventStreamApiTest, StreamsBeyondTheCapGet503WithRetryAfter) {
  start({.maxSubscribers = 1});
  auto first = openStream();
  const HttpReply refused = httpRequest(fmt::format("http://127.0.0.1:{}/api/v1/events/stream", server_->port()));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.header("retry-after"), "10");
}

TEST_F(EventStreamApiTest, OnlyGetOpensAStream) {
  EventStream& stream = start();
  const HttpReply reply =
      httpRequest(fmt::format("http://127.0.0.1:{}/api/v1/events/stream", server_->port()), "POST");
  EXPECT_EQ(reply.status, 405);
  EXPECT_EQ(reply.header("allow"), "GET");
  EXPECT_EQ(stream.subscribers(), 0u);
}

TEST_F(EventStreamApiTest, AnIdleStreamSendsAKeepAliveComment) {
  start({}, true);
  auto conn = openStream();
  clock_.advance(15s);
  EXPECT_TRUE(conn->readUntil(": keep-alive\n\n")) << conn->body();
}

TEST_F(EventStreamApiTest, StoppingTheServerEndsOpenStreams) {
  EventStream& stream = start();
  auto conn = openStream();
  server_.reset();
  EXPECT_TRUE(conn->waitClosed());
  EXPECT_EQ(stream.subscribers(), 0u);
}

TEST_F(EventStreamApiTest, AClientThatLeftFreesItsPlace) {
  EventStream& stream = start({.maxSubscribers = 1});
  openStream().reset();  // connects, subscribes, closes
  // A suspended stream learns of the close when it next writes: records wake it.
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (stream.subscribers() != 0 && std::chrono::steady_clock::now() < deadline) {
    stream.publish(recordLine("WAKE"));
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(stream.subscribers(), 0u);
  openStream();  // the place is free again
}

TEST_F(EventStreamApiTest, TheLivePageAndItsFilesComeWithTheirPolicy) {
  start();
  const std::string base = fmt::format("http://127.0.0.1:{}", server_->port());
  const HttpReply page = httpRequest(base + "/api/v1/live");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header("content-security-policy"), http::kLivePagePolicy);
  EXPECT_NE(page.body.find("/api/v1/live.js"), std::string::npos);
  const HttpReply script = httpRequest(base + "/api/v1/live.js");
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.header("content-type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(script.body, http::kLiveScript);
  const HttpReply style = httpRequest(base + "/api/v1/live.css");
  EXPECT_EQ(style.status, 200);
  EXPECT_EQ(style.header("content-type"), "text/css; charset=utf-8");
}

}  // namespace
