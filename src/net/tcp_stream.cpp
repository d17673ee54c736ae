/*
 * Implements a TCP client on non-blocking sockets, with poll supplying the waits. connect turns
 * its timeout into one deadline, which resolve and then connectOne for each address use up in
 * turn. Reads and writes try the system call first and go to waitFor only when the socket is not
 * ready, so data already there is delivered even at a passed deadline. A negative fd_ means
 * closed, and peerClosed_, set by readSome, lets readExact tell an end in mid-message from other
 * failures.
 */
#include "net/tcp_stream.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

namespace net {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

// Milliseconds left until `deadline`, rounded up, never negative.
int msLeft(Deadline deadline) {
  using Duration = Deadline::duration;
  const Duration left = deadline - Clock::real().monotonic();
  if (left <= Duration::zero()) return 0;
  // Adding one millisecond less one tick before the truncating cast rounds up: 1.2 ms left gives
  // 2, so a wait does not end early and spin on zero time-outs. The cap keeps the cast to int in
  // range.
  const auto ms = duration_cast<milliseconds>(left + milliseconds(1) - Duration(1)).count();
  return static_cast<int>(std::min<long long>(ms, 1 << 30));
}

// One resolver request, shared between the caller and glibc's resolver thread. When
// the caller gives up before the answer arrives and the request cannot be cancelled,
// the request is left to finish on its own and its memory is not reclaimed: the
// resolver's own time limits bound it, and it happens only for an unreachable DNS.
struct Lookup {
  // The request points into these strings and hints, so they must outlive it and stay at the same
  // address; hence one heap object.
  std::string host;
  std::string service;
  addrinfo hints{};
  gaicb request{};
};

struct AddrInfoFree {
  void operator()(addrinfo* p) const { freeaddrinfo(p); }
};
using AddrList = std::unique_ptr<addrinfo, AddrInfoFree>;

// Tries the host as a numeric address, then asks the resolver and waits for it until the deadline.
// The returned list owns its addresses and may hold both IPv4 and IPv6 entries.
Result<AddrList> resolve(std::string_view host, int64_t port, Deadline deadline) {
  auto lookup = std::make_unique<Lookup>();
  lookup->host = std::string(host);
  lookup->service = std::to_string(port);
  lookup->hints.ai_family = AF_UNSPEC;
  lookup->hints.ai_socktype = SOCK_STREAM;
  lookup->hints.ai_flags = AI_ADDRCONFIG;

  // Numeric addresses need no resolver round trip.
  {
    addrinfo numeric = lookup->hints;
    // Replaces the flags, so AI_ADDRCONFIG does not filter a literal address by the host's own
    // interfaces.
    numeric.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* out = nullptr;
    if (getaddrinfo(lookup->host.c_str(), lookup->service.c_str(), &numeric, &out) == 0) return AddrList(out);
  }

#if defined(__SANITIZE_THREAD__)
  // glibc starts the asynchronous resolver's thread behind ThreadSanitizer's back, which
  // crashes its runtime; sanitizer builds resolve synchronously (bounded by the resolver's
  // own time-outs) instead.
  {
    addrinfo* out = nullptr;
    if (int rc = getaddrinfo(lookup->host.c_str(), lookup->service.c_str(), &lookup->hints, &out); rc != 0) {
      return fail(ErrorKind::LinkBroken, std::string("lookup ") + lookup->host + ": " + gai_strerror(rc));
    }
    (void)deadline;
    return AddrList(out);
  }
#endif
  lookup->request.ar_name = lookup->host.empty() ? nullptr : lookup->host.c_str();
  lookup->request.ar_service = lookup->service.c_str();
  lookup->request.ar_request = &lookup->hints;
  gaicb* list[] = {&lookup->request};
  if (int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr); rc != 0) {
    return fail(ErrorKind::LinkBroken, std::string("lookup ") + lookup->host + ": " + gai_strerror(rc));
  }
  // The request's state decides, not the result of the wait, so an answer that arrives just as
  // time runs out is still used. An interrupted wait goes round again with the time that is left.
  for (;;) {
    const int ms = msLeft(deadline);
    // For example, 1234 ms become 1 s and 234000000 ns.
    const timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    const gaicb* waitList[] = {&lookup->request};
    const int rc = gai_suspend(waitList, 1, &ts);
    const int state = gai_error(&lookup->request);
    if (state != EAI_INPROGRESS) {
      if (state != 0) {
        return fail(ErrorKind::LinkBroken, std::string("lookup ") + lookup->host + ": " + gai_strerror(state));
      }
      return AddrList(lookup->request.ar_result);
    }
    // Gives up only after a wait of zero length; a longer wait that ran out comes back here with
    // the time recomputed.
    if (rc == EAI_AGAIN && ms == 0) {
      if (gai_cancel(&lookup->request) == EAI_NOTCANCELED) {
        (void)lookup.release();  // still referenced by the resolver thread; see Lookup
      }
      return fail(ErrorKind::TimedOut, "i/o timeout");
    }
  }
}

