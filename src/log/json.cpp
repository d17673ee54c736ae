#include "log/json.h"

#include <array>
#include <cstdint>

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Byte classes: 0 copies as is, 1 is an ASCII byte that needs an escape, 2 starts (or
// breaks) a multi-byte sequence. A table keeps the common all-ASCII run to one load and
// one compare per byte: this runs for every log line.
constexpr std::array<uint8_t, 256> makeClasses() {
  std::array<uint8_t, 256> classes{};
  for (int c = 0; c < 0x20; ++c) classes[c] = 1;
  for (char c : {'"', '\\', '<', '>', '&'}) classes[static_cast<uint8_t>(c)] = 1;
  for (int c = 0x80; c < 0x100; ++c) classes[c] = 2;
  return classes;
}
constexpr std::array<uint8_t, 256> kClasses = makeClasses();

// Length of the valid UTF-8 sequence at p[0..n), or 0 when the first byte does not
// start one (bad lead byte, bad continuation, overlong form, surrogate, code point above
// U+10FFFF, or a sequence cut short).
size_t validUtf8Length(const uint8_t* p, size_t n) {
  const uint8_t b0 = p[0];
  auto cont = [&](size_t i, uint8_t lo = 0x80, uint8_t hi = 0xBF) { return i < n && p[i] >= lo && p[i] <= hi; };
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 == 0xE0) return cont(1, 0xA0, 0xBF) && cont(2) ? 3 : 0;
  if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (b0 == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (b0 == 0xF0) return cont(1, 0x90, 0xBF) && cont(2) && cont(3) ? 4 : 0;
  if (b0 >= 0xF1 && b0 <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (b0 == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  out.reserve(out.size() + n + 2);
  out.push_back('"');
  size_t i = 0;
  size_t plainStart = 0;  // start of a run of bytes copied unchanged
  auto flush = [&](size_t end) { out.append(text.data() + plainStart, end - plainStart); };
  while (i < n) {
    const uint8_t c = p[i];
    const uint8_t cls = kClasses[c];
    if (cls == 0) {
      ++i;
      continue;
    }
    if (cls == 1) {
      flush(i);
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        default:
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      plainStart = ++i;
      continue;
    }
    const size_t len = validUtf8Length(p + i, n - i);
    if (len == 0) {
      flush(i);
      out.append("\\ufffd");
      plainStart = ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] & 0xFE) == 0xA8) {
      flush(i);
      out.append(p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
      i += 3;
      plainStart = i;
      continue;
    }
    i += len;
  }
  flush(i);
  out.push_back('"');
}

std::string jsonString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  appendJsonString(out, text);
  return out;
}
