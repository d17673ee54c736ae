// Thumbnails: making them from real JPEGs (made here with libjpeg-turbo), the bounded
// cache, and GET /api/v1/thumb/... both through ThumbService and over loopback.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "http/http_server.h"
#include "http/static_files.h"
#include "http/thumb_api.h"
#include "http/thumb_cache.h"
#include "http/thumbnail.h"
#include "http_test_client.h"
#include "support/memory_sink.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// One pixel, its channels in the order that TJPF_RGB lays them out, so painting and decoding both
// map bytes one to one.
struct Rgb {
  unsigned char r, g, b;
};
// The three colours lie far apart for the tolerance of 24 in near(): red and blue differ by 190 in
// two channels, red and green by 190 and 170. Swapped halves or a stale picture therefore cannot
// pass as the right one.
constexpr Rgb kRed{220, 30, 30};
constexpr Rgb kBlue{30, 30, 220};
constexpr Rgb kGreen{30, 200, 30};

// A JPEG of `w` x `h` pixels: the left half `left`, the right half `right`.
std::string jpegOf(int w, int h, Rgb left, Rgb right) {
  // The cast comes first so that the whole product is computed as size_t, not int.
  std::vector<unsigned char> pixels(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Integer division puts the middle column of an odd width into the right half: for 1001
      // columns the left half is 0 to 499.
      const Rgb c = x < w / 2 ? left : right;
      unsigned char* p = &pixels[(static_cast<size_t>(y) * w + x) * 3];
      p[0] = c.r;
      p[1] = c.g;
      p[2] = c.b;
    }
  }
  tjhandle encoder = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // With `out` null and `size` 0 the library allocates the buffer itself, which is why it must be
  // released with tjFree. The pitch of w * 3 says that rows follow each other without padding.
  const int rc = tjCompress2(encoder, pixels.data(), w, w * 3, h, TJPF_RGB, &out, &size, TJSAMP_420, 90, 0);
  tjDestroy(encoder);
  // Copied by length, since JPEG data contains zero bytes, and before tjFree releases the buffer.
  // A failed compression gives an empty string.
  std::string jpeg = rc == 0 ? std::string(reinterpret_cast<char*>(out), size) : std::string();
  tjFree(out);
  return jpeg;
}

// A decoded picture as packed RGB rows. A size of 0 x 0 means that decoding failed; at() does no
// range check, so x and y must lie inside a picture that did decode.
struct Decoded {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
  [[nodiscard]] Rgb at(int x, int y) const {
    const unsigned char* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
    return Rgb{p[0], p[1], p[2]};
  }
};

// Reads the header first, because the pixel buffer is sized from its width and height. Undecodable
// bytes come back as 0 x 0, so a caller's check of the size also proves that the JPEG is readable.
Decoded decode(const std::string& jpeg) {
  Decoded d;
  tjhandle decoder = tjInitDecompress();
  const auto* bytes = reinterpret_cast<const unsigned char*>(jpeg.data());
  int subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(decoder, bytes, jpeg.size(), &d.width, &d.height, &subsampling, &colorspace) == 0) {
    d.rgb.resize(static_cast<size_t>(d.width) * d.height * 3);
    if (tjDecompress2(decoder, bytes, jpeg.size(), d.rgb.data(), d.width, d.width * 3, d.height, TJPF_RGB, 0) != 0) {
      // Drops the size already read from the header, so a picture that fails halfway is not taken
      // for a good one.
      d = Decoded{};
    }
  }
  tjDestroy(decoder);
  return d;
}

// JPEG is lossy, so colours are compared per channel with a margin of 24: a red of 240 still
// matches 220, 250 does not. The int parameters let the difference go negative instead of
// wrapping.
bool near(Rgb a, Rgb b) {
  auto close = [](int x, int y) { return std::abs(x - y) <= 24; };
  return close(a.r, b.r) && close(a.g, b.g) && close(a.b, b.b);
}

// The temporary stream is closed at the end of the statement, so the bytes are on file when this
// returns. Truncating an existing file keeps its inode, which the test of a replaced photo relies
// on.
void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// ---- making thumbnails ----

