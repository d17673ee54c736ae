#include "http/http_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/background_thread.h"
#include "core/thread_fault.h"
#include "core/fs.h"
#include "core/mutex.h"
#include "net/connection_table.h"
#include "net/listen_socket.h"
#include "http/body_cache.h"
#include "events/event_record.h"
#include "http/events_api.h"
#include "http/event_stream_api.h"
#include "http/live_page.h"
#include "http/path_clean.h"
#include "http/static_files.h"
#include "http/thumb_api.h"

namespace http {

namespace {

constexpr std::string_view kShotPath = "/api/v1/shot";

// Everything under /api/ is the service's own: a path there that no route answers is not
// looked up in the served directory, so a file or folder named "api" there can never take
// the place of a page or answer of the service.
bool reservedPath(std::string_view rawPath) {
  const auto decoded = percentDecode(rawPath);
  return decoded && (*decoded == "/api" || decoded->starts_with("/api/"));
}

// Room in a connection's memory pool beyond the request headers: the answer's own
// headers and the send buffer of multipart bodies.
constexpr size_t kPoolSlack = 8 * 1024;

// Connections libmicrohttpd accepts beyond the cap, so that it keeps accepting and
// the cap closes them at once instead of leaving them waiting in the backlog.
constexpr size_t kCapSlack = 64;

// A request body is read and dropped up to this size; a longer one closes the connection.
constexpr size_t kMaxDiscardedBody = 1 << 20;

std::string terminationText(MHD_RequestTerminationCode code) {
  switch (code) {
    case MHD_REQUEST_TERMINATED_COMPLETED_OK: return "ok";
    case MHD_REQUEST_TERMINATED_WITH_ERROR: return "write: the connection failed or was closed by the client";
    case MHD_REQUEST_TERMINATED_TIMEOUT_REACHED: return "write: time-out";
    case MHD_REQUEST_TERMINATED_DAEMON_SHUTDOWN: return "write: the server is stopping";
    case MHD_REQUEST_TERMINATED_READ_ERROR: return "read: the connection failed";
    case MHD_REQUEST_TERMINATED_CLIENT_ABORT: return "write: the client closed the connection";
  }
  return "write: the connection ended";
}

// One request, from its request line to its end (libmicrohttpd's per-request pointer).
struct RequestContext {
  std::string rawUri;
  // One past the NUL that ends the target as libmicrohttpd handed it over: where the
  // version starts when the target was whole.
  const char* afterUri = nullptr;
  bool started = false;
  bool isShot = false;
  bool isStream = false;
  bool malformed = false;
  bool launched = false;  // the shot thread was started
  size_t discarded = 0;   // request body bytes read and dropped
  // Set by the shot thread before it resumes the connection.
  Mutex mu;
  std::optional<ShotResponse> shot GUARDED_BY(mu);
  bool answered = false;  // a shot answer was queued
  std::optional<::Error> sendError;
};

// Multipart body state: pieces of text and ranges of the open file.
struct MultipartBody {
  int fd = -1;
  std::vector<BodyPiece> pieces;
  std::vector<uint64_t> starts;  // body offset of each piece
  ~MultipartBody() {
    if (fd >= 0) ::close(fd);
  }
};

ssize_t readMultipart(void* cls, uint64_t pos, char* buf, size_t max) {
  auto* body = static_cast<MultipartBody*>(cls);
  const auto it = std::upper_bound(body->starts.begin(), body->starts.end(), pos);
  if (it == body->starts.begin()) return MHD_CONTENT_READER_END_WITH_ERROR;
  const size_t index = static_cast<size_t>(it - body->starts.begin()) - 1;
  if (index >= body->pieces.size()) return MHD_CONTENT_READER_END_OF_STREAM;
  const BodyPiece& piece = body->pieces[index];
  const uint64_t within = pos - body->starts[index];
  if (!piece.file) {
    const size_t n = std::min<size_t>(max, piece.text.size() - within);
    std::memcpy(buf, piece.text.data() + within, n);
    return static_cast<ssize_t>(n);
  }
  const size_t want = static_cast<size_t>(std::min<uint64_t>(max, piece.range.length - within));
  const ssize_t n = ::pread(body->fd, buf, want, static_cast<off_t>(piece.range.start + within));
  if (n <= 0) return MHD_CONTENT_READER_END_WITH_ERROR;  // the file shrank or failed
  return n;
}

void freeMultipart(void* cls) { delete static_cast<MultipartBody*>(cls); }

// Whether the client of a suspended connection is still there: false once it has closed
// its side (or the connection broke), which is how a browser gives up on a request.
// Bytes it sent meanwhile (a pipelined request) are left unread.
bool clientStillThere(int fd) {
  if (fd < 0) return true;
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) < 0) return true;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0;
}

