/*
 * Converts between raw bytes and printable ASCII text with backslash escapes; unescape() gives
 * back the bytes that escape() was given.
 */
#include "linesim/common/text_escape.h"

#include <fmt/format.h>

namespace linesim {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A lone backslash at the end has nothing to escape and stays as it is.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out.push_back(text[i]);
      continue;
    }
    const char e = text[++i];
    if (e == 'r')
      out.push_back('\r');
    else if (e == 'n')
      out.push_back('\n');
    else if (e == 't')
      out.push_back('\t');
    else if (e == '\\')
      out.push_back('\\');
    else if (e == 'x' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      // For `\x41` this is 4 * 16 + 1 = 65, the byte `A`.
      out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
      i += 2;
    } else {
      // An unknown escape, or `\x` without two hex digits, is kept as typed.
      out.push_back('\\');
      out.push_back(e);
    }
  }
  return out;
}

std::string escape(std::string_view bytes) {
  std::string out;
  // Unsigned, so that bytes from 0x80 up pass the range test as large values and print as two hex
  // digits.
  for (const unsigned char c : bytes) {
    if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\\')
      out += "\\\\";
    else if (c < 0x20 || c >= 0x7F)
      out += fmt::format("\\x{:02x}", c);
    else
      out.push_back(static_cast<char>(c));
  }
  return out;
}

}  // namespace linesim
