#include "net/delimited_reader.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "core/clock.h"

namespace net {

DelimitedReader::DelimitedReader(size_t maxReplyBytes, size_t bufferSize)
    : maxReplyBytes_(std::max<size_t>(maxReplyBytes, 1)), buffer_(std::max<size_t>(bufferSize, 1)) {}

Result<std::string> DelimitedReader::read(uint8_t delimiter, const Fill& fill) {
  std::string reply;
  for (;;) {
    const uint8_t* begin = buffer_.data() + start_;
    const size_t available = end_ - start_;
    // Never more than the limit leaves room for: reply.size() < maxReplyBytes_ here.
    const size_t room = maxReplyBytes_ - reply.size();
    const size_t scanned = std::min(available, room);
    if (const void* hit = std::memchr(begin, delimiter, scanned)) {
      const size_t taken = static_cast<size_t>(static_cast<const uint8_t*>(hit) - begin) + 1;
      reply.append(reinterpret_cast<const char*>(begin), taken);
      start_ += taken;
      return reply;
    }
    // No delimiter among the buffered bytes; what was taken so far is dropped on failure.
    start_ = end_ = 0;
    if (available >= room) return failf(ErrorKind::Malformed, "reply exceeds the limit of {} bytes", maxReplyBytes_);
    reply.append(reinterpret_cast<const char*>(begin), available);

    auto n = fill(std::span(buffer_));
    if (!n) return std::unexpected(n.error());
    // A source that claims nothing (or more than it was given) would make this spin or
    // read past the buffer.
    if (*n == 0 || *n > buffer_.size()) return fail(ErrorKind::Malformed, "read returned an invalid byte count");
    end_ = *n;
  }
}

Result<std::string> DelimitedReader::readFrom(TcpStream& stream, uint8_t delimiter, Deadline deadline) {
  return read(delimiter, [&](std::span<uint8_t> into) -> Result<size_t> {
    // The socket would still hand out bytes that are waiting; a passed deadline does not.
    if (Clock::real().monotonic() >= deadline) {
      return failf(ErrorKind::TimedOut, "read tcp {}: i/o timeout", stream.endpoint());
    }
    return stream.readSome(into, deadline);
  });
}

DelimitedReader::Dropped DelimitedReader::dropPending(TcpStream& stream, uint8_t delimiter) {
  Dropped dropped;
  auto count = [&](std::span<const uint8_t> bytes) {
    dropped.bytes += bytes.size();
    dropped.delimiters += static_cast<size_t>(std::count(bytes.begin(), bytes.end(), delimiter));
  };
  count(std::span<const uint8_t>(buffer_.data() + start_, end_ - start_));
  start_ = end_ = 0;
  (void)stream.discardPending(count);
  return dropped;
}

}  // namespace net
