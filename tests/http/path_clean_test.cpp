/*
 * Checks the functions that turn the text of a URL path into a relative file path and back. A
 * table drives cleanRequestPath through accepted and refused paths; further tests take
 * percentDecode, cleanPath and escapeUrlPath one by one. Refusals are compared by message, so a
 * path turned down for another reason than the expected one fails the test. The last test joins
 * escaping and cleaning in a round trip.
 */
#include "http/path_clean.h"

#include <gtest/gtest.h>

#include <string>

#include "core/fs.h"

namespace {

// The flags default to false, so an accepted path without a trailing slash needs two strings only,
// as in {"/a.jpg", "a.jpg"}, while a refusal has to spell out trailingSlash to reach error.
struct CleanCase {
  std::string raw;
  std::string relative;  // expected, or the error text when `error`
  bool trailingSlash = false;
  bool error = false;
};

class CleanRequestPath : public ::testing::TestWithParam<CleanCase> {};

TEST_P(CleanRequestPath, GivesSafeRelativePathOrRefuses) {
  const CleanCase& c = GetParam();
  const auto got = http::cleanRequestPath(c.raw);
  if (c.error) {
    ASSERT_FALSE(got.has_value()) << c.raw << " gave " << got->relative;
    EXPECT_EQ(got.error().message, c.relative) << c.raw;
    return;
  }
  ASSERT_TRUE(got.has_value()) << c.raw << ": " << got.error().message;
  EXPECT_EQ(got->relative, c.relative) << c.raw;
  EXPECT_EQ(got->trailingSlash, c.trailingSlash) << c.raw;
}

// In "/a/b/../../../c" the first two ".." remove b and a, the third finds nothing left to remove,
// and "c" remains. A path that ends in "/", "." or ".." counts as having a trailing slash, so
// "/a/b/.." gives "a" with the flag set. An escaped slash is refused, not used as a separator.
INSTANTIATE_TEST_SUITE_P(
    Paths, CleanRequestPath,
    ::testing::Values(CleanCase{"/", "", true}, CleanCase{"/a.jpg", "a.jpg"}, CleanCase{"/20240105/", "20240105", true},
                      CleanCase{"//a///b", "a/b"}, CleanCase{"/a/./b/.", "a/b", true},
                      // ".." is resolved lexically and never climbs above the root.
                      CleanCase{"/..", "", true}, CleanCase{"/../../etc/passwd", "etc/passwd"},
                      CleanCase{"/a/b/../../../c", "c"}, CleanCase{"/a/..", "", true}, CleanCase{"/a/b/..", "a", true},
                      // Encoded dots are decoded first, then cleaned the same way.
                      CleanCase{"/%2e%2e/%2E%2E/etc/passwd", "etc/passwd"}, CleanCase{"/.%2e/x", "x"},
                      CleanCase{"/%2e%2e%2fetc", "encoded slash in path", false, true},
                      CleanCase{"/..%2F..%2Fetc", "encoded slash in path", false, true},
                      CleanCase{"/..\\..\\etc", "backslash in path", false, true},
                      CleanCase{"/..%5c..%5cetc", "backslash in path", false, true},
                      CleanCase{"/a.jpg%00.txt", "encoded NUL in path", false, true},
                      CleanCase{"/a%0d%0aSet-Cookie:x", "control character in path", false, true},
                      CleanCase{"/a%7f", "control character in path", false, true},
                      // Overlong forms of "." and "/" and other invalid UTF-8.
                      CleanCase{"/%c0%ae%c0%ae/etc", "invalid UTF-8 in path", false, true},
                      CleanCase{"/%c0%af", "invalid UTF-8 in path", false, true},
                      CleanCase{"/%e0%80%ae", "invalid UTF-8 in path", false, true},
                      CleanCase{"/%f0%80%80%af", "invalid UTF-8 in path", false, true},
                      CleanCase{"/%ed%a0%80", "invalid UTF-8 in path", false, true},
                      CleanCase{"/%ff", "invalid UTF-8 in path", false, true},
                      CleanCase{"/%zz", "invalid percent escape", false, true},
                      CleanCase{"/%4", "invalid percent escape", false, true},
                      CleanCase{"/a%", "invalid percent escape", false, true},
                      CleanCase{"a.jpg", "path does not start with /", false, true},
                      CleanCase{"", "path does not start with /", false, true},
                      // Names people use: spaces, "#", "%", Chinese.
                      CleanCase{"/with%20space%20%231%20%25.txt", "with space #1 %.txt"},
                      CleanCase{"/%E4%B8%AD%E6%96%87/%E5%9B%BE.jpg", "中文/图.jpg"},
                      CleanCase{"/中文/", "中文", true}));

TEST(PercentDecode, DecodesTwoHexDigitEscapesOnly) {
  // The length is given because the expected text ends in a NUL, its 16th byte, where a plain C
  // string would stop. Without a check the decoder lets escaped slashes and NULs through, which
  // cleanRequestPath refuses.
  EXPECT_EQ(http::percentDecode("/api/v1/sh%6Ft%2fx%2F%00"), std::string("/api/v1/shot/x/\0", 16));
  EXPECT_EQ(http::percentDecode("%E4%b8%aD"), "中");
  EXPECT_EQ(http::percentDecode(""), "");
  // Only two hex digits make an escape: no sign, no blank, nothing cut short.
  for (const char* bad : {"%+1", "%-1", "% 1", "%0x1", "%g0", "%4", "%", "/a%2"}) {
    const auto got = http::percentDecode(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().message, "invalid percent escape") << bad;
  }
}

TEST(PercentDecode, StopsAtTheFirstByteTheCheckRefuses) {
  // The check gets a byte and whether it came from an escape; a message refuses it, nullptr lets
  // it pass.
  const auto noEscapedA = [](char c, bool escaped) -> const char* {
    return escaped && c == 'a' ? "escaped a" : nullptr;
  };
  EXPECT_EQ(http::percentDecode("a%62", noEscapedA), "ab");
  // %61 is an escaped a and is refused before the broken %zz is reached, hence this message and
  // not the one for an invalid escape.
  const auto refused = http::percentDecode("a%61%zz", noEscapedA);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "escaped a");
}

TEST(CleanFilePath, ResolvesLexically) {
  EXPECT_EQ(cleanPath("/srv/pics/"), "/srv/pics");
  EXPECT_EQ(cleanPath("/srv//./pics/../photos"), "/srv/photos");
  EXPECT_EQ(cleanPath("/../.."), "/");
  // The first ".." cancels a; the second has nothing to cancel and is kept, since a relative path
  // has no root to stop at.
  EXPECT_EQ(cleanPath("a/../../b"), "../b");
  EXPECT_EQ(cleanPath(""), ".");
  EXPECT_EQ(cleanPath("./"), ".");
}

TEST(EscapeUrlPath, EscapesEverythingButUnreservedAndSlash) {
  EXPECT_EQ(http::escapeUrlPath("20240105/20240105-083000.jpg"), "20240105/20240105-083000.jpg");
  EXPECT_EQ(http::escapeUrlPath("with space #1 %?:.txt"), "with%20space%20%231%20%25%3F%3A.txt");
  EXPECT_EQ(http::escapeUrlPath("中"), "%E4%B8%AD");
  // What the cleaner decodes comes back unchanged.
  const auto back = http::cleanRequestPath("/" + http::escapeUrlPath("a b#%/中文.jpg"));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->relative, "a b#%/中文.jpg");
}

}  // namespace
