/*
 * Serves each TCP connection in serve(), which records the incoming bytes, searches them for the
 * command and calls the device's callback for each match. The connection list, the recorded bytes
 * and the event log sit under the device's own lock. That lock is released before notify(), the
 * log or the callback runs, so these can take it again.
 */
#include "linesim/common/command_server.h"

#include <sys/socket.h>

#include <cerrno>
#include <utility>

namespace linesim {

// serve() clears open under the same mutex before it returns, so fd is not touched here after its
// handler has ended.
void Link::shutdown() {
  MutexLock lock(writeMu);
  if (open) ::shutdown(fd, SHUT_RDWR);
}

// The handler keeps a raw pointer to the device, which stays valid when the unique_ptr is moved
// out. sync is held by reference and must outlive the server.
Result<std::unique_ptr<CommandServer>> CommandServer::start(Options options, DeviceSync& sync, OnCommand onCommand) {
  std::unique_ptr<CommandServer> device(new CommandServer(std::move(options), sync, std::move(onCommand)));
  auto server =
      TcpServer::start([d = device.get()](int fd) { d->serve(fd); }, device->options_.port, device->options_.host);
  if (!server) return std::unexpected(server.error());
  device->server_ = std::move(*server);
  return device;
}

size_t CommandServer::connectionsOpen() const {
  MutexLock lock(sync_.mu);
  return links_.size();
}

size_t CommandServer::connectionsClosed() const {
  MutexLock lock(sync_.mu);
  return closed_;
}

std::vector<std::shared_ptr<Link>> CommandServer::links() const {
  MutexLock lock(sync_.mu);
  return links_;
}

std::string CommandServer::received() const {
  MutexLock lock(sync_.mu);
  return received_;
}

void CommandServer::clearReceived() {
  MutexLock lock(sync_.mu);
  received_.clear();
}

void CommandServer::setEventLog(std::function<void(const std::string&)> log) {
  MutexLock lock(sync_.mu);
  eventLog_ = std::move(log);
}

bool CommandServer::logging() const {
  MutexLock lock(sync_.mu);
  return static_cast<bool>(eventLog_);
}

// Works on a copy, so a log that was just replaced may still receive one more line.
void CommandServer::event(const std::string& line) const {
  std::function<void(const std::string&)> log;
  {
    MutexLock lock(sync_.mu);
    log = eventLog_;
  }
  if (log) log(line);
}

void CommandServer::serve(int fd) {
  auto link = std::make_shared<Link>(fd);
  {
    MutexLock lock(sync_.mu);
    links_.push_back(link);
  }
  sync_.notify();
  event("connection opened");
  const std::string& command = options_.command;
  std::string pending;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    {
      MutexLock lock(sync_.mu);
      received_.append(chunk, static_cast<size_t>(n));
    }
    sync_.notify();
    // An empty command would match at position 0 forever without consuming anything.
    if (command.empty()) continue;
    pending.append(chunk, static_cast<size_t>(n));
    bool keepOpen = true;
    // With command "shot", the bytes "xxshotsh" cause one call and leave "sh"; a following "ot"
    // completes the second.
    for (size_t at; keepOpen && (at = pending.find(command)) != std::string::npos;) {
      pending.erase(0, at + command.size());
      keepOpen = onCommand_(*link);
    }
    if (!keepOpen) break;
    // Only the tail that may begin the next command is kept.
    if (pending.size() >= command.size()) pending.erase(0, pending.size() - (command.size() - 1));
  }
  {
    MutexLock writeLock(link->writeMu);
    link->open = false;
  }
  {
    MutexLock lock(sync_.mu);
    std::erase(links_, link);
    ++closed_;
  }
  sync_.notify();
  event("connection closed");
}

}  // namespace linesim
