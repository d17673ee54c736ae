// End-to-end start-up of the real service binary, each run in a fresh working directory.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/service_process.h"
#include "core/version.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kExitLimit = 30s;  // generous: the sanitizer build starts slowly
// Bounds the wait for a line in main.log, where kExitLimit bounds the wait for the process to end;
// running out fails the test instead of hanging it.
constexpr auto kLineLimit = 30s;

// A configuration whose devices are all on loopback ports where nothing is expected to
// answer; `protocolMember` is inserted as is (empty: no protocol key).
std::string loopbackConfig(const std::string& protocolMember,
                           const std::string& logMembers = "\"directory\":\"./logs\"") {
  std::string json = "{";
  // The comma goes in only with a member, so an empty argument still gives valid JSON. The
  // argument may hold several members, comma-separated, and they come ahead of the defaults below.
  if (!protocolMember.empty()) json += protocolMember + ",";
  json += R"("s7":{"host":"127.0.0.1","port":1},"modbus":{"host":"127.0.0.1","port":1},)"
          R"("scanner":{"host":"127.0.0.1","port":1,"scanner_host":"127.0.0.1","scanner_port":1},)"
          R"("camera":{"camera_host":"127.0.0.1","camera_port":1},"wms":{"api_url":"http://127.0.0.1:1/"},)"
          R"("log":{)" +
          logMembers + "}}";
  return json;
}

// The "level" and "msg" members of the JSON lines of a log text, as "level msg"; an
// unparsable line fails the test.
std::vector<std::string> messages(const std::string& text) {
  std::vector<std::string> msgs;
  size_t start = 0;
  // Only text closed by a newline is parsed. The log is read while the service is still writing
  // it, so a half-written last line is left for the next read instead of failing the test.
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    // The last argument turns exceptions off: bad JSON comes back as a discarded value.
    auto line = nlohmann::json::parse(text.substr(start, end - start), nullptr, false);
    // EXPECT and not ASSERT, because ASSERT returns without a value and so does not compile in a
    // function that returns a vector.
    EXPECT_FALSE(line.is_discarded()) << text.substr(start, end - start);
    if (line.is_discarded()) continue;
    msgs.push_back(line.value("level", "") + " " + line.value("msg", ""));
  }
  return msgs;
}

// Compares whole "level msg" strings, so a wanted text that is only part of a longer message does
// not count.
bool contains(const std::vector<std::string>& lines, const std::string& wanted) {
  return std::find(lines.begin(), lines.end(), wanted) != lines.end();
}

// The local ports on which process `pid` has a listening TCP socket.
std::vector<std::string> listeningPorts(pid_t pid) {
  // A socket descriptor says nothing about its port; the inode number is what links it to the
  // kernel's TCP tables read below.
  std::set<std::string> inodes;
  std::error_code ec;
  // With `ec`, a directory that cannot be opened gives an empty loop instead of an exception, and
  // the result is then the same as for a process without listeners.
  for (const auto& fd : fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    const std::string target = fs::read_symlink(fd.path(), ec).string();
    // The link reads like "socket:[12345]", 14 characters: the prefix takes 8, and 14 - 9 = 5
    // leaves out the closing bracket, giving "12345".
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::vector<std::string> ports;
  for (const char* table : {"tcp", "tcp6"}) {
    // This table covers the whole network namespace of the process, not just its own sockets,
    // hence the match by inode.
    std::istringstream lines(readFile(fmt::format("/proc/{}/net/{}", pid, table)));
    std::string line;
    std::getline(lines, line);  // column titles
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      // The title row has twelve names, but the two queue sizes are joined by a colon into one
      // word, as are the two timer values, so the inode is the tenth word.
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state == "0A" && inodes.contains(inode)) ports.push_back(local);
    }
  }
  return ports;
}

// The check above would pass vacuously if it could not see listeners at all.
TEST(ListeningPorts, SeesAListenerOfThisProcess) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 here, so the kernel picks a free one; getsockname below finds out which.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const auto ports = listeningPorts(::getpid());
  ::close(fd);
  EXPECT_EQ(ports, std::vector<std::string>{fmt::format("0100007F:{:04X}", ntohs(addr.sin_port))});
}

