// The release notes built into the program and the version text derived from them.
#pragma once

#include <string>
#include <string_view>

// The release notes: a line feed, then entries newest first, separated by blank lines.
extern const std::string_view kReleaseNotes;

// The version text of the given notes: the first three line-feed-separated pieces,
// empty pieces dropped, joined with one space.
[[nodiscard]] std::string versionStringOf(std::string_view notes);

// versionStringOf(kReleaseNotes).
[[nodiscard]] std::string GetVersionString();
