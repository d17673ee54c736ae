// Feeds arbitrary bytes to the thumbnail maker as a photo. The first byte picks the
// thumbnail width (1 to 64, so small seeds go through scaled decoding and the shrink
// too); the rest is the file. Checks: no crash or sanitizer report, and a thumbnail that
// is made is itself a JPEG exactly as wide as asked, or as the photo when narrower.
#include <turbojpeg.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/thumbnail.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int width = 1 + data[0] % 64;
  const std::string_view photo(reinterpret_cast<const char*>(data + 1), size - 1);
  http::ThumbLimits limits;
  limits.maxSourcePixels = 4'000'000;  // keeps each run short
  limits.maxScaledPixels = 1'000'000;
  const auto thumb = http::makeThumbnail(photo, width, limits);
  if (!thumb) return 0;

  tjhandle decoder = tjInitDecompress();
  int pw = 0, ph = 0, tw = 0, th = 0, sub = 0, cs = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(photo.data());
  const auto* out = reinterpret_cast<const unsigned char*>(thumb->data());
  if (tjDecompressHeader3(decoder, in, photo.size(), &pw, &ph, &sub, &cs) != 0) __builtin_trap();
  if (tjDecompressHeader3(decoder, out, thumb->size(), &tw, &th, &sub, &cs) != 0) __builtin_trap();
  if (tw != std::min(width, pw) || th < 1) __builtin_trap();
  tjDestroy(decoder);
  return 0;
}
