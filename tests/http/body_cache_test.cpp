/*
 * Checks a memory cache of file bodies, first by itself and then behind an HTTP server on
 * loopback. An entry is found by its name plus a file identity taken from stat, so a changed file
 * misses even when its name is the same. The direct tests drive sizes, eviction order and the rule
 * on modification time; the server tests write real files, request them and watch the entry and
 * byte counters. A fake clock supplies the wall time that modification times are compared with, so
 * a test chooses by a file's timestamp whether it may be kept.
 */
#include "http/body_cache.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "http/http_server.h"
#include "http_test_client.h"
#include "support/fake_clock.h"
#include "support/memory_sink.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int64_t kOld = 1577836800;  // 2020-01-01, before the clock's wall time below
constexpr int64_t kWall = 1704443400;  // 2024-01-05 08:30 UTC

std::string bytesOf(char c, size_t n) { return std::string(n, c); }

void setMtime(const fs::path& path, int64_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  // Sets the access and modification times, while the kernel stamps the change time itself on such
  // a call. A rewrite therefore leaves a trace that the tests cannot put back.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

void writeFile(const fs::path& path, const std::string& bytes, int64_t mtime = kOld) {
  fs::create_directories(path.parent_path());
  // The temporary stream is closed at the end of this statement. Were it still open, its bytes
  // could be written after setMtime and stamp the file with the present.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  setMtime(path, mtime);
}

http::FileIdentity identityOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return http::FileIdentity::of(st);
}

// The rules of the cache itself: bound, eviction order, identity, the moment of reading.
TEST(BodyCache, KeepsTheNewestWithinItsBoundAndDropsTheLeastRecentlyUsed) {
  FakeClock clock;
  // At most 10 bytes in all and 4 per body, so two four-byte bodies fit and a third pushes one
  // out.
  http::BodyCache cache(10, 4, clock);
  const http::FileIdentity id{.dev = 1, .ino = 1, .size = 4};
  auto body = [](char c) { return std::make_shared<const std::string>(bytesOf(c, 4)); };
  cache.put("a", id, body('a'));
  cache.put("b", id, body('b'));
  EXPECT_EQ(cache.bytes(), 8u);
  ASSERT_NE(cache.find("a", id), nullptr);  // "a" is now the most recently used
  cache.put("c", id, body('c'));            // 12 > 10: "b" goes
  EXPECT_EQ(cache.bytes(), 8u);
  EXPECT_EQ(cache.entries(), 2u);
  EXPECT_EQ(cache.find("b", id), nullptr);
  ASSERT_NE(cache.find("a", id), nullptr);
  EXPECT_EQ(*cache.find("c", id), "cccc");

  cache.put("big", http::FileIdentity{.size = 5}, std::make_shared<const std::string>(bytesOf('x', 5)));
  EXPECT_EQ(cache.find("big", http::FileIdentity{.size = 5}), nullptr);  // above the per-file bound
  EXPECT_EQ(cache.entries(), 2u);

  http::FileIdentity touched = id;
  touched.ctimeNs += 1;
  EXPECT_EQ(cache.find("a", touched), nullptr);  // another version: dropped
  // The mismatch above removed the entry itself, so even the identity it was stored with misses
  // now; 8 - 4 leaves the bytes of "c".
  EXPECT_EQ(cache.find("a", id), nullptr);
  EXPECT_EQ(cache.bytes(), 4u);

  http::BodyCache off(0, 4, clock);
  // A capacity of 0 turns the cache off: even an empty body, which would fit by size, is refused.
  EXPECT_FALSE(off.admits(0));
}

TEST(BodyCache, KeepsOnlyFilesLastWrittenBeforeTheReadingBegan) {
  TempDir dir;
  FakeClock clock;
  clock.setWall(std::chrono::system_clock::from_time_t(kWall));
  http::BodyCache cache(1 << 20, 1 << 20, clock);
  const fs::path old = dir.path() / "old.jpg";
  const fs::path fresh = dir.path() / "fresh.jpg";
  writeFile(old, "old bytes");
  writeFile(fresh, "fresh bytes", kWall);  // stamped at the very moment of reading

  for (const auto& [path, kept] : {std::pair{old, true}, std::pair{fresh, false}}) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const http::FileIdentity id = identityOf(path);
    // The bytes come back in both cases and just the keeping differs. The fresh file's
    // modification time equals the wall time, and a later write in the same tick could leave that
    // time unchanged, so it is not stored.
    const http::CachedBody body = cache.load(path.filename().string(), fd, id);
    ::close(fd);
    ASSERT_NE(body, nullptr) << path;
    EXPECT_EQ(body->size(), id.size);
    EXPECT_EQ(cache.find(path.filename().string(), id) != nullptr, kept) << path;
  }

  // A file that shrank after its fstat is not read as if it were whole.
  const fs::path shrunk = dir.path() / "shrunk.jpg";
  writeFile(shrunk, "0123456789");
  const http::FileIdentity before = identityOf(shrunk);
  fs::resize_file(shrunk, 4);
  const int fd = ::open(shrunk.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The identity promises 10 bytes and the descriptor yields 4, so the answer is null and nothing
  // is stored.
  EXPECT_EQ(cache.load("shrunk.jpg", fd, before), nullptr);
  ::close(fd);
  EXPECT_EQ(cache.find("shrunk.jpg", before), nullptr);
}

