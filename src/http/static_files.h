// Static files of the picture archive: what one GET or HEAD below the root answers.
//
// serveStatic() maps a request to a reply record (status, headers, and a generated
// page or an open file with the byte ranges to send); the HTTP server turns the record
// into the wire response, sending file bytes straight from the descriptor. Paths are
// cleaned by cleanRequestPath() and opened so that neither ".." nor a symbolic link can
// reach outside the root; the header rules are those of http_headers.h. All thread-safe.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/fs.h"
#include "http/body_cache.h"
#include "http/http_headers.h"
#include "http/path_clean.h"

namespace http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Body layout of a multipart/byteranges reply: text pieces and file ranges in order.
struct BodyPiece {
  std::string text;  // sent when `file` is false
  bool file = false;
  ByteRange range;
};
[[nodiscard]] std::vector<BodyPiece> multipartBody(const std::vector<ByteRange>& ranges, uint64_t size,
                                                   std::string_view boundary, std::string_view type);

// Files the archive never serves nor lists, whatever root it is given: the service's
// configuration (it holds the WMS password) and its log directory (logs and journals).
//
// The configuration is hidden by what its path names now, not by the file it named at
// start (an editor that saves by writing a new file and renaming it over the old one
// gives it a new inode):
//   - by name: an entry whose name holds the configuration's file name as a whole word
//     ("config.json", "config.json~", ".config.json.swp", "config.json.dpkg-old",
//     "#config.json#", letter case ignored) is hidden in every directory, which covers
//     the configuration itself and the copies editors and package managers leave
//     beside it; the name checked is the one the path leads to once links are followed;
//   - by identity: a regular file with more than one name (a hard link) is compared by
//     device and inode with what the configuration's path names now and with the files
//     now in the log directory, so a second name reaches neither. A file with one name
//     only is reachable by that name alone, so it needs no look-up: the common case
//     costs nothing beyond the open and its fstat.
// The log directory and everything below it are recognised by the directory's device
// and inode, found at start, on the way to the entry once links are followed.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};
class HiddenTreeFiles;
struct HiddenEntries {
  std::vector<FileId> files;  // hidden themselves (the configuration as found at start)
  std::vector<FileId> trees;  // directories hidden with everything below them
  bool everything = false;    // the root itself lies in a hidden tree
  // Whether a hidden tree may show up below the root, so that each request must look at
  // the directories on its way: true unless resolveHidden found every tree outside the
  // root and nothing mounted below it (a bind mount can show a directory anywhere).
  bool treesBelowRoot = true;
  // File names hidden with their copies (see above): the configuration's, and its
  // target's when it is a symbolic link.
  std::vector<std::string> names;
  // Absolute paths of the hidden files, looked up again for a file with several names.
  std::vector<std::string> filePaths;
  // The regular files now below the hidden trees, for the same comparison.
  std::shared_ptr<HiddenTreeFiles> treeFiles;
  [[nodiscard]] bool hidesFile(FileId id) const;
  [[nodiscard]] bool hidesTree(FileId id) const;
  // Whether an entry named `name` is the configuration or a copy of it, by name.
  [[nodiscard]] bool hidesName(std::string_view name) const;
  // Whether the entry `name` (its last path element, links followed; "" for the root)
  // with status `st` is hidden: by identity, by name, or, for a regular file with
  // several names, because it is now the configuration or a file below a hidden tree.
  // Directories on the way are not looked at here.
  [[nodiscard]] bool hidesEntry(std::string_view name, const struct stat& st) const;
};
// Whether `name` holds `base` as a whole word (not next to an ASCII letter or digit),
// letter case ignored: the names an editor or package manager gives copies of `base`.
[[nodiscard]] bool isCopyName(std::string_view name, std::string_view base);
// Looks the paths up once (those that do not exist are skipped) and finds whether `root`
// or one of its ancestors is one of the trees, and whether a tree may lie below `root`.
// The file names and paths are kept for the checks at each request.
[[nodiscard]] HiddenEntries resolveHidden(const std::string& root, const std::vector<std::string>& files,
                                          const std::vector<std::string>& trees);

struct StaticRequest {
  std::string_view method;    // "GET" or "HEAD"; the caller answers other methods
  std::string_view rawPath;   // as received, percent escapes included
  std::string_view rawQuery;  // after "?", kept on redirects; empty when none
  Conditionals headers;
  const HiddenEntries* hidden = nullptr;  // answered 404 and left out of listings
};

struct StaticReply {
  int status = 200;
  HeaderList headers;
  std::string body;  // the page to send when `file` is -1
  int file = -1;     // an open file that the caller now owns and must close
  uint64_t fileSize = 0;
  std::vector<ByteRange> ranges;  // of `file`: one (200/206) or several (multipart, `boundary` set)
  std::string boundary;
  std::string partType;
  // With `file`: the file's path below the root (cleaned; a directory's index.html
  // included) and its identity, which name its bytes in a BodyCache.
  std::string cacheKey;
  FileIdentity identity;
};

// Answers one GET or HEAD below `root` (absolute). Statuses: 200, 206, 301 (directory
// without its slash, or a file with one; query kept), 304, 400 (a path cleanRequestPath
// refuses), 403 (permission), 404, 412, 416, 500 (another I/O error).
// Every answer carries X-Content-Type-Options: nosniff. Generated pages carry
// kPagePolicy; served files whose type a browser runs (HTML, SVG, XML, scripts) carry
// kActiveFilePolicy, which keeps them from running scripts or reaching other origins.
inline constexpr std::string_view kPagePolicy =
    "default-src 'none'; style-src 'unsafe-inline'; img-src 'self'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";
inline constexpr std::string_view kActiveFilePolicy =
    "default-src 'none'; style-src 'unsafe-inline'; img-src 'self'; sandbox";
[[nodiscard]] StaticReply serveStatic(const std::string& root, const StaticRequest& request);

// What serveStatic() opens for a cleaned path: the root itself for "", else the entry
// below it, unless `hidden` hides it. Symbolic links are followed as long as they lead
// to an entry below the root (an absolute one included); one that leads elsewhere gives
// 404. Fails with the reply serveStatic() gives then (403, 404 or 500). Other handlers
// that read archive files open them here, so they can never reach more than the static
// files do.
struct OpenedEntry {
  UniqueFd fd;
  struct stat st {};
};
[[nodiscard]] std::expected<OpenedEntry, StaticReply> openEntry(const std::string& root, const CleanPath& clean,
                                                              const HiddenEntries* hidden);
// The plain-text answer serveStatic() gives for the system error `err` of a lookup:
// 404 (missing, or a link leading outside the root), 403 (permission) or 500.
[[nodiscard]] StaticReply errnoReply(int err);

// Opens `relative` (cleaned, no "..") below `rootFd` one element at a time, each with
// O_NOFOLLOW, so a symbolic link anywhere on the path is refused (ELOOP or ENOTDIR).
// Used where openat2 is unavailable; -1 with errno set on failure.
[[nodiscard]] int openBeneathStepwise(int rootFd, std::string_view relative);

}  // namespace http
