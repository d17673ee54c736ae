// The UTF-8 helpers shared by the JSON writer and the two JSON readers.
#include "core/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Utf8, SequenceLengthAcceptsOnlyWellFormedUtf8) {
  struct Case {
    std::string bytes;
    size_t length;
  };
  const std::vector<Case> cases = {
      {"", 0},
      {"a", 1},
      {std::string(1, '\0'), 1},
      {"\x7F", 1},
      {"\xC3\xA9", 2},          // é
      {"\xC2\x80", 2},          // lowest two-byte form
      {"\xC1\xBF", 0},          // overlong
      {"\xC3", 0},              // cut short
      {"\xC3\x28", 0},          // bad continuation
      {"\xE4\xB8\xAD", 3},      // 中
      {"\xE0\xA0\x80", 3},      // lowest three-byte form
      {"\xE0\x9F\xBF", 0},      // overlong
      {"\xED\x9F\xBF", 3},      // U+D7FF
      {"\xED\xA0\x80", 0},      // surrogate U+D800
      {"\xEF\xBF\xBD", 3},      // U+FFFD
      {"\xE2\x80", 0},          // cut short
      {"\xF0\x9F\x98\x80", 4},  // 😀
      {"\xF0\x8F\xBF\xBF", 0},  // overlong
      {"\xF4\x8F\xBF\xBF", 4},  // U+10FFFF
      {"\xF4\x90\x80\x80", 0},  // above U+10FFFF
      {"\xF5\x80\x80\x80", 0},  // no such lead byte
      {"\x80", 0},              // a lone continuation byte
      {"\xFF", 0},
      {"\xC3\xA9tail", 2},  // only the first sequence counts
  };
  for (const auto& c : cases) EXPECT_EQ(utf8SequenceLength(c.bytes), c.length) << testing::PrintToString(c.bytes);
}

TEST(Utf8, RepairReplacesEachStrayByte) {
  EXPECT_TRUE(isValidUtf8(""));
  EXPECT_TRUE(isValidUtf8("库位 A-01 \xF0\x9F\x98\x80"));
  EXPECT_FALSE(isValidUtf8("ok\xC3"));
  EXPECT_EQ(withValidUtf8("库位"), "库位");
  EXPECT_EQ(withValidUtf8("a\xFF"
                          "b\xC3"),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  EXPECT_EQ(withValidUtf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate is three stray bytes
  EXPECT_EQ(withValidUtf8(std::string("\0\xB3", 2)), std::string("\0\xEF\xBF\xBD", 4));
}

TEST(Utf8, PrintableTextEscapesWhatCouldSteerATerminal) {
  struct Case {
    std::string text, shown;
  };
  const std::vector<Case> cases = {
      {R"({"containerCode":"库位 A\"1","error":"\u001b"})", R"({"containerCode":"库位 A\"1","error":"\u001b"})"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {std::string("a\0b\r\n\t\x7f", 7), "a\\x00b\\x0d\\x0a\\x09\\x7f"},
      {"\xC2\x9B" "31m", "\\xc2\\x9b" "31m"},  // C1 CSI
      {"\xC2\xA0\xC3\xA9", "\xC2\xA0\xC3\xA9"},  // no-break space and é stay
      {"ok\xFF\xC3", "ok\\xff\\xc3"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(printableText(c.text), c.shown) << testing::PrintToString(c.text);
}

TEST(Utf8, EscapedUnitReadsOneJsonEscape) {
  struct Case {
    std::string text;
    int unit;
  };
  const std::vector<Case> cases = {
      {"\\u0041", 0x41},
      {"\\ud83D rest", 0xD83D},
      {"\\uFFFF", 0xFFFF},
      {"\\u00e9\\u0041", 0xE9},
      {"\\u004", -1},
      {"\\u00G1", -1},
      {"\\x0041", -1},
      {"u0041", -1},
      {"", -1},
      {"\\", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(escapedUnit(c.text), c.unit) << c.text;
  EXPECT_EQ(hexDigitValue('7'), 7);
  EXPECT_EQ(hexDigitValue('b'), 11);
  EXPECT_EQ(hexDigitValue('F'), 15);
  EXPECT_EQ(hexDigitValue('g'), -1);
}

}  // namespace
