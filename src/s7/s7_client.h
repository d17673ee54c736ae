// Our S7 client over ISO-on-TCP: the transport of one PLC connection and the data-block
// reads on top of it.
//
// Transport owns the TCP socket, the address, the time-outs, the negotiated PDU length,
// one lock and an idle closer (net/idle_closer.h). connect() opens the TCP connection and runs the
// COTP connection request and the S7 communication set-up. Every request (one telegram
// out, one reply in) holds the lock and has one deadline covering send and reply. After
// `idleTimeout` without a request the idle closer closes the socket under the same
// lock; the transport never reconnects, so later requests fail with "Connection to
// address host:port is null" and the owner opens a new Transport. A request that fails
// on the link (time-out, closed connection, bad framing) also closes the socket, since
// the byte stream can no longer be trusted to line up with the next request.
//
// Client issues data-block reads in chunks that fit the negotiated PDU, and data-block
// writes of one telegram each.
//
// Both are owned by one caller (the station's PLCClient); the lock only keeps the idle
// close from interleaving with a request. Destroying a Transport closes the socket and
// stops and joins the idle closer's thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/mutex.h"
#include "net/idle_closer.h"
#include "net/tcp_stream.h"
#include "s7/telegrams.h"

namespace s7 {

struct ClientOptions {
  // Limit of the TCP connect (name resolution included) and of each request.
  std::chrono::nanoseconds timeout = std::chrono::seconds(10);
  // The socket is closed when no request has started for this long.
  std::chrono::nanoseconds idleTimeout = std::chrono::seconds(10);
  // Receives the one-line diagnostic written when a reply header cannot be read;
  // empty means standard error.
  std::function<void(std::string_view line)> diagnostic;
};

// The longest one request takes (send and reply within the time-out), and the longest
// connect: the TCP connect, the connection request and the communication set-up, each
// within the time-out.
[[nodiscard]] inline std::chrono::nanoseconds longestRequest(const ClientOptions& options) { return options.timeout; }
[[nodiscard]] inline std::chrono::nanoseconds longestConnect(const ClientOptions& options) {
  return 3 * options.timeout;
}
// The requests Client::readDB makes for `bytes` bytes when the PLC grants the PDU we ask
// for (a PLC that grants a smaller one makes more); an empty read, which sends nothing,
// is counted as one.
[[nodiscard]] int64_t readRequests(int64_t bytes);

class Transport {
 public:
  Transport(std::string host, int64_t port, int64_t rack, int64_t slot, ClientOptions options = {});
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Opens the connection; call once. Errors: the TCP connect's ("dial tcp host:port:
  // ..."), "ISO : Invalid PDU received" / "errIsoConnect" for the connection request,
  // "CLI : Error in PDU negotiation" for the set-up; when no reply came, these carry the
  // link's kind (LinkBroken, TimedOut). On error the socket is closed.
  [[nodiscard]] Status connect();

  // Sends `request` and receives one reply telegram into `reply` (at least 487 bytes),
  // skipping keep-alives; returns the reply's length. Errors: "Connection to address
  // host:port is null" (LinkBroken) when the socket is closed, the socket's write/read
  // errors (the time-out included), "unexpected EOF", "s7: invalid pdu" (Malformed).
  [[nodiscard]] Result<size_t> exchange(std::span<const uint8_t> request, std::span<uint8_t> reply);

  // Closes the socket and disarms the idle closer. Closing a closed transport is a no-op.
  Status close();

  [[nodiscard]] bool isOpen() const;
  // The negotiated PDU length; 0 before a successful connect().
  [[nodiscard]] uint16_t pduLength() const;
  // "host:port".
  [[nodiscard]] const std::string& address() const { return address_; }

 private:
  [[nodiscard]] Result<size_t> exchangeLocked(std::span<const uint8_t> request, std::span<uint8_t> reply) REQUIRES(mu_);
  [[nodiscard]] Result<size_t> receiveLocked(std::span<uint8_t> reply, net::Deadline deadline) REQUIRES(mu_);
  void closeLocked() REQUIRES(mu_);
  void diagnose(std::string_view line) const;

  const std::string host_;
  const int64_t port_;
  const std::string address_;
  const uint16_t remoteTsap_;
  const ClientOptions options_;

  mutable Mutex mu_;
  net::TcpStream stream_ GUARDED_BY(mu_);
  std::array<uint8_t, 1024> buffer_ GUARDED_BY(mu_){};  // bytes received and not yet consumed
  size_t buffered_ GUARDED_BY(mu_) = 0;
  uint16_t pdu_ GUARDED_BY(mu_) = 0;

  // Declared last: its thread is joined before the members it closes go away.
  net::IdleCloser idle_;
};

class Client {
 public:
  explicit Client(std::shared_ptr<Transport> transport) : transport_(std::move(transport)) {}

  // Reads out.size() bytes of data block `db` from byte `start` into `out`, in chunks of
  // at most (PDU - 18) bytes, one request at a time. Nothing is sent for an empty `out`.
  // Errors: the transport's, "ISO : Invalid Buffer passed to Send/Receive'N'" for a
  // short reply, the CPU's text for a refused item (returnCodeText).
  [[nodiscard]] Status readDB(int64_t db, int64_t start, std::span<uint8_t> out);

  // Writes `bytes` into data block `db` from byte `start` with one request. Nothing is
  // sent for empty `bytes`. A write longer than one telegram carries (PDU - 28 bytes;
  // 452 before a connect) is not split but refused before anything is sent (Config,
  // "s7: write of 'n' bytes does not fit the PDU 'p' (at most 'm' bytes)"). Errors
  // otherwise: the transport's, checkWriteReply's (the CPU's text for a refused item).
  [[nodiscard]] Status writeDB(int64_t db, int64_t start, std::span<const uint8_t> bytes);

  [[nodiscard]] Transport& transport() { return *transport_; }

 private:
  std::shared_ptr<Transport> transport_;
};

}  // namespace s7
