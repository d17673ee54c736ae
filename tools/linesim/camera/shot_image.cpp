/*
 * Draws a numbered test picture in memory and compresses it to a JPEG. renderShotJpeg() checks the
 * size, lets paint() fill a Canvas and then hands the canvas to libjpeg row by row. Errors inside
 * libjpeg come back through onError(), which jumps to the setjmp() in renderShotJpeg(), where they
 * become an ordinary failed Result.
 */
#include "linesim/camera/shot_image.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <jpeglib.h>

namespace linesim {
namespace {

// 5x7 glyphs of the digits and '#', one row per byte, bit 4 the leftmost pixel.
constexpr uint8_t kDigits[10][7] = {
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E},  // 0
    {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},  // 1
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F},  // 2
    {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},  // 3
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02},  // 4
    {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},  // 5
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E},  // 6
    {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},  // 7
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E},  // 8
    {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C},  // 9
};
constexpr uint8_t kHash[7] = {0x0A, 0x0A, 0x1F, 0x0A, 0x1F, 0x0A, 0x0A};

struct Rgb {
  uint8_t r, g, b;
};

// A saturated colour for hue `h` in [0, 1).
Rgb hueColour(double h) {
  // The hue circle has six sectors; in each, one channel stays at 210, one at 60 and the third
  // ramps between them, so neighbouring sectors meet without a step. For h = 0.25, x is 1.5,
  // sector 1, f 0.5 and down 135, giving {135, 210, 60}.
  const double x = h * 6.0;
  const int sector = static_cast<int>(x) % 6;
  const double f = x - static_cast<int>(x);
  const auto up = static_cast<uint8_t>(60 + 150 * f);
  const auto down = static_cast<uint8_t>(210 - 150 * f);
  switch (sector) {
    case 0: return {210, up, 60};
    case 1: return {down, 210, 60};
    case 2: return {60, 210, up};
    case 3: return {60, down, 210};
    case 4: return {up, 60, 210};
    default: return {210, 60, down};
  }
}

// Pixels lie row after row, three bytes each with no padding, which is the layout JCS_RGB input
// needs.
class Canvas {
 public:
  Canvas(int w, int h) : w_(w), h_(h), px_(static_cast<size_t>(w) * h * 3) {}
  void set(int x, int y, Rgb c) {
    // Clipping here lets fill() and glyph() run past the edges, as a long number on a
    // 16-pixel-wide image does.
    if (x < 0 || y < 0 || x >= w_ || y >= h_) return;
    uint8_t* p = &px_[(static_cast<size_t>(y) * w_ + x) * 3];
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
  }
  void fill(int x0, int y0, int w, int h, Rgb c) {
    for (int y = y0; y < y0 + h; ++y)
      for (int x = x0; x < x0 + w; ++x) set(x, y, c);
  }
  // Bit 4 is tested first, so columns run left to right; each set bit becomes a square of scale by
  // scale pixels.
  void glyph(const uint8_t rows[7], int x0, int y0, int scale, Rgb c) {
    for (int row = 0; row < 7; ++row)
      for (int col = 0; col < 5; ++col)
        if (rows[row] & (0x10 >> col)) fill(x0 + col * scale, y0 + row * scale, scale, scale, c);
  }
  // Unlike set(), this does not check y, which must be within 0 to height() - 1.
  uint8_t* row(int y) { return &px_[static_cast<size_t>(y) * w_ * 3]; }
  int width() const { return w_; }
  int height() const { return h_; }

 private:
  int w_, h_;
  std::vector<uint8_t> px_;
};