// Gives each test one working directory of its own. Tests that loop over cases make a TempDir per
// case instead, so that no config.json or log carries over from one case to the next.
class Startup : public ::testing::Test {
 protected:
  fs::path dir() const { return work_.path(); }
  // Whatever the service is to find at start-up, config.json above all, has to be in dir() before
  // this call. The caller holds the process in a local variable, so it goes before the fixture and
  // its directory do.
  std::unique_ptr<ServiceProcess> start() { return std::make_unique<ServiceProcess>(SCANBRIDGE_BINARY, dir()); }
  TempDir work_;
};

// The error is expected on standard output with standard error empty, and the missing logs
// directory shows that the configuration is read before logging is set up.
TEST_F(Startup, MissingConfigPrintsTheOpenErrorAndCreatesNoLogs) {
  auto service = start();
  auto end = service->waitExit(kExitLimit);
  ASSERT_TRUE(end.has_value()) << "service did not exit";
  EXPECT_TRUE(end->exited);
  EXPECT_EQ(end->status, 1);
  EXPECT_EQ(service->out(), "加载配置文件失败: 打开配置文件失败: open config.json: No such file or directory\n");
  EXPECT_EQ(service->err(), "");
  EXPECT_FALSE(fs::exists(dir() / "logs"));
}

// How a test lays down config.json.
enum class Make { File, Directory, Fifo };

TEST_F(Startup, BadConfigPrintsOneLineAndExitsWithStatusOne) {
  struct Case {
    std::string name;
    std::string bytes;  // written as config.json when `make` is File
    Make make = Make::File;
    std::string message;  // start of the line after "加载配置文件失败: "
  };
  // A parser that recursed once per bracket could run out of stack at this depth; the cases using
  // it want an ordinary error line and status 1 instead of a signal.
  const std::string deep(200000, '[');
  // Columns count bytes from 1. In the malformed case the comma is byte 17 and the brace after it
  // 18; in the unclosed arrays 5 + 200000 bytes are read and the end is met at 200006; in the
  // UTF-8 case \xC3 is byte 14 and the byte that cannot follow it 15. The binary case passes its
  // length of 10 because the bytes include zeros, and splits the literal because \x7f would
  // otherwise take in the E as another hex digit.
  const std::vector<Case> cases = {
      {"malformed", R"({"protocol":"s7",})", Make::File, "解析配置文件失败: parse error at line 1, column 18"},
      {"empty", "", Make::File, "解析配置文件失败: parse error at line 1, column 1"},
      {"binary garbage",
       std::string("\x7f"
                   "ELF\x02\x01\x00\x00\xff\xfe",
                   10),
       Make::File, "解析配置文件失败: parse error"},
      {"directory", "", Make::Directory, "打开配置文件失败: open config.json: not a regular file (a directory)"},
      {"FIFO without a writer", "", Make::Fifo,
       "打开配置文件失败: open config.json: not a regular file (a named pipe)"},
      {"deep arrays at the top", deep, Make::File,
       "解析配置文件失败: top-level value: expected object or null, got array"},
      {"deep arrays never closed", "{\"x\":" + deep, Make::File,
       "解析配置文件失败: parse error at line 1, column 200006"},
      {"huge number", "{\"s7\":{\"port\":" + std::string(100000, '7') + "}}", Make::File,
       "解析配置文件失败: s7.port: number 7777"},
      {"number beyond any float", R"({"camera":{"max_retry":1e999}})", Make::File,
       "解析配置文件失败: number overflow parsing '1e999'"},
      {"invalid UTF-8", "{\"protocol\":\"\xC3\x28\"}", Make::File,
       "解析配置文件失败: parse error at line 1, column 15"},
      {"wrong type", R"({"http_server":{"enabled":"yes"}})", Make::File,
       "解析配置文件失败: http_server.enabled: expected boolean, got string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    const fs::path config = work.path() / "config.json";
    switch (c.make) {
      case Make::File: writeFile(config, c.bytes); break;
      case Make::Directory: fs::create_directory(config); break;
      // Opening a FIFO for reading normally blocks until a writer comes, and none does here; a
      // service that simply opened it would run into kExitLimit.
      case Make::Fifo: ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0); break;
    }
    ServiceProcess service(SCANBRIDGE_BINARY, work.path());
    auto end = service.waitExit(kExitLimit);
    // An ASSERT, since `end` is dereferenced below; it also ends the whole test, leaving the
    // remaining cases unrun.
    ASSERT_TRUE(end.has_value()) << "service did not exit";
    EXPECT_TRUE(end->exited) << "ended by signal " << end->status;
    EXPECT_EQ(end->status, 1);
    const std::string out = service.out();
    EXPECT_TRUE(out.starts_with("加载配置文件失败: " + c.message)) << out.substr(0, 300);
    EXPECT_TRUE(out.ends_with("\n"));
    // Together with the trailing newline checked above, a count of one means exactly one line.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out.substr(0, 300);
    // The inputs run to 100,000 digits and 200,000 brackets, so a message that repeated them in
    // full would go far over this bound.
    EXPECT_LT(out.size(), 1000u) << "the message quotes the input at length";
    EXPECT_EQ(service.err(), "");
    EXPECT_FALSE(fs::exists(work.path() / "logs"));
  }
}

