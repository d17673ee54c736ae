// Thumbnails of archived photos.
//
// BM_MakeThumbnail: one thumbnail of a 5-megapixel (2592x1944) camera-like JPEG, from
// its bytes in memory (decode at 1/8, shrink to 320 wide, encode); the goal is under 30 ms.
// BM_GetCachedThumb and BM_GetStaticFile: one GET over a kept-alive loopback connection
// to the picture service, of a thumbnail already in the cache and of a static file of
// the same bytes; the cached thumbnail should cost about what the small file costs.
#include <benchmark/benchmark.h>

#include <curl/curl.h>
#include <turbojpeg.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "http/http_server.h"
#include "http/thumbnail.h"
#include "support/memory_sink.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// A photo-like picture: smooth gradients with fine texture, so the encoder and decoder
// meet the kind of detail a camera gives rather than flat colour.
std::string cameraLikeJpeg(int w, int h) {
  std::vector<unsigned char> pixels(static_cast<size_t>(w) * h * 3);
  uint32_t noise = 12345;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      noise = noise * 1664525u + 1013904223u;
      const int grain = static_cast<int>(noise >> 28) - 8;
      unsigned char* p = &pixels[(static_cast<size_t>(y) * w + x) * 3];
      p[0] = static_cast<unsigned char>(std::clamp(x * 255 / w + grain, 0, 255));
      p[1] = static_cast<unsigned char>(std::clamp(y * 255 / h + grain, 0, 255));
      p[2] = static_cast<unsigned char>(std::clamp(((x / 64 + y / 64) % 2) * 160 + grain + 40, 0, 255));
    }
  }
  tjhandle encoder = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  if (tjCompress2(encoder, pixels.data(), w, w * 3, h, TJPF_RGB, &out, &size, TJSAMP_420, 90, 0) != 0) std::abort();
  tjDestroy(encoder);
  std::string jpeg(reinterpret_cast<char*>(out), size);
  tjFree(out);
  return jpeg;
}

const std::string& photo() {
  static const std::string bytes = cameraLikeJpeg(2592, 1944);
  return bytes;
}

void BM_MakeThumbnail(benchmark::State& state) {
  const std::string& jpeg = photo();
  size_t out = 0;
  for (auto _ : state) {
    auto thumb = http::makeThumbnail(jpeg);
    if (!thumb) state.SkipWithError(thumb.error().message.c_str());
    out = thumb ? thumb->size() : 0;
    benchmark::DoNotOptimize(out);
  }
  state.counters["photo_bytes"] = static_cast<double>(jpeg.size());
  state.counters["thumb_bytes"] = static_cast<double>(out);
}
BENCHMARK(BM_MakeThumbnail)->Unit(benchmark::kMillisecond);

size_t discard(char*, size_t size, size_t count, void* into) {
  *static_cast<size_t*>(into) += size * count;
  return size * count;
}

// The service on 127.0.0.1 with the photo and, beside it, a file of its thumbnail's bytes.
struct Service {
  Service() {
    fs::create_directories(dir.path() / "20240105");
    std::ofstream(dir.path() / "20240105" / "20240105-120000.jpg", std::ios::binary) << photo();
    auto thumb = http::makeThumbnail(photo());
    if (!thumb) std::abort();
    std::ofstream(dir.path() / "small.jpg", std::ios::binary) << *thumb;
    config.HttpServer.DataDir = dir.path().string();
    config.HttpServer.Port = 0;
    logger.setOutput(std::make_shared<MemorySink>());
    server = http::StartHttpServer(config, logger, nullptr, {.host = "127.0.0.1"});
    if (!server->listening()) std::abort();
  }
  [[nodiscard]] std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(server->port()) + std::string(path);
  }
  TempDir dir;
  Config config;
  Logger logger;
  std::unique_ptr<http::HttpServer> server;
};

void getLoop(benchmark::State& state, std::string_view path) {
  Service service;
  CURL* curl = curl_easy_init();
  size_t bytes = 0;
  const std::string url = service.url(path);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &bytes);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // The first request makes the thumbnail and opens the connection.
  if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("first request failed");
  for (auto _ : state) {
    bytes = 0;
    if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("request failed");
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) state.SkipWithError("not 200");
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
  curl_easy_cleanup(curl);
}

void BM_GetCachedThumb(benchmark::State& state) { getLoop(state, "/api/v1/thumb/20240105/20240105-120000.jpg"); }
BENCHMARK(BM_GetCachedThumb)->Unit(benchmark::kMicrosecond);

void BM_GetStaticFile(benchmark::State& state) { getLoop(state, "/small.jpg"); }
BENCHMARK(BM_GetStaticFile)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
