// The file-system helpers, on real files in a temporary directory.
#include "core/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

TEST(Fs, CleanPathIsLexical) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"", "."},
      {".", "."},
      {"./", "."},
      {"/", "/"},
      {"//", "/"},
      {"a", "a"},
      {"a/", "a"},
      {"a//b", "a/b"},
      {"./a/./b/.", "a/b"},
      {"a/b/..", "a"},
      {"a/../b", "b"},
      {"a/..", "."},
      {"a/../..", ".."},
      {"../a", "../a"},
      {"../../a/../b", "../../b"},
      {"/..", "/"},
      {"/../x", "/x"},
      {"/a/b/../../..", "/"},
      {"20261217//20261217-080000.jpg", "20261217/20261217-080000.jpg"},
      {"a/.../b", "a/.../b"},  // only "." and ".." are special
      {"..a/b..", "..a/b.."},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << "\"" << c.in << "\"";
}

// joinPath only adds a separator, so existing paths in messages stay as configured;
// joinClean also cleans.
TEST(Fs, JoinPathKeepsTheTextJoinCleanCleansIt) {
  struct Case {
    std::string directory, name, joined, clean;
  };
  const std::vector<Case> cases = {
      {"./logs", "main.log", "./logs/main.log", "logs/main.log"},
      {"logs/", "main.log", "logs/main.log", "logs/main.log"},
      {"", "main.log", "main.log", "main.log"},
      {"/", "x", "/x", "/x"},
      {"/data", "../etc", "/data/../etc", "/etc"},
      {"a//b/./c", "d", "a//b/./c/d", "a/b/c/d"},
      {"./pictures/", "20261217//x.jpg", "./pictures/20261217//x.jpg", "pictures/20261217/x.jpg"},
      {"/data/", "", "/data/", "/data"},
      {"", "a//b", "a//b", "a/b"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(joinPath(c.directory, c.name), c.joined) << c.directory << " + " << c.name;
    EXPECT_EQ(joinClean(c.directory, c.name), c.clean) << c.directory << " + " << c.name;
  }
}

TEST(Fs, MakeDirectoriesCreatesParentsAndNamesTheElementThatFailed) {
  TempDir dir;
  const std::string deep = dir / "a/b/c/";
  ASSERT_TRUE(makeDirectories(deep, 0750).has_value());
  ASSERT_TRUE(makeDirectories(deep, 0750).has_value());  // existing is fine
  struct stat st {};
  ASSERT_EQ(::stat((dir / "a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);

  std::ofstream(dir / "file") << "x";
  const auto failed = tryMakeDirectories(dir / "file/x/y", 0755);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().path, dir / "file");
  EXPECT_EQ(failed.error().err, ENOTDIR);
  const auto status = makeDirectories(dir / "file/x/y", 0755);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message, "mkdir " + (dir / "file") + ": Not a directory");
  EXPECT_TRUE(status.error().is(ErrorKind::LocalIO));
}

TEST(Fs, WriteAllWritesEverythingOrSaysWhy) {
  TempDir dir;
  const std::string path = dir / "out";
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd.valid());
  const std::string big(1 << 20, 'x');
  ASSERT_TRUE(writeAll(fd.get(), big).has_value());
  EXPECT_EQ(std::filesystem::file_size(path), big.size());

  UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full.valid());
  const auto failed = writeAll(full.get(), "lost");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "No space left on device");
  EXPECT_TRUE(failed.error().is(ErrorKind::LocalIO));
}

TEST(Fs, UniqueFdClosesWhatItOwns) {
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  const int reader = pipeFds[0];
  {
    UniqueFd owner(reader);
    UniqueFd moved(std::move(owner));
    EXPECT_FALSE(owner.valid());
    EXPECT_EQ(moved.get(), reader);
  }
  EXPECT_EQ(::fcntl(reader, F_GETFD), -1);  // closed by the one owner
  UniqueFd writer(pipeFds[1]);
  const int raw = writer.release();
  EXPECT_FALSE(writer.valid());
  EXPECT_EQ(writer.close(), 0);  // nothing held
  UniqueFd again(raw);
  EXPECT_EQ(again.close(), 0);
  EXPECT_FALSE(again.valid());
}

}  // namespace
