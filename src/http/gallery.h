// The HTML page of a directory of the picture archive that has no index.html.
//
// A pure renderer: it gets the directory's entries and returns one self-contained page
// (inline style, no script, no external resource). Day directories (YYYYMMDD) come
// first, newest first, with their photo counts; photos (.jpg/.jpeg) of the directory
// form a grid of lazily loaded images, newest first, each linking to the full JPEG with
// its time (from a YYYYMMDD-hhmmss name) under it; other entries follow as a plain list.
// Names are HTML-escaped and links percent-encoded, so spaces, "#", "%" and Chinese
// names work. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace http {

struct ListingEntry {
  std::string name;
  bool isDir = false;
  uint64_t size = 0;    // bytes, files only
  int64_t mtime = 0;    // Unix seconds
  int photoCount = -1;  // photos inside a directory; -1 when not counted
};

// True for a name ending in .jpg or .jpeg, letter case ignored.
[[nodiscard]] bool isPhotoName(std::string_view name);
// True for eight digits that form a date, "20240105".
[[nodiscard]] bool isDayName(std::string_view name);

// The page for the directory `relativeDir` ("" for the root, else "a/b", decoded).
// Links are relative to the directory's own URL, which ends in "/".
[[nodiscard]] std::string renderListing(std::string_view relativeDir, std::vector<ListingEntry> entries);

// `text` with & < > " ' replaced by entities, and invalid UTF-8 bytes by U+FFFD.
[[nodiscard]] std::string escapeHtml(std::string_view text);

}  // namespace http
