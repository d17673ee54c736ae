/*
 * Serves scripted HTTP answers through libmicrohttpd, whose callbacks carry one request from
 * onUri() through repeated onAccess() calls to onCompleted(). Once the body is complete, record()
 * stores the request and picks its answer in one step under sync_.mu. onAccess() then applies the
 * delay and builds the response outside that lock, so one slow answer does not hold up other
 * connections. Bodies that are dripped, chunked or cut short are produced piecewise by onDrip();
 * others are handed over whole. stop() first wakes waiting callbacks, then stops the daemon.
 */
#include "linesim/wms/wms_sim.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "core/ascii.h"

namespace linesim {

namespace {

// Called once per header; MHD_YES asks for the next one. Repeated headers stay separate entries,
// and a missing value is stored as an empty string.
MHD_Result collectHeader(void* list, MHD_ValueKind, const char* key, const char* value) {
  static_cast<HeaderList*>(list)->emplace_back(key, value == nullptr ? "" : value);
  return MHD_YES;
}

}  // namespace

// The pointer refers into this request's headers and is valid only while they are unchanged.
const std::string* WmsRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringCase(key, name)) return &value;
  }
  return nullptr;
}

// Returns an empty string if zlib cannot be set up. Empty input still gives a complete gzip stream
// with header and trailer, not an empty string.
std::string gzipCompress(std::string_view data) {
  z_stream zs{};
  // windowBits 15 + 16 writes the gzip wrapper.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  // deflateBound() covers the worst case, so the single deflate() call with Z_FINISH has room for
  // everything; the string is then cut to the bytes written.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// What libmicrohttpd keeps for one request between its callbacks.
struct WmsSimulator::PendingRequest {
  std::string target;
  std::string body;
  // Tells the first onAccess() call, which brings only the headers, from the later ones.
  bool headersSeen = false;
};

namespace {

// A body handed out by a callback: one byte at a time when dripping, and ending early
// (the connection closed) when cut.
struct Drip {
  WmsSimulator* sim;
  std::string body;
  std::chrono::milliseconds interval;
  size_t sent;  // bytes sent before the connection is closed; body.size() when whole
};

}  // namespace

struct WmsSimulator::Callbacks {
  // The returned pointer becomes the request's context in onAccess() and onCompleted(). The target
  // is kept here because this callback sees it with its query and before unescaping, unlike the
  // URL passed to onAccess().
  static void* onUri(void* self, const char* uri, MHD_Connection*) {
    (void)self;
    auto* request = new PendingRequest;
    request->target = uri == nullptr ? "" : uri;
    return request;
  }

  static void onCompleted(void*, MHD_Connection*, void** context, MHD_RequestTerminationCode) {
    // Also runs for requests that were broken off, so the context is freed whether or not an
    // answer was sent.
    delete static_cast<PendingRequest*>(*context);
    *context = nullptr;
  }

  // Fills the next part of the body from offset pos. For a 16-byte body with sent at 5, it hands
  // out bytes 0 to 4 and at pos 5 reports an error, which closes the connection; with sent at 16
  // the stream ends normally.
  static ssize_t onDrip(void* cls, uint64_t pos, char* buffer, size_t max) {
    auto* drip = static_cast<Drip*>(cls);
    if (pos >= drip->sent) {
      return drip->sent < drip->body.size() ? MHD_CONTENT_READER_END_WITH_ERROR : MHD_CONTENT_READER_END_OF_STREAM;
    }
    if (max == 0) return 0;
    if (drip->interval.count() > 0) {
      // Blocking is acceptable here because each connection has its own thread. When the simulator
      // stops, the wait fails and the body ends early.
      if (!drip->sim->pause(drip->interval)) return MHD_CONTENT_READER_END_WITH_ERROR;
      max = 1;
    }
    const size_t n = std::min<size_t>(max, drip->sent - pos);
    std::memcpy(buffer, drip->body.data() + pos, n);
    return static_cast<ssize_t>(n);
  }

  static void onConnection(void* cls, MHD_Connection*, void**, MHD_ConnectionNotificationCode code) {
    // The same callback also reports closed connections, which must not be counted.
    if (code != MHD_CONNECTION_NOTIFY_STARTED) return;
    auto* sim = static_cast<WmsSimulator*>(cls);
    MutexLock lock(sim->sync_.mu);
    ++sim->connections_;
  }

  static void freeDrip(void* cls) { delete static_cast<Drip*>(cls); }

  // Called several times per request: first with the headers, then for each part of the body, and
  // last with an upload size of 0, when the answer is queued. MHD_NO closes the connection.
  static MHD_Result onAccess(void* cls, MHD_Connection* connection, const char*, const char* method, const char*,
                             const char* uploadData, size_t* uploadSize, void** context) {
    auto* sim = static_cast<WmsSimulator*>(cls);
    auto* pending = static_cast<PendingRequest*>(*context);
    if (pending == nullptr) return MHD_NO;
    if (!pending->headersSeen) {
      pending->headersSeen = true;
      // Returning without a response lets libmicrohttpd go on to read the body; an answer queued
      // now would come before it.
      return MHD_YES;
    }
    if (*uploadSize > 0) {
      pending->body.append(uploadData, *uploadSize);
      *uploadSize = 0;
      return MHD_YES;
    }

    WmsRequest request;
    request.method = method;
    request.target = pending->target;
    request.body = std::move(pending->body);
    MHD_get_connection_values(connection, MHD_HEADER_KIND, &collectHeader, &request.headers);
    // Recorded before the delay, so waitForRequests() can see a request whose answer is still
    // pending.
    const WmsAnswer answer = sim->record(std::move(request));

    if (answer.delay.count() > 0 && !sim->pause(answer.delay)) return MHD_NO;
    if (answer.reset) return MHD_NO;

    const std::string body = answer.gzip ? gzipCompress(answer.body) : answer.body;
    MHD_Response* response = nullptr;
    // The default cutAfter is the largest size_t, so it is never below the body size and does not
    // choose this path by itself.
    if (answer.dripInterval.count() > 0 || answer.chunked || answer.cutAfter < body.size()) {
      auto* drip = new Drip{sim, body, answer.dripInterval, std::min(answer.cutAfter, body.size())};
      // Announces the full length even when the body will be cut: 16 bytes with cutAfter 5 promise
      // 16 and deliver 5, so the client can tell that the answer is incomplete.
      const uint64_t announced = answer.chunked ? MHD_SIZE_UNKNOWN : body.size();
      response = MHD_create_response_from_callback(announced, 4096, &onDrip, drip, &freeDrip);
    } else {
      // The copy is needed because body is a local string that is gone before libmicrohttpd has
      // finished sending.
      response = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    }
    if (response == nullptr) return MHD_NO;
    bool hasContentType = false;
    for (const auto& [key, value] : answer.headers) {
      hasContentType = hasContentType || equalsIgnoringCase(key, "Content-Type");
      MHD_add_response_header(response, key.c_str(), value.c_str());
    }
    if (!hasContentType) MHD_add_response_header(response, "Content-Type", "application/json");
    if (!answer.location.empty()) MHD_add_response_header(response, "Location", answer.location.c_str());
    if (answer.gzip) MHD_add_response_header(response, "Content-Encoding", "gzip");
    const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(answer.status), response);
    // Gives up only this function's reference; a queued response lives on until it has been sent.
    MHD_destroy_response(response);
    return queued;
  }
};