// Processors this process may run on: its affinity mask, which taskset, a cgroup's
// cpuset or a unit's CPUAffinity= may narrow below the machine's count.
unsigned processorsAvailable() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

void freeCachedBody(void* cls) { delete static_cast<CachedBody*>(cls); }

// `range` of a file's bytes from memory, head and body then going out in one write: from
// the cache, or read into it now (not for HEAD, which sends no body). nullptr when the
// file is not cached and will not be; otherwise reply.file has been closed.
MHD_Response* cachedFileResponse(BodyCache& cache, StaticReply& reply, ByteRange range, bool head) {
  CachedBody body = cache.find(reply.cacheKey, reply.identity);
  if (body == nullptr) {
    if (head || !cache.admits(reply.identity.size)) return nullptr;
    body = cache.load(reply.cacheKey, reply.file, reply.identity);
    if (body == nullptr) return nullptr;
  }
  auto* holder = new CachedBody(std::move(body));
  MHD_Response* response = MHD_create_response_from_buffer_with_free_callback_cls(
      range.length, const_cast<char*>((*holder)->data() + range.start), &freeCachedBody, holder);
  if (response == nullptr) {
    delete holder;
    return nullptr;
  }
  ::close(reply.file);
  reply.file = -1;
  return response;
}

MHD_Response* textResponse(std::string_view body) {
  return MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
}

// Queues the answer of one of the service's own paths under /api/.
MHD_Result queueApiAnswer(MHD_Connection* connection, const ApiAnswer& answer) {
  MHD_Response* response = textResponse(answer.body);
  if (response == nullptr) return MHD_NO;
  for (const auto& [name, value] : answer.headers) MHD_add_response_header(response, name.c_str(), value.c_str());
  const MHD_Result queued = MHD_queue_response(connection, answer.status, response);
  MHD_destroy_response(response);
  return queued;
}

}  // namespace

struct HttpServer::Impl {
  Impl(const Config& c, Logger& l, ShotFn shotFn, HttpServerOptions o)
      : config(c),
        logger(l),
        options(std::move(o)),
        clock(options.clock != nullptr ? *options.clock : Clock::real()),
        shot(handleShot(c, l, std::move(shotFn), clock)),
        events(eventsDirectory(c.Log.Directory), c.Events.KeepDays, clock),
        conns(options.maxConnections, clock),
        bodies(options.bodyCacheBytes, options.bodyCacheFileBytes, clock),
        sweeper(Clock::real(), "cannot start the idle sweep", {}, "http idle sweep") {}

  const Config& config;
  Logger& logger;
  HttpServerOptions options;
  Clock& clock;
  ShotHandler shot;
  EventsApi events;
  std::string root;
  HiddenEntries hidden;
  ThumbService thumbs;
  MHD_Daemon* daemon = nullptr;
  uint16_t port = 0;
  // What libmicrohttpd said while starting; its threads may log before it returns.
  Mutex startMu;
  std::string startError GUARDED_BY(startMu);
  std::atomic<bool> started{false};

  net::ConnectionTable conns;
  BodyCache bodies;
  // The live record stream, when the server was given one.
  std::unique_ptr<EventStreamApi> streams;
  // Every sweepInterval of real time, closes the connections that overran a deadline.
  BackgroundThread sweeper;

  // Shot threads: each runs one shot and resumes its connection.
  struct ShotTask {
    std::thread thread;
    bool done = false;
  };
  Mutex shotMu;
  std::list<ShotTask> shotTasks GUARDED_BY(shotMu);
  bool stopping GUARDED_BY(shotMu) = false;

