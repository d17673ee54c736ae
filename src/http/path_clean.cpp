/*
 * Turns a raw request path into a clean relative one: bytes are decoded and checked, then the
 * whole is checked as UTF-8, and only then are segments resolved. The order matters, because dots
 * written as escapes are plain by that time: "/a/%2E%2E/b" becomes "b". escapeUrlPath goes the
 * other way, from a relative path to link text.
 */
#include "http/path_clean.h"

#include <cstdint>
#include <vector>

#include "core/utf8.h"

namespace http {

namespace {

// Splits at "/" and resolves "." and "..": the segments of a path below a root.
std::vector<std::string_view> resolveSegments(std::string_view path) {
  // These are views into `path`, whose text must outlive them.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view segment = path.substr(i, slash - i);
    if (segment == "..") {
      if (!out.empty()) out.pop_back();
    } else if (!segment.empty() && segment != ".") {
      out.push_back(segment);
    }
    i = slash + 1;
  }
  return out;
}

}  // namespace

Result<std::string> percentDecode(std::string_view raw, DecodedByteCheck check) {
  std::string decoded;
  decoded.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    const bool escaped = c == '%';
    if (escaped) {
      // Both digits must exist: for "%4" i + 2 equals the size, 2, and fails; "%41" passes and
      // gives 4 * 16 + 1 = 65, "A".
      if (i + 2 >= raw.size()) return fail("invalid percent escape");
      const int hi = hexDigitValue(raw[i + 1]);
      const int lo = hexDigitValue(raw[i + 2]);
      if (hi < 0 || lo < 0) return fail("invalid percent escape");
      c = static_cast<char>(hi * 16 + lo);
      // Steps over both digits, so a decoded "%" is not read again: "%252F" gives "%2F".
      i += 2;
    }
    if (check != nullptr) {
      if (const char* refused = check(c, escaped)) return fail(refused);
    }
    decoded.push_back(c);
  }
  return decoded;
}

Result<CleanPath> cleanRequestPath(std::string_view rawPath) {
  if (rawPath.empty() || rawPath.front() != '/') return fail("path does not start with /");
  // A raw slash is a separator and passes; an escaped one would become a separator once decoded.
  // The unsigned cast keeps UTF-8 bytes from 0x80 up from comparing as negative where char is
  // signed.
  const Result<std::string> decoded = percentDecode(rawPath, [](char c, bool escaped) -> const char* {
    if (escaped && c == '\0') return "encoded NUL in path";
    if (escaped && c == '/') return "encoded slash in path";
    if (c == '\\') return "backslash in path";
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return "control character in path";
    return nullptr;
  });
  if (!decoded) return std::unexpected(decoded.error());
  if (!isValidUtf8(*decoded)) return fail("invalid UTF-8 in path");

  CleanPath out;
  const std::string_view d = *decoded;
  // Read from the decoded text because the segments lose it: "/a/." and "/a" both resolve to "a".
  out.trailingSlash = d.ends_with('/') || d.ends_with("/.") || d.ends_with("/..");
  for (const std::string_view segment : resolveSegments(d)) {
    if (!out.relative.empty()) out.relative.push_back('/');
    out.relative.append(segment);
  }
  if (out.relative.empty()) out.trailingSlash = true;
  return out;
}

std::string escapeUrlPath(std::string_view relative) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(relative.size());
  for (const char ch : relative) {
    // Unsigned, so that 0xC3 gives the table indexes 12 and 3 and not a negative one.
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace http
