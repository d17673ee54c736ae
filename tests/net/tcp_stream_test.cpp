#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "linesim/common/tcp_server.h"
#include "net/tcp_stream.h"

using namespace std::chrono_literals;

namespace {

TEST(TcpStream, ConnectRefusedNamesEndpoint) {
  // Take a free port, then close it so nothing listens there.
  auto server = linesim::TcpServer::start([](int) {});
  ASSERT_TRUE(server);
  const uint16_t port = (*server)->port();
  (*server)->stop();
  server->reset();
  auto s = net::TcpStream::connect("127.0.0.1", port, 2s);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, fmt::format("dial tcp 127.0.0.1:{}: Connection refused", port));
}

TEST(TcpStream, ResolvesLocalhostAndRejectsBadPort) {
  auto server = linesim::TcpServer::start([](int) {});
  ASSERT_TRUE(server);
  auto s = net::TcpStream::connect("localhost", (*server)->port(), 2s);
  EXPECT_TRUE(s) << s.error().message;
  auto bad = net::TcpStream::connect("127.0.0.1", 70000, 2s);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "dial tcp 127.0.0.1:70000: invalid port");
}

TEST(TcpStream, ReadTimesOutThenReadsEchoThenSeesEof) {
  std::atomic<bool> release{false};
  auto server = linesim::TcpServer::start([&](int fd) {
    uint8_t buf[4];
    if (!linesim::readExactFd(fd, buf)) return;
    while (!release.load()) std::this_thread::sleep_for(1ms);
    (void)linesim::writeAllFd(fd, std::span<const uint8_t>(buf, 2));
    ::shutdown(fd, SHUT_WR);
  });
  ASSERT_TRUE(server);
  auto s = net::TcpStream::connect("127.0.0.1", (*server)->port(), 2s);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->writeAll(std::string_view("ping"), net::deadlineIn(1s)));
  std::vector<uint8_t> buf(4);
  auto r = s->readExact(buf, net::deadlineIn(50ms));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, fmt::format("read tcp 127.0.0.1:{}: i/o timeout", (*server)->port()));
  release = true;
  auto r2 = s->readExact(buf, net::deadlineIn(2s));
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message, "unexpected EOF");
  auto r3 = s->readExact(buf, net::deadlineIn(2s));
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().message, "EOF");
  EXPECT_TRUE(s->close());
  EXPECT_FALSE(s->isOpen());
}

}  // namespace