// The cache behind the picture service, over a real socket.
class CachedFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<MemorySink>();
    logger_.setOutput(sink_);
    config_.HttpServer.Enabled = true;
    // Port 0 lets the system pick a free port; url() asks the server which one it got, so start()
    // must come first.
    config_.HttpServer.Port = 0;
    config_.HttpServer.DataDir = root_.string();
    clock_.setWall(std::chrono::system_clock::from_time_t(kWall));
    fs::create_directories(root_);
  }

  http::HttpServer& start(size_t capacity, size_t maxFile) {
    http::HttpServerOptions options;
    options.host = "127.0.0.1";
    options.clock = &clock_;
    options.bodyCacheBytes = capacity;
    options.bodyCacheFileBytes = maxFile;
    server_ = http::StartHttpServer(
        config_, logger_, [](const http::StillWanted&) { return Result<std::string>(fail("no camera")); }, options);
    EXPECT_TRUE(server_->listening()) << ::testing::PrintToString(sink_->lines());
    return *server_;
  }
  std::string url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", server_->port(), path); }

  TempDir dir_;
  fs::path root_ = dir_.path() / "pictures";
  FakeClock clock_;
  Logger logger_{clock_};
  std::shared_ptr<MemorySink> sink_;
  Config config_;
  // Declared last and so destroyed first: the server was given a pointer to clock_, and the
  // directory it serves must outlast it.
  std::unique_ptr<http::HttpServer> server_;
};

TEST_F(CachedFilesTest, AReplacedOrRewrittenFileIsNeverServedFromOldBytes) {
  http::HttpServer& server = start(1 << 20, 1 << 20);
  const fs::path photo = root_ / "20240105" / "20240105-083000.jpg";
  writeFile(photo, bytesOf('1', 3000));
  EXPECT_EQ(httpRequest(url("/20240105/20240105-083000.jpg")).body, bytesOf('1', 3000));
  ASSERT_EQ(server.cachedBodies(), 1u);
  EXPECT_EQ(server.cachedBodyBytes(), 3000u);
  EXPECT_EQ(httpRequest(url("/20240105/20240105-083000.jpg")).body, bytesOf('1', 3000));

  // Rewritten in place, same size, and its modification time put back as it was.
  writeFile(photo, bytesOf('2', 3000));
  // Inode, size and modification time are the same as before. The change time has moved, so the
  // identity must include it for this reply to be right.
  HttpReply reply = httpRequest(url("/20240105/20240105-083000.jpg"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, bytesOf('2', 3000));

  // Replaced by another file renamed over it, same size and time again.
  const fs::path next = root_ / "next.tmp";
  writeFile(next, bytesOf('3', 3000));
  fs::rename(next, photo);
  // The renamed file existed beside the old one, so it has a different inode number.
  EXPECT_EQ(httpRequest(url("/20240105/20240105-083000.jpg")).body, bytesOf('3', 3000));

  // Shortened.
  writeFile(photo, bytesOf('4', 10));
  reply = httpRequest(url("/20240105/20240105-083000.jpg"));
  EXPECT_EQ(reply.header("content-length"), "10");
  EXPECT_EQ(reply.body, bytesOf('4', 10));
  EXPECT_EQ(server.cachedBodies(), 1u);
  // The path still has one entry: the 3000 old bytes have left the count, and the 10 new ones
  // replace them.
  EXPECT_EQ(server.cachedBodyBytes(), 10u);

  // Removed: 404, whatever the cache held.
  fs::remove(photo);
  EXPECT_EQ(httpRequest(url("/20240105/20240105-083000.jpg")).status, 404);
}

TEST_F(CachedFilesTest, BoundIsKeptAndLargerFilesAreStillSentWhole) {
  http::HttpServer& server = start(10000, 4000);
  for (char c : {'a', 'b', 'c', 'd'}) writeFile(root_ / fmt::format("{}.jpg", c), bytesOf(c, 4000));
  writeFile(root_ / "large.jpg", bytesOf('L', 4001));
  for (char c : {'a', 'b', 'c', 'd'}) {
    const std::string name = fmt::format("/{}.jpg", c);
    EXPECT_EQ(httpRequest(url(name)).body, bytesOf(c, 4000)) << name;
    EXPECT_LE(server.cachedBodyBytes(), 10000u);
  }
  // 4000 + 4000 fits, but a third body would make 12000 > 10000, so "a" goes for "c" and "b" for
  // "d".
  EXPECT_EQ(server.cachedBodies(), 2u);
  EXPECT_EQ(server.cachedBodyBytes(), 8000u);

  const HttpReply large = httpRequest(url("/large.jpg"));
  EXPECT_EQ(large.status, 200);
  EXPECT_EQ(large.header("content-length"), "4001");
  EXPECT_EQ(large.body, bytesOf('L', 4001));
  const HttpReply part = httpRequest(url("/large.jpg"), "GET", {"Range: bytes=4000-"});
  // Offset 4000 is the last of 4001 bytes, so the open range holds one byte.
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "L");
  EXPECT_EQ(server.cachedBodyBytes(), 8000u);

  // A file written at the clock's present may still change within the same tick: served,
  // not kept.
  writeFile(root_ / "fresh.jpg", bytesOf('f', 100), kWall);
  EXPECT_EQ(httpRequest(url("/fresh.jpg")).body, bytesOf('f', 100));
  EXPECT_EQ(server.cachedBodies(), 2u);
}

