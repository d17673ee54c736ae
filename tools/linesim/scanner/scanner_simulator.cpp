#include "linesim/scanner/scanner_simulator.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "linesim/common/text_escape.h"

namespace linesim {

struct ScannerSimulator::Connection {
  int fd = -1;
  std::mutex writeMu;  // the connection's thread and push() both send
  // Guarded by writeMu.
  bool open = true;
};

struct ScannerSimulator::Answer {
  bool close = false;
  std::vector<std::string> segments;  // one send each
  std::chrono::milliseconds gap{0};   // pause between two segments
  bool flood = false;
  size_t floodBytes = 0;  // 0: until the connection closes
  std::string floodText;
};

namespace {

bool sendAll(int fd, std::string_view data) {
  return writeAllFd(fd, std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

}  // namespace

ScannerSimulator::ScannerSimulator(Options options)
    : options_(std::move(options)),
      replies_(options_.replies.begin(), options_.replies.end()),
      fallback_(options_.fallbackReply) {}

Result<std::unique_ptr<ScannerSimulator>> ScannerSimulator::start(Options options) {
  std::unique_ptr<ScannerSimulator> sim(new ScannerSimulator(std::move(options)));
  auto server = TcpServer::start([s = sim.get()](int fd) { s->serve(fd); }, sim->options_.port, sim->options_.host);
  if (!server) return std::unexpected(server.error());
  sim->server_ = std::move(*server);
  return sim;
}

ScannerSimulator::~ScannerSimulator() { stop(); }

void ScannerSimulator::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (server_) server_->stop();
}

void ScannerSimulator::setReplies(std::vector<std::string> replies) {
  std::lock_guard lock(mu_);
  replies_.assign(std::make_move_iterator(replies.begin()), std::make_move_iterator(replies.end()));
}

void ScannerSimulator::addReply(std::string reply) {
  std::lock_guard lock(mu_);
  replies_.push_back(std::move(reply));
}

void ScannerSimulator::setFallbackReply(std::string reply) {
  std::lock_guard lock(mu_);
  fallback_ = std::move(reply);
}

void ScannerSimulator::setFault(ScannerFault fault, int count) {
  std::lock_guard lock(mu_);
  fault_ = std::move(fault);
  faultCount_ = count;
}

std::string ScannerSimulator::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

void ScannerSimulator::clearReceived() {
  std::lock_guard lock(mu_);
  received_.clear();
}

size_t ScannerSimulator::commandCount() const {
  std::lock_guard lock(mu_);
  return commands_;
}

size_t ScannerSimulator::connectionsOpen() const {
  std::lock_guard lock(mu_);
  return connections_.size();
}

size_t ScannerSimulator::connectionsClosed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void ScannerSimulator::setEventLog(std::function<void(const std::string& line)> log) {
  std::lock_guard lock(mu_);
  eventLog_ = std::move(log);
}

void ScannerSimulator::event(const std::string& line) {
  std::function<void(const std::string&)> log;
  {
    std::lock_guard lock(mu_);
    log = eventLog_;
  }
  if (log) log(line);
}

bool ScannerSimulator::waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  for (;;) {
    lock.unlock();
    if (pred()) return true;
    lock.lock();
    if (std::chrono::steady_clock::now() >= until) return false;
    cv_.wait_for(lock, std::chrono::milliseconds(10));
  }
}

bool ScannerSimulator::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, d, [this] { return stopping_; });
}

