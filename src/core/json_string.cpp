#include "core/json_string.h"

#include <array>
#include <cstdint>

#include "core/utf8.h"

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
    const size_t len = utf8SequenceLength(std::string_view(text.data() + i, n - i));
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
