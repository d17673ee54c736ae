// The pictures the camera simulator takes: real baseline JPEGs that any browser or image
// viewer shows, each with a colour and a large shot number of its own, so two shots never
// give the same bytes. Encoded with libjpeg. Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <vector>

#include "core/error.h"

namespace linesim {

struct ShotImageSize {
  int width = 320;
  int height = 240;
};

// The JPEG of shot `number`. Errors: "jpeg: <libjpeg's message>".
[[nodiscard]] Result<std::vector<uint8_t>> renderShotJpeg(uint64_t number, ShotImageSize size = {});

}  // namespace linesim
