/*
 * Carries Modbus register and bit requests over one TCP connection, one exchange at a time under a
 * mutex. Client rejects bad function codes and counts first, then hands the request to
 * TcpTransport, which takes the lock, makes sure the link is open, sends the encoded frame and
 * reads the header and then the body. The framing functions then hold the reply against the same
 * request object that was encoded. The methods ending in Locked rely on their caller holding the
 * mutex.
 */
#include "modbus/modbus_tcp.h"

#include <array>
#include <utility>

#include "modbus/frames.h"

namespace modbus {

// address_ is built from the member host_, since the parameter has already been moved from by
// then; this needs host_ and port_ to stay declared before address_.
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
  // The countdown is armed before the stream is stored, so when arming fails stream_ stays closed
  // and the new connection goes away with the local.
  if (auto armed = idle_.arm(); !armed) return armed;
  stream_ = std::move(*stream);
  return {};
}

Status TcpTransport::beginLocked() {
  if (!stream_.isOpen()) return openLocked();
  idle_.noteActivity();
  return {};
}

// One deadline spans the send, the header and the body, so a slow device cannot stretch the
// exchange by using up a fresh time-out at each step.
Result<size_t> TcpTransport::exchangeLocked(std::span<const uint8_t> request, Header& header,
                                            std::span<uint8_t, kMaxReplyLength> pdu) {
  const net::Deadline deadline = net::deadlineIn(options_.timeout);
  if (auto ok = stream_.writeAll(request, deadline); !ok) return std::unexpected(ok.error());

  std::array<uint8_t, kHeaderSize> headerBytes{};
  if (auto ok = stream_.readExact(headerBytes, deadline); !ok) return std::unexpected(ok.error());
  header = decodeHeader(headerBytes);
  if (auto ok = checkHeaderLength(header.length); !ok) {
    // The rest of a frame we cannot trust is dropped, so it is not read as the next reply.
    (void)stream_.discardPending();
    return std::unexpected(ok.error());
  }
  // The length field counts the unit id, already read as the header's seventh byte: length 5
  // leaves 4 PDU bytes, and length 1 an empty PDU. The check above must come first, as length 0
  // would wrap the subtraction.
  const auto body = pdu.first(header.length - 1u);
  if (auto ok = stream_.readExact(body, deadline); !ok) return std::unexpected(ok.error());
  return body.size();
}

Result<std::vector<uint8_t>> TcpTransport::read(uint8_t functionCode, uint16_t address, uint16_t quantity) {
  MutexLock lock(mu_);
  if (auto ok = beginLocked(); !ok) return std::unexpected(ok.error());
  const ReadRequest request{nextTransactionId(), unitId_, functionCode, address, quantity};
  Header header;
  std::array<uint8_t, kMaxReplyLength> pdu{};
  auto n = exchangeLocked(encodeReadRequest(request), header, pdu);
  if (!n) return std::unexpected(n.error());
  // Passes on just the *n bytes received, not the zero-filled rest of the array.
  return checkReply(request, header, std::span<const uint8_t>(pdu.data(), *n));
}

Status TcpTransport::write(uint8_t functionCode, uint16_t address, std::span<const uint16_t> values) {
  MutexLock lock(mu_);
  if (auto ok = beginLocked(); !ok) return ok;
  const WriteRequest request{nextTransactionId(), unitId_, functionCode, address,
                             std::vector<uint16_t>(values.begin(), values.end())};
  Header header;
  std::array<uint8_t, kMaxReplyLength> pdu{};
  auto n = exchangeLocked(encodeWriteRequest(request), header, pdu);
  if (!n) return std::unexpected(n.error());
  return checkWriteReply(request, header, std::span<const uint8_t>(pdu.data(), *n));
}

Result<std::vector<uint8_t>> Client::read(uint8_t functionCode, uint16_t address, int64_t quantity) {
  if (functionCode < kReadCoils || functionCode > kReadInputRegisters) {
    return failf(ErrorKind::Config, "modbus: function code '{}' is not a supported read", functionCode);
  }
  if (auto ok = checkQuantity(functionCode, quantity); !ok) return std::unexpected(ok.error());
  // The cast loses nothing because checkQuantity has bounded the value; unchecked, 65537 would
  // become 1.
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

Status Client::write(uint8_t functionCode, uint16_t address, std::span<const uint16_t> values) {
  if (auto ok = checkWrite(functionCode, values.size()); !ok) return ok;
  return transport_.write(functionCode, address, values);
}

Status Client::writeRegister(uint16_t address, uint16_t value) {
  // A one-element array gives the span the size of 1 that checkWrite demands for function 6.
  const uint16_t values[] = {value};
  return write(kWriteSingleRegister, address, values);
}

Status Client::writeRegisters(uint16_t address, std::span<const uint16_t> values) {
  // An empty span, or one of more than 123 values, fails in checkWrite before the transport is
  // touched.
  return write(kWriteMultipleRegisters, address, values);
}

}  // namespace modbus
