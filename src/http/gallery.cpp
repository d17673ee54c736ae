/*
 * Builds the HTML page of one directory from a list of entries handed in. renderListing splits the
 * entries into day directories, photos and the rest, using isDayName and isPhotoName, sorts each
 * group, and appends the head, the breadcrumbs and one section per non-empty group to a single
 * string. listingPage reads the wanted page number from the query, and renderListing clamps it
 * once the number of photos is known. Names from the file system are text of unknown content: they
 * go through escapeHtml where shown and escapeUrlPath where linked.
 */
#include "http/gallery.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "core/utf8.h"
#include "http/path_clean.h"

namespace http {

namespace {

// `suffix` must be given in lower case, since only the characters of `s` are folded: "A.JPG"
// matches ".jpg", but no name matches ".JPG". Only ASCII letters are folded.
bool endsWithNoCase(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  for (size_t i = 0; i < suffix.size(); ++i) {
    char c = s[s.size() - suffix.size() + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

// Also true for empty text, so callers check the length themselves.
bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Takes digits only and checks nothing. Nine digits at most: 999999999 fits a 32-bit int, ten
// digits may not.
int number(std::string_view digits) {
  int v = 0;
  for (const char c : digits) v = v * 10 + (c - '0');
  return v;
}

// "hh:mm:ss" for a photo named YYYYMMDD-hhmmss.jpg, else the name itself.
std::string photoCaption(std::string_view name) {
  const size_t dot = name.rfind('.');
  const std::string_view stem = name.substr(0, dot);
  // The length is tested first because the later tests index into the stem. "20240105-093015.jpg"
  // has a stem of 8 + 1 + 6 = 15 characters, its hour 09, minute 30 and second 15 are in range,
  // and the caption is "09:30:15". A second of 60 is let through, as in a leap second.
  if (stem.size() == 15 && stem[8] == '-' && isDayName(stem.substr(0, 8)) && allDigits(stem.substr(9)) &&
      number(stem.substr(9, 2)) < 24 && number(stem.substr(11, 2)) < 60 && number(stem.substr(13, 2)) < 61) {
    return fmt::format("{}:{}:{}", stem.substr(9, 2), stem.substr(11, 2), stem.substr(13, 2));
  }
  // Both results are ready for the page, so the caller must not escape the caption again.
  return escapeHtml(name);
}

// Units are steps of 1024: 1000 gives "1000 B" and 1536 gives "1.5 KB".
std::string sizeText(uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  if (bytes < 1024 * 1024) return fmt::format("{:.1f} KB", static_cast<double>(bytes) / 1024);
  if (bytes < uint64_t{1024} * 1024 * 1024) return fmt::format("{:.1f} MB", static_cast<double>(bytes) / (1024 * 1024));
  return fmt::format("{:.1f} GB", static_cast<double>(bytes) / (1024.0 * 1024 * 1024));
}

// A directory's link needs its closing "/": the target page's own links are relative, and without
// the slash a browser would resolve them against the parent directory.
std::string href(std::string_view name, bool isDir) {
  std::string out = escapeUrlPath(name);
  // escapeUrlPath keeps "/", which a file name cannot hold anyway.
  if (isDir) out.push_back('/');
  return out;
}

// Passed to fmt as an argument, not as part of the format string, so the braces of the CSS are not
// doubled.
constexpr std::string_view kStyle = R"(
body{margin:0;font:15px/1.5 system-ui,-apple-system,"Segoe UI","Noto Sans CJK SC","Microsoft YaHei",sans-serif;color:#1d2430;background:#f4f5f7}
header{background:#24303f;color:#fff;padding:12px 20px}
header a{color:#cfe3ff;text-decoration:none}header a:hover{text-decoration:underline}
main{padding:16px 20px;max-width:1400px}
h2{font-size:16px;margin:18px 0 8px;color:#4a5566}
ul{list-style:none;margin:0;padding:0;background:#fff;border-radius:6px;box-shadow:0 1px 2px rgba(0,0,0,.08)}
li{padding:8px 14px;border-top:1px solid #eceef1;display:flex;justify-content:space-between;gap:12px}
li:first-child{border-top:0}
li a{color:#1a5fb4;text-decoration:none;word-break:break-all}li a:hover{text-decoration:underline}
.note{color:#6b7585;white-space:nowrap}
.grid{display:grid;grid-template-columns:repeat(auto-fill,minmax(200px,1fr));gap:12px}
figure{margin:0;background:#fff;border-radius:6px;overflow:hidden;box-shadow:0 1px 2px rgba(0,0,0,.08)}
figure img{display:block;width:100%;height:auto;aspect-ratio:4/3;object-fit:cover;background:#dde1e6}
figcaption{padding:6px 10px;font-variant-numeric:tabular-nums;color:#4a5566;word-break:break-all}
.empty{color:#6b7585}
.pages{display:flex;gap:16px;align-items:center;margin:12px 0;color:#4a5566}
.pages a{color:#1a5fb4;text-decoration:none}.pages a:hover{text-decoration:underline}
)";

}  // namespace

bool isPhotoName(std::string_view name) { return endsWithNoCase(name, ".jpg") || endsWithNoCase(name, ".jpeg"); }

// Month and day are checked separately and the year not at all: "20241301" is refused, while any
// day from 01 to 31 passes in any month. renderListing relies on the eight digits when it cuts the
// name into year, month and day.
bool isDayName(std::string_view name) {
  if (name.size() != 8 || !allDigits(name)) return false;
  const int month = number(name.substr(4, 2));
  const int day = number(name.substr(6, 2));
  return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

// Both quote characters are replaced too, so the result can stand inside an attribute value as
// well as in text. Each branch moves `i` on by at least one byte, which ends the loop.
std::string escapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    switch (c) {
      case '&':
        out.append("&amp;");
        ++i;
        continue;
      case '<':
        out.append("&lt;");
        ++i;
        continue;
      case '>':
        out.append("&gt;");
        ++i;
        continue;
      case '"':
        out.append("&#34;");
        ++i;
        continue;
      case '\'':
        out.append("&#39;");
        ++i;
        continue;
      default: break;
    }
    if (static_cast<unsigned char>(c) < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    }
    // The longest valid UTF-8 sequence here, or one replacement character per bad byte.
    size_t len = 0;
    // Starts at two bytes because a lone byte from 0x80 up is never valid UTF-8, and stops at the
    // first length that is valid, which is one character. For the bytes E4 B8 AD, two bytes fail
    // and three pass, so len is 3.
    for (size_t n = 2; n <= 4 && i + n <= text.size(); ++n) {
      if (isValidUtf8(text.substr(i, n))) {
        len = n;
        break;
      }
    }
    // Only one byte is given up, and the search starts again at the next, so valid text right
    // after a stray byte is kept.
    if (len == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

// The last "page" counts, but a malformed one anywhere refuses the whole query: "page=2&page=5"
// gives 5, "page=x&page=5" gives nullopt. Parameters with other names are skipped, and nothing is
// percent-decoded.
std::optional<size_t> listingPage(std::string_view rawQuery) {
  size_t page = 1;
  while (!rawQuery.empty()) {
    const size_t amp = rawQuery.find('&');
    const std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (!pair.starts_with("page=")) continue;
    const std::string_view digits = pair.substr(5);
    // Up to nine digits: a page far beyond the last is still shown as the last.
    if (digits.empty() || digits.size() > 9 || !allDigits(digits)) return std::nullopt;
    page = static_cast<size_t>(number(digits));
    if (page == 0) return std::nullopt;
  }
  return page;
}

std::string renderListing(std::string_view relativeDir, std::vector<ListingEntry> entries, size_t page) {
  // The lists point into `entries`, so that vector must not change while they are in use. Each
  // entry lands in exactly one list: a file named like a day, or a directory named like a photo,
  // goes to `others`.
  std::vector<const ListingEntry*> days, photos, others;
  for (const ListingEntry& e : entries) {
    if (e.isDir && isDayName(e.name)) {
      days.push_back(&e);
    } else if (!e.isDir && isPhotoName(e.name)) {
      photos.push_back(&e);
    } else {
      others.push_back(&e);
    }
  }
  // Descending names mean newest first only because such names start with a fixed-width date and
  // time: "20240106" sorts before "20240105". Photos named otherwise are ordered by name alone;
  // mtime is not consulted.
  auto byNameDesc = [](const ListingEntry* a, const ListingEntry* b) { return a->name > b->name; };
  std::sort(days.begin(), days.end(), byNameDesc);
  std::sort(photos.begin(), photos.end(), byNameDesc);
  std::sort(others.begin(), others.end(), [](const ListingEntry* a, const ListingEntry* b) {
    if (a->isDir != b->isDir) return a->isDir;
    return a->name < b->name;
  });

  std::vector<std::string_view> segments;
  for (size_t i = 0; i < relativeDir.size();) {
    size_t slash = relativeDir.find('/', i);
    if (slash == std::string_view::npos) slash = relativeDir.size();
    // Empty segments are dropped, so "a//b" counts as two levels and the breadcrumb links climb
    // the right number of steps.
    if (slash > i) segments.push_back(relativeDir.substr(i, slash - i));
    i = slash + 1;
  }

  std::string out;
  out.reserve(4096 + entries.size() * 300);
  const std::string title = "/" + std::string(relativeDir) + (relativeDir.empty() ? "" : "/");
  fmt::format_to(std::back_inserter(out),
                 "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n"
                 "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                 "<title>图片 {}</title>\n<style>{}</style>\n</head>\n<body>\n<header><nav>",
                 escapeHtml(title), kStyle);
  // Breadcrumbs: each ancestor links up by as many levels as lie between.
  auto up = [&](size_t levels) {
    std::string s;
    for (size_t k = 0; k < levels; ++k) s.append("../");
    return s.empty() ? std::string("./") : s;
  };
  if (segments.empty()) {
    out.append("<strong>图片</strong>");
  } else {
    fmt::format_to(std::back_inserter(out), "<a href=\"{}\">图片</a>", up(segments.size()));
    for (size_t k = 0; k < segments.size(); ++k) {
      const std::string name = escapeHtml(segments[k]);
      if (k + 1 == segments.size()) {
        fmt::format_to(std::back_inserter(out), " / <strong>{}</strong>", name);
      } else {
        // In "a/b/c" the root link is "../../../", "a" gets "../../", "b" gets "../", and "c", the
        // page itself, is plain text.
        fmt::format_to(std::back_inserter(out), " / <a href=\"{}\">{}</a>", up(segments.size() - 1 - k), name);
      }
    }
  }
  out.append("</nav></header>\n<main>\n");

  if (!segments.empty()) out.append("<p><a href=\"../\">↑ 上一级</a></p>\n");
  if (entries.empty()) out.append("<p class=\"empty\">此目录为空。</p>\n");

  if (!days.empty()) {
    out.append("<section class=\"days\">\n<h2>日期</h2>\n<ul>\n");
    for (const ListingEntry* e : days) {
      const std::string_view n = e->name;
      // A known count of 0 is shown here; only -1, not counted, leaves the note empty.
      const std::string note = e->photoCount >= 0 ? fmt::format("{} 张照片", e->photoCount) : std::string();
      fmt::format_to(std::back_inserter(out), "<li><a href=\"{}\">{}-{}-{}</a><span class=\"note\">{}</span></li>\n",
                     href(n, true), n.substr(0, 4), n.substr(4, 2), n.substr(6, 2), note);
    }
    out.append("</ul>\n</section>\n");
  }

  if (!photos.empty()) {
    // Rounds up: 1001 photos give (1001 + 499) / 500 = 3 pages. The list is not empty here, so
    // `pages` is at least 1 and the clamp below has valid bounds.
    const size_t pages = (photos.size() + kPhotosPerPage - 1) / kPhotosPerPage;
    page = std::clamp<size_t>(page, 1, pages);
    // `first` counts from 0 and `last` is one past the end. Page 3 of 1001 photos has first = 1000
    // and last = 1001, which the pager shows as 1001–1001.
    const size_t first = (page - 1) * kPhotosPerPage;
    const size_t last = std::min(photos.size(), first + kPhotosPerPage);
    // Built once and put both above and below the grid; it stays empty when everything fits on one
    // page. A link of just "?page=N" keeps the current path and replaces the query.
    std::string pager;
    if (pages > 1) {
      pager = "<nav class=\"pages\">";
      if (page > 1)
        fmt::format_to(std::back_inserter(pager), "<a href=\"?page={}\" rel=\"prev\">← 上一页</a>", page - 1);
      fmt::format_to(std::back_inserter(pager), "<span>第 {} / {} 页（第 {}–{} 张）</span>", page, pages, first + 1,
                     last);
      if (page < pages)
        fmt::format_to(std::back_inserter(pager), "<a href=\"?page={}\" rel=\"next\">下一页 →</a>", page + 1);
      pager.append("</nav>\n");
    }
    fmt::format_to(std::back_inserter(out),
                   "<section class=\"photos\">\n<h2>照片（{} 张）</h2>\n{}<div class=\"grid\">\n", photos.size(),
                   pager);
    for (size_t i = first; i < last; ++i) {
      const ListingEntry* e = photos[i];
      // This link is relative to the directory's URL, while the thumbnail's starts at the host
      // root and so needs relativeDir in it: "20240105" and "x.jpg" give
      // "/api/v1/thumb/20240105/x.jpg".
      const std::string link = href(e->name, false);
      const std::string name = escapeHtml(e->name);
      // The grid shows the small thumbnail; the link opens the photo itself.
      const std::string thumb =
          "/api/v1/thumb/" + escapeUrlPath(relativeDir.empty() ? e->name : fmt::format("{}/{}", relativeDir, e->name));
      // The width and height have the same 4:3 shape as the image box in kStyle, so the grid keeps
      // its layout while lazy images are still loading.
      fmt::format_to(std::back_inserter(out),
                     "<figure><a href=\"{0}\" title=\"{1}\"><img src=\"{3}\" alt=\"{1}\" loading=\"lazy\" "
                     "decoding=\"async\" width=\"400\" height=\"300\"></a><figcaption>{2}</figcaption></figure>\n",
                     link, name, photoCaption(e->name), thumb);
    }
    out.append("</div>\n").append(pager).append("</section>\n");
  }

  if (!others.empty()) {
    out.append("<section class=\"other\">\n<h2>其他</h2>\n<ul>\n");
    for (const ListingEntry* e : others) {
      std::string note;
      if (e->isDir) {
        // Unlike in the list of days, a count of 0 is left out here, as is -1.
        if (e->photoCount > 0) note = fmt::format("{} 张照片", e->photoCount);
      } else {
        note = sizeText(e->size);
      }
      fmt::format_to(std::back_inserter(out), "<li><a href=\"{}\">{}{}</a><span class=\"note\">{}</span></li>\n",
                     href(e->name, e->isDir), escapeHtml(e->name), e->isDir ? "/" : "", note);
    }
    out.append("</ul>\n</section>\n");
  }
  out.append("</main>\n</body>\n</html>\n");
  return out;
}

}  // namespace http
