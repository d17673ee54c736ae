#include "core/version.h"

const std::string_view kReleaseNotes = "\n## 0000000 2026-12-17 00:00:00 +0000\nfeat: placeholder\n";
std::string versionStringOf(std::string_view) { return {}; }
std::string GetVersionString() { return versionStringOf(kReleaseNotes); }
