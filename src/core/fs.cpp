/*
 * Wraps POSIX file calls and cleans paths as plain text, without looking at the disk for the
 * latter. joinClean builds on cleanPath, and makeDirectories turns the failure from
 * tryMakeDirectories into a status with readable text.
 */
#include "core/fs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::close() noexcept {
  if (fd_ < 0) return 0;
  // fd_ becomes -1 before the call, so after a failed close the destructor does not try again on a
  // number that may by then belong to another file.
  return ::close(std::exchange(fd_, -1)) == 0 ? 0 : errno;
}

std::string joinPath(std::string_view directory, std::string_view name) {
  std::string path(directory);
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

std::string cleanPath(std::string_view path) {
  const bool rooted = path.starts_with('/');
  std::vector<std::string_view> kept;
  for (size_t start = 0; start < path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view element = path.substr(start, end - start);
    start = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // With nothing kept, or only leading ".." elements, there is nothing to cancel: "../../a"
      // keeps both, while "a/../b" gives "b".
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(element);  // a relative path may climb above its start
      }
      continue;
    }
    kept.push_back(element);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(kept[i]);
  }
  return out.empty() ? "." : out;
}

std::string joinClean(std::string_view directory, std::string_view name) {
  if (directory.empty() && name.empty()) return {};
  // Joining an empty directory would put "/" first and turn the relative "logs" into the rooted
  // "/logs".
  if (directory.empty()) return cleanPath(name);
  if (name.empty()) return cleanPath(directory);
  std::string joined(directory);
  joined.push_back('/');
  joined.append(name);
  return cleanPath(joined);
}

std::expected<void, MkdirFailure> tryMakeDirectories(std::string_view path, mode_t mode) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Each prefix that ends before a separator, then the whole path.
  size_t end = 0;
  for (;;) {
    // Searching from end + 1 skips a leading "/", so "/srv/logs" is tried as "/srv" and then
    // "/srv/logs".
    end = path.find('/', end + 1);
    const std::string prefix(path.substr(0, end));
    struct stat st {};
    if (::stat(prefix.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::unexpected(MkdirFailure{prefix, ENOTDIR});
    } else if (::mkdir(prefix.c_str(), mode) != 0) {
      // Saved first, because the stat below may overwrite errno.
      const int err = errno;
      // Someone else may have made it in between.
      if (!(err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
        return std::unexpected(MkdirFailure{prefix, err});
      }
    }
    if (end == std::string_view::npos) return {};
  }
}

Status makeDirectories(std::string_view path, mode_t mode) {
  if (auto made = tryMakeDirectories(path, mode); !made) {
    return failf(ErrorKind::LocalIO, "mkdir {}: {}", made.error().path, errnoText(made.error().err));
  }
  return {};
}

Status writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno, so EIO stands in for it; retrying instead could loop
    // forever.
    if (n <= 0) return fail(ErrorKind::LocalIO, errnoText(n < 0 ? errno : EIO));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}
