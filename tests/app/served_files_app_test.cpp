// The real service binary serving its working directory (an empty http_server.data_dir):
// the configuration, with the WMS password in it, and the logs stay out of reach.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/service_process.h"
#include "http/http_test_client.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kLimit = 60s;  // generous: the sanitizer build is slow

TEST(ServedFiles, ConfigurationAndLogsAreNeverServedNorListed) {
  TempDir work;
  const uint16_t port = freePort();
  // A station whose PLC never answers (port 1 refuses); only the picture service matters.
  writeFile(work.path() / "config.json",
            fmt::format(R"({{"protocol":"s7","s7":{{"host":"127.0.0.1","port":1}},)"
                        R"("wms":{{"api_url":"http://user:secret@127.0.0.1:1/wms"}},)"
                        R"("http_server":{{"enabled":true,"port":{},"data_dir":""}},)"
                        R"("log":{{"directory":"./logs","level":"debug"}}}})",
                        port));
  writeFile(work.path() / "photo.jpg", "\xFF\xD8photo\xFF\xD9");
  // A second name for the configuration is the same file.
  fs::create_hard_link(work.path() / "config.json", work.path() / "settings.txt");
  ServiceProcess service(SCANBRIDGE_BINARY, work.path());
  const auto url = [&](const std::string& path) { return fmt::format("http://127.0.0.1:{}{}", port, path); };
  ASSERT_TRUE(waitUntil([&] { return httpRequest(url("/photo.jpg")).status == 200; }, kLimit)) << service.err();
  ASSERT_TRUE(fs::exists(work.path() / "logs" / "main.log"));

  struct Case {
    std::string path;
    long status;
  };
  const std::vector<Case> cases = {
      {"/config.json", 404},
      {"/settings.txt", 404},
      {"/./config.json", 404},
      {"/%63onfig.json", 404},
      {"/logs/", 404},
      {"/logs", 404},
      {"/logs/main.log", 404},
      {"/./logs/../logs/main.log", 404},
      {"/photo.jpg", 200},
  };
  for (const Case& c : cases) {
    const HttpReply reply = httpRequest(url(c.path));
    EXPECT_EQ(reply.status, c.status) << c.path << " " << reply.error;
    EXPECT_EQ(reply.body.find("secret"), std::string::npos) << c.path;
  }
  // On a case-sensitive file system another spelling is simply a missing file.
  if (!fs::exists(work.path() / "CONFIG.JSON")) {
    EXPECT_EQ(httpRequest(url("/CONFIG.JSON")).status, 404);
  }

  const HttpReply listing = httpRequest(url("/"));
  ASSERT_EQ(listing.status, 200);
  EXPECT_NE(listing.body.find("photo.jpg"), std::string::npos) << listing.body;
  for (const std::string name : {"config.json", "settings.txt", "logs"}) {
    EXPECT_EQ(listing.body.find(name), std::string::npos) << name << " listed:\n" << listing.body;
  }
}

}  // namespace
