// The S7 client against an independent peer: the snap7 library's server (node-snap7, installed
// by scripts/setup.sh into tests/s7/peer/node_modules), run as a child process from
// tests/s7/peer/snap7_server.js on loopback. The script's standard input and output are a
// control channel: it sets and shows the bytes of its data blocks behind the client's back.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "s7/s7_client.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

const std::string kPeerDir = std::string(SCANBRIDGE_SOURCE_DIR) + "/tests/s7/peer";

// The blocks the peer registers: DB 1 of 64 bytes, and DB 2 larger than one read reply
// carries. Byte i of each starts as i & 0xFF.
const std::vector<std::string> kBlocks = {"1:64", "2:1000"};

// `node` on the PATH, or empty.
std::string findNode() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    if (dir.empty()) continue;
    const std::string candidate = dir + "/node";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// Why the peer cannot run here, or empty when it can.
std::string peerMissing(const std::string& node) {
  if (node.empty()) return "node is not on the PATH";
  const std::string check =
      "'" + node + "' -e \"require(process.argv[1])\" '" + kPeerDir + "/node_modules/node-snap7' >/dev/null 2>&1";
  if (std::system(check.c_str()) != 0) {
    return "node-snap7 is not installed in " + kPeerDir + "/node_modules (bash scripts/setup.sh installs it)";
  }
  return {};
}

// Continuous integration sets CI=true: there a missing peer is a failure, not a skip.
bool inCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

Bytes fromHex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string toHex(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

// The bytes the peer starts with from `offset`.
Bytes initial(size_t offset, size_t count) {
  Bytes out(count);
  for (size_t i = 0; i < count; ++i) out[i] = static_cast<uint8_t>((offset + i) & 0xFF);
  return out;
}

// The server process: started on a free loopback port, stopped by its PID.
class Snap7Server {
 public:
  ~Snap7Server() { stop(); }

  ::testing::AssertionResult start(const std::string& node) {
    int toChild[2], fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) {
      return ::testing::AssertionFailure() << "pipe failed";
    }
    std::vector<std::string> args = {node, kPeerDir + "/snap7_server.js", "0"};
    args.insert(args.end(), kBlocks.begin(), kBlocks.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(toChild[0], 0);
      ::dup2(fromChild[1], 1);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(node.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    in_ = toChild[1];
    out_ = fromChild[0];
    if (pid_ < 0) return ::testing::AssertionFailure() << "fork failed";
    const std::string line = readLine(20s);
    if (line.rfind("ready ", 0) != 0) return ::testing::AssertionFailure() << "the server did not start: " << line;
    port_ = std::stoi(line.substr(6));
    return ::testing::AssertionSuccess();
  }

  // "get DB OFFSET LEN": the bytes as the server holds them.
  ::testing::AssertionResult get(int db, size_t offset, size_t count, Bytes& out) {
    std::string answer;
    if (auto sent = command(fmt("get", db, offset, std::to_string(count)), answer); !sent) return sent;
    if (answer.rfind("error", 0) == 0 || answer.size() != 2 * count) {
      return ::testing::AssertionFailure() << "server answered: " << answer;
    }
    out = fromHex(answer);
    return ::testing::AssertionSuccess();
  }

  // "set DB OFFSET HEX", answered "ok".
  ::testing::AssertionResult set(int db, size_t offset, const Bytes& bytes) {
    std::string answer;
    if (auto sent = command(fmt("set", db, offset, toHex(bytes)), answer); !sent) return sent;
    if (answer != "ok") return ::testing::AssertionFailure() << "server answered: " << answer;
    return ::testing::AssertionSuccess();
  }

  int port() const { return port_; }

  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    in_ = out_ = -1;
  }

 private:
  static std::string fmt(const char* verb, int db, size_t offset, const std::string& last) {
    return std::string(verb) + " " + std::to_string(db) + " " + std::to_string(offset) + " " + last + "\n";
  }

  ::testing::AssertionResult command(const std::string& line, std::string& answer) {
    if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      return ::testing::AssertionFailure() << "write to server failed";
    }
    answer = readLine(10s);
    return ::testing::AssertionSuccess();
  }

  std::string readLine(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::string line;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return line + " (timed out)";
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char c = 0;
      if (::read(out_, &c, 1) != 1) return line + " (server ended)";
      if (c == '\n') return line;
      line.push_back(c);
    }
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int port_ = 0;
};

class Snap7Test : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string node = findNode();
    if (const std::string missing = peerMissing(node); !missing.empty()) {
      if (inCi()) FAIL() << "the snap7 peer is required in CI (CI=true): " << missing;
      GTEST_SKIP() << missing;
    }
    ASSERT_TRUE(server.start(node));
    transport = std::make_shared<s7::Transport>("127.0.0.1", server.port(), 0, 1);
    const auto connected = transport->connect();
    ASSERT_TRUE(connected) << connected.error().message;
    client = std::make_unique<s7::Client>(transport);
  }

  Snap7Server server;
  std::shared_ptr<s7::Transport> transport;
  std::unique_ptr<s7::Client> client;
};

