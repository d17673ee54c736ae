#include "wms/undelivered_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/json_string.h"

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
  if (!directory.empty()) {
    if (auto made = tryMakeDirectories(directory, 0755); !made) {
      return failf(ErrorKind::LocalIO, "create directory {}: {}", directory, errnoText(made.error().err));
    }
  }
  const std::string path = joinPath(directory, kUndeliveredJournalName);
  const std::string line = undeliveredLine(report);
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!fd.valid()) return failf(ErrorKind::LocalIO, "open {}: {}", path, errnoText(errno));
  // One write keeps the line whole beside other appenders; a short write is finished.
  if (auto written = writeAll(fd.get(), line); !written) {
    return std::unexpected(wrapError(fmt::format("write {}", path), written.error()));
  }
  if (::fsync(fd.get()) != 0) return failf(ErrorKind::LocalIO, "fsync {}: {}", path, errnoText(errno));
  if (const int err = fd.close(); err != 0) return failf(ErrorKind::LocalIO, "write {}: {}", path, errnoText(err));
  return path;
}
