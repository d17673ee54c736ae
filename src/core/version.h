// The release notes built into the program and the version text derived from them.
#pragma once

#include <string>
#include <string_view>

// The release notes: a line feed, then entries newest first, separated by blank lines.
// The newest entry is the build's own: the commit built, and buildVersion() as summary.
extern const std::string_view kReleaseNotes;

// The version text of the given notes: the first three line-feed-separated pieces,
// empty pieces dropped, joined with one space.
[[nodiscard]] std::string versionStringOf(std::string_view notes);

// versionStringOf(kReleaseNotes).
[[nodiscard]] std::string GetVersionString();

// The version of the commit this program was built from, as the Debian package carries
// it: "0.<YYYYMMDD>.<hhmmss>+g<short id>" (UTC commit time), "+dirty" appended when
// tracked files had changed, "0+unknown" when built outside a git tree.
[[nodiscard]] std::string_view buildVersion();