TEST(Thumbnail, FiveMegapixelPhotoBecomes320WideKeepingItsPicture) {
  const std::string photo = jpegOf(2592, 1944, kRed, kBlue);
  ASSERT_FALSE(photo.empty());
  const auto thumb = http::makeThumbnail(photo);
  ASSERT_TRUE(thumb) << thumb.error().message;
  // The height follows the width: 1944 * 320 / 2592 = 240.
  const Decoded d = decode(*thumb);
  EXPECT_EQ(d.width, 320);
  EXPECT_EQ(d.height, 240);
  // Both samples lie well away from the colour edge at x = 160, where scaling and chroma
  // subsampling blend the halves.
  EXPECT_TRUE(near(d.at(40, 120), kRed));
  EXPECT_TRUE(near(d.at(280, 120), kBlue));
  // The pixel count falls by about 65 times (5,038,848 to 76,800); a tenth leaves room for the
  // headers and tables, which do not shrink with the picture.
  EXPECT_LT(thumb->size(), photo.size() / 10);
}

TEST(Thumbnail, SizeFollowsThePhotoWithoutEnlargingIt) {
  struct Case {
    int w, h, thumbW, thumbH;
  };
  // Only the width is capped. 200 and 320 stay as they are, 1001x3003 becomes 320x960 although
  // that is taller than wide, and 4000x100 gives 100 * 320 / 4000 = 8 rows.
  for (const Case c : {Case{200, 100, 200, 100}, Case{320, 200, 320, 200}, Case{1001, 3003, 320, 960},
                       Case{4000, 100, 320, 8}}) {
    const auto thumb = http::makeThumbnail(jpegOf(c.w, c.h, kGreen, kGreen));
    ASSERT_TRUE(thumb) << thumb.error().message;
    const Decoded d = decode(*thumb);
    EXPECT_EQ(d.width, c.thumbW) << c.w << "x" << c.h;
    EXPECT_EQ(d.height, c.thumbH) << c.w << "x" << c.h;
  }
}

TEST(Thumbnail, BadInputIsRefusedWithItsReason) {
  const std::string photo = jpegOf(640, 480, kRed, kBlue);
  // Turns a result into text, so an input that is wrongly accepted shows up as "succeeded" in the
  // failed comparison.
  auto failure = [](std::string_view bytes) {
    const auto thumb = http::makeThumbnail(bytes);
    return thumb ? std::string("succeeded") : thumb.error().message;
  };
  EXPECT_TRUE(failure("").starts_with("not a JPEG: ")) << failure("");
  EXPECT_TRUE(failure("GIF89a not a jpeg at all").starts_with("not a JPEG: "));
  // Half the file still holds a whole header, so the refusal has to come from the decoding step
  // and carry its wording.
  EXPECT_TRUE(failure(photo.substr(0, photo.size() / 2)).starts_with("cannot decode: ")) << "cut in the middle";
  // With only 300 bytes either step may be the one to give up, so both reasons are accepted.
  EXPECT_TRUE(failure(photo.substr(0, 300)).starts_with("not a JPEG: ") ||
              failure(photo.substr(0, 300)).starts_with("cannot decode: "));

  // Absurd dimensions in the frame header are refused before anything is allocated.
  std::string huge = photo;
  // FF C0 marks the baseline frame header. After the marker come two length bytes and one of
  // precision, so the height is at +5 and +6 and the width at +7 and +8, high byte first: 0xEA60 =
  // 60000.
  const size_t sof = huge.find("\xFF\xC0");
  // Must stop the test here: npos + 5 wraps round to 4, and the patch below would change unrelated
  // bytes.
  ASSERT_NE(sof, std::string::npos);
  huge[sof + 5] = huge[sof + 7] = '\xEA';  // 60000 x 60000
  huge[sof + 6] = huge[sof + 8] = '\x60';
  EXPECT_EQ(failure(huge), "image too large: 60000x60000");

  // A tall strip whose scaled decode would still be large is refused too.
  http::ThumbLimits small;
  // The strip is already 320 wide, so nothing is scaled down and its 320 * 400 = 128,000 pixels
  // exceed this lowered limit. The message names the photo's own size.
  small.maxScaledPixels = 10'000;
  const auto strip = http::makeThumbnail(jpegOf(320, 400, kRed, kRed), http::kThumbWidth, small);
  ASSERT_FALSE(strip);
  EXPECT_EQ(strip.error().message, "image too large: 320x400");
}

