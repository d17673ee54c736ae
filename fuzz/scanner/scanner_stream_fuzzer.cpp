// Feeds an arbitrary byte stream, as if sent by a barcode scanner, through the delimited
// reader with the scanner's limits (64 KiB per reply, 4096-byte buffer). The input is
// the delimiter, a repeat count, a chunk pattern and the stream bytes; the stream is the
// bytes repeated, so a reply can run past the limit, and the source hands them out in
// chunks of the sizes the pattern gives, as a socket would. Every reply must be the
// stream's next bytes up to and including the delimiter; a refused reply must really
// have reached the limit.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "net/delimited_reader.h"

namespace {

constexpr size_t kMaxReplyBytes = 64 * 1024;
constexpr size_t kBufferBytes = 4096;
constexpr size_t kPatternBytes = 4;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 + kPatternBytes) return 0;
  const uint8_t delimiter = data[0];
  const size_t repeat = 1 + data[1] % 64;
  const uint8_t* pattern = data + 2;
  const std::span<const uint8_t> body(data + 2 + kPatternBytes, size - 2 - kPatternBytes);
  std::string stream;
  for (size_t i = 0; i < repeat; ++i) stream.append(reinterpret_cast<const char*>(body.data()), body.size());

  size_t given = 0;  // stream bytes handed to the reader so far
  size_t fills = 0;
  const net::DelimitedReader::Fill fill = [&](std::span<uint8_t> into) -> Result<size_t> {
    if (given == stream.size()) return fail(ErrorKind::LinkBroken, "EOF");
    // Chunk sizes 1..256 or "as much as fits", picked by the pattern in turn.
    const uint8_t p = pattern[fills++ % kPatternBytes];
    const size_t want = p == 0 ? into.size() : p;
    const size_t n = std::min({want, into.size(), stream.size() - given});
    std::memcpy(into.data(), stream.data() + given, n);
    given += n;
    return n;
  };

  net::DelimitedReader reader(kMaxReplyBytes, kBufferBytes);
  size_t cursor = 0;  // where the next reply starts in the stream
  for (;;) {
    auto reply = reader.read(delimiter, fill);
    if (!reply) {
      if (reply.error().kind == ErrorKind::LinkBroken) break;  // end of the stream
      // Refused for length: the limit's worth of bytes from the cursor holds no delimiter.
      if (cursor + kMaxReplyBytes > given) __builtin_trap();
      if (std::memchr(stream.data() + cursor, delimiter, kMaxReplyBytes) != nullptr) __builtin_trap();
      if (reader.buffered() != 0) __builtin_trap();
      cursor = given;  // a failed read drops what it had taken
      continue;
    }
    if (reply->empty() || reply->size() > kMaxReplyBytes) __builtin_trap();
    if (static_cast<uint8_t>(reply->back()) != delimiter) __builtin_trap();
    if (std::memchr(reply->data(), delimiter, reply->size() - 1) != nullptr) __builtin_trap();
    if (stream.compare(cursor, reply->size(), *reply) != 0) __builtin_trap();
    cursor += reply->size();
    if (cursor + reader.buffered() != given) __builtin_trap();
  }
  return 0;
}