// Returns success at once if the connect completes immediately; otherwise waits for the outcome in
// the background. The caller keeps ownership of `fd` on failure.
Status connectOne(int fd, const addrinfo* ai, Deadline deadline) {
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return {};
  // An interrupted connect carries on in the kernel just like one in progress, so both are waited
  // for rather than issued again.
  if (errno != EINPROGRESS && errno != EINTR) return fail(ErrorKind::LinkBroken, errnoText(errno));
  for (;;) {
    pollfd p{fd, POLLOUT, 0};
    const int ms = msLeft(deadline);
    const int rc = ::poll(&p, 1, ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return fail(ErrorKind::LinkBroken, errnoText(errno));
    }
    if (rc == 0) return fail(ErrorKind::TimedOut, "i/o timeout");
    // The socket also turns writable when the connect fails; SO_ERROR holds the actual outcome.
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return fail(ErrorKind::LinkBroken, errnoText(errno));
    if (err != 0) return fail(ErrorKind::LinkBroken, errnoText(err));
    return {};
  }
}

}  // namespace

std::string endpointText(std::string_view host, int64_t port) { return fmt::format("{}:{}", host, port); }

TcpStream::~TcpStream() { (void)close(); }

// Leaves `other` with -1, so its destructor does not close the socket that moved here.
TcpStream::TcpStream(TcpStream&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      endpoint_(std::move(other.endpoint_)),
      peerClosed_(std::exchange(other.peerClosed_, false)) {}

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
  // Without this check a self-move would close its own socket.
  if (this != &other) {
    (void)close();
    fd_ = std::exchange(other.fd_, -1);
    endpoint_ = std::move(other.endpoint_);
    peerClosed_ = std::exchange(other.peerClosed_, false);
  }
  return *this;
}

Result<TcpStream> TcpStream::connect(std::string_view host, int64_t port, std::chrono::nanoseconds timeout) {
  // Taken before the lookup: with a 10 s timeout, a lookup of 4 s leaves 6 s for all addresses
  // together.
  const Deadline deadline = deadlineIn(timeout);
  std::string endpoint = endpointText(host, port);
  auto dialError = [&](const Error& cause) {
    return std::unexpected(wrapError(fmt::format("dial tcp {}", endpoint), cause));
  };
  if (port < 0 || port > 65535) return dialError(Error{"invalid port", ErrorKind::Config});
  auto addrs = resolve(host, port, deadline);
  if (!addrs) return dialError(addrs.error());
  // Reported as it stands only if the list is empty; otherwise the failure of the last address
  // tried replaces it.
  Error lastError{"no suitable address found", ErrorKind::LinkBroken};
  for (const addrinfo* ai = addrs->get(); ai != nullptr; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastError = Error{errnoText(errno), ErrorKind::LocalIO};
      continue;
    }
    // Owns the descriptor from here on, so `continue` and `break` below close it.
    TcpStream stream(fd, endpoint);
    if (auto ok = connectOne(fd, ai, deadline); !ok) {
      lastError = ok.error();
      // With no time left, further addresses would only get a zero wait and could hide the
      // time-out behind a later error.
      if (msLeft(deadline) == 0) break;
      continue;
    }
    // Sends small requests at once instead of holding them back to be merged. The connection works
    // without it, so a failure is ignored.
    const int one = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return stream;
  }
  return dialError(lastError);
}

