/*
 * Exercises net::TcpStream over real loopback sockets against small in-process servers whose
 * handlers play the peer. A handler first takes the client's 4-byte request and then stays silent,
 * answers in part, closes or resets, while the client reads against a deadline. The tests pin down
 * the exact error texts and the error kinds, since a time-out, a clean end, an end in mid-answer
 * and a reset must stay distinguishable. Bad ports, refused connects and a stream that was never
 * connected are covered as well.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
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
  // Destroys the server itself; the port was copied above because it is still needed for the
  // connect.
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
  // 70000 does not fit 16 bits; it must be rejected and reported as given, not wrapped to 4464.
  auto bad = net::TcpStream::connect("127.0.0.1", 70000, 2s);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "dial tcp 127.0.0.1:70000: invalid port");
}

TEST(TcpStream, ReadTimesOutThenReadsEchoThenSeesEof) {
  // Holds the peer back until the first read has timed out, so that time-out does not depend on
  // scheduling. The peer then sends two of the four bytes asked for and ends its side.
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
  // The time-out left the stream usable. This read gets two bytes and then the end, which makes it
  // "unexpected"; the next one gets no byte at all and reports a plain "EOF".
  auto r2 = s->readExact(buf, net::deadlineIn(2s));
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message, "unexpected EOF");
  auto r3 = s->readExact(buf, net::deadlineIn(2s));
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().message, "EOF");
  EXPECT_TRUE(s->close());
  EXPECT_FALSE(s->isOpen());
}

// Each way a peer can fail a request, with the error text and the kind the reader gets.
TEST(TcpStream, ReadFailuresCarryTheirKind) {
  struct Case {
    std::string name;
    std::function<void(int fd)> peer;  // runs once the 4-byte request is in
    std::string error;                 // "{ep}" stands for host:port
    ErrorKind kind;
  };
  // Two of the four bytes the client asks for. The peers capture it by reference, so it has to
  // outlive the cases.
  const uint8_t half[2] = {1, 2};
  const std::vector<Case> cases = {
      {"silent",
       [](int fd) {
         uint8_t b;
         (void)linesim::readExactFd(fd, {&b, 1});
       },  // until the client goes
       "read tcp {ep}: i/o timeout", ErrorKind::TimedOut},
      {"closes", [](int fd) { ::shutdown(fd, SHUT_WR); }, "EOF", ErrorKind::LinkBroken},
      {"closes mid-answer",
       [&](int fd) {
         (void)linesim::writeAllFd(fd, half);
         ::shutdown(fd, SHUT_WR);
       },
       "unexpected EOF", ErrorKind::LinkBroken},
      // A reset is not a close: it keeps the system's text even after part of the answer.
      {"resets mid-answer",
       [&](int fd) {
         (void)linesim::writeAllFd(fd, half);
         // Lingering switched on with zero seconds makes close() discard the connection instead of
         // ending it in order.
         const linger abort{1, 0};
         (void)setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);  // the close sends RST
       },
       "read tcp {ep}: Connection reset by peer", ErrorKind::LinkBroken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The request is read in full before the peer acts, because closing a socket with unread input
    // can itself cause a reset and blur the cases.
    auto server = linesim::TcpServer::start([&](int fd) {
      uint8_t request[4];
      if (linesim::readExactFd(fd, request)) c.peer(fd);
    });
    ASSERT_TRUE(server);
    auto s = net::TcpStream::connect("127.0.0.1", (*server)->port(), 2s);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->writeAll(std::string_view("ping"), net::deadlineIn(1s)));
    std::vector<uint8_t> buf(4);
    // Only the silent peer has to run into its deadline, so that one is short; the others get
    // ample time on a slow machine.
    auto r = s->readExact(buf, net::deadlineIn(c.kind == ErrorKind::TimedOut ? 50ms : 5s));
    ASSERT_FALSE(r);
    std::string expected = c.error;
    // The port differs on each run, so the endpoint is filled in at run time.
    if (auto at = expected.find("{ep}"); at != std::string::npos) expected.replace(at, 4, s->endpoint());
    EXPECT_EQ(r.error().message, expected);
    EXPECT_TRUE(r.error().is(c.kind));
  }

  // Connections that cannot be made.
  auto bad = net::TcpStream::connect("127.0.0.1", -1, 2s);
  // An impossible port is a configuration error, while a refused connect counts as a broken link.
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(ErrorKind::Config)) << bad.error().message;
  auto server = linesim::TcpServer::start([](int) {});
  ASSERT_TRUE(server);
  const uint16_t port = (*server)->port();
  (*server)->stop();
  auto refused = net::TcpStream::connect("127.0.0.1", port, 2s);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrorKind::LinkBroken)) << refused.error().message;
  // Never connected: a write has to return an error and not touch a descriptor.
  net::TcpStream closed;
  EXPECT_TRUE(closed.writeAll(std::string_view("x"), net::deadlineIn(1s)).error().is(ErrorKind::LinkBroken));
}

}  // namespace