  void setBusy(MHD_Connection* connection, bool busy);
  [[nodiscard]] static net::ConnectionTable::Entry* entryOf(MHD_Connection* connection);
  void sweepIdle();
  MHD_Result startShot(MHD_Connection* connection, RequestContext* ctx);
  // The 503 answer when every place for a running or waiting shot is taken.
  MHD_Result refuseShot(MHD_Connection* connection, RequestContext* ctx);
  MHD_Result answerShot(MHD_Connection* connection, RequestContext* ctx);
  // Queues a shot API answer (JSON) with `status`; notes a failure in ctx->sendError.
  MHD_Result queueShotAnswer(MHD_Connection* connection, RequestContext* ctx, std::string_view body, unsigned status);
  MHD_Result answerStatic(MHD_Connection* connection, const char* method, RequestContext* ctx);

  static void onLog(void* cls, const char* format, va_list args);
  static void onConnection(void* cls, MHD_Connection* connection, void** socketContext,
                           MHD_ConnectionNotificationCode code);
  static void* onUri(void* cls, const char* uri, MHD_Connection* connection);
  static MHD_Result onAccess(void* cls, MHD_Connection* connection, const char* url, const char* method,
                             const char* version, const char* uploadData, size_t* uploadSize, void** context);
  static void onCompleted(void* cls, MHD_Connection* connection, void** context, MHD_RequestTerminationCode code);
};

void HttpServer::Impl::sweepIdle() {
  // Paced in real time: libmicrohttpd's threads note a request's end at their own pace,
  // so a sweep comes again and again rather than once per step of a test's clock.
  // Idleness itself is measured on the injected clock.
  Clock& pace = Clock::real();
  const net::ConnectionDeadlines deadlines{
      .idle = options.idleTimeout, .head = options.headTimeout, .stalled = options.stallTimeout};
  while (sweeper.waitUntil(pace.monotonic() + options.sweepInterval)) {
    conns.sweep(deadlines, clock.monotonic());
  }
}

void HttpServer::Impl::onLog(void* cls, const char* format, va_list args) {
  auto* self = static_cast<Impl*>(cls);
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  std::string_view message(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.remove_suffix(1);
  if (!self->started.load()) {
    MutexLock lock(self->startMu);
    self->startError = std::string(message);
  }
  self->logger.debugf("HTTP图片服务 {}", message);
}

void HttpServer::Impl::onConnection(void* cls, MHD_Connection* connection, void** socketContext,
                                    MHD_ConnectionNotificationCode code) {
  auto* self = static_cast<Impl*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    int fd = -1;
    if (const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD)) {
      fd = info->connect_fd;
      // Answers go out at once instead of waiting for the client's acknowledgement.
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    // Over the cap, the connection is shut down here, before it is read.
    *socketContext = self->conns.open(fd);
    return;
  }
  auto* entry = static_cast<net::ConnectionTable::Entry*>(*socketContext);
  if (entry == nullptr) return;
  self->conns.close(entry);
  *socketContext = nullptr;
}

net::ConnectionTable::Entry* HttpServer::Impl::entryOf(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  if (info == nullptr) return nullptr;
  return static_cast<net::ConnectionTable::Entry*>(info->socket_context);
}

void HttpServer::Impl::setBusy(MHD_Connection* connection, bool busy) {
  if (net::ConnectionTable::Entry* entry = entryOf(connection)) conns.setBusy(entry, busy);
}

void* HttpServer::Impl::onUri(void*, const char* uri, MHD_Connection*) {
  auto* ctx = new RequestContext;
  if (uri == nullptr) return ctx;
  ctx->rawUri = uri;
  // libmicrohttpd hands the target over as a C string, ended where the space before
  // the version was: a NUL byte inside the target would cut it short silently. The
  // version it finds then starts elsewhere than right after this string's end, which
  // onAccess compares without reading beyond the string.
  ctx->afterUri = uri + ctx->rawUri.size() + 1;
  return ctx;
}

void HttpServer::Impl::onCompleted(void* cls, MHD_Connection* connection, void** context,
                                   MHD_RequestTerminationCode code) {
  auto* self = static_cast<Impl*>(cls);
  auto* ctx = static_cast<RequestContext*>(*context);
  *context = nullptr;
  if (ctx != nullptr) {
    if (ctx->isShot) {
      std::optional<ShotResponse> response;
      {
        MutexLock lock(ctx->mu);
        response = ctx->shot;
      }
      if (response) {
        if (!ctx->sendError && code != MHD_REQUEST_TERMINATED_COMPLETED_OK) {
          ctx->sendError = ::Error{terminationText(code)};
        }
        self->shot.logAnswered(*response, ctx->sendError ? &*ctx->sendError : nullptr);
      }
    }
    delete ctx;
  }
  self->setBusy(connection, false);
}

