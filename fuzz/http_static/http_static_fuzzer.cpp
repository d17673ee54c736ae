// Feeds an arbitrary request path and Range, If-Modified-Since and If-Range values (the
// input's first four lines) through the static-file handling of the picture service,
// over a small archive made once in a temporary directory. It checks that every cleaned
// path and every file the handler opens lies below the root (the archive holds symbolic
// links out of it, and a file beside it), and that every range planned lies inside the
// file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "core/fs.h"
#include "http/http_headers.h"
#include "http/path_clean.h"
#include "http/static_files.h"

namespace {

constexpr int64_t kMtime = 1'700'000'000;

void put(const std::string& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid() || !writeAll(fd.get(), bytes)) __builtin_trap();
  const timespec times[2] = {{kMtime, 0}, {kMtime, 0}};
  (void)::futimens(fd.get(), times);
}

// <tmp>/outside.txt beside the root <tmp>/root holding a.jpg, 20240105/b.jpg,
// 20240105/index.html, "x y#%.txt", and links up.jpg -> ../outside.txt and etc -> /etc.
const std::string& archiveRoot() {
  static const std::string root = [] {
    char base[] = "/tmp/http-static-fuzz-XXXXXX";
    if (::mkdtemp(base) == nullptr) __builtin_trap();
    const std::string b = base;
    // libFuzzer ends by exit() when it is done, so the archive goes with the process.
    static const std::string removed = b;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(removed, ignored);
    });
    char resolved[PATH_MAX];
    if (::realpath(base, resolved) == nullptr) __builtin_trap();
    const std::string r = std::string(resolved) + "/root";
    if (::mkdir(r.c_str(), 0755) != 0 || ::mkdir((r + "/20240105").c_str(), 0755) != 0) __builtin_trap();
    put(b + "/outside.txt", "outside the root\n");
    put(r + "/a.jpg", std::string(1000, 'j'));
    put(r + "/20240105/b.jpg", "jpeg");
    put(r + "/20240105/index.html", "<p>day</p>");
    put(r + "/x y#%.txt", "odd name");
    if (::symlink("../outside.txt", (r + "/up.jpg").c_str()) != 0) __builtin_trap();
    if (::symlink("/etc", (r + "/etc").c_str()) != 0) __builtin_trap();
    return r;
  }();
  return root;
}

bool below(std::string_view path, std::string_view root) {
  return path == root || (path.starts_with(root) && path.size() > root.size() && path[root.size()] == '/');
}

void checkCleanPath(std::string_view rawPath, const std::string& root) {
  auto clean = http::cleanRequestPath(rawPath);
  if (!clean) return;
  const std::string& rel = clean->relative;
  if (rel.starts_with('/') || rel.ends_with('/') || rel.find('\0') != std::string::npos ||
      rel.find('\\') != std::string::npos) {
    __builtin_trap();
  }
  for (size_t at = 0; at <= rel.size() && !rel.empty();) {
    size_t slash = rel.find('/', at);
    if (slash == std::string::npos) slash = rel.size();
    const std::string_view segment = std::string_view(rel).substr(at, slash - at);
    if (segment.empty() || segment == "." || segment == "..") __builtin_trap();
    at = slash + 1;
  }
  if (!below(cleanPath(root + "/" + rel), root)) __builtin_trap();
  // Escaping for links gives only unreserved bytes and slashes.
  for (const char c : http::escapeUrlPath(rel)) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/' || c == '%';
    if (!plain) __builtin_trap();
  }
}

void checkRanges(std::string_view range) {
  for (const uint64_t size : {uint64_t{0}, uint64_t{1}, uint64_t{1000}, uint64_t{1} << 40}) {
    const http::RangePlan plan = http::planRanges(range, size);
    if (plan.kind != http::RangeKind::Partial) {
      if (!plan.ranges.empty()) __builtin_trap();
      continue;
    }
    if (plan.ranges.empty()) __builtin_trap();
    uint64_t sum = 0;
    for (const http::ByteRange& r : plan.ranges) {
      if (r.length == 0 || r.start >= size || r.length > size - r.start) __builtin_trap();
      sum += r.length;
    }
    if (sum > size) __builtin_trap();
    const auto pieces = http::multipartBody(plan.ranges, size, "b", "image/jpeg");
    if (pieces.size() != 2 * plan.ranges.size() + 1) __builtin_trap();
  }
}

void checkDate(std::string_view text) {
  const auto when = http::parseHttpDate(text);
  // Dates of years 1970 to 9999 read back from their own formatting.
  if (when && *when >= 0 && *when <= 253'402'300'799 && http::parseHttpDate(http::formatHttpDate(*when)) != when) {
    __builtin_trap();
  }
  (void)http::ifRangeAllows(text, kMtime);
}

void checkReply(const http::StaticReply& reply, const std::string& root) {
  if (reply.file < 0) return;
  const std::string link = "/proc/self/fd/" + std::to_string(reply.file);
  char target[PATH_MAX + 1];
  const ssize_t n = ::readlink(link.c_str(), target, PATH_MAX);
  if (n <= 0) __builtin_trap();
  if (!below(std::string_view(target, static_cast<size_t>(n)), root)) __builtin_trap();
  struct stat st {};
  if (::fstat(reply.file, &st) != 0 || !S_ISREG(st.st_mode)) __builtin_trap();
  ::close(reply.file);
  for (const http::ByteRange& r : reply.ranges) {
    if (r.start > reply.fileSize || r.length > reply.fileSize - r.start) __builtin_trap();
  }
  if (reply.status == 206 && reply.ranges.empty()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& root = archiveRoot();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::array<std::string, 4> fields;  // path, Range, If-Modified-Since, If-Range
  for (std::string& field : fields) {
    const size_t nl = input.find('\n');
    field = input.substr(0, nl);
    input = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
  }
  checkCleanPath(fields[0], root);
  checkRanges(fields[1]);
  checkDate(fields[2]);
  checkDate(fields[3]);

  http::StaticRequest request;
  request.method = (size & 1) != 0 ? "HEAD" : "GET";
  const size_t query = fields[0].find('?');
  request.rawPath = std::string_view(fields[0]).substr(0, query);
  if (query != std::string::npos) request.rawQuery = std::string_view(fields[0]).substr(query + 1);
  request.headers.range = fields[1];
  request.headers.ifModifiedSince = fields[2];
  request.headers.ifRange = fields[3];
  checkReply(http::serveStatic(root, request), root);
  return 0;
}
