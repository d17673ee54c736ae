// Feeds arbitrary file names through the gallery page of the picture service. The input
// is a flags byte, then the directory's relative path and the entry names, separated by
// NUL bytes (a name holds neither NUL nor "/", so a "/" splits names too). Checks: every
// escaped name is valid UTF-8 without a markup character; the page is valid UTF-8; and
// the page has exactly as many "<", ">" and '"' as the page of the same entries with
// their markup characters replaced by "_", so no name adds or breaks a tag or attribute.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/utf8.h"
#include "http/gallery.h"

namespace {

bool isMarkup(char c) { return c == '&' || c == '<' || c == '>' || c == '"' || c == '\''; }

std::string defused(std::string_view text) {
  std::string out(text);
  std::replace_if(out.begin(), out.end(), isMarkup, '_');
  return out;
}

void checkEscaped(std::string_view name) {
  const std::string escaped = http::escapeHtml(name);
  if (!isValidUtf8(escaped)) __builtin_trap();
  for (size_t i = 0; i < escaped.size(); ++i) {
    const char c = escaped[i];
    if (c == '<' || c == '>' || c == '"' || c == '\'') __builtin_trap();
    if (c != '&') continue;
    const std::string_view rest = std::string_view(escaped).substr(i);
    if (!rest.starts_with("&amp;") && !rest.starts_with("&lt;") && !rest.starts_with("&gt;") &&
        !rest.starts_with("&#34;") && !rest.starts_with("&#39;")) {
      __builtin_trap();
    }
  }
}

size_t markupCount(std::string_view page) {
  return static_cast<size_t>(
      std::count_if(page.begin(), page.end(), [](char c) { return c == '<' || c == '>' || c == '"'; }));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t nul = input.find('\0');
  const std::string_view dir = input.substr(0, nul);
  input = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);

  std::vector<http::ListingEntry> entries, plain;
  size_t index = 0;
  while (!input.empty()) {
    const size_t end = input.find_first_of(std::string_view("\0/", 2));
    const std::string_view name = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    if (name.empty() || name == "." || name == "..") continue;
    http::ListingEntry e;
    e.name = std::string(name);
    e.isDir = ((flags >> (index % 8)) & 1) != 0;
    e.size = static_cast<uint64_t>(name.size()) << (index % 48);
    e.mtime = static_cast<int64_t>(index) * 86'400;
    e.photoCount = static_cast<int>(index % 5) - 1;
    ++index;
    checkEscaped(e.name);
    entries.push_back(e);
    e.name = defused(e.name);
    plain.push_back(std::move(e));
  }
  checkEscaped(dir);

  const std::string page = http::renderListing(dir, entries);
  if (!isValidUtf8(page)) __builtin_trap();
  if (markupCount(page) != markupCount(http::renderListing(defused(dir), plain))) __builtin_trap();
  return 0;
}
