#include "modbus/modbus_tcp.h"

#include <array>
#include <utility>

#include "modbus/frames.h"

namespace modbus {

TcpTransport::TcpTransport(std::string host, int64_t port, uint8_t unitId, TransportOptions options)
    : host_(std::move(host)),
      port_(port),
      address_(net::endpointText(host_, port_)),
      unitId_(unitId),
      options_(options),
      idle_(mu_, options_.idleTimeout, [this] {
        mu_.assertHeld();
        (void)stream_.close();
      }) {}

TcpTransport::~TcpTransport() {
  MutexLock lock(mu_);
  idle_.disarm();
  (void)stream_.close();
}

Status TcpTransport::connect() {
  MutexLock lock(mu_);
  if (stream_.isOpen()) return {};
  return openLocked();
}

Status TcpTransport::close() {
  MutexLock lock(mu_);
  idle_.disarm();
  return stream_.close();
}

// Opens the connection and starts its idle countdown. Called with mu_ held.
Status TcpTransport::openLocked() {
  auto stream = net::TcpStream::connect(host_, port_, options_.timeout);
  if (!stream) return std::unexpected(stream.error());
  if (auto armed = idle_.arm(); !armed) return armed;
  stream_ = std::move(*stream);
  return {};
}

Result<std::vector<uint8_t>> TcpTransport::read(uint8_t functionCode, uint16_t address, uint16_t quantity) {
  MutexLock lock(mu_);
  if (!stream_.isOpen()) {
    if (auto ok = openLocked(); !ok) return std::unexpected(ok.error());
  } else {
    idle_.noteActivity();
  }
  const ReadRequest request{static_cast<uint16_t>(transactionCounter_.fetch_add(1) + 1), unitId_, functionCode, address,
                            quantity};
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

Result<std::vector<uint8_t>> Client::read(uint8_t functionCode, uint16_t address, int64_t quantity) {
  if (functionCode < kReadCoils || functionCode > kReadInputRegisters) {
    return failf(ErrorKind::Config, "modbus: function code '{}' is not a supported read", functionCode);
  }
  if (auto ok = checkQuantity(functionCode, quantity); !ok) return std::unexpected(ok.error());
  return transport_.read(functionCode, address, static_cast<uint16_t>(quantity));
}

Result<std::vector<uint8_t>> Client::readCoils(uint16_t address, int64_t quantity) {
  return read(kReadCoils, address, quantity);
}
Result<std::vector<uint8_t>> Client::readDiscreteInputs(uint16_t address, int64_t quantity) {
  return read(kReadDiscreteInputs, address, quantity);
}
Result<std::vector<uint8_t>> Client::readHoldingRegisters(uint16_t address, int64_t quantity) {
  return read(kReadHoldingRegisters, address, quantity);
}
Result<std::vector<uint8_t>> Client::readInputRegisters(uint16_t address, int64_t quantity) {
  return read(kReadInputRegisters, address, quantity);
}

}  // namespace modbus
