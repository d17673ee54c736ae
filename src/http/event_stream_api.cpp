#include "http/event_stream_api.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace http {

namespace {

// Sent first, so the client sees the stream open before any record comes.
constexpr std::string_view kOpening = ": live records of scanbridge\n\n";
constexpr std::string_view kKeepAlive = ": keep-alive\n\n";

MHD_Result plainAnswer(MHD_Connection* connection, unsigned status, std::string_view body,
                       std::initializer_list<std::pair<const char*, std::string>> headers) {
  MHD_Response* response =
      MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, "Content-Type", "text/plain; charset=utf-8");
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  for (const auto& [name, value] : headers) MHD_add_response_header(response, name, value.c_str());
  const MHD_Result queued = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  return queued;
}

}  // namespace

std::string sseMessage(const EventStream::Item& item) {
  if (item.dropped > 0) return fmt::format("event: dropped\ndata: {{\"dropped\":{}}}\n\n", item.dropped);
  std::string out = "event: record\n";
  // A record line has no line feed of its own; were there one, each piece is a data line
  // of its own, which the client joins back with line feeds.
  std::string_view rest = item.line ? std::string_view(*item.line) : std::string_view();
  while (true) {
    const size_t end = rest.find_first_of("\r\n");
    out.append("data: ").append(rest.substr(0, end)).push_back('\n');
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  out.push_back('\n');
  return out;
}

// One open stream; freed with its response when the connection is done with it.
struct EventStreamApi::Conn {
  Conn(EventStreamApi& owner, MHD_Connection* c, std::unique_ptr<EventStream::Subscription> s, Clock::MonoTime due)
      : api(owner), connection(c), subscription(std::move(s)), keepAliveDue(due) {}

  EventStreamApi& api;
  MHD_Connection* connection;
  std::unique_ptr<EventStream::Subscription> subscription;
  // The message being sent, and how much of it went out. Used by the serving thread only.
  std::string pending{kOpening};
  size_t sent = 0;
  bool finished = false;
  Clock::MonoTime keepAliveDue;
  // Whether the connection is suspended; read and written only under api.mu_.
  bool suspended = false;

  ~Conn() {
    MutexLock lock(api.mu_);
    std::erase(api.conns_, this);
  }
};

EventStreamApi::EventStreamApi(EventStream& stream, Clock& clock, std::chrono::milliseconds keepAlive,
                               SetExempt setExempt)
    : stream_(stream),
      clock_(clock),
      keepAlive_(keepAlive),
      setExempt_(std::move(setExempt)),
      pump_(clock, "cannot start the event stream pump", {}, "http event stream") {}

EventStreamApi::~EventStreamApi() { stop(); }

Status EventStreamApi::start() {
  return pump_.start([this] { pump(); });
}

MHD_Result EventStreamApi::answer(MHD_Connection* connection, std::string_view method) {
  if (method != "GET") return plainAnswer(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "Method not allowed\n", {{"Allow", "GET"}});
  {
    MutexLock lock(mu_);
    if (stopping_) return MHD_NO;
  }
  auto subscription = stream_.subscribe([this] { pump_.wake(); });
  if (!subscription) {
    return plainAnswer(connection, MHD_HTTP_SERVICE_UNAVAILABLE,
                       fmt::format("too many live streams open ({} at most), try again later\n",
                                   EventStream::kMaxSubscribers),
                       {{"Retry-After", std::to_string(kRetryAfterSeconds)}, {"Cache-Control", "no-store"}});
  }
  auto* conn = new Conn(*this, connection, std::move(subscription), clock_.monotonic() + keepAlive_);
  {
    MutexLock lock(mu_);
    conns_.push_back(conn);
  }
  MHD_Response* response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 16 * 1024, &read, conn, &release);
  if (response == nullptr) {
    delete conn;
    return MHD_NO;
  }
  MHD_add_response_header(response, "Content-Type", "text/event-stream");
  MHD_add_response_header(response, "Cache-Control", "no-store");
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
  MHD_destroy_response(response);  // frees conn as well when it was not queued
  return queued;
}

ssize_t EventStreamApi::read(void* cls, uint64_t, char* buf, size_t max) {
  auto* conn = static_cast<Conn*>(cls);
  return conn->api.fill(*conn, buf, max);
}

void EventStreamApi::release(void* cls) { delete static_cast<Conn*>(cls); }

ssize_t EventStreamApi::fill(Conn& conn, char* buf, size_t max) {
  while (true) {
    if (conn.sent < conn.pending.size()) {
      const size_t n = std::min(max, conn.pending.size() - conn.sent);
      std::memcpy(buf, conn.pending.data() + conn.sent, n);
      conn.sent += n;
      return static_cast<ssize_t>(n);
    }
    conn.pending.clear();
    conn.sent = 0;
    if (conn.finished) return MHD_CONTENT_READER_END_OF_STREAM;
    if (auto item = conn.subscription->next()) {
      conn.pending = sseMessage(*item);
      conn.keepAliveDue = clock_.monotonic() + keepAlive_;
      continue;
    }
    {
      MutexLock lock(mu_);
      if (stopping_ || conn.subscription->closed()) {
        conn.finished = true;
        continue;
      }
      if (clock_.monotonic() >= conn.keepAliveDue) {
        conn.pending = kKeepAlive;
        conn.keepAliveDue = clock_.monotonic() + keepAlive_;
        continue;
      }
      // Checked again under the lock the pump takes: a record queued after next() above
      // either shows here or wakes the pump after this connection is marked suspended.
      if (conn.subscription->ready()) continue;
      conn.suspended = true;
      setExempt_(conn.connection, true);
      MHD_suspend_connection(conn.connection);
    }
    pump_.wake();  // counts this stream's keep-alive deadline
    return 0;
  }
}

void EventStreamApi::resume(Conn& conn) {
  conn.suspended = false;
  setExempt_(conn.connection, false);
  MHD_resume_connection(conn.connection);
}

void EventStreamApi::pump() {
  while (true) {
    Clock::MonoTime next = clock_.monotonic() + keepAlive_;
    {
      MutexLock lock(mu_);
      const Clock::MonoTime now = clock_.monotonic();
      for (Conn* conn : conns_) {
        if (!conn->suspended) continue;
        if (conn->subscription->ready() || conn->subscription->closed() || now >= conn->keepAliveDue) {
          resume(*conn);
        } else {
          next = std::min(next, conn->keepAliveDue);
        }
      }
    }
    if (!pump_.waitUntil(next)) return;
  }
}

void EventStreamApi::stop() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
    for (Conn* conn : conns_) {
      if (conn->suspended) resume(*conn);
    }
  }
  pump_.stop();
}

}  // namespace http