Result<std::unique_ptr<WmsSimulator>> WmsSimulator::start(uint16_t port, const std::string& host) {
  std::unique_ptr<WmsSimulator> sim(new WmsSimulator(host));
  // Both address forms are declared outside the branches because address points into one of them
  // until the daemon has started.
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  const sockaddr* address = nullptr;
  unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL;
  // inet_pton() accepts only numeric addresses, so a name such as "localhost" ends in the error
  // below.
  if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    address = reinterpret_cast<const sockaddr*>(&v4);
  } else if (inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    address = reinterpret_cast<const sockaddr*>(&v6);
    flags |= MHD_USE_IPv6;
  } else {
    return failf("wms simulator: {} is not an IP address", host);
  }
  sim->daemon_ = MHD_start_daemon(flags, port, nullptr, nullptr, &Callbacks::onAccess, sim.get(), MHD_OPTION_SOCK_ADDR,
                                  address, MHD_OPTION_URI_LOG_CALLBACK, &Callbacks::onUri, sim.get(),
                                  MHD_OPTION_NOTIFY_COMPLETED, &Callbacks::onCompleted, sim.get(),
                                  MHD_OPTION_NOTIFY_CONNECTION, &Callbacks::onConnection, sim.get(), MHD_OPTION_END);
  if (sim->daemon_ == nullptr) return failf("wms simulator: cannot listen on {} port {}", host, port);
  // With port 0 the system picks the port, so the real one has to be read back. If that fails, the
  // destructor stops the running daemon.
  const MHD_DaemonInfo* info = MHD_get_daemon_info(sim->daemon_, MHD_DAEMON_INFO_BIND_PORT);
  if (info == nullptr || info->port == 0) return fail("wms simulator: cannot read the bound port");
  sim->port_ = info->port;
  return sim;
}

