// What the two JSON readers (configuration and WMS answer) share beside the JSON
// library: the number syntax, for numbers the library refuses (too large for a double),
// and the cause in the library's error texts. Pure functions, thread-safe.
#pragma once

#include <string_view>

// The cause in a JSON library error text: what() without its leading tag, e.g.
// "[json.exception.parse_error.101] parse error at line 1, column 1: …" gives
// "parse error at line 1, column 1: …". Other texts are returned whole.
[[nodiscard]] inline std::string_view jsonErrorCause(std::string_view what) {
  const size_t tagEnd = what.find("] ");
  if (!what.starts_with("[json.exception.") || tagEnd == std::string_view::npos) return what;
  return what.substr(tagEnd + 2);
}

// True when `t` is exactly one number in JSON syntax: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
[[nodiscard]] inline bool isJsonNumber(std::string_view t) {
  size_t i = 0;
  const auto digits = [&] {
    const size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i > start;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}
