#include "modbus/modbus_tcp.h"

#include <array>
#include <utility>

#include "modbus/frames.h"

namespace modbus {

using Steady = std::chrono::steady_clock;

TcpTransport::TcpTransport(std::string host, int64_t port, uint8_t unitId, TransportOptions options)
    : host_(std::move(host)),
      port_(port),
      address_(net::endpointText(host_, port_)),
      unitId_(unitId),
      options_(options),
      timer_([this] { idleLoop(); }) {}

TcpTransport::~TcpTransport() {
  {
    std::lock_guard lock(timerMu_);
    stopTimer_ = true;
  }
  timerCv_.notify_all();
  timer_.join();
  std::lock_guard lock(mu_);
  (void)stream_.close();
}

Status TcpTransport::connect() {
  std::lock_guard lock(mu_);
  if (stream_.isOpen()) return {};
  if (auto ok = openLocked(); !ok) return ok;
  noteActivity();
  return {};
}

Status TcpTransport::close() {
  std::lock_guard lock(mu_);
  {
    std::lock_guard timerLock(timerMu_);
    timerArmed_ = false;
  }
  return stream_.close();
}

Status TcpTransport::openLocked() {
  auto stream = net::TcpStream::connect(host_, port_, options_.timeout);
  if (!stream) return std::unexpected(stream.error());
  stream_ = std::move(*stream);
  return {};
}

// Restarts the idle timer. Called with mu_ held. An armed timer is not woken: when it
// comes due it sees the newer activity and waits again, which spares every request a
// thread wake-up.
void TcpTransport::noteActivity() {
  bool wasArmed = false;
  {
    std::lock_guard lock(timerMu_);
    lastActivity_ = Steady::now();
    wasArmed = std::exchange(timerArmed_, true);
  }
  if (!wasArmed) timerCv_.notify_all();
}

Result<std::vector<uint8_t>> TcpTransport::read(uint8_t functionCode, uint16_t address, uint16_t quantity) {
  std::lock_guard lock(mu_);
  noteActivity();
  if (!stream_.isOpen()) {
    if (auto ok = openLocked(); !ok) return std::unexpected(ok.error());
  }
  const ReadRequest request{static_cast<uint16_t>(transactionCounter_.fetch_add(1) + 1), unitId_, functionCode,
                            address, quantity};
  const auto frame = encodeReadRequest(request);
  const net::Deadline deadline = net::deadlineIn(options_.timeout);
  if (auto ok = stream_.writeAll(frame, deadline); !ok) return std::unexpected(ok.error());

  std::array<uint8_t, kHeaderSize> headerBytes{};
  if (auto ok = stream_.readExact(headerBytes, deadline); !ok) return std::unexpected(ok.error());
  const Header header = decodeHeader(headerBytes);
  if (auto ok = checkHeaderLength(header.length); !ok) {
    // The rest of a frame we cannot trust is dropped, so it is not read as the next reply.
    (void)stream_.discardPending();
    return std::unexpected(ok.error());
  }
  std::array<uint8_t, kMaxReplyLength> pdu{};
  const std::span<uint8_t> body(pdu.data(), header.length - 1u);
  if (auto ok = stream_.readExact(body, deadline); !ok) return std::unexpected(ok.error());
  return checkReply(request, header, body);
}

void TcpTransport::idleLoop() {
  std::unique_lock lock(timerMu_);
  for (;;) {
    if (stopTimer_) return;
    if (!timerArmed_) {
      timerCv_.wait(lock);
      continue;
    }
    const auto due = lastActivity_ + options_.idleTimeout;
    if (Steady::now() < due) {
      timerCv_.wait_until(lock, due);
      continue;
    }
    // Due: take the socket lock (which a request in progress holds) and look again,
    // since a request may have started while we waited for it. Lock order: mu_, then
    // timerMu_.
    lock.unlock();
    {
      std::lock_guard socketLock(mu_);
      std::lock_guard timerLock(timerMu_);
      if (timerArmed_ && Steady::now() >= lastActivity_ + options_.idleTimeout) {
        (void)stream_.close();
        timerArmed_ = false;
      }
    }
    lock.lock();
  }
}

Result<std::vector<uint8_t>> Client::read(uint8_t functionCode, uint16_t address, int64_t quantity) {
  if (functionCode < kReadCoils || functionCode > kReadInputRegisters) {
    return failf(ErrorKind::Config, "modbus: function code '{}' is not a supported read", functionCode);
  }
  if (auto ok = checkQuantity(functionCode, quantity); !ok) return std::unexpected(ok.error());
  return transport_.read(functionCode, address, static_cast<uint16_t>(quantity));
}

Result<std::vector<uint8_t>> Client::ReadCoils(uint16_t address, int64_t quantity) {
  return read(kReadCoils, address, quantity);
}
Result<std::vector<uint8_t>> Client::ReadDiscreteInputs(uint16_t address, int64_t quantity) {
  return read(kReadDiscreteInputs, address, quantity);
}
Result<std::vector<uint8_t>> Client::ReadHoldingRegisters(uint16_t address, int64_t quantity) {
  return read(kReadHoldingRegisters, address, quantity);
}
Result<std::vector<uint8_t>> Client::ReadInputRegisters(uint16_t address, int64_t quantity) {
  return read(kReadInputRegisters, address, quantity);
}

}  // namespace modbus
