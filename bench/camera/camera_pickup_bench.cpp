// One pickup scan of a watch tree holding 10,000 old JPEGs in 4 watched sub-directories
// (nothing new, so the scan lists and examines everything), beside a bare listing of the
// same tree in the same run: readdir of the base and of each sub-directory and an lstat
// (fstatat without following links, relative to the open directory) of every entry.
// The pickup scan should stay within 1.2x of the bare listing.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "camera/photo_archive.h"
#include "support/fake_clock.h"

namespace {

constexpr int kSubdirs = 4;
constexpr int kFilesPerSubdir = 2500;

// The watch tree, made once and removed at exit.
struct Tree {
  Tree() {
    std::string pattern = (std::filesystem::temp_directory_path() / "scanbridge-pickup-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;
    base = root + "/watch";
    for (int d = 0; d < kSubdirs; ++d) {
      const std::string sub = base + "/cam" + std::to_string(d) + "_images";
      std::filesystem::create_directories(sub);
      for (int i = 0; i < kFilesPerSubdir; ++i) {
        std::ofstream(sub + "/IMG_" + std::to_string(100000 + i) + ".jpg") << "\xFF\xD8 old photo \xFF\xD9";
      }
    }
  }
  ~Tree() { std::filesystem::remove_all(root); }
  std::string root;
  std::string base;
};

const Tree& tree() {
  static const Tree t;
  return t;
}

class NullSink final : public LogSink {
 public:
  Status write(std::string_view) override { return {}; }
};

void BM_PickupScan(benchmark::State& state) {
  const Tree& t = tree();
  CameraConfig config;
  config.WatchDirBase = t.base;
  config.WatchDirKey = "images";
  config.WaitForFileSeconds = 1;  // with a 1-second time-out: exactly one scan
  config.WaitForFileTimeout = 1;
  config.DataDir = t.root + "/archive";
  // Every file was written before the shot started.
  FakeClock clock(std::chrono::system_clock::now() + std::chrono::hours(1));
  Logger logger(clock);
  logger.setOutput(std::make_shared<NullSink>());
  PhotoArchive archive(config, logger, clock);
  for (auto _ : state) {
    auto picked = archive.pollImageFile({clock.now(), clock.monotonic()});
    if (picked || picked.error().message != "超时") {
      state.SkipWithError("the scan found something or failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kSubdirs * kFilesPerSubdir);
}
BENCHMARK(BM_PickupScan)->Unit(benchmark::kMillisecond)->UseRealTime();

// readdir + lstat of every entry of one directory; returns the entry count.
size_t listAndStat(int dirFd) {
  DIR* dir = ::fdopendir(dirFd);
  if (dir == nullptr) return 0;
  size_t n = 0;
  struct stat st;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.' && (e->d_name[1] == '\0' || (e->d_name[1] == '.' && e->d_name[2] == '\0'))) continue;
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) ++n;
  }
  ::closedir(dir);
  return n;
}

void BM_BareReaddirLstat(benchmark::State& state) {
  const Tree& t = tree();
  for (auto _ : state) {
    size_t n = listAndStat(::open(t.base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int d = 0; d < kSubdirs; ++d) {
      const std::string sub = t.base + "/cam" + std::to_string(d) + "_images";
      n += listAndStat(::open(sub.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    if (n != kSubdirs + kSubdirs * kFilesPerSubdir) {
      state.SkipWithError("unexpected entry count");
      break;
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * kSubdirs * kFilesPerSubdir);
}
BENCHMARK(BM_BareReaddirLstat)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