MHD_Result HttpServer::Impl::onAccess(void* cls, MHD_Connection* connection, const char*, const char* method,
                                      const char* version, const char*, size_t* uploadSize, void** context) {
  auto* self = static_cast<Impl*>(cls);
  auto* ctx = static_cast<RequestContext*>(*context);
  if (ctx == nullptr) {
    ctx = new RequestContext;
    *context = ctx;
  }
  if (!ctx->started) {
    // Answers are queued from the next call on: libmicrohttpd closes the connection
    // after an answer queued before the request was read to its end.
    ctx->started = true;
    self->setBusy(connection, true);
    const std::string_view target = ctx->rawUri;
    const auto decoded = percentDecode(target.substr(0, target.find('?')));
    ctx->isShot = decoded && *decoded == kShotPath;
    ctx->isStream = self->streams && decoded && *decoded == kEventStreamPath;
    // A request line cut short (a NUL byte in it, for one) has no proper version.
    const std::string_view v = version == nullptr ? "" : version;
    ctx->malformed = ctx->malformed || (v != "HTTP/1.1" && v != "HTTP/1.0") ||
                    (ctx->afterUri != nullptr && version != ctx->afterUri);
    return MHD_YES;
  }
  // Request bodies mean nothing here; they are read and dropped, up to a limit.
  if (*uploadSize != 0) {
    ctx->discarded += *uploadSize;
    *uploadSize = 0;
    return ctx->discarded > kMaxDiscardedBody ? MHD_NO : MHD_YES;
  }
  if (ctx->malformed) {
    MHD_Response* response = textResponse("400 Bad Request: malformed request line\n");
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, "Content-Type", "text/plain; charset=utf-8");
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(response, "Connection", "close");
    const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_BAD_REQUEST, response);
    MHD_destroy_response(response);
    return queued;
  }
  if (ctx->isStream) return self->streams->answer(connection, method);
  if (!ctx->isShot) return self->answerStatic(connection, method, ctx);
  if (ctx->launched) return self->answerShot(connection, ctx);
  if (!ShotHandler::acceptsMethod(method)) {
    ctx->isShot = false;  // no picture, nothing logged
    MHD_Response* response = textResponse(ShotHandler::kMethodNotAllowed);
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, "Content-Type", "text/plain; charset=utf-8");
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_METHOD_NOT_ALLOWED, response);
    MHD_destroy_response(response);
    return queued;
  }
  ctx->launched = true;
  return self->startShot(connection, ctx);
}

MHD_Result HttpServer::Impl::startShot(MHD_Connection* connection, RequestContext* ctx) {
  if (!shot.admit()) return refuseShot(connection, ctx);
  int fd = -1;
  if (const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD)) {
    fd = info->connect_fd;
  }
  MutexLock lock(shotMu);
  // Finished shot threads are joined here, so they never pile up.
  for (auto it = shotTasks.begin(); it != shotTasks.end();) {
    if (it->done && it->thread.joinable()) {
      it->thread.join();
      it = shotTasks.erase(it);
    } else {
      ++it;
    }
  }
  if (stopping) {
    shot.release();
    return MHD_NO;
  }
  // While the shot runs, the connection waits for the camera, not for its client: the
  // sweep leaves it alone until the answer is on its way.
  net::ConnectionTable::Entry* entry = entryOf(connection);
  if (entry != nullptr) conns.setExempt(entry, true);
  MHD_suspend_connection(connection);
  ShotTask& task = shotTasks.emplace_back();
  try {
    task.thread = std::thread([this, connection, ctx, fd, entry, &task] {
      // A throw from the shot costs this request, not the process: the client gets the
      // error and the connection is resumed as after any other shot.
      ShotResponse response;
      if (const auto fault = catchThreadFault([&] { response = shot.run([fd] { return clientStillThere(fd); }); })) {
        reportThreadFault("http shot", *fault);
        response = shot.refused(fmt::format("shot failed: {}", *fault));
      }
      shot.release();
      {
        MutexLock ctxLock(ctx->mu);
        ctx->shot = std::move(response);
      }
      if (entry != nullptr) conns.setExempt(entry, false);
      // From here on the request may end at any time; neither ctx nor entry is touched again.
      MHD_resume_connection(connection);
      MutexLock taskLock(shotMu);
      task.done = true;
    });
  } catch (const std::system_error& e) {
    shotTasks.pop_back();
    shot.release();
    {
      MutexLock ctxLock(ctx->mu);
      ctx->shot = shot.refused(fmt::format("cannot start the shot: {}", e.what()));
    }
    if (entry != nullptr) conns.setExempt(entry, false);
    MHD_resume_connection(connection);
  }
  return MHD_YES;
}

