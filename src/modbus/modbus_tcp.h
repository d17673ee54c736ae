// The Modbus TCP transport and the client that issues read and register write requests
// over it.
//
// TcpTransport owns one TCP connection to one device and sends one request at a time,
// each waiting for its whole reply. Its transaction counter starts at 0 and is raised
// before each request (the first carries 1); it lives as long as the transport, so a
// new transport starts again and an idle close does not reset it. After `idleTimeout`
// without a request the transport closes the connection on its own; the next request
// opens a new one first. A failed request leaves the connection open.
//
// Thread-safety: one mutex guards the socket for requests (including the reopen inside
// one), connect, close and the idle close, so a close never cuts into a request. The
// idle close runs on the thread of the transport's IdleCloser (net/idle_closer.h),
// stopped and joined by the destructor. Callers may use a transport from several threads, but the device clients
// drive it from one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/mutex.h"
#include "modbus/frames.h"
#include "net/idle_closer.h"
#include "net/tcp_stream.h"

namespace modbus {

struct TransportOptions {
  // Connect time-out, and the deadline for sending one request and receiving its reply.
  std::chrono::nanoseconds timeout = std::chrono::seconds(10);
  // Time without a request after which the connection is closed.
  std::chrono::nanoseconds idleTimeout = std::chrono::seconds(60);
};

// The longest one request takes on an open link (send and reply within the time-out), and
// the longest connect, which a request on a closed link makes first.
[[nodiscard]] inline std::chrono::nanoseconds longestRequest(const TransportOptions& options) { return options.timeout; }
[[nodiscard]] inline std::chrono::nanoseconds longestConnect(const TransportOptions& options) { return options.timeout; }

class TcpTransport {
 public:
  TcpTransport(std::string host, int64_t port, uint8_t unitId, TransportOptions options = {});
  ~TcpTransport();
  TcpTransport(const TcpTransport&) = delete;
  TcpTransport& operator=(const TcpTransport&) = delete;

  // Opens the connection now (a no-op when it is open). Error: the connect error,
  // "dial tcp host:port: <cause>".
  [[nodiscard]] Status connect();
  // Closes the connection; returns the close error, if any.
  [[nodiscard]] Status close();

  // One read request: reopens the connection when it is closed, sends the request and
  // returns the value bytes of the checked reply. The quantity is not checked here
  // (Client does that before anything is sent).
  [[nodiscard]] Result<std::vector<uint8_t>> read(uint8_t functionCode, uint16_t address, uint16_t quantity);

  // One register write (function 6 or 16), the same way: reopens the connection when it
  // is closed, sends the request and checks the device's echo (checkWriteReply). The
  // values are not checked here (Client does that before anything is sent).
  [[nodiscard]] Status write(uint8_t functionCode, uint16_t address, std::span<const uint16_t> values);

  // "host:port".
  [[nodiscard]] const std::string& address() const { return address_; }
  [[nodiscard]] uint8_t unitId() const { return unitId_; }

 private:
  [[nodiscard]] Status openLocked() REQUIRES(mu_);
  // Opens the connection when it is closed, else notes the activity for the idle close.
  [[nodiscard]] Status beginLocked() REQUIRES(mu_);
  [[nodiscard]] uint16_t nextTransactionId() { return static_cast<uint16_t>(transactionCounter_.fetch_add(1) + 1); }
  // Sends one request and reads one reply: its header into `header` and its PDU into
  // `pdu`; returns the PDU's size. Nothing of the reply is checked but the length field.
  [[nodiscard]] Result<size_t> exchangeLocked(std::span<const uint8_t> request, Header& header,
                                              std::span<uint8_t, kMaxReplyLength> pdu) REQUIRES(mu_);

  const std::string host_;
  const int64_t port_;
  const std::string address_;
  const uint8_t unitId_;
  const TransportOptions options_;
  std::atomic<uint32_t> transactionCounter_{0};

  Mutex mu_;
  net::TcpStream stream_ GUARDED_BY(mu_);

  // Declared last: its thread is joined before the stream it closes goes away.
  net::IdleCloser idle_;
};

// Issues the four read functions and the two register writes over a transport it does
// not own; checks each quantity before anything is sent. A read returns the reply's
// value bytes: packed bits (lowest address in bit 0 of the first byte) or registers,
// high byte first. A write succeeds when the device echoed it.
class Client {
 public:
  explicit Client(TcpTransport& transport) : transport_(transport) {}

  [[nodiscard]] Result<std::vector<uint8_t>> readCoils(uint16_t address, int64_t quantity);
  [[nodiscard]] Result<std::vector<uint8_t>> readDiscreteInputs(uint16_t address, int64_t quantity);
  [[nodiscard]] Result<std::vector<uint8_t>> readHoldingRegisters(uint16_t address, int64_t quantity);
  [[nodiscard]] Result<std::vector<uint8_t>> readInputRegisters(uint16_t address, int64_t quantity);

  // Any of the four by function code (1..4); other codes fail without sending (Config).
  [[nodiscard]] Result<std::vector<uint8_t>> read(uint8_t functionCode, uint16_t address, int64_t quantity);

  // Function 6: one holding register.
  [[nodiscard]] Status writeRegister(uint16_t address, uint16_t value);
  // Function 16: 1..123 consecutive holding registers from `address`.
  [[nodiscard]] Status writeRegisters(uint16_t address, std::span<const uint16_t> values);
  // Either by function code (6 with exactly one value, or 16); anything else fails
  // without sending (Config, checkWrite).
  [[nodiscard]] Status write(uint8_t functionCode, uint16_t address, std::span<const uint16_t> values);

 private:
  TcpTransport& transport_;
};

}  // namespace modbus