void paint(Canvas& canvas, uint64_t number) {
  const int w = canvas.width();
  const int h = canvas.height();
  // A vertical gradient in a hue of the shot's own (golden-ratio steps spread neighbours apart).
  const double hue = static_cast<double>((number * 0x9E3779B97F4A7C15ull) >> 11) / static_cast<double>(1ull << 53);
  // The product wraps modulo 2^64 and the shift leaves 53 bits, so hue is in [0, 1). Shot 1 gives
  // about 0.618 and the colour {60, 103, 210}.
  const Rgb top = hueColour(hue);
  for (int y = 0; y < h; ++y) {
    // Brightness falls from 1.0 in the top row to 0.55 in the bottom one.
    const double shade = 1.0 - 0.45 * y / std::max(1, h - 1);
    const Rgb c{static_cast<uint8_t>(top.r * shade), static_cast<uint8_t>(top.g * shade),
                static_cast<uint8_t>(top.b * shade)};
    canvas.fill(0, y, w, 1, c);
  }
  // A frame and "#<number>" centred, in white on a dark band.
  const Rgb white{250, 250, 250};
  const Rgb dark{20, 20, 28};
  canvas.fill(0, 0, w, 4, dark);
  canvas.fill(0, h - 4, w, 4, dark);
  canvas.fill(0, 0, 4, h, dark);
  canvas.fill(w - 4, 0, 4, h, dark);
  const std::string digits = std::to_string(number);
  const int glyphs = static_cast<int>(digits.size()) + 1;
  // A character cell is 6 units wide (5 and a gap) and the band 9 high (7 and a margin on both
  // sides). Shot 12 at 320x240 has 3 glyphs: min(296 / 18, 216 / 9) is 16, clamped to 10, so textW
  // is 170 and x0 is 75.
  const int scale = std::clamp(std::min((w - 24) / (glyphs * 6), (h - 24) / 9), 1, 10);
  const int textW = glyphs * 6 * scale - scale;
  const int x0 = (w - textW) / 2;
  const int y0 = (h - 7 * scale) / 2;
  canvas.fill(x0 - scale, y0 - scale, textW + 2 * scale, 9 * scale, dark);
  canvas.glyph(kHash, x0, y0, scale, white);
  for (size_t i = 0; i < digits.size(); ++i) {
    canvas.glyph(kDigits[digits[i] - '0'], x0 + static_cast<int>(i + 1) * 6 * scale, y0, scale, white);
  }
}

// base must stay the first member, because onError() casts the jpeg_error_mgr pointer back to the
// whole struct.
struct ErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf escape;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg requires that error_exit does not return. The message is formatted before the jump,
// while cinfo is still intact.
void onError(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->escape, 1);
}

}  // namespace

Result<std::vector<uint8_t>> renderShotJpeg(uint64_t number, ShotImageSize size) {
  if (size.width < 16 || size.height < 16 || size.width > 4096 || size.height > 4096) {
    return fail("jpeg: image size out of range");
  }
  Canvas canvas(size.width, size.height);
  paint(canvas, number);

  const std::string comment = "linesim camera shot " + std::to_string(number);

  // Everything libjpeg touches lives before the jump point, so an error jumps over no
  // destructor.
  jpeg_compress_struct cinfo{};
  ErrorManager err{};
  unsigned char* out = nullptr;
  unsigned long outSize = 0;
  // jpeg_std_error() fills in every handler, so error_exit has to be replaced after it.
  cinfo.err = jpeg_std_error(&err.base);
  err.base.error_exit = onError;
  if (setjmp(err.escape) != 0) {
    jpeg_destroy_compress(&cinfo);
    std::free(out);
    return fail(std::string("jpeg: ") + err.message);
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &out, &outSize);
  cinfo.image_width = static_cast<JDIMENSION>(size.width);
  cinfo.image_height = static_cast<JDIMENSION>(size.height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // The defaults depend on in_color_space and also reset the quality tables, so this call belongs
  // between those two settings.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 85, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  // libjpeg accepts extra markers only after jpeg_start_compress() and before the first scanline.
  jpeg_write_marker(&cinfo, JPEG_COM, reinterpret_cast<const JOCTET*>(comment.data()),
                    static_cast<unsigned>(comment.size()));
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = canvas.row(static_cast<int>(cinfo.next_scanline));
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::vector<uint8_t> bytes(out, out + outSize);
  std::free(out);
  return bytes;
}

}  // namespace linesim