MHD_Result HttpServer::Impl::refuseShot(MHD_Connection* connection, RequestContext* ctx) {
  ShotResponse busy = shot.busyAnswer();
  const std::string body = ShotHandler::encode(busy);
  {
    MutexLock lock(ctx->mu);
    ctx->shot = std::move(busy);  // logged when the request ends, like every answer
  }
  ctx->answered = true;
  return queueShotAnswer(connection, ctx, body, MHD_HTTP_SERVICE_UNAVAILABLE);
}

MHD_Result HttpServer::Impl::answerShot(MHD_Connection* connection, RequestContext* ctx) {
  std::optional<ShotResponse> response;
  {
    MutexLock lock(ctx->mu);
    response = ctx->shot;
  }
  if (!response || ctx->answered) return MHD_YES;  // still suspended, or already queued
  ctx->answered = true;
  return queueShotAnswer(connection, ctx, ShotHandler::encode(*response), MHD_HTTP_OK);
}

MHD_Result HttpServer::Impl::queueShotAnswer(MHD_Connection* connection, RequestContext* ctx, std::string_view body,
                                             unsigned status) {
  MHD_Response* reply = textResponse(body);
  if (reply == nullptr) {
    ctx->sendError = ::Error{"cannot build the response"};
    return MHD_NO;
  }
  MHD_add_response_header(reply, "Content-Type", "application/json");
  MHD_add_response_header(reply, "X-Content-Type-Options", "nosniff");
  // Each answer is one photograph taken now: a cached one would be a stale picture.
  MHD_add_response_header(reply, "Cache-Control", "no-store");
  // A refused shot says when to ask again.
  if (status == MHD_HTTP_SERVICE_UNAVAILABLE) {
    MHD_add_response_header(reply, "Retry-After", std::to_string(ShotHandler::kRetryAfterSeconds).c_str());
  }
  const MHD_Result queued = MHD_queue_response(connection, status, reply);
  MHD_destroy_response(reply);
  if (queued != MHD_YES) ctx->sendError = ::Error{"cannot queue the response"};
  return queued;
}

