// ASCII letter case: only A-Z and a-z fold, whatever the bytes around them.
#include "core/ascii.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks ASCII-only case folding, used for comparing, lowering and prefix tests, and the trimming
// of blanks, with fixed inputs and compile-time checks.
TEST(Ascii, OnlyAsciiLettersFold) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  // "@" and "`", like "[" and "{", sit next to the letter ranges and differ by 32, as a letter's
  // two cases do, so folding without a range check would match them.
  const std::vector<Case> cases = {
      {"success", "SUCCESS", true},
      {"Read_Millis", "read_millis", true},
      {"", "", true},
      {"success", "succes", false},
      {"é", "É", false},
      {"\xC3\xA9", "\xC3\x89", false},
      {"a@", "A`", false},
      {"[", "{", false},
      {"Z", "z", true},
  };
  for (const auto& c : cases) EXPECT_EQ(equalsIgnoringCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
  EXPECT_EQ(asciiLower("HTTPS://Host/É"), "https://host/É");
  EXPECT_TRUE(startsWithIgnoringCase("Content-Encoding: gzip", "content-encoding:"));
  EXPECT_FALSE(startsWithIgnoringCase("Content", "content-encoding:"));
  static_assert(equalsIgnoringCase("Location", "LOCATION"));
}

TEST(TrimBlanks, DropsSpacesAndTabsAtEitherEnd) {
  EXPECT_EQ(trimBlanks(" \t gzip \t"), "gzip");
  EXPECT_EQ(trimBlanks("a b"), "a b");
  EXPECT_EQ(trimBlanks(" \t "), "");
  // Line breaks are not blanks here, so nothing is trimmed.
  EXPECT_EQ(trimBlanks("\r\nx\n"), "\r\nx\n");
  static_assert(trimBlanks("  bytes ") == "bytes");
}

}  // namespace
