// A TCP connection with deadlines, the one place the service touches sockets as a client.
//
// connect() resolves the host and connects within one time limit (name resolution
// included). Every read and write takes an absolute deadline on the monotonic clock;
// missing it fails with "i/o timeout" (kind TimedOut). The peer closing the connection
// reads as "EOF" (nothing of the requested bytes arrived) or "unexpected EOF" (some did);
// those and every other socket failure are of kind LinkBroken, an invalid port is Config.
//
// A TcpStream is not thread-safe: its owner serializes access (the device clients do so
// with the lock that also guards their idle close). Moving transfers the socket.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"

namespace net {

// Socket waits are real waits, so deadlines are on the real clock's monotonic time.
using Deadline = Clock::MonoTime;

// A deadline `timeout` from now on the real monotonic clock.
[[nodiscard]] inline Deadline deadlineIn(std::chrono::nanoseconds timeout) {
  return Clock::real().monotonic() + timeout;
}

// "host:port", the endpoint text used in addresses and messages.
[[nodiscard]] std::string endpointText(std::string_view host, int64_t port);

class TcpStream {
 public:
  TcpStream() = default;
  ~TcpStream();
  TcpStream(TcpStream&& other) noexcept;
  TcpStream& operator=(TcpStream&& other) noexcept;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  // Resolves `host` and connects to the first address that accepts, all within
  // `timeout`. Errors: "dial tcp host:port: <cause>", the cause being the resolver's or
  // the system's text, or "i/o timeout".
  [[nodiscard]] static Result<TcpStream> connect(std::string_view host, int64_t port, std::chrono::nanoseconds timeout);

  // Sends all of `data` before `deadline`.
  [[nodiscard]] Status writeAll(std::span<const uint8_t> data, Deadline deadline);
  [[nodiscard]] Status writeAll(std::string_view data, Deadline deadline);

  // Reads exactly buffer.size() bytes before `deadline`.
  [[nodiscard]] Status readExact(std::span<uint8_t> buffer, Deadline deadline);

  // Reads at least one byte (at most buffer.size()) before `deadline`; returns the count.
  [[nodiscard]] Result<size_t> readSome(std::span<uint8_t> buffer, Deadline deadline);

  // Reads and drops the bytes waiting on the socket when called (not those that arrive
  // meanwhile), without blocking. `seen`, when set, is shown each piece before it is
  // dropped. Returns the number of bytes dropped.
  size_t discardPending(const std::function<void(std::span<const uint8_t>)>& seen = {});

  // Closes the socket. Returns the close error, if any; closing a closed stream is a no-op.
  Status close();

  [[nodiscard]] bool isOpen() const { return fd_ >= 0; }
  // Whether a read has seen the peer close the connection (the "EOF" error).
  [[nodiscard]] bool peerClosed() const { return peerClosed_; }
  [[nodiscard]] int fd() const { return fd_; }
  // The endpoint text given to connect(), "host:port".
  [[nodiscard]] const std::string& endpoint() const { return endpoint_; }

 private:
  TcpStream(int fd, std::string endpoint) : fd_(fd), endpoint_(std::move(endpoint)) {}
  // Waits until the socket is ready for `events` or the deadline passes.
  [[nodiscard]] Status waitFor(short events, Deadline deadline, std::string_view op);

  int fd_ = -1;
  std::string endpoint_;
  bool peerClosed_ = false;
};

}  // namespace net
