// A buffered reader that cuts a byte stream into replies ending in one delimiter byte.
//
// It owns a fixed buffer (4096 bytes by default) that it fills from a byte source; bytes
// taken beyond the end of one reply stay there and are examined first by the next read,
// so several replies that arrived in one segment come out one per read. The reading
// logic needs nothing but a fill function, so it runs over a socket, a test script or a
// fuzzer's bytes alike; readFrom() supplies the fill function of a TcpStream with one
// deadline for the whole read.
//
// dropPending() empties the buffer and the socket's waiting bytes without blocking, for a
// client that must not take what a peer sent earlier for the answer to its next request.
//
// A reply longer than the length limit fails the read: a peer that streams bytes without
// a delimiter costs at most the limit plus one buffer of memory. A failed read drops
// every byte taken so far, buffered ones included; the reader starts empty afterwards.
//
// Owned by one client and not thread-safe. Moving keeps the buffered bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "net/tcp_stream.h"

namespace net {

class DelimitedReader {
 public:
  static constexpr size_t kDefaultBufferSize = 4096;
  // Reads at least one byte into the span (at most its size) and returns the count, or
  // the error that ends the read.
  using Fill = std::function<Result<size_t>(std::span<uint8_t>)>;

  // `maxReplyBytes` bounds one reply, delimiter included. Both sizes at least 1.
  explicit DelimitedReader(size_t maxReplyBytes, size_t bufferSize = kDefaultBufferSize);

  // Every byte up to and including the first `delimiter`, buffered bytes first, then as
  // many fills as it takes. Errors: the fill's own error, or "reply exceeds the limit of
  // <N> bytes" when `maxReplyBytes` bytes came without a delimiter among them.
  [[nodiscard]] Result<std::string> read(uint8_t delimiter, const Fill& fill);

  // The same over `stream`, every fill before `deadline`. A deadline that has passed
  // fails a fill at once with "read tcp <endpoint>: i/o timeout", even when bytes are
  // waiting on the socket; a reply already complete in the buffer is still returned.
  [[nodiscard]] Result<std::string> readFrom(TcpStream& stream, uint8_t delimiter, Deadline deadline);

  // What dropPending() threw away: the bytes, and how many of them were `delimiter`, that
  // is, how many whole replies (or reply ends) were among them.
  struct Dropped {
    size_t bytes = 0;
    size_t delimiters = 0;
  };
  // Drops the buffered bytes and those waiting on `stream` now (not those still on the
  // way), without blocking.
  Dropped dropPending(TcpStream& stream, uint8_t delimiter);

  // Bytes taken from the source and not yet returned.
  [[nodiscard]] size_t buffered() const { return end_ - start_; }
  [[nodiscard]] size_t maxReplyBytes() const { return maxReplyBytes_; }

 private:
  size_t maxReplyBytes_;
  std::vector<uint8_t> buffer_;
  size_t start_ = 0;  // first unread byte
  size_t end_ = 0;    // one past the last byte filled
};

}  // namespace net
