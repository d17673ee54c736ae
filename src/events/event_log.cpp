#include "events/event_log.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

EventLog::EventLog(std::string logDirectory, Logger& logger, Clock& clock)
    : directory_(eventsDirectory(logDirectory)), logger_(logger), clock_(clock) {}

void EventLog::setListener(Listener listener) { listener_ = std::move(listener); }

void EventLog::append(const EventRecord& record) {
  const std::string line = eventLine(record);
  {
    MutexLock lock(mu_);
    if (Status written = writeLine(line); !written) logger_.errorf("EventLog 写入事件记录失败: {}", written.error());
  }
  if (listener_) listener_(record, std::string_view(line).substr(0, line.size() - 1));
}

Status EventLog::writeLine(std::string_view line) {
  const std::string name = eventFileName(clock_.now());
  if (!file_.valid() || name != fileName_) {
    file_.reset();
    if (Status made = makeDirectories(directory_, 0755); !made) return made;
    const std::string path = joinPath(directory_, name);
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kRecordFileMode);
    if (fd < 0) return fail(ErrorKind::LocalIO, fmt::format("open {}: {}", path, std::strerror(errno)));
    file_.reset(fd);
    fileName_ = name;
  }
  // One write, so concurrent readers see whole lines. A short write (a full disk) leaves a
  // cut line: the next record starts on a line of its own, so only the cut one is lost
  // (readers skip it).
  std::string joined;
  if (cut_) {
    joined.reserve(line.size() + 1);
    joined.append(1, '\n').append(line);
    line = joined;
  }
  const ssize_t n = ::write(file_.get(), line.data(), line.size());
  if (n == static_cast<ssize_t>(line.size())) {
    cut_ = false;
    return {};
  }
  const int err = n < 0 ? errno : ENOSPC;
  if (n > 0) cut_ = true;
  return fail(ErrorKind::LocalIO, fmt::format("write {}: {}", joinPath(directory_, fileName_), std::strerror(err)));
}