TEST_F(CachedFilesTest, RangesConditionsAndHeadAnswerFromTheCachedFileAsFromDisk) {
  http::HttpServer& server = start(1 << 20, 1 << 20);
  std::string data;
  for (int i = 0; i < 1000; ++i) data += static_cast<char>('a' + i % 26);
  writeFile(root_ / "data.jpg", data);
  const HttpReply whole = httpRequest(url("/data.jpg"));
  ASSERT_EQ(whole.status, 200);
  // The whole GET has filled the cache, so the requests below meet a stored body.
  ASSERT_EQ(server.cachedBodies(), 1u);
  const std::string lastModified = whole.header("last-modified");
  EXPECT_EQ(lastModified, "Wed, 01 Jan 2020 00:00:00 GMT");
  EXPECT_EQ(whole.header("content-type"), "image/jpeg");
  EXPECT_EQ(whole.header("accept-ranges"), "bytes");

  HttpReply reply = httpRequest(url("/data.jpg"), "GET", {"Range: bytes=10-19"});
  EXPECT_EQ(reply.status, 206);
  EXPECT_EQ(reply.header("content-range"), "bytes 10-19/1000");
  // Both ends of a range count, so 10-19 is 10 bytes.
  EXPECT_EQ(reply.body, data.substr(10, 10));

  reply = httpRequest(url("/data.jpg"), "GET", {"Range: bytes=-5"});
  EXPECT_EQ(reply.status, 206);
  EXPECT_EQ(reply.body, data.substr(995));

  reply = httpRequest(url("/data.jpg"), "GET", {"Range: bytes=0-1,998-"});
  EXPECT_EQ(reply.status, 206);
  EXPECT_NE(reply.body.find(data.substr(998)), std::string::npos);
  EXPECT_TRUE(reply.header("content-type").starts_with("multipart/byteranges; boundary="));

  reply = httpRequest(url("/data.jpg"), "GET", {"Range: bytes=1000-"});
  // Offsets end at 999, so 1000 is the first one that cannot be satisfied.
  EXPECT_EQ(reply.status, 416);
  EXPECT_EQ(reply.header("content-range"), "bytes */1000");

  reply = httpRequest(url("/data.jpg"), "GET", {"If-Modified-Since: " + lastModified});
  EXPECT_EQ(reply.status, 304);
  EXPECT_EQ(reply.body, "");

  reply = httpRequest(url("/data.jpg"), "GET", {"If-Range: Tue, 01 Jan 2019 00:00:00 GMT", "Range: bytes=0-0"});
  // The If-Range date does not match the file's 2020 modification time, so the range is ignored
  // and the whole body comes with 200.
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, data);

  reply = httpRequest(url("/data.jpg"), "HEAD");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-length"), "1000");
  EXPECT_EQ(reply.body, "");
  // The partial, conditional and HEAD requests have added no entries of their own.
  EXPECT_EQ(server.cachedBodies(), 1u);
}

}  // namespace