TEST(Thumbnail, PlaceholderIsASmallGreyJpeg) {
  const auto placeholder = http::placeholderThumbnail();
  ASSERT_TRUE(placeholder);
  const Decoded d = decode(*placeholder);
  // The same size as the thumbnail of a 4:3 photo, so a placeholder takes the same space as a real
  // one.
  EXPECT_EQ(d.width, 320);
  EXPECT_EQ(d.height, 240);
  EXPECT_TRUE(near(d.at(160, 120), Rgb{0xdd, 0xe1, 0xe6}));
  EXPECT_LT(placeholder->size(), 4096u);
}

// ---- the cache ----

http::ThumbImage image(size_t bytes, char fill = 'x') { return std::make_shared<const std::string>(bytes, fill); }

TEST(ThumbnailCache, EvictsLeastRecentlyUsedWithinItsBound) {
  // What one entry counts for: the image's bytes, the path's length and a fixed overhead. Three of
  // these fill the cache exactly, so the fourth insert has to evict.
  const size_t entry = 1000 + 1 + http::ThumbnailCache::kEntryOverhead;  // one-letter paths
  http::ThumbnailCache cache(3 * entry);
  const http::ThumbSource id{1, 2, 3, 4};
  cache.insert("a", id, image(1000));
  cache.insert("b", id, image(1000));
  cache.insert("c", id, image(1000));
  EXPECT_EQ(cache.bytes(), 3 * entry);
  // A successful find counts as a use. Without this call "a" would be the oldest and the next
  // insert would evict it instead of "b".
  ASSERT_NE(cache.find("a", id), nullptr);  // "b" is now the least recently used
  cache.insert("d", id, image(1000));
  EXPECT_EQ(cache.entries(), 3u);
  EXPECT_EQ(cache.find("b", id), nullptr);
  EXPECT_NE(cache.find("a", id), nullptr);
  EXPECT_NE(cache.find("c", id), nullptr);
  EXPECT_NE(cache.find("d", id), nullptr);

  // An image larger than the whole bound is not kept, and pushes nothing out.
  cache.insert("e", id, image(4 * entry));
  EXPECT_EQ(cache.find("e", id), nullptr);
  // "a", "c" and "d" must all survive: evicting until the new image fits would have emptied the
  // cache for nothing.
  EXPECT_EQ(cache.entries(), 3u);
  EXPECT_LE(cache.bytes(), cache.maxBytes());
}

TEST(ThumbnailCache, AnotherIdentityOfTheFileFindsNothingAndDropsTheOldEntry) {
  http::ThumbnailCache cache(1 << 20);
  const http::ThumbSource before{1, 2, 3, 4};
  cache.insert("p", before, image(10, 'o'));
  // Each round changes just one of the four fields, so a comparison that skipped a field would
  // fail in that round.
  for (const http::ThumbSource after : {http::ThumbSource{9, 2, 3, 4}, http::ThumbSource{1, 9, 3, 4},
                                         http::ThumbSource{1, 2, 9, 4}, http::ThumbSource{1, 2, 3, 9}}) {
    // Put back every round, because the failed find of the round before has removed it.
    cache.insert("p", before, image(10, 'o'));
    EXPECT_EQ(cache.find("p", after), nullptr);
    EXPECT_EQ(cache.entries(), 0u);
    EXPECT_EQ(cache.bytes(), 0u);
  }
  cache.insert("p", before, image(10, 'o'));
  // Entries are keyed by path alone: a new identity under the same path replaces the old image and
  // leaves one entry, not two.
  cache.insert("p", http::ThumbSource{1, 2, 3, 5}, image(20, 'n'));
  EXPECT_EQ(cache.entries(), 1u);
  EXPECT_EQ(*cache.find("p", http::ThumbSource{1, 2, 3, 5}), std::string(20, 'n'));
}

// ---- serving ----

class ThumbServe : public ::testing::Test {
 protected:
  // `outside` is a sibling of the archive, a real target for the links and dot paths that must not
  // be followed. The photo is four times 320x240 in each direction, so its thumbnail size is
  // exact.
  void SetUp() override {
    fs::create_directories(root() / "20240105");
    fs::create_directories(base_.path() / "outside");
    fs::create_directories(root() / "logs");
    writeFile(root() / "20240105" / "20240105-120000.jpg", jpegOf(1280, 960, kRed, kBlue));
  }
  [[nodiscard]] fs::path root() const { return base_.path() / "archive"; }

