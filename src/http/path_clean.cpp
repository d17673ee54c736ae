#include "http/path_clean.h"

#include <cstdint>
#include <vector>

namespace http {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the valid UTF-8 sequence at p[0..n), 0 when none starts there.
size_t utf8Length(const uint8_t* p, size_t n) {
  const uint8_t b0 = p[0];
  if (b0 < 0x80) return 1;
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

bool isValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  for (size_t i = 0; i < text.size();) {
    const size_t len = utf8Length(p + i, text.size() - i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

Result<CleanPath> cleanRequestPath(std::string_view rawPath) {
  if (rawPath.empty() || rawPath.front() != '/') return fail("path does not start with /");
  std::string decoded;
  decoded.reserve(rawPath.size());
  for (size_t i = 0; i < rawPath.size(); ++i) {
    char c = rawPath[i];
    if (c == '%') {
      if (i + 2 >= rawPath.size()) return fail("invalid percent escape");
      const int hi = hexValue(rawPath[i + 1]);
      const int lo = hexValue(rawPath[i + 2]);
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

std::string cleanFilePath(std::string_view path) {
  const bool absolute = path.starts_with('/');
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view segment = path.substr(i, slash - i);
    if (segment == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!absolute) {
        out.push_back(segment);
      }
    } else if (!segment.empty() && segment != ".") {
      out.push_back(segment);
    }
    i = slash + 1;
  }
  std::string result;
  if (absolute) result.push_back('/');
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) result.push_back('/');
    result.append(out[k]);
  }
  if (result.empty()) result.push_back('.');
  return result;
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