// Success means only that poll reported something, which includes errors and hang-ups; the
// caller's next send or recv finds out which. `op` is the verb in the error text.
Status TcpStream::waitFor(short events, Deadline deadline, std::string_view op) {
  for (;;) {
    pollfd p{fd_, events, 0};
    const int rc = ::poll(&p, 1, msLeft(deadline));
    if (rc > 0) return {};
    if (rc == 0) return failf(ErrorKind::TimedOut, "{} tcp {}: i/o timeout", op, endpoint_);
    if (errno != EINTR) return failf(ErrorKind::LinkBroken, "{} tcp {}: {}", op, endpoint_, errnoText(errno));
  }
}

// On failure part of `data` may already have been sent, and how much is not reported, so the
// message cannot be resumed.
Status TcpStream::writeAll(std::span<const uint8_t> data, Deadline deadline) {
  if (fd_ < 0) return fail(ErrorKind::LinkBroken, "write: use of closed network connection");
  size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the process.
    const ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return failf(ErrorKind::LinkBroken, "write tcp {}: {}", endpoint_, errnoText(errno));
    }
    if (auto ok = waitFor(POLLOUT, deadline, "write"); !ok) return ok;
  }
  return {};
}

Status TcpStream::writeAll(std::string_view data, Deadline deadline) {
  return writeAll(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()), deadline);
}

Result<size_t> TcpStream::readSome(std::span<uint8_t> buffer, Deadline deadline) {
  if (fd_ < 0) return fail(ErrorKind::LinkBroken, "read: use of closed network connection");
  // A recv of zero bytes returns 0, which would be mistaken below for the peer closing.
  if (buffer.empty()) return 0;
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) {
      peerClosed_ = true;
      return fail(ErrorKind::LinkBroken, "EOF");
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return failf(ErrorKind::LinkBroken, "read tcp {}: {}", endpoint_, errnoText(errno));
    }
    if (auto ok = waitFor(POLLIN, deadline, "read"); !ok) return std::unexpected(ok.error());
  }
}

// Repeats readSome under the one deadline. If the peer closes after 4 of 10 bytes the error is
// "unexpected EOF", before the first byte plain "EOF". Bytes read before a failure are gone from
// the socket.
Status TcpStream::readExact(std::span<uint8_t> buffer, Deadline deadline) {
  size_t done = 0;
  while (done < buffer.size()) {
    auto n = readSome(buffer.subspan(done), deadline);
    if (!n) {
      if (peerClosed_ && done > 0) return fail(ErrorKind::LinkBroken, "unexpected EOF");
      return std::unexpected(n.error());
    }
    done += *n;
  }
  return {};
}

size_t TcpStream::discardPending(const std::function<void(std::span<const uint8_t>)>& seen) {
  if (fd_ < 0) return 0;
  // Only what is waiting now: a peer that keeps streaming must not hold the caller here.
  int waiting = 0;
  if (::ioctl(fd_, FIONREAD, &waiting) != 0 || waiting <= 0) return 0;
  size_t left = static_cast<size_t>(waiting);
  size_t dropped = 0;
  uint8_t buf[4096];
  while (left > 0) {
    // Never asks for more than the count taken at the start, so bytes that arrive later stay for
    // the next read.
    const ssize_t n = ::recv(fd_, buf, std::min(left, sizeof buf), MSG_DONTWAIT);
    if (n > 0) {
      if (seen) seen(std::span<const uint8_t>(buf, static_cast<size_t>(n)));
      dropped += static_cast<size_t>(n);
      left -= static_cast<size_t>(n);
      continue;
    }
    // An end of stream or an error just stops the loop without setting peerClosed_; the next read
    // reports it.
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  return dropped;
}

Status TcpStream::close() {
  if (fd_ < 0) return {};
  // Cleared before the system call, so a failed close is not repeated on a number the system may
  // have given to another file. The endpoint and peerClosed_ remain readable.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return failf(ErrorKind::LinkBroken, "close tcp {}: {}", endpoint_, errnoText(errno));
  return {};
}

}  // namespace net