  http::StaticReply get(std::string_view archivePath, std::string ifNoneMatch = "", std::string ifModifiedSince = "") {
    path_ = std::string(http::ThumbService::kPrefix) + std::string(archivePath);
    http::StaticRequest request;
    request.method = "GET";
    request.rawPath = path_;
    request.headers.ifNoneMatch = std::move(ifNoneMatch);
    request.headers.ifModifiedSince = std::move(ifModifiedSince);
    request.hidden = &hidden_;
    // Holds for each path a test passes in, even those with dots or bad names: the prefix test
    // must claim them, so that the refusal comes from serve() itself.
    EXPECT_TRUE(http::ThumbService::isThumbPath(path_)) << path_;
    return service_.serve(root().string(), request);
  }
  // What the static server answers for the same archive path.
  http::StaticReply getStatic(std::string_view archivePath) {
    path_ = "/" + std::string(archivePath);
    http::StaticRequest request;
    request.method = "GET";
    request.rawPath = path_;
    request.hidden = &hidden_;
    http::StaticReply reply = http::serveStatic(root().string(), request);
    // An open file comes back as a descriptor that the caller has to close. The returned reply
    // keeps the stale number, so only its status and headers are of use.
    if (reply.file >= 0) ::close(reply.file);
    return reply;
  }
  // Names are compared with exact case, and a missing header reads the same as an empty one.
  static std::string header(const http::StaticReply& reply, std::string_view name) {
    for (const auto& [n, v] : reply.headers) {
      if (n == name) return v;
    }
    return "";
  }

  TempDir base_;
  http::HiddenEntries hidden_;
  // 24 KiB is small on purpose: it holds several thumbnails but not the 40 that the bound test
  // asks for.
  http::ThumbService service_{24 * 1024};
  std::string path_;
};

