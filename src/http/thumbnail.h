// Thumbnails of archived photos: a JPEG scaled to about kThumbWidth pixels wide.
//
// makeThumbnail() decodes with libjpeg-turbo's scaled decoding (the smallest 1/8 step
// that still gives at least the target width, so a 5-megapixel photo is decoded at 1/8
// of its size), shrinks the rest of the way bilinearly and encodes the result again.
// Input is treated as hostile: dimensions and pixel counts are checked before any
// buffer is sized, progressive scans are limited, and a warning from the decoder
// (a truncated or damaged file) counts as a failure. Pure functions over bytes; each call
// uses its own decoder, so all are thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace http {

inline constexpr int kThumbWidth = 320;
inline constexpr int kThumbQuality = 80;

struct ThumbLimits {
  // Pixels of the photo itself. Bounds the decoder's memory, which for a progressive
  // JPEG holds every coefficient of the image (50 MP covers any line camera).
  uint64_t maxSourcePixels = 50'000'000;
  // Pixels of the scaled decode (the buffer this code allocates), which a very tall
  // and narrow image could otherwise make large.
  uint64_t maxScaledPixels = 4'000'000;
};

// The JPEG bytes of a thumbnail of `jpeg`, `width` pixels wide (never wider than the
// photo itself) with the photo's aspect ratio. Errors: "not a JPEG: <cause>",
// "image too large: <w>x<h>", "cannot decode: <cause>", "cannot encode: <cause>".
[[nodiscard]] Result<std::string> makeThumbnail(std::string_view jpeg, int width = kThumbWidth,
                                                const ThumbLimits& limits = {});

// A small plain grey JPEG (kThumbWidth x 3/4 of it), shown in place of a photo that
// cannot be decoded. Error: "cannot encode: <cause>" (out of memory).
[[nodiscard]] Result<std::string> placeholderThumbnail();

}  // namespace http
