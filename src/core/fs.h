// Local file-system helpers: an owning file descriptor, path joining and lexical
// cleaning, directories made with their parents, and a write that finishes.
//
// Errors are LocalIO and carry the system's text. The functions are as thread-safe as the
// system calls they make; a UniqueFd belongs to one owner at a time.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

// The permission bits the service creates its files of reports, records and secrets with
// (the undelivered-reports journal, its cursor, rejected.jsonl, the event records): the
// owner reads and writes, the service's group reads (an operator's scanbridgectl), others
// get nothing, so no other local user can read them or take their locks. The umask may
// only take more away. main.log is created 0600.
inline constexpr mode_t kRecordFileMode = 0640;

// Owns one open file descriptor and closes it when destroyed or reset; that close's
// result is lost, so call close() where it matters (a file just written).
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
  // Gives the descriptor up without closing it; the caller now owns it.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, and takes `fd`.
  void reset(int fd = -1) noexcept;
  // Closes now: 0, or the errno value of a failed close. Nothing held gives 0.
  [[nodiscard]] int close() noexcept;

 private:
  int fd_ = -1;
};

// `directory` and `name` joined by one "/", none added when `directory` is empty or ends
// in "/". Nothing else changes: "./logs" and "main.log" give "./logs/main.log".
[[nodiscard]] std::string joinPath(std::string_view directory, std::string_view name);

// `path` cleaned lexically: repeated and trailing separators and "." elements removed, an
// element followed by ".." dropped with it, ".." right below the root dropped; "." when
// nothing is left. "a//b/./c/../" gives "a/b", "/../x" gives "/x", "../a" stays.
[[nodiscard]] std::string cleanPath(std::string_view path);

// cleanPath of the non-empty ones of `directory` and `name` joined by "/"; "" when both
// are empty.
[[nodiscard]] std::string joinClean(std::string_view directory, std::string_view name);

// Where making directories stopped: the element of the path, and the errno value.
struct MkdirFailure {
  std::string path;
  int err = 0;
};

// Creates `path` and the parents it lacks, each with permission bits `mode` (less the
// umask); a directory that exists, or that another process makes meanwhile, is fine.
// Fails at the first element that is not a directory and cannot be made.
[[nodiscard]] std::expected<void, MkdirFailure> tryMakeDirectories(std::string_view path, mode_t mode);

// tryMakeDirectories with its failure as "mkdir <element>: <cause>", e.g.
// "mkdir /srv/logs/file: Not a directory".
[[nodiscard]] Status makeDirectories(std::string_view path, mode_t mode);

// Writes all of `bytes` to `fd`, going on after short writes and interrupted calls. The
// error is the system's text alone (a write that makes no progress counts as an I/O
// error); callers prefix what they were writing, as "write <path>: <cause>".
[[nodiscard]] Status writeAll(int fd, std::string_view bytes);
