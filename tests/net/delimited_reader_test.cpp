// The delimited reader over scripted fills: where replies end, what stays buffered for
// the next read, the length limit, and what a failed fill leaves behind.
#include "net/delimited_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

// Hands out scripted chunks, one per fill; an entry starting with '!' is an error whose
// text follows. No script left: the error "EOF".
struct Script {
  // An empty entry is handed out as a fill of zero bytes, which the "empty fill" case uses.
  std::deque<std::string> chunks;
  size_t fills = 0;

  // The callable keeps a pointer to this Script, so the Script must stay in place while a reader
  // uses it. Failing calls count as fills too.
  net::DelimitedReader::Fill fill() {
    return [this](std::span<uint8_t> into) -> Result<size_t> {
      ++fills;
      if (chunks.empty()) return fail("EOF");
      std::string& next = chunks.front();
      if (next.starts_with("!")) {
        std::string text = next.substr(1);
        // The error is used up, so a later fill goes on with the chunk behind it.
        chunks.pop_front();
        return fail(std::move(text));
      }
      // A chunk larger than the span is spread over several fills; its rest stays at the front of
      // the queue.
      const size_t n = std::min(into.size(), next.size());
      std::memcpy(into.data(), next.data(), n);
      next.erase(0, n);
      if (next.empty()) chunks.pop_front();
      return n;
    };
  }
};

// A read's outcome as one text: the reply, or "error: <message>".
std::string outcome(const Result<std::string>& r) { return r ? *r : "error: " + r.error().message; }

TEST(DelimitedReader, CutsRepliesAndKeepsTheRestForTheNextRead) {
  struct Case {
    std::string name;
    char delimiter;
    std::vector<std::string> chunks;
    std::vector<std::string> reads;  // outcome of each read, in order
    size_t fills;                    // fills the reads took together
    size_t bufferedAfter;
  };
  // In the UTF-8 case the 10-byte chunk meets an 8-byte buffer. The first fill gives "ABC\xC2" and
  // leaves four bytes; the second brings the last two, which complete the next reply and leave one
  // byte buffered. In the case with a failed fill, "AB" must be gone: the next read gives "C$",
  // not "ABC$".
  const std::vector<Case> cases = {
      {"one reply", '$', {"ABC$"}, {"ABC$"}, 1, 0},
      {"two replies in one chunk", '$', {"A1$B2$"}, {"A1$", "B2$"}, 1, 0},
      {"reply in pieces", '$', {"AB", "C", "$D"}, {"ABC$"}, 3, 1},
      {"line feed keeps the carriage return", '\n', {"ABC\r\n"}, {"ABC\r\n"}, 1, 0},
      {"only the delimiter", '$', {"$"}, {"$"}, 1, 0},
      {"first byte of a UTF-8 character",
       '\xC2',
       {"ABC\xC2\xA7"
        "DEF\xC2\xA7"},
       {"ABC\xC2",
        "\xA7"
        "DEF\xC2"},
       2,
       1},
      {"zero byte", '\0', {std::string("A\0B\0", 4)}, {std::string("A\0", 2), std::string("B\0", 2)}, 1, 0},
      {"0xFF", '\xFF', {"\xFF\xFF"}, {"\xFF", "\xFF"}, 1, 0},
      {"leftover without delimiter, then the end", '$', {"A$BC"}, {"A$", "error: EOF"}, 2, 0},
      {"error after part of a reply drops it",
       '$',
       {"AB", "!read tcp x: i/o timeout", "C$"},
       {"error: read tcp x: i/o timeout", "C$"},
       3,
       0},
      {"empty fill is refused", '$', {"AB", ""}, {"error: read returned an invalid byte count"}, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A limit of 1024 bytes, out of reach here, and a buffer of 8, small enough for one chunk to
    // need two fills.
    net::DelimitedReader reader(1024, 8);
    Script script{{c.chunks.begin(), c.chunks.end()}};
    std::vector<std::string> reads;
    for (size_t i = 0; i < c.reads.size(); ++i) {
      reads.push_back(outcome(reader.read(static_cast<uint8_t>(c.delimiter), script.fill())));
    }
    EXPECT_EQ(reads, c.reads);
    EXPECT_EQ(script.fills, c.fills);
    EXPECT_EQ(reader.buffered(), c.bufferedAfter);
  }
}

TEST(DelimitedReader, ReplyLongerThanTheLimitFailsAndDropsItsBytes) {
  struct Case {
    std::string chunk;
    std::string outcome;
  };
  // The delimiter counts towards the limit: seven digits and '$' make exactly 8 bytes and pass,
  // eight digits and '$' make 9 and fail.
  const std::vector<Case> cases = {
      {"1234567$", "1234567$"},
      {"12345678$", "error: reply exceeds the limit of 8 bytes"},
      {"123456789012$", "error: reply exceeds the limit of 8 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chunk);
    // The 3-byte buffer is smaller than the limit, so the length has to be added up over several
    // fills.
    net::DelimitedReader reader(8, 3);
    Script script{{c.chunk, "OK$"}};
    EXPECT_EQ(outcome(reader.read('$', script.fill())), c.outcome);
    if (!c.outcome.starts_with("error")) continue;
    EXPECT_EQ(reader.buffered(), 0u);
  }
}

TEST(DelimitedReader, EndlessStreamStopsAtTheLimitWithBoundedFills) {
  constexpr size_t kLimit = 64 * 1024;
  net::DelimitedReader reader(kLimit);
  size_t fills = 0;
  size_t handedOut = 0;
  auto r = reader.read('$', [&](std::span<uint8_t> into) -> Result<size_t> {
    ++fills;
    std::memset(into.data(), 'x', into.size());
    handedOut += into.size();
    return into.size();
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "reply exceeds the limit of 65536 bytes");
  // Each fill takes a whole default-sized buffer, so the count is exact: the reader gives up once
  // 65536 bytes hold no delimiter and does not ask for more.
  EXPECT_EQ(fills, kLimit / net::DelimitedReader::kDefaultBufferSize);
  EXPECT_EQ(handedOut, kLimit);
  EXPECT_EQ(reader.buffered(), 0u);
}

}  // namespace
