// ASCII letter case for setting keys, protocol words, URL schemes and header names, and
// the blanks (space, tab) around header values.
//
// Only A-Z and a-z fold; every other byte, UTF-8 included, compares as it stands, and no
// locale is consulted. Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>

// `c` with A-Z lowered.
[[nodiscard]] constexpr char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `text` with A-Z lowered.
[[nodiscard]] inline std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = asciiLower(c);
  return out;
}

// True when `text` begins with `prefix`, ignoring the case of ASCII letters.
[[nodiscard]] constexpr bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (asciiLower(text[i]) != asciiLower(prefix[i])) return false;
  }
  return true;
}

// True when `a` and `b` differ at most in the case of ASCII letters.
[[nodiscard]] constexpr bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && startsWithIgnoringCase(a, b);
}

// `text` without the spaces and tabs at either end.
[[nodiscard]] constexpr std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}
