#include "http/static_files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

using http::ByteRange;

TEST(MultipartBody, FramesEachRangeAndCloses) {
  const auto pieces = http::multipartBody({{0, 2}, {10, 3}}, 1000, "XYZ", "image/jpeg");
  ASSERT_EQ(pieces.size(), 5u);
  EXPECT_EQ(pieces[0].text, "--XYZ\r\nContent-Type: image/jpeg\r\nContent-Range: bytes 0-1/1000\r\n\r\n");
  EXPECT_TRUE(pieces[1].file);
  EXPECT_EQ(pieces[1].range, (ByteRange{0, 2}));
  EXPECT_EQ(pieces[2].text, "\r\n--XYZ\r\nContent-Type: image/jpeg\r\nContent-Range: bytes 10-12/1000\r\n\r\n");
  EXPECT_EQ(pieces[3].range, (ByteRange{10, 3}));
  EXPECT_EQ(pieces[4].text, "\r\n--XYZ--\r\n");
}

// Without openat2 the path is walked one element at a time: a linked directory inside
// the root, which a check of the last element alone would follow, is refused.
TEST(OpenBeneathStepwise, RefusesLinksOnTheWayAndOpensOrdinaryFiles) {
  namespace fs = std::filesystem;
  TempDir base;
  const fs::path root = base.path() / "root";
  fs::create_directories(root / "day");
  fs::create_directories(base.path() / "outside");
  std::ofstream(root / "day" / "photo.jpg") << "photo";
  std::ofstream(base.path() / "outside" / "secret.txt") << "secret";
  fs::create_directory_symlink("../outside", root / "out");
  fs::create_directory_symlink("day", root / "alias");
  fs::create_symlink("day/photo.jpg", root / "photo-link");

  const int rootFd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(rootFd, 0);
  const int photo = http::openBeneathStepwise(rootFd, "day/photo.jpg");
  ASSERT_GE(photo, 0) << std::strerror(errno);
  char bytes[8] = {};
  EXPECT_EQ(::read(photo, bytes, sizeof bytes), 5);
  EXPECT_STREQ(bytes, "photo");
  ::close(photo);

  for (const char* path : {"out/secret.txt", "alias/photo.jpg", "photo-link", "day/../out/secret.txt", "out"}) {
    errno = 0;
    const int fd = http::openBeneathStepwise(rootFd, path);
    EXPECT_LT(fd, 0) << path;
    if (fd >= 0) ::close(fd);
    EXPECT_TRUE(errno == ELOOP || errno == ENOTDIR || errno == ENOENT) << path << ": " << std::strerror(errno);
  }
  ::close(rootFd);
}

}  // namespace

// Requests look at the directories on their way only when a hidden tree may lie below the
// root: it does (named directly or through a link), or it lies elsewhere and then they
// need not. Whichever way it is known, what lies in the tree is never served.
TEST(ResolveHidden, TreesBelowTheRootAreFoundThroughLinksAndStayHidden) {
  namespace fs = std::filesystem;
  TempDir base;
  const fs::path root = base.path() / "root";
  fs::create_directories(root / "logs" / "day");
  fs::create_directories(base.path() / "elsewhere");
  std::ofstream(root / "logs" / "day" / "main.log") << "secret";
  fs::create_directory_symlink("root", base.path() / "alias");

  struct Case {
    fs::path tree;
    bool below;
  };
  for (const Case& c : {Case{root / "logs", true}, Case{base.path() / "alias" / "logs", true},
                        Case{root / "logs" / "day", true}, Case{base.path() / "elsewhere", false}}) {
    const http::HiddenEntries hidden = http::resolveHidden(root.string(), {}, {c.tree.string()});
    EXPECT_EQ(hidden.treesBelowRoot, c.below) << c.tree;
    http::StaticRequest request;
    request.method = "GET";
    request.rawPath = "/logs/day/main.log";
    request.hidden = &hidden;
    http::StaticReply reply = http::serveStatic(root.string(), request);
    if (reply.file >= 0) ::close(reply.file);
    EXPECT_EQ(reply.status, c.below ? 404 : 200) << c.tree;
  }
}
