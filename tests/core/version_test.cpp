#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <re2/re2.h>

#include "core/version.h"

namespace {

TEST(VersionString, TakesTheNonEmptyPiecesOfTheFirstThreeLines) {
  struct Case {
    std::string name, notes, version;
  };
  const std::vector<Case> cases = {
      {"documented layout",
       "\n## abc1234 2026-01-02 03:04:05 +0800\nfeat: one\n  detail\n\n## 0ff1 2025-12-31 "
       "00:00:00 +0000\n- older\n",
       "## abc1234 2026-01-02 03:04:05 +0800 feat: one"},
      {"begins with a heading", "## abc1 2026-01-01 00:00:00 +0000\nfix: two\n  more\nnot this\n",
       "## abc1 2026-01-01 00:00:00 +0000 fix: two   more"},
      {"one line without a line feed", "just this", "just this"},
      {"empty notes", "", ""},
      {"only line feeds", "\n\n\n\n", ""},
      {"fourth piece is never looked at", "\n\n\nfourth", ""},
      {"trailing line feed", "one\n", "one"},
      {"nothing is trimmed", "a\r\n  \nb\nc", "a\r    b"},
  };
  for (const auto& c : cases) EXPECT_EQ(versionStringOf(c.notes), c.version) << c.name;
}

std::vector<std::string> split(std::string_view text, std::string_view separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t at; (at = text.find(separator, start)) != std::string_view::npos; start = at + separator.size()) {
    parts.emplace_back(text.substr(start, at - start));
  }
  parts.emplace_back(text.substr(start));
  return parts;
}

TEST(ReleaseNotes, FollowTheLayoutNewestFirst) {
  ASSERT_TRUE(kReleaseNotes.starts_with("\n"));
  ASSERT_TRUE(kReleaseNotes.ends_with("\n"));
  const std::string_view body = kReleaseNotes.substr(1, kReleaseNotes.size() - 2);
  const RE2 heading(R"(## [0-9a-f]{4,7} (\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}) [+-]\d{4})");
  std::string previousTime = "9999";
  const auto entries = split(body, "\n\n");
  ASSERT_GE(entries.size(), 2u);
  // The first entry is the build's own: its commit, and the build's version as summary.
  const auto build = split(entries[0], "\n");
  ASSERT_EQ(build.size(), 2u) << entries[0];
  EXPECT_TRUE(RE2::FullMatch(build[0], heading)) << build[0];
  EXPECT_EQ(build[1], "build: " + std::string(buildVersion()));
  // Then the written notes, newest first.
  for (size_t at = 1; at < entries.size(); ++at) {
    const std::string& entry = entries[at];
    const auto lines = split(entry, "\n");
    ASSERT_GE(lines.size(), 2u) << entry;
    std::string time;
    ASSERT_TRUE(RE2::FullMatch(lines[0], heading, &time)) << lines[0];
    EXPECT_LE(time, previousTime) << "entries are newest first";
    previousTime = time;
    EXPECT_FALSE(lines[1].empty());
    EXPECT_NE(lines[1].front(), ' ') << lines[1];
    for (size_t i = 2; i < lines.size(); ++i) {
      EXPECT_TRUE(lines[i].starts_with(" ") || lines[i].starts_with("-")) << "detail line: " << lines[i];
    }
  }
}

TEST(ReleaseNotes, VersionIsTheNewestHeadingAndSummary) {
  const auto lines = split(kReleaseNotes, "\n");
  EXPECT_EQ(GetVersionString(), lines[1] + " " + lines[2]);
  EXPECT_TRUE(GetVersionString().ends_with(" build: " + std::string(buildVersion()))) << GetVersionString();
}

TEST(BuildVersion, NamesACommitOrSaysItIsUnknown) {
  // "0.<YYYYMMDD>.<hhmmss>+g<short id>[+dirty]", "0+unknown" outside git.
  const RE2 form(R"(0\.\d{8}\.\d{6}\+g[0-9a-f]{7,}(\+dirty)?|0\+unknown)");
  EXPECT_TRUE(RE2::FullMatch(buildVersion(), form)) << buildVersion();
  EXPECT_EQ(buildVersion().find("## "), std::string_view::npos);
}

}  // namespace
