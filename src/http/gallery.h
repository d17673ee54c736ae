// The HTML page of a directory of the picture archive that has no index.html.
//
// A pure renderer: it gets the directory's entries and returns one self-contained page
// (inline style, no script, no external resource). Day directories (YYYYMMDD) come
// first, newest first, with their photo counts; photos (.jpg/.jpeg) of the directory
// form a grid of lazily loaded thumbnails ("/api/v1/thumb/<dir>/<name>"), newest
// first, each linking to the full JPEG with its time (from a YYYYMMDD-hhmmss name) under it; other entries follow as a plain list.
// A directory with more than kPhotosPerPage photos is shown in pages ("?page=N", from 1,
// newest first), each linking to the previous and the next one. Names are HTML-escaped
// and links percent-encoded, so spaces, "#", "%" and Chinese names work. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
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

inline constexpr size_t kPhotosPerPage = 500;

// The page number a listing's query asks for: 1 without a "page" parameter; nullopt
// when it is not a whole number from 1 on.
[[nodiscard]] std::optional<size_t> listingPage(std::string_view rawQuery);

// Page `page` (from 1; one past the last shows the last) of the directory `relativeDir`
// ("" for the root, else "a/b", decoded). Links are relative to the directory's own URL,
// which ends in "/". A directory's photo count is shown when known (photoCount >= 0).
[[nodiscard]] std::string renderListing(std::string_view relativeDir, std::vector<ListingEntry> entries,
                                        size_t page = 1);

// `text` with & < > " ' replaced by entities, and invalid UTF-8 bytes by U+FFFD.
[[nodiscard]] std::string escapeHtml(std::string_view text);

}  // namespace http
