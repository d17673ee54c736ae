// The real service binary maps the libraries of the picture service and the metrics
// listener only when the configuration enables them, and libcurl not before its first
// report: read from the /proc/PID/maps of the running process.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "app/service_process.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 30s;  // generous: the sanitizer build starts slowly

// A Modbus station whose device does not answer (nothing listens on port 1), so it
// never reports; `services` adds members such as "http_server".
std::string modbusConfig(const std::string& services) {
  return R"({"protocol":"modbus","modbus":{"host":"127.0.0.1","port":1},)"
         R"("wms":{"api_url":"http://127.0.0.1:1/"},"log":{"directory":"./logs"})" +
         services + "}";
}

// Waits until the log has a line holding `text`.
bool logged(const TempDir& work, const std::string& text) {
  return waitUntil([&] { return readFile(work.path() / "logs" / "main.log").find(text) != std::string::npos; },
                   kLimit);
}

// Whether a mapping of `pid` names a file whose path holds `part`.
bool maps(const ServiceProcess& service, const std::string& part) {
  return readFile(fmt::format("/proc/{}/maps", service.pid())).find(part) != std::string::npos;
}

constexpr const char* kStationStarted = "ModbusConnector.Start Modbus模式启动";

TEST(OptionalLibrariesTest, StationAloneMapsNeitherServiceLibrariesNorLibcurl) {
  TempDir work;
  writeFile(work.path() / "config.json",
            modbusConfig(R"(,"http_server":{"enabled":false},"metrics":{"enabled":false})"));
  ServiceProcess service(SCANBRIDGE_BINARY, work.path());
  ASSERT_TRUE(logged(work, kStationStarted)) << service.err();
  EXPECT_FALSE(maps(service, "libmicrohttpd"));
  EXPECT_FALSE(maps(service, "libprometheus-cpp"));
  EXPECT_FALSE(maps(service, "lib/scanbridge/http.so"));
  EXPECT_FALSE(maps(service, "lib/scanbridge/metrics.so"));
  EXPECT_FALSE(maps(service, "libcurl"));
  EXPECT_FALSE(maps(service, "libssl"));
}

TEST(OptionalLibrariesTest, EnabledServicesMapTheirLibraries) {
  TempDir work;
  writeFile(work.path() / "config.json",
            modbusConfig(fmt::format(R"(,"http_server":{{"enabled":true,"host":"127.0.0.1","port":{},"data_dir":"."}},)"
                                     R"("metrics":{{"enabled":true,"host":"127.0.0.1","port":{}}})",
                                     freePort(), freePort())));
  ServiceProcess service(SCANBRIDGE_BINARY, work.path());
  ASSERT_TRUE(logged(work, kStationStarted)) << service.err();
  const std::string log = readFile(work.path() / "logs" / "main.log");
  EXPECT_NE(log.find("HTTP图片服务启动"), std::string::npos) << log;
  EXPECT_NE(log.find("MetricsServer.Start 监控指标服务启动，监听"), std::string::npos) << log;
  EXPECT_TRUE(maps(service, "libmicrohttpd"));
  EXPECT_TRUE(maps(service, "libprometheus-cpp-core"));
  EXPECT_TRUE(maps(service, "lib/scanbridge/http.so"));
  EXPECT_TRUE(maps(service, "lib/scanbridge/metrics.so"));
}

TEST(OptionalLibrariesTest, MissingPluginIsLoggedAndTheStationRuns) {
  // A copy of the program with no lib/scanbridge beside it or above it.
  TempDir work;
  const auto program = work.path() / "bin" / "scanbridge";
  std::filesystem::create_directories(program.parent_path());
  std::filesystem::copy_file(SCANBRIDGE_BINARY, program);
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  writeFile(work.path() / "config.json",
            modbusConfig(fmt::format(R"(,"http_server":{{"enabled":true,"host":"127.0.0.1","port":{},"data_dir":"."}})",
                                     freePort())));
  ServiceProcess service(program.string(), work.path());
  ASSERT_TRUE(logged(work, kStationStarted)) << service.err();
  const std::string log = readFile(work.path() / "logs" / "main.log");
  EXPECT_NE(log.find(R"("level":"error","msg":"cannot load plugin http: )"), std::string::npos) << log;
  EXPECT_EQ(log.find("HTTP图片服务启动"), std::string::npos) << log;
  EXPECT_FALSE(maps(service, "libmicrohttpd"));
}

}  // namespace