MHD_Result HttpServer::Impl::answerStatic(MHD_Connection* connection, const char* method, RequestContext* ctx) {
  if (auto api = events.route(method, ctx->rawUri)) return queueApiAnswer(connection, *api);
  const std::string_view m = method;
  if (m != "GET" && m != "HEAD") {
    MHD_Response* response = textResponse(ShotHandler::kMethodNotAllowed);
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, "Content-Type", "text/plain; charset=utf-8");
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(response, "Allow", "GET, HEAD");
    const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_METHOD_NOT_ALLOWED, response);
    MHD_destroy_response(response);
    return queued;
  }
  auto header = [&](const char* name) {
    const char* v = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
    return v == nullptr ? std::string() : std::string(v);
  };
  const std::string_view target = ctx->rawUri;
  const size_t question = target.find('?');
  StaticRequest request;
  request.method = m;
  request.rawPath = target.substr(0, question);
  request.rawQuery = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  request.headers.ifMatch = header("If-Match");
  request.headers.ifNoneMatch = header("If-None-Match");
  request.headers.ifModifiedSince = header("If-Modified-Since");
  request.headers.ifUnmodifiedSince = header("If-Unmodified-Since");
  request.headers.ifRange = header("If-Range");
  request.headers.range = header("Range");
  request.hidden = &hidden;
  std::optional<StaticReply> live = livePage(request);
  StaticReply reply = live                                        ? std::move(*live)
                      : ThumbService::isThumbPath(request.rawPath) ? thumbs.serve(root, request)
                      : reservedPath(request.rawPath)              ? errnoReply(ENOENT)
                                                                   : serveStatic(root, request);

  MHD_Response* response = nullptr;
  if (reply.file < 0) {
    response = textResponse(reply.body);
  } else if (reply.boundary.empty()) {
    const ByteRange range = reply.ranges.empty() ? ByteRange{} : reply.ranges.front();
    response = cachedFileResponse(bodies, reply, range, m == "HEAD");
    if (response == nullptr) {
      response = MHD_create_response_from_fd_at_offset64(range.length, reply.file, range.start);
      if (response == nullptr) ::close(reply.file);
    }
  } else {
    auto* body = new MultipartBody;
    body->fd = reply.file;
    body->pieces = multipartBody(reply.ranges, reply.fileSize, reply.boundary, reply.partType);
    uint64_t total = 0;
    for (const BodyPiece& piece : body->pieces) {
      body->starts.push_back(total);
      total += piece.file ? piece.range.length : piece.text.size();
    }
    body->starts.push_back(total);
    response = MHD_create_response_from_callback(total, 64 * 1024, &readMultipart, body, &freeMultipart);
    if (response == nullptr) delete body;
  }
  if (response == nullptr) return MHD_NO;
  for (const auto& [name, value] : reply.headers) MHD_add_response_header(response, name.c_str(), value.c_str());
  const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(reply.status), response);
  MHD_destroy_response(response);
  return queued;
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() {
  if (!impl_) return;
  Impl& s = *impl_;
  // No new shot starts from here; those running end and resume their connections.
  {
    MutexLock lock(s.shotMu);
    s.stopping = true;
  }
  while (true) {
    std::thread next;
    {
      MutexLock lock(s.shotMu);
      auto it = std::find_if(s.shotTasks.begin(), s.shotTasks.end(), [](auto& t) { return t.thread.joinable(); });
      if (it == s.shotTasks.end()) break;
      next = std::move(it->thread);
    }
    next.join();
  }
  // Open streams end and none stays suspended, which the daemon's stop requires.
  if (s.streams) s.streams->stop();
  s.sweeper.stop();
  if (s.daemon != nullptr) MHD_stop_daemon(s.daemon);
  s.daemon = nullptr;
}

bool HttpServer::listening() const { return impl_ && impl_->daemon != nullptr; }
uint16_t HttpServer::port() const { return listening() ? impl_->port : 0; }
size_t HttpServer::openConnections() const {
  if (!impl_) return 0;
  return impl_->conns.active();
}
size_t HttpServer::cachedBodyBytes() const { return impl_ ? impl_->bodies.bytes() : 0; }
size_t HttpServer::cachedBodies() const { return impl_ ? impl_->bodies.entries() : 0; }
size_t HttpServer::connectionsReceivingHead() const {
  if (!impl_) return 0;
  return impl_->conns.receivingHead();
}

