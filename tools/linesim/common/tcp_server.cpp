/*
 * Runs a listener with one accepting thread and one thread per connection, and gives handlers
 * blocking read and write helpers. start() returns a server only once its socket is listening; the
 * accept loop then registers each connection's socket and thread under mu_. stop() ends the accept
 * loop first, then shuts the open sockets down so that blocked handlers return, and joins their
 * threads.
 */
#include "linesim/common/tcp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace linesim {

Result<std::unique_ptr<TcpServer>> TcpServer::start(Handler handler, uint16_t port, const std::string& host) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failf("socket: {}", errnoText(errno));
  const int one = 1;
  (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    ::close(fd);
    return failf("bad listen address {}", host);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    // Saved first because close() may change errno.
    const int err = errno;
    ::close(fd);
    return failf("listen {}:{}: {}", host, port, errnoText(err));
  }
  // Reads back the bound address, since port 0 lets the system choose and port() must report the
  // real number.
  socklen_t len = sizeof addr;
  (void)getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::unique_ptr<TcpServer> server(new TcpServer(fd, ntohs(addr.sin_port), std::move(handler)));
  server->acceptThread_ = std::thread([s = server.get()] { s->acceptLoop(); });
  return server;
}

TcpServer::TcpServer(int listenFd, uint16_t port, Handler handler)
    : listenFd_(listenFd), port_(port), handler_(std::move(handler)) {}

TcpServer::~TcpServer() { stop(); }

void TcpServer::acceptLoop() {
  while (!stopping_.load()) {
    pollfd p{listenFd_, POLLIN, 0};
    // The 50 ms bound lets the loop notice stopping_ even when nobody connects.
    const int rc = ::poll(&p, 1, 50);
    if (rc <= 0) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int one = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ++accepted_;
    MutexLock lock(mu_);
    if (stopping_.load()) {
      ::close(fd);
      break;
    }
    openFds_.push_back(fd);
    connThreads_.emplace_back([this, fd] {
      handler_(fd);
      MutexLock inner(mu_);
      // Removed and closed under one lock, so stop() and dropConnections() cannot shut down a
      // descriptor number the system has already given to something else.
      openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
      ::close(fd);
    });
  }
}

void TcpServer::dropConnections() {
  MutexLock lock(mu_);
  for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
}

void TcpServer::stop() {
  if (stopping_.exchange(true)) return;
  if (acceptThread_.joinable()) acceptThread_.join();
  ::close(listenFd_);
  std::vector<std::thread> threads;
  {
    MutexLock lock(mu_);
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
    // Taken out so the joins run without mu_, which each connection thread needs in order to
    // finish. A handler must not call stop(), as its thread would wait for itself.
    threads.swap(connThreads_);
  }
  for (auto& t : threads) t.join();
}

bool readExactFd(int fd, std::span<uint8_t> buffer) {
  size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n = ::recv(fd, buffer.data() + done, buffer.size() - done, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      return false;
    }
  }
  return true;
}

bool writeAllFd(int fd, std::span<const uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL makes a write to a closed connection fail with an error instead of raising
    // SIGPIPE, which by default ends the process.
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

bool sendAll(int fd, std::string_view data) {
  return writeAllFd(fd, std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

}  // namespace linesim