TEST_F(Startup, LogsTheStartLinesThenRunsTheChosenStation) {
  struct Case {
    std::string protocolMember;  // empty: no protocol key
    std::string protocolLine;
    std::string stationLine;
  };
  // The value is matched exactly: "Modbus" and " modbus" are logged as given, the latter with two
  // spaces after the colon, but run the S7 station, as does the unknown "plc-x". The key is
  // matched without regard to case, as PROTOCOL shows, and without a key the protocol is s7.
  const std::vector<Case> cases = {
      {R"("protocol":"s7")", "protocol: s7", "S7Connector.Start S7模式启动"},
      {R"("protocol":"modbus")", "protocol: modbus", "ModbusConnector.Start Modbus模式启动"},
      {R"("protocol":"scanner")", "protocol: scanner", "ScannerConnector.Start 扫码枪模式启动"},
      {R"("protocol":"Modbus")", "protocol: Modbus", "S7Connector.Start S7模式启动"},
      {R"("protocol":" modbus")", "protocol:  modbus", "S7Connector.Start S7模式启动"},
      {R"("PROTOCOL":"plc-x")", "protocol: plc-x", "S7Connector.Start S7模式启动"},
      {"", "protocol: s7", "S7Connector.Start S7模式启动"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocolLine);
    TempDir work;
    writeFile(work.path() / "config.json", loopbackConfig(c.protocolMember));
    ServiceProcess service(SCANBRIDGE_BINARY, work.path());
    const fs::path log = work.path() / "logs" / "main.log";
    const bool started =
        waitUntil([&] { return contains(messages(readFile(log)), "info " + c.stationLine); }, kLineLimit);
    // Comes before the assertion so that it runs whether or not the station line appeared.
    service.kill();
    ASSERT_TRUE(started) << "no station line; log:\n" << readFile(log) << "\nstderr:\n" << service.err();
    const auto msgs = messages(readFile(log));
    // Guards the indexing below. It is a minimum because the station may go on logging after its
    // start line.
    ASSERT_GE(msgs.size(), 4u);
    EXPECT_EQ(msgs[0], "info 扫码枪监控程序启动");
    EXPECT_EQ(msgs[1], "info version: " + GetVersionString());
    EXPECT_EQ(msgs[2], "info " + c.protocolLine);
    EXPECT_EQ(msgs[3], "info " + c.stationLine);
    EXPECT_EQ(service.out(), "");
  }
}

