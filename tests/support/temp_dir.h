// A fresh directory under the system's temporary directory for one test (or benchmark),
// removed with its contents when the object goes. Owned by one thread.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

class TempDir {
 public:
  // Aborts the program when no directory can be made: nothing could run without one.
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "scanbridge-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    path_ = pattern;
  }
  ~TempDir() {
    namespace fs = std::filesystem;
    std::error_code ignored;
    // A test may have taken permissions away; give them back so removal succeeds.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // "<path>/<name>" as text, for messages and string-based helpers.
  [[nodiscard]] std::string operator/(std::string_view name) const { return path_.string() + "/" + std::string(name); }

 private:
  std::filesystem::path path_;
};
