#include "http/thumbnail.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include <fmt/format.h>

namespace http {

namespace {

struct HandleCloser {
  void operator()(void* handle) const { tjDestroy(handle); }
};
using TjHandle = std::unique_ptr<void, HandleCloser>;

struct TjBufferFree {
  void operator()(unsigned char* buffer) const { tjFree(buffer); }
};

constexpr int kChannels = 3;  // TJPF_RGB

// libjpeg-turbo's text for the last failure of `handle` (or of handle creation).
std::string tjText(void* handle) { return tjGetErrorStr2(handle); }

// The smallest scaling factor not above 1 whose result is at least `width` wide; 1/1
// when the image is no wider than that.
tjscalingfactor scaleFor(int sourceWidth, int width) {
  int count = 0;
  const tjscalingfactor* factors = tjGetScalingFactors(&count);
  tjscalingfactor best{1, 1};
  for (int i = 0; factors != nullptr && i < count; ++i) {
    const tjscalingfactor f = factors[i];
    if (f.num > f.denom) continue;  // no enlarging
    const int scaled = TJSCALED(sourceWidth, f);
    if (scaled >= width && scaled < TJSCALED(sourceWidth, best)) best = f;
  }
  return best;
}

// Bilinear shrink of an RGB image by less than two in each direction, which is all
// that is left after scaled decoding.
std::vector<unsigned char> resizeRgb(const std::vector<unsigned char>& src, int sw, int sh, int tw, int th) {
  std::vector<unsigned char> out(static_cast<size_t>(tw) * static_cast<size_t>(th) * kChannels);
  struct Tap {
    int i0, i1;
    float w1;
  };
  auto taps = [](int from, int to) {
    std::vector<Tap> t(static_cast<size_t>(to));
    const float ratio = static_cast<float>(from) / static_cast<float>(to);
    for (int i = 0; i < to; ++i) {
      const float pos = std::clamp((static_cast<float>(i) + 0.5f) * ratio - 0.5f, 0.0f, static_cast<float>(from - 1));
      const int i0 = static_cast<int>(pos);
      t[static_cast<size_t>(i)] = Tap{i0, std::min(i0 + 1, from - 1), pos - static_cast<float>(i0)};
    }
    return t;
  };
  const std::vector<Tap> xs = taps(sw, tw);
  const std::vector<Tap> ys = taps(sh, th);
  const size_t srcPitch = static_cast<size_t>(sw) * kChannels;
  unsigned char* dst = out.data();
  for (const Tap& y : ys) {
    const unsigned char* row0 = src.data() + static_cast<size_t>(y.i0) * srcPitch;
    const unsigned char* row1 = src.data() + static_cast<size_t>(y.i1) * srcPitch;
    for (const Tap& x : xs) {
      for (int c = 0; c < kChannels; ++c) {
        const size_t a = static_cast<size_t>(x.i0) * kChannels + static_cast<size_t>(c);
        const size_t b = static_cast<size_t>(x.i1) * kChannels + static_cast<size_t>(c);
        const float top = static_cast<float>(row0[a]) + (static_cast<float>(row0[b]) - row0[a]) * x.w1;
        const float bottom = static_cast<float>(row1[a]) + (static_cast<float>(row1[b]) - row1[a]) * x.w1;
        *dst++ = static_cast<unsigned char>(std::lround(top + (bottom - top) * y.w1));
      }
    }
  }
  return out;
}

Result<std::string> encodeRgb(const unsigned char* rgb, int width, int height) {
  TjHandle encoder(tjInitCompress());
  if (!encoder) return failf("cannot encode: {}", tjText(nullptr));
  unsigned char* raw = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(encoder.get(), rgb, width, width * kChannels, height, TJPF_RGB, &raw, &size, TJSAMP_420,
                             kThumbQuality, 0);
  std::unique_ptr<unsigned char, TjBufferFree> owned(raw);
  if (rc != 0) return failf("cannot encode: {}", tjText(encoder.get()));
  return std::string(reinterpret_cast<const char*>(raw), size);
}

}  // namespace

Result<std::string> makeThumbnail(std::string_view jpeg, int width, const ThumbLimits& limits) {
  TjHandle decoder(tjInitDecompress());
  if (!decoder) return failf("cannot decode: {}", tjText(nullptr));
  const auto* bytes = reinterpret_cast<const unsigned char*>(jpeg.data());
  int w = 0, h = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(decoder.get(), bytes, jpeg.size(), &w, &h, &subsampling, &colorspace) != 0) {
    return failf("not a JPEG: {}", tjText(decoder.get()));
  }
  if (w <= 0 || h <= 0 || static_cast<uint64_t>(w) * static_cast<uint64_t>(h) > limits.maxSourcePixels) {
    return failf("image too large: {}x{}", w, h);
  }
  const tjscalingfactor factor = scaleFor(w, std::max(width, 1));
  const int sw = TJSCALED(w, factor);
  const int sh = TJSCALED(h, factor);
  if (static_cast<uint64_t>(sw) * static_cast<uint64_t>(sh) > limits.maxScaledPixels) {
    return failf("image too large: {}x{}", w, h);
  }
  std::vector<unsigned char> scaled(static_cast<size_t>(sw) * static_cast<size_t>(sh) * kChannels);
  // A damaged or cut file makes the decoder warn and fill in grey; that is a failure
  // here, so a broken photo shows as the placeholder rather than half a picture.
  // LIMITSCANS refuses progressive files with an absurd number of scans.
  if (tjDecompress2(decoder.get(), bytes, jpeg.size(), scaled.data(), sw, sw * kChannels, sh, TJPF_RGB,
                    TJFLAG_LIMITSCANS | TJFLAG_STOPONWARNING) != 0) {
    return failf("cannot decode: {}", tjText(decoder.get()));
  }
  const int tw = std::min(sw, std::max(width, 1));
  if (tw == sw) return encodeRgb(scaled.data(), sw, sh);
  const double exact = static_cast<double>(h) * tw / w;
  const int th = std::clamp(static_cast<int>(std::lround(exact)), 1, sh);
  const std::vector<unsigned char> small = resizeRgb(scaled, sw, sh, tw, th);
  return encodeRgb(small.data(), tw, th);
}

Result<std::string> placeholderThumbnail() {
  const int w = kThumbWidth;
  const int h = kThumbWidth * 3 / 4;
  std::vector<unsigned char> grey(static_cast<size_t>(w) * h * kChannels);
  for (size_t i = 0; i < grey.size(); i += kChannels) {
    // The grid's own empty-image colour, so a placeholder reads as "no picture".
    grey[i] = 0xdd;
    grey[i + 1] = 0xe1;
    grey[i + 2] = 0xe6;
  }
  return encodeRgb(grey.data(), w, h);
}

}  // namespace http