// A duration past a day runs at a day, and the log says so once per setting, after the
// start lines.
TEST_F(Startup, DurationsPastADayAreCappedWithOneWarningEach) {
  TempDir work;
  // "modbus" and "camera" now appear twice, here and in the defaults that follow. The warnings
  // expected below need the values from the first objects to survive the second ones, which lack
  // these keys. The first value is 2^62, which fits a signed 64-bit integer as milliseconds but
  // not as microseconds; the second is one second over a day of 24 * 3600 = 86400.
  writeFile(work.path() / "config.json",
            loopbackConfig(R"("protocol":"modbus","modbus":{"host":"127.0.0.1","port":1,)"
                           R"("read_millis":4611686018427387904},"camera":{"read_timeout_seconds":86401})"));
  ServiceProcess service(SCANBRIDGE_BINARY, work.path());
  const fs::path log = work.path() / "logs" / "main.log";
  const bool started = waitUntil(
      [&] { return contains(messages(readFile(log)), "info ModbusConnector.Start Modbus模式启动"); }, kLineLimit);
  service.kill();
  ASSERT_TRUE(started) << readFile(log) << service.err();
  const auto msgs = messages(readFile(log));
  ASSERT_GE(msgs.size(), 5u);
  EXPECT_EQ(msgs[2], "info protocol: modbus");
  EXPECT_EQ(msgs[3],
            "warning config.json: modbus.read_millis 4611686018427387904 is above its limit of 86400000 ms (a day): "
            "86400000 ms is used");
  EXPECT_EQ(msgs[4],
            "warning config.json: camera.read_timeout_seconds 86401 is above its limit of 86400 s (a day): 86400 s "
            "is used");
  // Counts over the whole log, so a warning repeated later than the two checked above would fail
  // too.
  EXPECT_EQ(std::count_if(msgs.begin(), msgs.end(),
                          [](const std::string& m) { return m.starts_with("warning config.json"); }),
            2);
}

TEST_F(Startup, WithTheHttpServiceOffNothingListens) {
  // Two ways of being off: no http_server member at all, and one that says false. The text carries
  // its own trailing comma because the protocol member is appended to it.
  for (const std::string enabled : {"", R"("http_server":{"enabled":false,"port":0},)"}) {
    SCOPED_TRACE(enabled);
    TempDir work;
    writeFile(work.path() / "config.json", loopbackConfig(enabled + R"("protocol":"s7")"));
    ServiceProcess service(SCANBRIDGE_BINARY, work.path());
    const fs::path log = work.path() / "logs" / "main.log";
    // Without this wait an empty list could merely mean that the service had not got far enough to
    // listen.
    ASSERT_TRUE(
        waitUntil([&] { return contains(messages(readFile(log)), "info S7Connector.Start S7模式启动"); }, kLineLimit));
    // The service is deliberately still running: its entries under /proc are what gets read.
    EXPECT_EQ(listeningPorts(service.pid()), std::vector<std::string>{});
  }
}

TEST_F(Startup, LogDirectoryThatIsAFileEndsWithTheFatalLine) {
  writeFile(dir() / "config.json", loopbackConfig(R"("protocol":"s7")"));
  // Takes the very name that the default "./logs" resolves to in the working directory, so the
  // directory cannot be created.
  writeFile(dir() / "logs", "not a directory");
  auto service = start();
  auto end = service->waitExit(kExitLimit);
  ASSERT_TRUE(end.has_value()) << "service did not exit";
  EXPECT_TRUE(end->exited);
  EXPECT_EQ(end->status, 1);
  EXPECT_EQ(service->out(), "");
  const std::string err = service->err();
  ASSERT_TRUE(err.ends_with("\n")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  // Parses all of standard error as one document; the final newline is plain whitespace to the
  // parser, while any further text would make it fail.
  auto line = nlohmann::json::parse(err, nullptr, false);
  ASSERT_FALSE(line.is_discarded()) << err;
  EXPECT_EQ(line.value("level", ""), "fatal");
  EXPECT_TRUE(line.value("msg", "").starts_with("创建日志目录失败: ")) << err;
  // The file in the way must be left as it was, not replaced by a directory.
  EXPECT_EQ(readFile(dir() / "logs"), "not a directory");
}

// A name longer than the file system takes: the fatal line, as check-config says.
TEST_F(Startup, LogDirectoryNameTooLongEndsWithTheFatalLine) {
  // 5000 characters exceed both the 255 bytes Linux file systems commonly allow for one name and
  // the 4096 allowed for a path.
  writeFile(dir() / "config.json",
            loopbackConfig(R"("protocol":"s7")", R"("directory":"./)" + std::string(5000, 'a') + R"(")"));
  auto service = start();
  auto end = service->waitExit(kExitLimit);
  ASSERT_TRUE(end.has_value()) << "service did not exit";
  EXPECT_EQ(end->status, 1);
  auto line = nlohmann::json::parse(service->err(), nullptr, false);
  ASSERT_FALSE(line.is_discarded()) << service->err();
  EXPECT_TRUE(line.value("msg", "").starts_with("创建日志目录失败: mkdir ")) << service->err();
  EXPECT_TRUE(line.value("msg", "").ends_with(": File name too long")) << service->err();
}

// A fatal line ranks below level panic and is filtered out, so the exit status is the only sign of
// the failure.
TEST_F(Startup, LogDirectoryFailureWithLevelPanicEndsSilently) {
  writeFile(dir() / "config.json", loopbackConfig(R"("protocol":"s7")", R"("directory":"./logs","level":"panic")"));
  writeFile(dir() / "logs", "not a directory");
  auto service = start();
  auto end = service->waitExit(kExitLimit);
  ASSERT_TRUE(end.has_value()) << "service did not exit";
  EXPECT_TRUE(end->exited);
  EXPECT_EQ(end->status, 1);
  EXPECT_EQ(service->out(), "");
  EXPECT_EQ(service->err(), "");
}

}  // namespace