WmsSimulator::~WmsSimulator() { stop(); }

std::string WmsSimulator::url(std::string_view path) const {
  if (host_.find(':') != std::string::npos) return fmt::format("http://[{}]:{}{}", host_, port_, path);
  return fmt::format("http://{}:{}{}", host_, port_, path);
}

void WmsSimulator::enqueue(WmsAnswer answer) {
  MutexLock lock(sync_.mu);
  queue_.push_back(std::move(answer));
}

void WmsSimulator::setDefault(WmsAnswer answer) {
  MutexLock lock(sync_.mu);
  default_ = std::move(answer);
}

void WmsSimulator::onRequest(std::function<void(const WmsRequest&)> callback) {
  MutexLock lock(sync_.mu);
  callback_ = std::move(callback);
}

std::vector<WmsRequest> WmsSimulator::requests() const {
  MutexLock lock(sync_.mu);
  // Returns a copy, so the caller can read it while new requests arrive.
  return requests_;
}

size_t WmsSimulator::requestCount() const {
  MutexLock lock(sync_.mu);
  return requests_.size();
}

bool WmsSimulator::waitForRequests(size_t count, std::chrono::milliseconds bound) const {
  // Looks at the requests still stored, so those removed by clearRequests() no longer count.
  return sync_.waitFor([&] { return requestCount() >= count; }, bound);
}

size_t WmsSimulator::connectionCount() const {
  MutexLock lock(sync_.mu);
  return connections_;
}

void WmsSimulator::clearRequests() {
  MutexLock lock(sync_.mu);
  requests_.clear();
}

// One hold of the lock covers the callback, the storing and the choice of answer, so queued
// answers go out in the order in which requests are recorded. The callback runs before the request
// is moved into the list.
WmsAnswer WmsSimulator::record(WmsRequest request) {
  MutexLock lock(sync_.mu);
  if (callback_) callback_(request);
  requests_.push_back(std::move(request));
  sync_.notify();
  // The default is copied and stays in place, while a queued answer is removed and serves one
  // request.
  if (queue_.empty()) return default_;
  WmsAnswer next = std::move(queue_.front());
  queue_.erase(queue_.begin());
  return next;
}

void WmsSimulator::stop() {
  // Must come before MHD_stop_daemon(), which waits for the connection threads; otherwise it would
  // sit through their delays and drips.
  sync_.requestStop();
  if (daemon_ != nullptr) {
    MHD_stop_daemon(daemon_);
    // Makes a second call, such as the destructor's after an explicit stop(), skip the daemon.
    daemon_ = nullptr;
  }
}

}  // namespace linesim
