/*
 * Forwards each file operation to the system call or C library function of the same name,
 * unchanged.
 */
#include "wms/journal_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

// The leading :: matters: without it the name would find this member, and the call would recurse.
int JournalFiles::open(const std::string& path, int flags, mode_t mode) { return ::open(path.c_str(), flags, mode); }

ssize_t JournalFiles::write(int fd, const void* data, size_t size) { return ::write(fd, data, size); }

ssize_t JournalFiles::pwrite(int fd, const void* data, size_t size, off_t offset) {
  return ::pwrite(fd, data, size, offset);
}

int JournalFiles::ftruncate(int fd, off_t length) { return ::ftruncate(fd, length); }

int JournalFiles::fsync(int fd) { return ::fsync(fd); }

int JournalFiles::rename(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str());
}

int JournalFiles::close(int fd) { return ::close(fd); }

// Built on the first call and shared by every caller afterwards.
JournalFiles& JournalFiles::system() {
  static JournalFiles files;
  return files;
}