TEST_F(Startup, ThePictureServiceLogsTheOpenFileLimitItGotAndFitsItsConnectionsInIt) {
  struct Case {
    std::string hardLimit;  // empty: the test's own limits
    std::vector<std::string> lines;
  };
  // A child process inherits these limits, so the test's own values tell what the service starts
  // with.
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  const auto shown = [](rlim_t limit) { return limit == RLIM_INFINITY ? std::string("unlimited") : std::to_string(limit); };
  // 1,000 connections with two descriptors each, and 256 for the station.
  const rlim_t raised = own.rlim_max == RLIM_INFINITY ? std::max<rlim_t>(own.rlim_cur, 2256)
                                                      : std::max(own.rlim_cur, std::min<rlim_t>(2256, own.rlim_max));
  // At 600 descriptors, 256 are set aside for the station and (600 - 256) / 2 = 172 connections
  // fit. The full 1000 need 2 * 1000 + 256 = 2256, the figure named in the warning.
  const std::vector<Case> cases = {
      {"",
       {fmt::format("info open-file limit {} (hard limit {}): 1000 picture service connections and 256 descriptors "
                    "for the station",
                    shown(raised), shown(own.rlim_max))}},
      {"600",
       {"info open-file limit 600 (hard limit 600): 172 picture service connections and 256 descriptors for the station",
        "warning open-file limit 600 serves 172 picture service connections safely, not 1000: the service keeps 172 "
        "at most; raise LimitNOFILE to at least 2256"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hardLimit);
    // The service is expected to raise its soft limit to 2256 if the hard limit allows: soft 1024
    // with hard 4096 gives 2256, but with hard 1500 only 1500, and then the line for 1000
    // connections could not appear.
    if (c.hardLimit.empty() && raised < 2256) continue;  // this machine's own hard limit is too low
    TempDir work;
    writeFile(work.path() / "config.json",
              loopbackConfig(R"("protocol":"s7","http_server":{"enabled":true,"port":0})"));
    std::unique_ptr<ServiceProcess> service;
    // In the shell case the binary's path arrives as $0, which spares quoting it inside the
    // script, and exec keeps the process id, so kill() below reaches the service and not a shell
    // around it.
    if (c.hardLimit.empty()) {
      service = std::make_unique<ServiceProcess>(SCANBRIDGE_BINARY, work.path());
    } else {
      // The shell lowers both limits, then becomes the service.
      service = std::make_unique<ServiceProcess>(
          "/bin/sh", work.path(),
          std::vector<std::string>{"-c", "ulimit -n " + c.hardLimit + " && exec \"$0\"", SCANBRIDGE_BINARY});
    }
    const fs::path log = work.path() / "logs" / "main.log";
    const bool started =
        waitUntil([&] { return contains(messages(readFile(log)), "info S7Connector.Start S7模式启动"); }, kLineLimit);
    service->kill();
    ASSERT_TRUE(started) << readFile(log);
    std::vector<std::string> limitLines;
    for (const auto& m : messages(readFile(log))) {
      if (m.find(" open-file limit") != std::string::npos) limitLines.push_back(m);
    }
    // Comparing the full list also shows that no warning is logged when the limit suffices, and
    // that at 600 the warning follows the info line.
    EXPECT_EQ(limitLines, c.lines);
  }
}
