// The serving side of a device that is told what to do with a command text, like a
// barcode scanner's trigger or a camera's shot command: a TcpServer whose connections
// read bytes, record them, and call the device once for every occurrence of the command
// in the stream (also when it arrives split over several segments).
//
// It keeps the list of open connections (so a device can send to all of them
// unprompted), every byte received, the count of closed connections and the optional
// event log. Its state is guarded by the owning device's DeviceSync, which it notifies on
// every change, so the device's waitFor() sees connections and bytes as they come.
// Thread-safe; stop() (or the destructor) closes every connection and joins its thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/mutex.h"
#include "linesim/common/device_sync.h"
#include "linesim/common/tcp_server.h"

namespace linesim {

// One open connection. Its own thread answers commands; unprompted sends (a push, a
// shot without a command) come from other threads, so every write holds writeMu.
struct Link {
  explicit Link(int socket) : fd(socket) {}
  const int fd;
  Mutex writeMu;
  bool open GUARDED_BY(writeMu) = true;
  // Bytes held back to go out before the next answer (the rest of a split reply).
  std::string held GUARDED_BY(writeMu);

  // Shuts the connection down unless it has closed already; its thread then ends.
  void shutdown() EXCLUDES(writeMu);
};

class CommandServer {
 public:
  // Called on the connection's thread for each command found; false closes the
  // connection (the remaining bytes are not looked at).
  using OnCommand = std::function<bool(Link& link)>;
  struct Options {
    std::string host = "127.0.0.1";
    uint16_t port = 0;
    std::string command;  // empty: bytes are only recorded
  };

  [[nodiscard]] static Result<std::unique_ptr<CommandServer>> start(Options options, DeviceSync& sync,
                                                                    OnCommand onCommand);
  ~CommandServer() { stop(); }
  CommandServer(const CommandServer&) = delete;
  CommandServer& operator=(const CommandServer&) = delete;

  [[nodiscard]] uint16_t port() const { return server_->port(); }
  [[nodiscard]] size_t connectionsAccepted() const { return server_->acceptedCount(); }
  [[nodiscard]] size_t connectionsOpen() const EXCLUDES(sync_.mu);
  [[nodiscard]] size_t connectionsClosed() const EXCLUDES(sync_.mu);
  // The connections open now.
  [[nodiscard]] std::vector<std::shared_ptr<Link>> links() const EXCLUDES(sync_.mu);
  // Every byte received so far, all connections together.
  [[nodiscard]] std::string received() const EXCLUDES(sync_.mu);
  void clearReceived() EXCLUDES(sync_.mu);
  void dropConnections() { server_->dropConnections(); }

  // Receives one human-readable line per event (for the command-line tools).
  void setEventLog(std::function<void(const std::string& line)> log) EXCLUDES(sync_.mu);
  [[nodiscard]] bool logging() const EXCLUDES(sync_.mu);
  void event(const std::string& line) const EXCLUDES(sync_.mu);

  void stop() { server_->stop(); }

 private:
  CommandServer(Options options, DeviceSync& sync, OnCommand onCommand)
      : options_(std::move(options)), sync_(sync), onCommand_(std::move(onCommand)) {}
  void serve(int fd) EXCLUDES(sync_.mu);

  const Options options_;
  DeviceSync& sync_;
  const OnCommand onCommand_;
  std::unique_ptr<TcpServer> server_;
  std::vector<std::shared_ptr<Link>> links_ GUARDED_BY(sync_.mu);
  std::string received_ GUARDED_BY(sync_.mu);
  size_t closed_ GUARDED_BY(sync_.mu) = 0;
  std::function<void(const std::string&)> eventLog_ GUARDED_BY(sync_.mu);
};

}  // namespace linesim
