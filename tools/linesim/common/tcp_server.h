// A small threaded TCP server for the simulators: listens on a loopback address (port 0
// picks a free one), runs a handler for each accepted connection in a thread of its own,
// and on stop() closes the listener, shuts every connection down and joins all threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/mutex.h"

namespace linesim {

class TcpServer {
 public:
  // Called in the connection's own thread with the connected socket; the server closes
  // the socket after the handler returns. Handlers return when a read fails, which
  // stop() and dropConnections() bring about.
  using Handler = std::function<void(int fd)>;

  [[nodiscard]] static Result<std::unique_ptr<TcpServer>> start(Handler handler, uint16_t port = 0,
                                                                const std::string& host = "127.0.0.1");
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  [[nodiscard]] uint16_t port() const { return port_; }
  // Connections accepted so far.
  [[nodiscard]] size_t acceptedCount() const { return accepted_.load(); }
  // Shuts down every open connection (the peer sees the connection close).
  void dropConnections() EXCLUDES(mu_);
  void stop() EXCLUDES(mu_);

 private:
  TcpServer(int listenFd, uint16_t port, Handler handler);
  void acceptLoop() EXCLUDES(mu_);

  int listenFd_;
  uint16_t port_;
  Handler handler_;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> accepted_{0};
  std::thread acceptThread_;
  Mutex mu_;
  std::vector<int> openFds_ GUARDED_BY(mu_);
  std::vector<std::thread> connThreads_ GUARDED_BY(mu_);
};

// Blocking helpers for handlers. readExactFd returns false on EOF or error.
bool readExactFd(int fd, std::span<uint8_t> buffer);
bool writeAllFd(int fd, std::span<const uint8_t> data);
// writeAllFd for text.
bool sendAll(int fd, std::string_view data);

}  // namespace linesim