Result<std::string> absoluteDataDir(std::string_view dir) {
  if (dir.starts_with('/')) return cleanPath(dir);
  std::string cwd(4096, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return failf("getwd: {}", errnoText(errno));
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(std::strlen(cwd.c_str()));
  if (dir.empty()) return cleanPath(cwd);
  return cleanPath(cwd + "/" + std::string(dir));
}

std::unique_ptr<HttpServer> StartHttpServer(const Config& config, Logger& logger, ShotFn shot,
                                            HttpServerOptions options) {
  auto impl = std::make_unique<HttpServer::Impl>(config, logger, std::move(shot), std::move(options));
  HttpServer::Impl& s = *impl;
  auto root = absoluteDataDir(config.HttpServer.DataDir);
  if (!root) {
    logger.errorf("解析图片目录路径失败: {}", root.error().message);
    return std::make_unique<HttpServer>(std::move(impl));
  }
  s.root = std::move(*root);
  s.hidden = resolveHidden(s.root, {s.options.configFile}, {config.Log.Directory});
  // http_server.host, unless the caller chose an address; empty listens on every one.
  const std::string& host = s.options.host.empty() ? config.HttpServer.Host : s.options.host;
  const std::string address = host.empty()                              ? fmt::format(":{}", config.HttpServer.Port)
                              : host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, config.HttpServer.Port)
                                                                        : fmt::format("{}:{}", host, config.HttpServer.Port);
  logger.infof("HTTP图片服务启动，监听 {}，图片目录: {}", address, s.root);

  auto fd = net::listenTcp(host, config.HttpServer.Port, address, 1024, false);
  if (!fd) {
    logger.errorf("HTTP图片服务异常退出: {}", fd.error().message);
    return std::make_unique<HttpServer>(std::move(impl));
  }
  s.port = net::boundPort(*fd);
  if (s.options.events != nullptr) {
    s.streams = std::make_unique<EventStreamApi>(
        *s.options.events, s.clock, s.options.streamKeepAlive, [&s](MHD_Connection* connection, bool exempt) {
          if (net::ConnectionTable::Entry* entry = HttpServer::Impl::entryOf(connection)) s.conns.setExempt(entry, exempt);
        });
    // Without its pump a stream would never wake: the path then answers 404 like any other.
    if (Status pumped = s.streams->start(); !pumped) {
      logger.errorf("{}", pumped.error().message);
      s.streams.reset();
    }
  }
  const auto perAddress = static_cast<unsigned>(std::clamp<int64_t>(
      connectionsPerAddress(config.HttpServer), 1, static_cast<int64_t>(std::max<size_t>(s.options.maxConnections, 1))));
  unsigned threads = s.options.workerThreads;
  // One worker per processor the process may use (more would only take turns on the same
  // processors), and at least two, so that a request that blocks its worker for a while
  // (a thumbnail's decoding, a read from a slow disk) never holds up every connection.
  if (threads == 0) threads = std::max(2u, processorsAvailable());
  const unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG | MHD_USE_TURBO;
  // One worker runs without a pool (libmicrohttpd refuses a pool of one).
  MHD_OptionItem pool[] = {{MHD_OPTION_THREAD_POOL_SIZE, static_cast<intptr_t>(threads), nullptr},
                           {MHD_OPTION_END, 0, nullptr}};
  if (threads < 2) pool[0] = {MHD_OPTION_END, 0, nullptr};
  s.daemon =
      MHD_start_daemon(flags, 0, nullptr, nullptr, &HttpServer::Impl::onAccess, &s, MHD_OPTION_LISTEN_SOCKET,
                       static_cast<MHD_socket>(*fd), MHD_OPTION_ARRAY, pool,
                       // The cap itself is kept in onConnection, which closes what is over it; this
                       // limit only backs it up.
                       MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(s.options.maxConnections + kCapSlack),
                       // Beyond this many from one address, libmicrohttpd closes a connection at accept.
                       MHD_OPTION_PER_IP_CONNECTION_LIMIT, perAddress,
                       MHD_OPTION_STRICT_FOR_CLIENT, 1, MHD_OPTION_CONNECTION_TIMEOUT, 0u,
                       MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(s.options.maxHeaderBytes + kPoolSlack),
                       MHD_OPTION_EXTERNAL_LOGGER, &HttpServer::Impl::onLog, &s, MHD_OPTION_URI_LOG_CALLBACK,
                       &HttpServer::Impl::onUri, &s, MHD_OPTION_NOTIFY_COMPLETED, &HttpServer::Impl::onCompleted, &s,
                       MHD_OPTION_NOTIFY_CONNECTION, &HttpServer::Impl::onConnection, &s, MHD_OPTION_END);
  s.started.store(true);
  if (s.daemon == nullptr) {
    // The listening socket is not closed here: libmicrohttpd may have closed it on its
    // failure path already, and closing a number twice could close someone else's file.
    MutexLock lock(s.startMu);
    logger.errorf("HTTP图片服务异常退出: {}",
                  s.startError.empty() ? std::string("cannot start the HTTP server") : s.startError);
    return std::make_unique<HttpServer>(std::move(impl));
  }
  if (Status swept = s.sweeper.start([&s] { s.sweepIdle(); }); !swept) {
    // Without the sweep, idle connections would hold their slots for ever: the service
    // does not run rather than run without it.
    logger.errorf("HTTP图片服务异常退出: {}", swept.error().message);
    MHD_stop_daemon(s.daemon);
    s.daemon = nullptr;
  }
  return std::make_unique<HttpServer>(std::move(impl));
}

}  // namespace http