TEST_F(Snap7Test, ReadsWhatTheServerHolds) {
  ASSERT_TRUE(server.set(1, 10, {0xDE, 0xAD, 0xBE, 0xEF}));
  struct Case {
    int db;
    size_t offset, count;
  };
  const std::vector<Case> cases = {
      {1, 10, 4},    // the bytes just set
      {1, 0, 64},    // the whole block
      {1, 63, 1},    // its last byte
      {2, 0, 1000},  // more than one reply carries: read in chunks
      {2, 500, 462},
  };
  EXPECT_EQ(transport->pduLength(), 480);
  for (const auto& c : cases) {
    SCOPED_TRACE("DB " + std::to_string(c.db) + " from " + std::to_string(c.offset));
    Bytes expected;
    ASSERT_TRUE(server.get(c.db, c.offset, c.count, expected));
    Bytes out(c.count);
    const auto read = client->readDB(c.db, static_cast<int64_t>(c.offset), out);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(out, expected);
  }
  // The bytes set are what the client sees, not only what the server shows.
  Bytes set(4);
  ASSERT_TRUE(client->readDB(1, 10, set));
  EXPECT_EQ(set, (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));
}

TEST_F(Snap7Test, WritesReadBackThroughTheServerAndTheClient) {
  struct Case {
    int db;
    size_t offset;
    Bytes bytes;
  };
  const std::vector<Case> cases = {
      {1, 5, {0xA5}},              // one byte
      {1, 20, {0x12, 0x34}},       // a word, high byte first
      {1, 62, {0xFF, 0x00}},       // the block's last word
      {2, 100, Bytes(452, 0x5A)},  // the most one write carries
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("DB " + std::to_string(c.db) + " at " + std::to_string(c.offset));
    const auto written = client->writeDB(c.db, static_cast<int64_t>(c.offset), c.bytes);
    ASSERT_TRUE(written) << written.error().message;
    // The server holds the bytes written; the byte before them is as it was.
    Bytes held, before;
    ASSERT_TRUE(server.get(c.db, c.offset, c.bytes.size(), held));
    EXPECT_EQ(held, c.bytes);
    ASSERT_TRUE(server.get(c.db, c.offset - 1, 1, before));
    EXPECT_EQ(before, initial(c.offset - 1, 1));
    Bytes back(c.bytes.size());
    const auto read = client->readDB(c.db, static_cast<int64_t>(c.offset), back);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(back, c.bytes);
  }
  Bytes after;
  ASSERT_TRUE(server.get(1, 22, 1, after));
  EXPECT_EQ(after, initial(22, 1));
}

// A request the server refuses gets its item's return code as the error; the reply lines
// up with the request, so the connection stays open and serves the next request.
TEST_F(Snap7Test, RefusedRequestsKeepTheConnection) {
  struct Case {
    std::string name;
    bool write;
    int db;
    int64_t offset;
    size_t count;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"write to a block the server lacks", true, 3, 0, 1, "CPU : Item not available"},
      {"word write to a block the server lacks", true, 99, 4, 2, "CPU : Item not available"},
      {"write past the block's end", true, 1, 63, 2, "CPU : Address out of range"},
      {"read of a block the server lacks", false, 3, 0, 1, "CPU : Item not available"},
      {"read past the block's end", false, 1, 60, 8, "CPU : Address out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes(c.count, 0x77);
    const auto done = c.write ? client->writeDB(c.db, c.offset, bytes) : client->readDB(c.db, c.offset, bytes);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, c.error);
    EXPECT_TRUE(done.error().is(ErrorKind::Refused));
    EXPECT_TRUE(transport->isOpen());
    Bytes out(4);
    const auto next = client->readDB(1, 0, out);
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(out, initial(0, 4));
  }
  // Nothing of the refused writes reached the block.
  Bytes tail;
  ASSERT_TRUE(server.get(1, 60, 4, tail));
  EXPECT_EQ(tail, initial(60, 4));
}

// A write longer than one telegram carries is refused before anything is sent.
TEST_F(Snap7Test, OversizedWriteIsRefusedBeforeSending) {
  const Bytes bytes(453, 0x11);
  const auto written = client->writeDB(2, 0, bytes);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "s7: write of '453' bytes does not fit the PDU '480' (at most '452' bytes)");
  EXPECT_TRUE(written.error().is(ErrorKind::Config));
  Bytes held;
  ASSERT_TRUE(server.get(2, 0, 4, held));
  EXPECT_EQ(held, initial(0, 4));
  EXPECT_TRUE(transport->isOpen());
}

}  // namespace
