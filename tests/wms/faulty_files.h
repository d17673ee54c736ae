// A JournalFiles for tests: calls the operating system, records each successful call
// as "<op> <path>" in order, counts the bytes written to each path and the syncs, and
// fails the calls it is told to with a chosen errno ("write-half" writes half the bytes
// and reports a short write). With skipSyncs(true) an fsync is counted but not made, for
// cost counts that need no disk. Thread-safe.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "wms/journal_files.h"

class FaultyFiles final : public JournalFiles {
 public:
  // The next calls of `op` ("open", "write", "fsync", "rename", "close") on a path that
  // ends with `pathSuffix` fail with `err`; for rename the path is the target. `times`
  // of them (-1: all until clear()).
  void failNext(std::string op, std::string pathSuffix, int err, int times = -1) {
    std::lock_guard lock(mu_);
    faults_.push_back({std::move(op), std::move(pathSuffix), err, times});
  }
  void clear() {
    std::lock_guard lock(mu_);
    faults_.clear();
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void clearCalls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }
  // Bytes written (write and pwrite) to paths ending with `suffix`.
  uint64_t bytesWrittenTo(const std::string& suffix) const {
    std::lock_guard lock(mu_);
    uint64_t total = 0;
    for (const auto& [path, n] : bytes_) {
      if (path.ends_with(suffix)) total += n;
    }
    return total;
  }
  uint64_t syncs() const {
    std::lock_guard lock(mu_);
    return syncs_;
  }
  void skipSyncs(bool skip) {
    std::lock_guard lock(mu_);
    skipSyncs_ = skip;
  }

  int open(const std::string& path, int flags, mode_t mode) override {
    if (injected("open", path)) return -1;
    const int fd = JournalFiles::open(path, flags, mode);
    if (fd >= 0) note("open", path, fd);
    return fd;
  }
  ssize_t write(int fd, const void* data, size_t size) override {
    const std::string path = pathOf(fd);
    if (injected("write-half", path)) size = size / 2;
    else if (injected("write", path)) return -1;
    const ssize_t n = JournalFiles::write(fd, data, size);
    if (n >= 0) note("write", path, -1, static_cast<uint64_t>(n));
    return n;
  }
  ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) override {
    const std::string path = pathOf(fd);
    if (injected("pwrite", path)) return -1;
    const ssize_t n = JournalFiles::pwrite(fd, data, size, offset);
    if (n >= 0) note("pwrite", path, -1, static_cast<uint64_t>(n));
    return n;
  }
  int ftruncate(int fd, off_t length) override {
    const std::string path = pathOf(fd);
    if (injected("ftruncate", path)) return -1;
    const int rc = JournalFiles::ftruncate(fd, length);
    if (rc == 0) note("ftruncate", path);
    return rc;
  }
  int fsync(int fd) override {
    const std::string path = pathOf(fd);
    if (injected("fsync", path)) return -1;
    bool skip = false;
    {
      std::lock_guard lock(mu_);
      skip = skipSyncs_;
    }
    const int rc = skip ? 0 : JournalFiles::fsync(fd);
    if (rc == 0) {
      note("fsync", path);
      std::lock_guard lock(mu_);
      ++syncs_;
    }
    return rc;
  }
  int rename(const std::string& from, const std::string& to) override {
    if (injected("rename", to)) return -1;
    const int rc = JournalFiles::rename(from, to);
    if (rc == 0) note("rename", to);
    return rc;
  }
  int close(int fd) override {
    const std::string path = pathOf(fd);
    {
      std::lock_guard lock(mu_);
      paths_.erase(fd);
    }
    const int rc = JournalFiles::close(fd);
    if (rc == 0) note("close", path);
    return rc;
  }

 private:
  struct Fault {
    std::string op, suffix;
    int err;
    int times;
  };

  bool injected(const std::string& op, const std::string& path) {
    std::lock_guard lock(mu_);
    for (Fault& f : faults_) {
      if (f.op == op && f.times != 0 && path.ends_with(f.suffix)) {
        if (f.times > 0) --f.times;
        errno = f.err;
        return true;
      }
    }
    return false;
  }
  std::string pathOf(int fd) {
    std::lock_guard lock(mu_);
    const auto it = paths_.find(fd);
    return it == paths_.end() ? "?" : it->second;
  }
  void note(const std::string& op, const std::string& path, int fd = -1, uint64_t bytes = 0) {
    std::lock_guard lock(mu_);
    if (fd >= 0) paths_[fd] = path;
    bytes_[path] += bytes;
    if (!skipSyncs_) calls_.push_back(op + " " + path);  // a cost count keeps no call list
  }

  mutable std::mutex mu_;
  std::vector<Fault> faults_;
  std::map<int, std::string> paths_;
  std::vector<std::string> calls_;
  std::map<std::string, uint64_t> bytes_;
  uint64_t syncs_ = 0;
  bool skipSyncs_ = false;
};
