#include "http/path_clean.h"

#include <cstdint>
#include <vector>

#include "core/utf8.h"

namespace http {

namespace {

// Splits at "/" and resolves "." and "..": the segments of a path below a root.
std::vector<std::string_view> resolveSegments(std::string_view path) {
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

Result<CleanPath> cleanRequestPath(std::string_view rawPath) {
  if (rawPath.empty() || rawPath.front() != '/') return fail("path does not start with /");
  std::string decoded;
  decoded.reserve(rawPath.size());
  for (size_t i = 0; i < rawPath.size(); ++i) {
    char c = rawPath[i];
    if (c == '%') {
      if (i + 2 >= rawPath.size()) return fail("invalid percent escape");
      const int hi = hexDigitValue(rawPath[i + 1]);
      const int lo = hexDigitValue(rawPath[i + 2]);
      if (hi < 0 || lo < 0) return fail("invalid percent escape");
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
      if (c == '\0') return fail("encoded NUL in path");
      if (c == '/') return fail("encoded slash in path");
    }
    if (c == '\\') return fail("backslash in path");
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return fail("control character in path");
    decoded.push_back(c);
  }
  if (!isValidUtf8(decoded)) return fail("invalid UTF-8 in path");

  CleanPath out;
  const std::string_view d = decoded;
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
