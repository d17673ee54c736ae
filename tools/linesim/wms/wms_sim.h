// An in-process WMS endpoint for tests and commissioning, on libmicrohttpd.
//
// Listens on a loopback address (port 0 picks a free port), records every request
// (method, raw target, headers, body) and answers from a script: queued answers first,
// in order, then the default answer. An answer can be delayed, redirect, be gzip
// encoded, come in chunks, drip its body byte by byte, be cut short after some of its
// bytes, or close the connection without a word.
// One thread per connection; every public method is thread-safe. stop() (also run by
// the destructor) cuts delays and drips short and joins all threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/mutex.h"
#include "linesim/common/device_sync.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace linesim {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct WmsAnswer {
  int status = 200;
  std::string body = R"({"success":true})";
  // Wait before the answer's headers are sent.
  std::chrono::milliseconds delay{0};
  // Sent as the Location header when not empty.
  std::string location;
  // Body sent gzip-compressed with "Content-Encoding: gzip".
  bool gzip = false;
  // When non-zero, the body is sent one byte at a time with this pause before each.
  std::chrono::milliseconds dripInterval{0};
  // Close the connection without answering.
  bool reset = false;
  // Send the body in chunks (no Content-Length).
  bool chunked = false;
  // Announce the whole body but close the connection after this many of its bytes (after
  // gzip encoding): an answer cut short.
  size_t cutAfter = static_cast<size_t>(-1);
  // Further headers; Content-Type is application/json unless given here.
  HeaderList headers;

  // Builders for readable scripts: reply(503, "busy").delayed(1s).
  [[nodiscard]] static WmsAnswer reply(int status, std::string body) {
    WmsAnswer a;
    a.status = status;
    a.body = std::move(body);
    return a;
  }
  [[nodiscard]] static WmsAnswer redirect(int status, std::string location) {
    WmsAnswer a = reply(status, "moved");
    a.location = std::move(location);
    return a;
  }
  [[nodiscard]] static WmsAnswer closeWithoutAnswer() {
    WmsAnswer a;
    a.reset = true;
    return a;
  }
  [[nodiscard]] WmsAnswer delayed(std::chrono::milliseconds d) const {
    WmsAnswer a = *this;
    a.delay = d;
    return a;
  }
  [[nodiscard]] WmsAnswer gzipped() const {
    WmsAnswer a = *this;
    a.gzip = true;
    return a;
  }
  [[nodiscard]] WmsAnswer dripping(std::chrono::milliseconds interval) const {
    WmsAnswer a = *this;
    a.dripInterval = interval;
    return a;
  }
  [[nodiscard]] WmsAnswer inChunks() const {
    WmsAnswer a = *this;
    a.chunked = true;
    return a;
  }
  [[nodiscard]] WmsAnswer cutAfterBytes(size_t n) const {
    WmsAnswer a = *this;
    a.cutAfter = n;
    return a;
  }
  [[nodiscard]] WmsAnswer withHeader(std::string name, std::string value) const {
    WmsAnswer a = *this;
    a.headers.emplace_back(std::move(name), std::move(value));
    return a;
  }
};

struct WmsRequest {
  std::string method;
  // The request target as received: a path with query, or an absolute URL when the
  // client took the simulator for a proxy.
  std::string target;
  HeaderList headers;
  std::string body;

  // The first header of that name (letter case ignored), or nullptr.
  [[nodiscard]] const std::string* header(std::string_view name) const;
};

class WmsSimulator {
 public:
  [[nodiscard]] static Result<std::unique_ptr<WmsSimulator>> start(uint16_t port = 0,
                                                                   const std::string& host = "127.0.0.1");
  ~WmsSimulator();
  WmsSimulator(const WmsSimulator&) = delete;
  WmsSimulator& operator=(const WmsSimulator&) = delete;

  [[nodiscard]] uint16_t port() const { return port_; }
  // "http://<host>:<port><path>".
  [[nodiscard]] std::string url(std::string_view path = "/api/report") const;

  // The next request gets this answer (after those queued before it).
  void enqueue(WmsAnswer answer);
  // The answer once the queue is empty.
  void setDefault(WmsAnswer answer);
  // Called with each request once its body is in, under the simulator's lock (it must
  // not call back into the simulator). Set it before traffic starts.
  void onRequest(std::function<void(const WmsRequest&)> callback);

  [[nodiscard]] std::vector<WmsRequest> requests() const;
  [[nodiscard]] size_t requestCount() const;
  // TCP connections accepted so far (a client that reuses connections opens few).
  [[nodiscard]] size_t connectionCount() const;
  // Waits until at least `count` requests were recorded or `bound` passed.
  [[nodiscard]] bool waitForRequests(size_t count, std::chrono::milliseconds bound) const;
  void clearRequests();

  void stop();

 private:
  struct PendingRequest;
  // The libmicrohttpd callbacks, defined beside the implementation.
  struct Callbacks;
  friend struct Callbacks;

  explicit WmsSimulator(std::string host) : host_(std::move(host)) {}
  // Records the finished request and returns the answer to give.
  WmsAnswer record(WmsRequest request) EXCLUDES(sync_.mu);
  // Sleeps up to `d`; false when the simulator is stopping.
  bool pause(std::chrono::milliseconds d) { return sync_.pause(d); }

  std::string host_;
  uint16_t port_ = 0;
  MHD_Daemon* daemon_ = nullptr;

  DeviceSync sync_;
  std::vector<WmsAnswer> queue_ GUARDED_BY(sync_.mu);
  WmsAnswer default_ GUARDED_BY(sync_.mu);
  std::vector<WmsRequest> requests_ GUARDED_BY(sync_.mu);
  size_t connections_ GUARDED_BY(sync_.mu) = 0;
  std::function<void(const WmsRequest&)> callback_ GUARDED_BY(sync_.mu);
};

// The gzip form of `data` (used for answers; exposed for tests).
[[nodiscard]] std::string gzipCompress(std::string_view data);

}  // namespace linesim
