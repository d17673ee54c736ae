// The real service binary under a service manager's notification socket: READY=1 once
// the station starts, then a status line naming the last container reported, and
// STOPPING=1 when SIGTERM asks it to stop.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "app/service_process.h"
#include "core/fs.h"
#include "linesim/s7/s7_plc_simulator.h"
#include "linesim/wms/wms_sim.h"

namespace {

using namespace std::chrono_literals;

// A datagram socket bound at `path`, as systemd offers one in NOTIFY_SOCKET.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    bound_ = fd_.valid() && ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  [[nodiscard]] bool bound() const { return bound_; }

  // The next datagram that contains `wanted`, or "" when none came within `limit`.
  std::string waitFor(const std::string& wanted, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return "";
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd_.get(), buf, sizeof(buf), 0);
      if (n <= 0) continue;
      std::string datagram(buf, static_cast<size_t>(n));
      if (datagram.find(wanted) != std::string::npos) return datagram;
    }
  }

 private:
  UniqueFd fd_;
  bool bound_ = false;
};

TEST(ServiceManagerNotification, ReadyAtStationStartThenLastContainer) {
  TempDir work;
  NotifySocket notify(work / "notify");
  ASSERT_TRUE(notify.bound());
  // Set before any thread starts and cleared after they all stopped: the environment is
  // not safe to change while other threads may read it.
  ::setenv("NOTIFY_SOCKET", (work / "notify").c_str(), 1);
  {
    auto plc = linesim::S7PlcSimulator::start();
    ASSERT_TRUE(plc.has_value()) << plc.error().message;
    auto wms = linesim::WmsSimulator::start();
    ASSERT_TRUE(wms.has_value()) << wms.error().message;
    (*plc)->addDataBlock(1, 32);
    writeFile(work.path() / "config.json",
              fmt::format(R"({{"s7":{{"host":"127.0.0.1","port":{},"db":1,"trigger_byte":0,"trigger_bit":0,)"
                          R"("string_addr":2,"string_max_length":20}},"wms":{{"api_url":"{}","loc_code":"L1"}},)"
                          R"("log":{{"directory":"./logs"}}}})",
                          (*plc)->port(), (*wms)->url()));
    ServiceProcess service(SCANBRIDGE_BINARY, work.path());

    const std::string ready = notify.waitFor("READY=1", 30s);
    EXPECT_EQ(ready, "READY=1\nSTATUS=running (protocol s7), no container reported yet");

    (*plc)->setString(1, 2, "BOX-0042");
    (*plc)->setBit(1, 0, 0, true);
    const std::string status = notify.waitFor("last container", 30s);
    EXPECT_TRUE(status.starts_with("STATUS=last container BOX-0042 at ")) << status;
    EXPECT_EQ(status.size(), std::string("STATUS=last container BOX-0042 at 2026-12-17 08:15:02").size()) << status;
    EXPECT_EQ((*wms)->requestCount(), 1u);

    // A stop is announced before the process ends, and ends it with status 0.
    ASSERT_EQ(::kill(service.pid(), SIGTERM), 0);
    EXPECT_EQ(notify.waitFor("STOPPING=1", 30s), "STOPPING=1\nSTATUS=stopping");
    const auto end = service.waitExit(30s);
    ASSERT_TRUE(end.has_value()) << service.err();
    EXPECT_TRUE(end->exited);
    EXPECT_EQ(end->status, 0);
  }
  ::unsetenv("NOTIFY_SOCKET");
}

}  // namespace
