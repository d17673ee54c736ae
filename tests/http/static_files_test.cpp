/*
 * Tests the serving of files from a root folder: the framing of multipart answers, the opening of
 * a path without following links, and the hiding of files and trees. The hiding tests share one
 * course: they build a small tree in a temporary folder, let resolveHidden turn the names to hide
 * into HiddenEntries, and pass these by pointer with each request to serveStatic. The reply's
 * status then tells whether a path is served, and for a folder the body holds the listing.
 */
#include "http/static_files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "http/gallery.h"
#include "support/temp_dir.h"

namespace {

using http::ByteRange;

TEST(MultipartBody, FramesEachRangeAndCloses) {
  // A range is a start and a length, while Content-Range names the last byte: {10, 3} becomes
  // 10-12. Two ranges make five pieces: a header and a file slice for each, then the closing line.
  const auto pieces = http::multipartBody({{0, 2}, {10, 3}}, 1000, "XYZ", "image/jpeg");
  ASSERT_EQ(pieces.size(), 5u);
  EXPECT_EQ(pieces[0].text, "--XYZ\r\nContent-Type: image/jpeg\r\nContent-Range: bytes 0-1/1000\r\n\r\n");
  EXPECT_TRUE(pieces[1].file);
  EXPECT_EQ(pieces[1].range, (ByteRange{0, 2}));
  // The CRLF before a later boundary ends the part before it; the first boundary has none.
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
  // This link and the next stay inside the root and are refused all the same: the stepwise walk
  // follows no link, wherever it leads.
  fs::create_directory_symlink("day", root / "alias");
  fs::create_symlink("day/photo.jpg", root / "photo-link");

  // An O_PATH descriptor cannot be read; it only marks the folder where the walk starts.
  const int rootFd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(rootFd, 0);
  const int photo = http::openBeneathStepwise(rootFd, "day/photo.jpg");
  ASSERT_GE(photo, 0) << std::strerror(errno);
  // Eight zeroed bytes leave a terminator behind the five that are read, as EXPECT_STREQ needs.
  char bytes[8] = {};
  EXPECT_EQ(::read(photo, bytes, sizeof bytes), 5);
  EXPECT_STREQ(bytes, "photo");
  ::close(photo);

  for (const char* path : {"out/secret.txt", "alias/photo.jpg", "photo-link", "day/../out/secret.txt", "out"}) {
    // Cleared so that a value left by an earlier call cannot pass the check below.
    errno = 0;
    const int fd = http::openBeneathStepwise(rootFd, path);
    EXPECT_LT(fd, 0) << path;
    if (fd >= 0) ::close(fd);
    // On Linux a link opened with O_NOFOLLOW gives ELOOP, or ENOTDIR when O_DIRECTORY is set as
    // well, so more than one error is accepted.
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
  // alias leads to root, so alias/logs is the same folder as root/logs under a path that does not
  // begin with the root's own; comparing the text of the paths would miss it.
  fs::create_directory_symlink("root", base.path() / "alias");

  struct Case {
    fs::path tree;
    bool below;
  };
  // The requested file lies in the first three trees, directly or one folder down, and must be
  // missing there; the last tree is outside the root, so the same file is served.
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

namespace {

namespace fs = std::filesystem;

// Asks for one path and closes the file that serveStatic may have opened. The returned reply still
// carries the old descriptor number, so callers may use its status and body but not its file.
http::StaticReply get(const fs::path& root, const std::string& path, const http::HiddenEntries& hidden) {
  http::StaticRequest request;
  request.method = "GET";
  request.rawPath = path;
  request.hidden = &hidden;
  http::StaticReply reply = http::serveStatic(root.string(), request);
  if (reply.file >= 0) ::close(reply.file);
  return reply;
}

}  // namespace

// Editors and package managers leave copies of the configuration beside it under names
// made from its own; each of them is hidden in every directory, letter case ignored,
// while names that merely resemble it are served.
TEST(HiddenNames, CopiesOfTheConfigurationAreNeitherServedNorListed) {
  TempDir base;
  const fs::path root = base.path() / "root";
  fs::create_directories(root / "day");
  std::ofstream(root / "config.json") << "password";
  // Only config.json itself is named here; the copies have to be recognised from that name.
  const http::HiddenEntries hidden = http::resolveHidden(root.string(), {(root / "config.json").string()}, {});

  const std::vector<std::string> copies = {
      "config.json~",          "config.json.bak",        ".config.json.swp",   ".config.json.swo",
      "config.json.orig",      "config.json.old",        "config.json.dpkg-old", "config.json.dpkg-new",
      "config.json.dpkg-dist", "config.json.ucf-old",    "config.json.ucf-new", "config.json.ucf-dist",
      "config.json.rpmnew",    "config.json.save",       "#config.json#",      ".#config.json",
      "config.json.~1~",       ".config.json.kate-swp",  "CONFIG.JSON.BAK",    "Copy of config.json",
  };
  // Beside an ordinary photo these are near misses: the configuration's name with something joined
  // directly in front or behind, or with another extension.
  const std::vector<std::string> served = {"photo.jpg", "myconfig.json", "config.json5", "config.txt"};
  for (const std::string& name : copies) std::ofstream(root / name) << "password";
  for (const std::string& name : copies) std::ofstream(root / "day" / name) << "password";
  for (const std::string& name : served) std::ofstream(root / name) << "ordinary";

  for (const std::string& name : copies) {
    // The names are escaped as a browser would send them: "#config.json#" goes out as
    // "%23config.json%23".
    EXPECT_EQ(get(root, "/" + http::escapeUrlPath(name), hidden).status, 404) << name;
    EXPECT_EQ(get(root, "/day/" + http::escapeUrlPath(name), hidden).status, 404) << name;
  }
  EXPECT_EQ(get(root, "/config.json", hidden).status, 404);
  for (const std::string& name : served) EXPECT_EQ(get(root, "/" + name, hidden).status, 200) << name;

  for (const char* dir : {"/", "/day/"}) {
    const http::StaticReply listing = get(root, dir, hidden);
    ASSERT_EQ(listing.status, 200);
    EXPECT_EQ(listing.body.find("password"), std::string::npos);
    for (const std::string& name : copies) {
      EXPECT_EQ(listing.body.find(http::escapeHtml(name)), std::string::npos) << name << " listed in " << dir;
    }
    // The angle brackets match the whole text between two tags; without them the served names
    // myconfig.json and config.json5 would match too.
    EXPECT_EQ(listing.body.find(">config.json<"), std::string::npos) << dir;
  }
  const http::StaticReply rootListing = get(root, "/", hidden);
  for (const std::string& name : served) EXPECT_NE(rootListing.body.find(name), std::string::npos) << name;
}

// Links are followed wherever they are written to lead, an absolute one included, as long
// as the entry they reach is below the root and not hidden; a listing shows exactly the
// entries that are served, a link as what it leads to.
TEST(HiddenNames, LinksAreServedAndListedExactlyWhenWhatTheyReachIs) {
  TempDir base;
  const fs::path root = base.path() / "root";
  fs::create_directories(root / "day");
  fs::create_directories(root / "logs");
  fs::create_directories(base.path() / "outside");
  std::ofstream(root / "day" / "20240105-083000.jpg") << "photo";
  std::ofstream(root / "config.json") << "password";
  std::ofstream(root / "logs" / "main.log") << "log line";
  std::ofstream(base.path() / "outside" / "secret.txt") << "secret";
  fs::create_symlink(root / "day" / "20240105-083000.jpg", root / "day" / "absolute.jpg");
  // A relative target is resolved from the folder that holds the link, here day.
  fs::create_symlink("20240105-083000.jpg", root / "day" / "relative.jpg");
  fs::create_directory_symlink(root / "day", root / "abs-day");
  // Nothing in this link's name points to the configuration; what it reaches decides.
  fs::create_symlink(root / "config.json", root / "settings.txt");
  fs::create_directory_symlink(root / "logs", root / "notes");
  fs::create_directory_symlink("logs", root / "rel-notes");
  // A log under a photo's name: the extension must not get it served or into the photo grid.
  fs::create_symlink(root / "logs" / "main.log", root / "day" / "main.jpg");
  fs::create_symlink(base.path() / "outside" / "secret.txt", root / "abs-out.txt");
  fs::create_symlink("../outside/secret.txt", root / "rel-out.txt");
  fs::create_symlink(root / "missing.jpg", root / "dangling.jpg");
  ::mkfifo((root / "pipe").c_str(), 0600);
  const http::HiddenEntries hidden =
      http::resolveHidden(root.string(), {(root / "config.json").string()}, {(root / "logs").string()});

  struct Case {
    std::string path;
    int status;
  };
  // The pipe is neither a regular file nor a folder, and opening a FIFO for reading normally
  // blocks until a writer comes. "/abs-day/absolute.jpg" goes through two links, and both have to
  // be followed.
  for (const Case& c : std::vector<Case>{{"/day/absolute.jpg", 200},
                                         {"/day/relative.jpg", 200},
                                         {"/abs-day/", 200},
                                         {"/abs-day/absolute.jpg", 200},
                                         {"/settings.txt", 404},
                                         {"/notes/", 404},
                                         {"/notes/main.log", 404},
                                         {"/rel-notes/main.log", 404},
                                         {"/day/main.jpg", 404},
                                         {"/abs-out.txt", 404},
                                         {"/rel-out.txt", 404},
                                         {"/dangling.jpg", 404},
                                         {"/pipe", 404}}) {
    const http::StaticReply reply = get(root, c.path, hidden);
    EXPECT_EQ(reply.status, c.status) << c.path;
    EXPECT_EQ(reply.body.find("secret"), std::string::npos) << c.path;
  }

  const http::StaticReply top = get(root, "/", hidden);
  ASSERT_EQ(top.status, 200);
  EXPECT_NE(top.body.find(R"(href="abs-day/")"), std::string::npos) << top.body;
  // A bare search is enough, as no entry that should be listed contains one of these names;
  // "notes" also covers rel-notes.
  for (const char* name : {"settings.txt", "notes", "abs-out.txt", "rel-out.txt", "dangling.jpg", "pipe", "logs",
                           "config.json"}) {
    EXPECT_EQ(top.body.find(name), std::string::npos) << name << " listed:\n" << top.body;
  }
  const http::StaticReply day = get(root, "/day/", hidden);
  ASSERT_EQ(day.status, 200);
  // Links to photos are photos of the grid, with their thumbnails.
  EXPECT_NE(day.body.find(R"(src="/api/v1/thumb/day/absolute.jpg")"), std::string::npos) << day.body;
  EXPECT_NE(day.body.find(R"(src="/api/v1/thumb/day/relative.jpg")"), std::string::npos) << day.body;
  EXPECT_EQ(day.body.find("main.jpg"), std::string::npos) << day.body;
}
