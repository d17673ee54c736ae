// UTF-8 checks and repairs, and the "\uXXXX" escape of JSON texts, shared by the JSON
// string writer and the two JSON readers (configuration and WMS answer).
//
// "Valid" is well-formed UTF-8 as Unicode defines it: no overlong forms, no surrogates
// (U+D800..U+DFFF), nothing above U+10FFFF, no sequence cut short. Pure functions,
// thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// U+FFFD, which stands in for bytes that are not valid UTF-8.
inline constexpr std::string_view kUtf8Replacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at the start of `text`: 1 for an ASCII byte, 2 to 4
// for a multi-byte sequence, 0 when `text` is empty or no valid sequence starts there.
// Inline because the JSON string writer calls it for every non-ASCII character it writes.
[[nodiscard]] inline size_t utf8SequenceLength(std::string_view text) {
  const size_t n = text.size();
  if (n == 0) return 0;
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const uint8_t b0 = p[0];
  if (b0 < 0x80) return 1;
  auto cont = [&](size_t i, uint8_t lo = 0x80, uint8_t hi = 0xBF) { return i < n && p[i] >= lo && p[i] <= hi; };
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 == 0xE0) return cont(1, 0xA0, 0xBF) && cont(2) ? 3 : 0;  // no overlong form
  if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (b0 == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;             // no surrogate
  if (b0 == 0xF0) return cont(1, 0x90, 0xBF) && cont(2) && cont(3) ? 4 : 0;  // no overlong form
  if (b0 >= 0xF1 && b0 <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (b0 == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;  // nothing above U+10FFFF
  return 0;
}

// True when all of `text` is valid UTF-8.
[[nodiscard]] bool isValidUtf8(std::string_view text);

// `text` with every byte that is not part of a valid sequence replaced by U+FFFD.
[[nodiscard]] std::string withValidUtf8(std::string_view text);

// `text` as it may go to a terminal: valid UTF-8 characters as they are, but control
// characters (C0, DEL and C1) and bytes that are not part of a valid sequence as "\xNN"
// (lower-case hex), one per byte, so nothing a damaged file holds can steer the terminal.
// Backslashes stay as they are.
[[nodiscard]] std::string printableText(std::string_view text);

// The value of the hexadecimal digit `c` (either letter case), or -1.
[[nodiscard]] int hexDigitValue(char c);

// The UTF-16 code unit of the JSON escape "\uXXXX" (either letter case) at the start of
// `text`, or -1 when `text` does not start with one.
[[nodiscard]] int escapedUnit(std::string_view text);
