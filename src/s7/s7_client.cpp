/*
 * Exchanges S7 telegrams over one TCP connection and fits data-block access to the negotiated PDU.
 * Client encodes a request, passes it to Transport::exchange and decodes the reply; below that,
 * exchangeLocked sends and receiveLocked cuts one telegram out of the byte stream collected in
 * buffer_. connect() sends its two handshake telegrams the same way, then stores pdu_ and arms the
 * idle closer. Methods ending in Locked need mu_ held, because the closer's thread closes the
 * socket under that mutex.
 */
#include "s7/s7_client.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "core/fs.h"

namespace s7 {
namespace {

void writeStderrLine(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  // One write, so the line is not split by other writers; a failure has nowhere to go.
  (void)writeAll(STDERR_FILENO, text);
}

}  // namespace

Transport::Transport(std::string host, int64_t port, int64_t rack, int64_t slot, ClientOptions options)
    : host_(std::move(host)),
      port_(port),
      address_(net::endpointText(host_, port_)),
      remoteTsap_(remoteTsap(rack, slot)),
      options_(std::move(options)),
      idle_(mu_, options_.idleTimeout, [this] {
        // The closer calls this with mu_ held, which the lock analysis cannot see through a
        // std::function. Its own lock is already released by then, so the disarm in closeLocked
        // does not deadlock.
        mu_.assertHeld();
        closeLocked();
      }) {}

Transport::~Transport() { (void)close(); }

Status Transport::connect() {
  // Dialled before taking the lock, so isOpen() and pduLength() do not block for the length of a
  // slow connect.
  auto stream = net::TcpStream::connect(host_, port_, options_.timeout);
  if (!stream) return std::unexpected(stream.error());

  MutexLock lock(mu_);
  stream_ = std::move(*stream);
  buffered_ = 0;
  pdu_ = 0;
  std::array<uint8_t, kMaxTelegramSize> reply;

  const auto request = encodeConnectRequest(remoteTsap_);
  auto n = exchangeLocked(request, reply);
  if (!n) {
    closeLocked();
    return fail(n.error().kind, kInvalidPduReceived);  // the text is fixed; the kind says why
  }
  // The exchange itself succeeded here, so the socket is still open and a refused handshake has to
  // close it.
  if (auto ok = checkConnectConfirm(std::span(reply.data(), *n)); !ok) {
    closeLocked();
    return ok;
  }

  const auto setup = encodeSetupRequest();
  n = exchangeLocked(setup, reply);
  if (!n) {
    closeLocked();
    return fail(n.error().kind, kPduNegotiation);
  }
  auto pdu = decodeSetupReply(std::span(reply.data(), *n));
  if (!pdu) {
    closeLocked();
    return std::unexpected(pdu.error());
  }
  pdu_ = *pdu;
  // Armed last, so the idle countdown starts from a finished handshake.
  if (auto armed = idle_.arm(); !armed) {
    closeLocked();
    return armed;
  }
  return {};
}

Result<size_t> Transport::exchange(std::span<const uint8_t> request, std::span<uint8_t> reply) {
  MutexLock lock(mu_);
  return exchangeLocked(request, reply);
}

Result<size_t> Transport::exchangeLocked(std::span<const uint8_t> request, std::span<uint8_t> reply) {
  if (!stream_.isOpen()) return failf(ErrorKind::LinkBroken, "Connection to address {} is null", address_);
  // Idle time counts from the start of a request: with a 10 s limit, a request that took 8 s
  // leaves 2 s for the next one to begin.
  idle_.noteActivity();
  const net::Deadline deadline = net::deadlineIn(options_.timeout);
  if (auto ok = stream_.writeAll(request, deadline); !ok) {
    closeLocked();
    return std::unexpected(ok.error());
  }
  auto n = receiveLocked(reply, deadline);
  // A late or partial reply left in the stream would be taken for the answer to the next request.
  if (!n) closeLocked();
  return n;
}

Result<size_t> Transport::receiveLocked(std::span<uint8_t> reply, net::Deadline deadline) {
  const auto consume = [this](size_t n) {
    mu_.assertHeld();
    // Moves bytes beyond the frame to the front, where the next nextFrame call expects its start.
    std::memmove(buffer_.data(), buffer_.data() + n, buffered_ - n);
    buffered_ -= n;
  };
  for (;;) {
    auto frame = nextFrame(std::span(buffer_.data(), buffered_));
    if (!frame) return std::unexpected(frame.error());
    if (frame->kind == FrameKind::KeepAlive) {
      consume(frame->size);
      continue;
    }
    if (frame->kind == FrameKind::Telegram) {
      // The frame is not consumed, but exchangeLocked closes the connection on this error and
      // drops the buffer.
      if (reply.size() < frame->size) return fail(ErrorKind::Malformed, kInvalidPdu);
      std::copy_n(buffer_.begin(), frame->size, reply.begin());
      consume(frame->size);
      return frame->size;
    }
    // A frame never exceeds kMaxTelegramSize, so the buffer always has room.
    auto got = stream_.readSome(std::span(buffer_.data() + buffered_, buffer_.size() - buffered_), deadline);
    if (!got) {
      Error err = got.error();
      // readSome knows only "EOF"; bytes already buffered mean that a frame was cut short.
      if (stream_.peerClosed() && buffered_ > 0) err.message = "unexpected EOF";
      // The diagnostic callback runs with mu_ held, so it must not call back into this transport.
      if (buffered_ < kKeepAliveSize) {
        diagnose(fmt::format("s7 client {}: cannot read reply header: {}", address_, err.message));
      }
      return std::unexpected(std::move(err));
    }
    buffered_ += *got;
  }
}

Status Transport::close() {
  MutexLock lock(mu_);
  idle_.disarm();
  buffered_ = 0;
  return stream_.close();
}

// Drops the close error: a failing request reports its own cause, and the idle closer has no
// caller to tell. pdu_ keeps its value.
void Transport::closeLocked() {
  idle_.disarm();
  buffered_ = 0;
  (void)stream_.close();
}

bool Transport::isOpen() const {
  MutexLock lock(mu_);
  return stream_.isOpen();
}

uint16_t Transport::pduLength() const {
  MutexLock lock(mu_);
  return pdu_;
}

void Transport::diagnose(std::string_view line) const {
  if (options_.diagnostic) {
    options_.diagnostic(line);
  } else {
    writeStderrLine(line);
  }
}

int64_t readRequests(int64_t bytes) {
  constexpr int64_t chunk = kRequestedPdu - kReadOverhead;
  // Rounds up: with a chunk of 480 - 18 = 462 bytes, 462 bytes take one request and 463 take two.
  return std::max<int64_t>(1, (bytes + chunk - 1) / chunk);
}

Status Client::readDB(int64_t db, int64_t start, std::span<uint8_t> out) {
  std::array<uint8_t, kMaxTelegramSize> reply;
  size_t done = 0;
  while (done < out.size()) {
    // The set-up only accepts a PDU above the overhead; without one (never connected)
    // the exchange fails with "connection is null", so the floor of 1 sends nothing.
    const uint16_t pdu = transport_->pduLength();
    const size_t chunkMax = pdu > kReadOverhead ? pdu - kReadOverhead : 1;
    // With a PDU of 240 a chunk is 222 bytes, so 1000 bytes go as four full chunks and one of 112.
    // The last bound keeps the count within 16 bits.
    const auto count = static_cast<uint16_t>(std::min<size_t>({chunkMax, out.size() - done, 0xFFFF}));
    // Added as unsigned, where wrap-around is defined, unlike signed overflow.
    const auto chunkStart = static_cast<int64_t>(static_cast<uint64_t>(start) + done);
    const auto request = encodeReadRequest(db, chunkStart, count);
    auto n = transport_->exchange(request, reply);
    if (!n) return std::unexpected(n.error());
    auto data = decodeReadReply(std::span<const uint8_t>(reply.data(), *n), count);
    // Chunks copied before a failure stay in `out`, so its contents are complete only on success.
    if (!data) return std::unexpected(data.error());
    std::copy(data->begin(), data->end(), out.begin() + static_cast<ptrdiff_t>(done));
    done += count;
  }
  return {};
}

Status Client::writeDB(int64_t db, int64_t start, std::span<const uint8_t> bytes) {
  if (bytes.empty()) return {};
  // Before a connect the PDU is not known: the one asked for bounds the telegram, and
  // the exchange then fails with "connection is null".
  const uint16_t negotiated = transport_->pduLength();
  const uint16_t pdu = negotiated != 0 ? negotiated : kRequestedPdu;
  // A PDU of 240 leaves 212 bytes; one no larger than the overhead leaves 0, which refuses the
  // write instead of wrapping around.
  const size_t most = pdu > kWriteOverhead ? size_t{pdu} - kWriteOverhead : 0;
  if (bytes.size() > most) {
    return failf(ErrorKind::Config, "s7: write of '{}' bytes does not fit the PDU '{}' (at most '{}' bytes)",
                 bytes.size(), pdu, most);
  }
  const auto request = encodeWriteRequest(db, start, bytes);
  std::array<uint8_t, kMaxTelegramSize> reply;
  auto n = transport_->exchange(request, reply);
  if (!n) return std::unexpected(n.error());
  return checkWriteReply(std::span<const uint8_t>(reply.data(), *n));
}

}  // namespace s7