ScannerSimulator::Answer ScannerSimulator::nextAnswer() {
  using Kind = ScannerFault::Kind;
  std::unique_lock lock(mu_);
  ++commands_;
  ScannerFault fault;
  if (faultCount_ != 0) {
    fault = fault_;
    if (faultCount_ > 0) --faultCount_;
  }
  // A fault that answers no code leaves the list as it is.
  auto nextReply = [this] {
    if (replies_.empty()) return fallback_;
    std::string reply = std::move(replies_.front());
    replies_.pop_front();
    return reply;
  };
  Answer answer;
  switch (fault.kind) {
    case Kind::None: answer.segments.push_back(nextReply()); break;
    case Kind::Batch: {
      std::string joined;
      for (size_t i = 0; i < std::max<size_t>(fault.count, 1); ++i) joined += nextReply();
      answer.segments.push_back(std::move(joined));
      break;
    }
    case Kind::Pieces: {
      const std::string reply = nextReply();
      for (size_t at = 0; at < reply.size(); at += fault.pieceBytes) {
        answer.segments.push_back(reply.substr(at, fault.pieceBytes));
      }
      answer.gap = fault.delay;
      break;
    }
    case Kind::Silence: break;
    case Kind::Flood:
      answer.flood = true;
      answer.floodBytes = fault.floodBytes;
      answer.floodText = fault.text.empty() ? "x" : fault.text;
      break;
    case Kind::Close: answer.close = true; break;
  }
  std::erase_if(answer.segments, [](const std::string& s) { return s.empty(); });
  const size_t number = commands_;
  const bool logging = static_cast<bool>(eventLog_);
  lock.unlock();
  cv_.notify_all();
  if (logging) {
    std::string what;
    for (const auto& s : answer.segments) what += (what.empty() ? "" : " | ") + escape(s);
    if (answer.flood)
      what = answer.floodBytes == 0 ? "flood without end" : fmt::format("flood of {} bytes", answer.floodBytes);
    if (answer.close) what = "close";
    if (what.empty()) what = "silence";
    event(fmt::format("command {}: {}", number, what));
  }
  return answer;
}

bool ScannerSimulator::deliver(Connection& conn, const Answer& answer) {
  std::unique_lock lock(conn.writeMu);
  if (!conn.open || answer.close) return false;
  for (size_t i = 0; i < answer.segments.size(); ++i) {
    if (i > 0 && answer.gap.count() > 0) {
      lock.unlock();
      if (!pause(answer.gap)) return false;
      lock.lock();
      if (!conn.open) return false;
    }
    if (!sendAll(conn.fd, answer.segments[i])) return false;
  }
  if (answer.flood) {
    std::string chunk;
    while (chunk.size() < 65536) chunk += answer.floodText;
    // Ends when the bytes are out, the peer goes away or stop() shuts the connection down.
    for (size_t sent = 0; answer.floodBytes == 0 || sent < answer.floodBytes;) {
      const size_t n = answer.floodBytes == 0 ? chunk.size() : std::min(chunk.size(), answer.floodBytes - sent);
      if (!sendAll(conn.fd, std::string_view(chunk).substr(0, n))) return false;
      sent += n;
    }
  }
  return true;
}

void ScannerSimulator::push(const std::string& bytes) {
  std::vector<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard lock(mu_);
    conns = connections_;
  }
  for (auto& conn : conns) {
    std::lock_guard lock(conn->writeMu);
    if (conn->open && !sendAll(conn->fd, bytes)) ::shutdown(conn->fd, SHUT_RDWR);
  }
}

void ScannerSimulator::serve(int fd) {
  auto conn = std::make_shared<Connection>();
  conn->fd = fd;
  {
    std::lock_guard lock(mu_);
    connections_.push_back(conn);
  }
  cv_.notify_all();
  event("connection opened");
  const std::string& command = options_.command;
  std::string pending;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    {
      std::lock_guard lock(mu_);
      received_.append(chunk, static_cast<size_t>(n));
    }
    cv_.notify_all();
    if (command.empty()) continue;
    pending.append(chunk, static_cast<size_t>(n));
    bool keepOpen = true;
    for (size_t at; keepOpen && (at = pending.find(command)) != std::string::npos;) {
      pending.erase(0, at + command.size());
      keepOpen = deliver(*conn, nextAnswer());
    }
    if (!keepOpen) break;
    // Only the tail that may begin the next command is kept.
    if (pending.size() >= command.size()) pending.erase(0, pending.size() - (command.size() - 1));
  }
  {
    std::lock_guard writeLock(conn->writeMu);
    conn->open = false;
  }
  {
    std::lock_guard lock(mu_);
    std::erase(connections_, conn);
    ++closed_;
  }
  cv_.notify_all();
  event("connection closed");
}

}  // namespace linesim
