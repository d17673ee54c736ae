// The file operations of the undelivered-reports journal, as a seam tests can replace.
//
// Everything the journal does to make a report durable (open, write, pwrite, ftruncate,
// fsync, rename, the fsync of the directory, close) goes through one JournalFiles, so a test can derive
// from it and make a chosen call fail (an fsync that reports EIO, a refused rename) or
// record the calls in order. JournalFiles::system() calls the operating system. Each
// method returns what the system call returns and leaves errno set on failure. The
// system instance has no state and may be used from any thread; a test's subclass says
// its own thread-safety.
#pragma once

#include <sys/types.h>

#include <string>

class JournalFiles {
 public:
  virtual ~JournalFiles() = default;

  virtual int open(const std::string& path, int flags, mode_t mode);
  virtual ssize_t write(int fd, const void* data, size_t size);
  virtual ssize_t pwrite(int fd, const void* data, size_t size, off_t offset);
  virtual int ftruncate(int fd, off_t length);
  virtual int fsync(int fd);
  virtual int rename(const std::string& from, const std::string& to);
  virtual int close(int fd);

  // The shared instance that calls the operating system.
  static JournalFiles& system();
};
