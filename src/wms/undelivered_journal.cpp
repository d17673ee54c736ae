#include "wms/undelivered_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "log/json.h"

namespace {

// mkdir -p with mode 0755 for each created level.
Status makeDirectories(const std::string& directory) {
  for (size_t pos = 1; pos <= directory.size(); ++pos) {
    if (pos != directory.size() && directory[pos] != '/') continue;
    const std::string prefix = directory.substr(0, pos);
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
      return failf(ErrorKind::LocalIO, "create directory {}: {}", directory, errnoText(errno));
    }
  }
  struct stat st {};
  if (::stat(directory.c_str(), &st) != 0) return failf(ErrorKind::LocalIO, "create directory {}: {}", directory, errnoText(errno));
  if (!S_ISDIR(st.st_mode)) return failf(ErrorKind::LocalIO, "create directory {}: {}", directory, errnoText(ENOTDIR));
  return {};
}

}  // namespace

std::string undeliveredLine(const UndeliveredReport& report) {
  const std::time_t t = std::chrono::system_clock::to_time_t(report.time);
  std::tm tm{};
  localtime_r(&t, &tm);
  std::string line;
  fmt::format_to(std::back_inserter(line), R"({{"time":"{:04}-{:02}-{:02} {:02}:{:02}:{:02}","containerCode":)",
                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  appendJsonString(line, report.containerCode);
  line.append(R"(,"locationCode":)");
  appendJsonString(line, report.locationCode);
  line.append(R"(,"pictureUrl":)");
  appendJsonString(line, report.pictureUrl);
  line.append(R"(,"error":)");
  appendJsonString(line, report.error);
  line.append("}\n");
  return line;
}

Result<std::string> appendUndeliveredReport(const std::string& directory, const UndeliveredReport& report) {
  std::string path;
  if (directory.empty()) {
    path = std::string(kUndeliveredJournalName);
  } else {
    if (auto made = makeDirectories(directory); !made) return std::unexpected(made.error());
    path = directory;
    if (path.back() != '/') path.push_back('/');
    path.append(kUndeliveredJournalName);
  }
  const std::string line = undeliveredLine(report);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return failf(ErrorKind::LocalIO, "open {}: {}", path, errnoText(errno));
  // One write keeps the line whole beside other appenders; a short write is finished.
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      return failf(ErrorKind::LocalIO, "write {}: {}", path, errnoText(err));
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return failf(ErrorKind::LocalIO, "fsync {}: {}", path, errnoText(err));
  }
  if (::close(fd) != 0) return failf(ErrorKind::LocalIO, "write {}: {}", path, errnoText(errno));
  return path;
}
