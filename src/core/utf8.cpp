/*
 * Checks, repairs and escapes text by walking it one UTF-8 sequence at a time, and decodes JSON's
 * hexadecimal escapes. The three walks take their step from utf8SequenceLength(), whose 0 means
 * that no valid sequence starts here.
 */
#include "core/utf8.h"

bool isValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const size_t n = utf8SequenceLength(text.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string withValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const size_t n = utf8SequenceLength(text);
    if (n == 0) {
      out.append(kUtf8Replacement);
      // Dropping one byte, not the whole broken sequence, keeps a valid character right behind it:
      // E2 82 41 gives two replacements and then "A".
      text.remove_prefix(1);
    } else {
      out.append(text.substr(0, n));
      text.remove_prefix(n);
    }
  }
  return out;
}

std::string printableText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  const auto escape = [&out](std::string_view bytes) {
    for (const char c : bytes) {
      // A plain char may be signed, and a negative value would index outside kHex.
      const auto byte = static_cast<unsigned char>(c);
      out.append("\\x").push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xf]);
    }
  };
  while (!text.empty()) {
    const size_t n = utf8SequenceLength(text);
    const auto first = static_cast<unsigned char>(text[0]);
    // U+0080..U+009F, the C1 controls, are the two-byte sequences C2 80..C2 9F.
    const bool control = n == 0 || (n == 1 && (first < 0x20 || first == 0x7f)) ||
                         (n == 2 && first == 0xc2 && static_cast<unsigned char>(text[1]) < 0xa0);
    // An invalid byte still has to count as one, or the loop would never advance.
    const size_t taken = n == 0 ? 1 : n;
    if (control) {
      escape(text.substr(0, taken));
    } else {
      out.append(text.substr(0, taken));
    }
    text.remove_prefix(taken);
  }
  return out;
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int escapedUnit(std::string_view text) {
  if (text.size() < 6 || text[0] != '\\' || text[1] != 'u') return -1;
  int unit = 0;
  for (size_t i = 2; i < 6; ++i) {
    const int h = hexDigitValue(text[i]);
    if (h < 0) return -1;
    // Four digits give at most 0xFFFF, so the int cannot overflow; "00e9" ends as 14 * 16 + 9 =
    // 233.
    unit = unit * 16 + h;
  }
  return unit;
}
