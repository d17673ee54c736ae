// The simulated line against the real service binary, one run per station mode: every box
// reaches the WMS exactly once, with the camera on each report names its archived picture,
// and with the handshake on the station answers every box "delivered".
#include "linesim/line/line.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/service_process.h"
#include "core/config.h"

namespace {

using namespace std::chrono_literals;

// A loopback port that nothing listens on right now.
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A service configuration for `protocol` on free loopback ports, polling as fast as the
// station allows, with its camera directories under `dir`, and with `handshake` the
// station's ack and box counter in the PLC.
std::string configFor(const std::string& protocol, bool camera, const std::string& dir, bool handshake) {
  const int device = freePort(), scanner = freePort(), cam = freePort(), wms = freePort();
  return fmt::format(
      R"({{"protocol":"{0}",
  "s7":{{"host":"127.0.0.1","port":{1},"db":3,"trigger_byte":4,"trigger_bit":5,"string_addr":10,"string_max_length":16
         {7}}},
  "modbus":{{"host":"127.0.0.1","port":{1},"read_millis":100,"trigger_addr":7,"trigger_value":2,"trigger_fun_code":4,
             "string_addr":20,"string_fun_code":3,"string_max_length":21}},
  "scanner":{{"host":"127.0.0.1","port":{1},"read_millis":100,"trigger_addr":3,"trigger_fun_code":1,
              "scanner_host":"127.0.0.1","scanner_port":{2},"barcode_command":"TRIG\r\n","barcode_delimiter":"\n",
              "barcode_regex":"^B\\d+$","enable_camera":{5}}},
  "camera":{{"camera_host":"127.0.0.1","camera_port":{3},"shot_command":"SNAP","success_string":"OK",
             "wait_for_file_seconds":1,"wait_for_file_timeout":5,"watch_dir_base":"{6}/watch","watch_dir_key":"cam1",
             "data_dir":"{6}/pictures","picture_url_prefix":"http://127.0.0.1:8080/pics"}},
  "wms":{{"api_url":"http://127.0.0.1:{4}/api/report","loc_code":"L1"}},
  "log":{{"directory":"./logs"}}}})",
      protocol, device, scanner, cam, wms, camera ? "true" : "false", dir,
      handshake ? R"(,"ack_byte":6,"box_counter_byte":8)" : "");
}

TEST(Line, EveryBoxReachesTheWmsOnce) {
  struct Case {
    std::string protocol;
    bool camera;
    std::chrono::milliseconds every;  // three poll intervals at least, plus the picture wait
    bool handshake = false;           // the line holds each trigger for the station's code
  };
  const std::vector<Case> cases = {
      {"s7", false, 3000ms},
      {"modbus", false, 500ms},
      {"scanner", true, 1500ms},
      {"s7", false, 3000ms, true},
  };
  constexpr size_t kBoxes = 5;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol + (c.handshake ? " with the handshake" : ""));
    TempDir work;
    writeFile(work.path() / "config.json", configFor(c.protocol, c.camera, work.path().string(), c.handshake));
    auto config = loadConfig((work.path() / "config.json").string());
    ASSERT_TRUE(config.has_value()) << config.error().message;

    std::vector<std::string> console;
    linesim::LineOptions options;
    options.config = *config;
    options.every = c.every;
    options.boxes = kBoxes;
    options.stationWait = 30s;
    options.print = [&](const std::string& line) { console.push_back(line); };
    auto line = linesim::Line::start(std::move(options));
    ASSERT_TRUE(line.has_value()) << line.error().message;
    ServiceProcess service(SCANBRIDGE_BINARY, work.path());
    const linesim::LineSummary summary = (*line)->run();
    service.kill();

    std::string shown;
    for (const auto& l : console) shown += l + "\n";
    SCOPED_TRACE(shown);
    ASSERT_EQ(summary.boxes.size(), kBoxes);
    EXPECT_EQ(summary.reports, kBoxes);
    EXPECT_EQ(summary.missing, 0u);
    EXPECT_EQ(summary.duplicated, 0u);
    EXPECT_EQ(summary.unexpected, 0u);
    EXPECT_FALSE(summary.failed());
    ASSERT_TRUE(summary.ownP99.has_value());
    ASSERT_EQ(summary.handshake.has_value(), c.handshake);
    if (c.handshake) {
      EXPECT_EQ(summary.handshake->delivered, kBoxes);
      EXPECT_EQ(summary.handshake->diverted, 0u);
    }

    std::set<std::string> pictures;
    for (const auto& box : summary.boxes) {
      ASSERT_EQ(box.reports, 1u) << box.barcode;
      if (!c.camera) {
        EXPECT_EQ(box.pictureUrl, "") << box.barcode;
        continue;
      }
      const std::string prefix = "http://127.0.0.1:8080/pics/";
      ASSERT_TRUE(box.pictureUrl.starts_with(prefix)) << box.pictureUrl;
      const std::string relative = box.pictureUrl.substr(prefix.size());
      EXPECT_TRUE(pictures.insert(relative).second) << "picture named twice: " << relative;
      std::ifstream file(work.path() / "pictures" / relative, std::ios::binary);
      ASSERT_TRUE(file.good()) << "not archived: " << relative;
      const std::string jpeg((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      EXPECT_TRUE(jpeg.starts_with("\xFF\xD8\xFF")) << relative;
      EXPECT_TRUE(box.pictureArchived);
    }
  }
}

}  // namespace