TEST_F(ThumbServe, PhotoGetsAThumbnailMadeOnceThenServedFromTheCache) {
  const auto first = get("20240105/20240105-120000.jpg");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(header(first, "Content-Type"), "image/jpeg");
  EXPECT_EQ(header(first, "X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(header(first, "Last-Modified").empty());
  const std::string tag = header(first, "ETag");
  EXPECT_EQ(tag.size(), 19u) << tag;
  const Decoded d = decode(first.body);
  EXPECT_EQ(d.width, 320);
  EXPECT_EQ(d.height, 240);
  EXPECT_TRUE(near(d.at(40, 120), kRed));
  EXPECT_EQ(service_.cache().entries(), 1u);

  // The repeat must give identical bytes and the same tag without adding an entry.
  const auto again = get("20240105/20240105-120000.jpg");
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(header(again, "ETag"), tag);
  EXPECT_EQ(service_.cache().entries(), 1u);
  // Percent escapes are decoded as for the static files.
  EXPECT_EQ(get("20240105/20240105%2D120000.jpg").body, first.body);
}

TEST_F(ThumbServe, MatchingTagOrUnchangedDateAnswersNotModified) {
  const auto first = get("20240105/20240105-120000.jpg");
  const std::string tag = header(first, "ETag");
  // The tag alone, in its weak form, as part of a list, and the wildcard. The last is wrapped in
  // std::string because the elements of the braced list must share one type.
  for (const std::string& match : {tag, "W/" + tag, "\"other\", " + tag, std::string("*")}) {
    const auto reply = get("20240105/20240105-120000.jpg", match);
    EXPECT_EQ(reply.status, 304) << match;
    EXPECT_TRUE(reply.body.empty());
    EXPECT_EQ(header(reply, "ETag"), tag);
  }
  EXPECT_EQ(get("20240105/20240105-120000.jpg", "\"other\"").status, 200);
  // With no tag in the request, the date alone decides.
  EXPECT_EQ(get("20240105/20240105-120000.jpg", "", header(first, "Last-Modified")).status, 304);
}

TEST_F(ThumbServe, ReplacedPhotoGetsANewThumbnailAndTag) {
  const fs::path photo = root() / "20240105" / "20240105-120000.jpg";
  const auto before = get("20240105/20240105-120000.jpg");
  ASSERT_EQ(before.status, 200);
  // Same name, same size in bytes, only the picture and the modification time differ:
  // rewritten in place, so device and inode stay the same too.
  std::string green = jpegOf(1280, 960, kGreen, kGreen);
  const auto oldSize = fs::file_size(photo);
  // This must pad, not cut: a shortened JPEG would lose its end marker and no longer be a whole
  // picture.
  green.resize(oldSize, '\0');  // bytes after the end marker are ignored by decoders
  writeFile(photo, green);
  // The access time is left alone and the modification time set to a fixed past value, so it
  // differs even if both writes fall within one tick of the file system's clock.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 123}};
  ASSERT_EQ(::utimensat(AT_FDCWD, photo.c_str(), times, 0), 0);

  const auto after = get("20240105/20240105-120000.jpg");
  ASSERT_EQ(after.status, 200);
  EXPECT_NE(header(after, "ETag"), header(before, "ETag"));
  EXPECT_TRUE(near(decode(after.body).at(40, 120), kGreen)) << "not the stale thumbnail";
  // The old tag must no longer match, or a browser would go on showing the old picture.
  EXPECT_EQ(get("20240105/20240105-120000.jpg", header(before, "ETag")).status, 200);
  EXPECT_EQ(service_.cache().entries(), 1u);
}

TEST_F(ThumbServe, UndecodablePhotosGetThePlaceholder) {
  const auto placeholder = http::placeholderThumbnail();
  ASSERT_TRUE(placeholder);
  const std::string photo = jpegOf(640, 480, kRed, kBlue);
  writeFile(root() / "20240105" / "cut.jpg", photo.substr(0, photo.size() / 2));
  // The upper-case extension also checks that the ending is recognised whatever its case.
  writeFile(root() / "20240105" / "text.JPEG", "not a picture\n");
  writeFile(root() / "20240105" / "empty.jpg", "");
  for (const char* name : {"cut.jpg", "text.JPEG", "empty.jpg"}) {
    const auto reply = get(std::string("20240105/") + name);
    EXPECT_EQ(reply.status, 200) << name;
    EXPECT_EQ(header(reply, "Content-Type"), "image/jpeg") << name;
    // Comparing the whole body tells the placeholder from a thumbnail made of the half that could
    // be decoded.
    EXPECT_EQ(reply.body, *placeholder) << name;
  }
}

TEST_F(ThumbServe, WhatTheStaticServerRefusesIsNotFoundHereToo) {
  const std::string photo = jpegOf(64, 48, kRed, kBlue);
  writeFile(base_.path() / "outside" / "secret.jpg", photo);
  writeFile(root() / "config.jpg", photo);
  writeFile(root() / "logs" / "inlog.jpg", photo);
  writeFile(root() / "notes.txt", "text");
  // A directory with a photo's name: the ending alone must not be enough.
  fs::create_directories(root() / "folder.jpg");
  // Link targets are relative to the directory holding the link, so this leads to `outside` beside
  // the archive.
  fs::create_symlink("../outside/secret.jpg", root() / "link.jpg");
  fs::create_directory_symlink("../outside", root() / "out");
  // get() and getStatic() both pass the address of hidden_, so filling it here affects both
  // servers.
  hidden_ = http::resolveHidden(root().string(), {(root() / "config.jpg").string()}, {(root() / "logs").string()});

  for (const char* path : {"link.jpg", "out/secret.jpg", "config.jpg", "logs/inlog.jpg", "missing.jpg",
                           "20240105/missing.jpg"}) {
    // The static server's answer comes first as the reference: the two must refuse the same paths.
    EXPECT_EQ(getStatic(path).status, 404) << path;
    EXPECT_EQ(get(path).status, 404) << path;
  }
  // Only photos have thumbnails; directories and other files are not found.
  EXPECT_EQ(getStatic("notes.txt").status, 200);
  EXPECT_EQ(get("notes.txt").status, 404);
  EXPECT_EQ(get("folder.jpg").status, 404);
  EXPECT_EQ(get("folder.jpg/").status, 404);
  EXPECT_EQ(get("20240105/").status, 404);
  EXPECT_EQ(get("").status, 404);
  // Dots never climb out of the archive, nor out of the thumbnail prefix into a photo.
  EXPECT_EQ(get("../../../outside/secret.jpg").status, 404);
  // Three steps up cancel the three parts of the prefix and leave the static path of a real photo,
  // which still must not be served from here.
  EXPECT_EQ(get("../../../20240105/20240105-120000.jpg").status, 404);
  EXPECT_EQ(get("%2e%2e/%2e%2e/%2e%2e/%2e%2e/outside/secret.jpg").status, 404);
  EXPECT_EQ(get("20240105%2F20240105-120000.jpg").status, 404) << "an encoded slash";
  EXPECT_EQ(get("a%00.jpg").status, 404);
  // No directory `x` exists, so the dots have to be resolved in the text of the path, not on disk.
  EXPECT_EQ(get("x/../20240105/20240105-120000.jpg").status, 200);
  // One photo was served in the whole test; none of the refused paths may leave an entry.
  EXPECT_EQ(service_.cache().entries(), 1u);
}

TEST_F(ThumbServe, CacheStaysWithinItsBoundOverManyPhotos) {
  for (int i = 0; i < 40; ++i) {
    const std::string name = "p" + std::to_string(i) + ".jpg";
    // The red channel ends at 39 * 6 = 234, so it fits a byte and gives each photo its own colour.
    writeFile(root() / "20240105" / name, jpegOf(640, 480, Rgb{static_cast<unsigned char>(i * 6), 90, 90}, kBlue));
    ASSERT_EQ(get("20240105/" + name).status, 200);
    EXPECT_LE(service_.cache().bytes(), service_.cache().maxBytes());
  }
  // More than one entry shows that thumbnails are kept, fewer than 40 that some were evicted;
  // without both, the bound check in the loop could pass with nothing tested.
  EXPECT_GT(service_.cache().entries(), 1u);
  EXPECT_LT(service_.cache().entries(), 40u);
}

TEST(ThumbPath, OnlyPathsBelowThePrefix) {
  EXPECT_TRUE(http::ThumbService::isThumbPath("/api/v1/thumb/a.jpg"));
  // %74 is `t`: escapes are decoded before the prefix is compared, and a broken escape such as %zz
  // makes the path no thumbnail path at all.
  EXPECT_TRUE(http::ThumbService::isThumbPath("/api/v1/%74humb/a.jpg"));
  EXPECT_FALSE(http::ThumbService::isThumbPath("/api/v1/thumb"));
  EXPECT_FALSE(http::ThumbService::isThumbPath("/api/v1/thumbs/a.jpg"));
  EXPECT_FALSE(http::ThumbService::isThumbPath("/20240105/a.jpg"));
  EXPECT_FALSE(http::ThumbService::isThumbPath("/api/v1/thumb/%zz"));
}

// ---- over loopback ----

TEST(ThumbOverHttp, ServedWithTypeTagAndRevalidation) {
  TempDir base;
  fs::create_directories(base.path() / "20240105");
  writeFile(base.path() / "20240105" / "20240105-120000.jpg", jpegOf(2592, 1944, kRed, kBlue));
  Config config;
  config.HttpServer.DataDir = base.path().string();
  // Port 0 lets the system pick a free port; server->port() then tells which, so test runs do not
  // collide.
  config.HttpServer.Port = 0;
  Logger logger;
  logger.setOutput(std::make_shared<MemorySink>());
  auto server = http::StartHttpServer(config, logger, nullptr, {.host = "127.0.0.1"});
  ASSERT_TRUE(server->listening());
  const std::string url = "http://127.0.0.1:" + std::to_string(server->port()) + "/api/v1/thumb/20240105/20240105-120000.jpg";

  const HttpReply reply = httpRequest(url);
  ASSERT_EQ(reply.status, 200) << reply.error << reply.body;
  EXPECT_EQ(reply.header("content-type"), "image/jpeg");
  EXPECT_EQ(decode(reply.body).width, 320);
  const std::string tag = reply.header("etag");
  ASSERT_FALSE(tag.empty());

  const HttpReply revalidated = httpRequest(url, "GET", {"If-None-Match: " + tag});
  EXPECT_EQ(revalidated.status, 304);
  EXPECT_TRUE(revalidated.body.empty());
  const HttpReply head = httpRequest(url, "HEAD");
  EXPECT_EQ(head.status, 200);
  // HEAD must announce the length that GET really sends, though it carries no body itself.
  EXPECT_EQ(head.header("content-length"), std::to_string(reply.body.size()));
  EXPECT_EQ(httpRequest(url, "POST").status, 405);
  const std::string missing =
      "http://127.0.0.1:" + std::to_string(server->port()) + "/api/v1/thumb/20240105/20240105-130000.jpg";
  EXPECT_EQ(httpRequest(missing).status, 404);
}

}  // namespace
