// The real service binary's shot API against the camera simulator: a burst of shots
// never queues more than one running and http_server.max_waiting_shots waiting ones, and
// a client that gives up while waiting costs no photo.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/service_process.h"
#include "http/http_test_client.h"
#include "linesim/camera/camera_simulator.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kLimit = 60s;  // generous: the sanitizer build is slow

class ShotApiService : public ::testing::Test {
 protected:
  void start(int maxWaiting) {
    auto sim = linesim::CameraSimulator::start({.watchDir = (work_.path() / "watch").string()});
    ASSERT_TRUE(sim.has_value()) << sim.error().message;
    sim_ = std::move(*sim);
    // The first shot is held in the camera until the test lets it go.
    sim_->setShotObserver([this](uint64_t number) {
      if (number != 1) return;
      std::unique_lock lock(mu_);
      gate_.wait(lock, [&] { return open_; });
    });
    port_ = freePort();
    // A station whose PLC never answers (port 1 refuses); only the shot API uses the camera.
    writeFile(
        work_.path() / "config.json",
        fmt::format(R"({{"protocol":"s7","s7":{{"host":"127.0.0.1","port":1}},)"
                    R"("camera":{{"camera_host":"127.0.0.1","camera_port":{},"shot_command":"shot",)"
                    R"("watch_dir_base":"./watch","data_dir":"./pictures","wait_for_file_seconds":1,)"
                    R"("wait_for_file_timeout":10,"max_retry":1}},)"
                    R"("http_server":{{"enabled":true,"port":{},"data_dir":"./pictures","max_waiting_shots":{}}},)"
                    R"("log":{{"directory":"./logs","level":"debug"}}}})",
                    sim_->port(), port_, maxWaiting));
    fs::create_directories(work_.path() / "pictures");
    service_.emplace(SCANBRIDGE_BINARY, work_.path());
    ASSERT_TRUE(waitUntil([&] { return httpRequest(url("/")).status == 200; }, kLimit))
        << service_->err() << readFile(work_.path() / "logs" / "main.log");
  }
  void TearDown() override {
    release();
    if (service_) service_->kill();
  }

  void release() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    gate_.notify_all();
  }
  std::string url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  // The log's messages, in order.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    const std::string log = readFile(work_.path() / "logs" / "main.log");
    for (size_t start = 0, stop; (stop = log.find('\n', start)) != std::string::npos; start = stop + 1) {
      out.push_back(nlohmann::json::parse(log.substr(start, stop - start)).value("msg", ""));
    }
    return out;
  }
  size_t count(std::string_view prefix) const {
    size_t n = 0;
    for (const auto& m : messages()) n += m.starts_with(prefix) ? 1 : 0;
    return n;
  }

  // Declared before the simulator, whose threads use them until it is destroyed.
  std::mutex mu_;
  std::condition_variable gate_;
  bool open_ = false;
  TempDir work_;
  std::unique_ptr<linesim::CameraSimulator> sim_;
  std::optional<ServiceProcess> service_;
  uint16_t port_ = 0;
};

TEST_F(ShotApiService, BurstOfTwentyRunsOneKeepsTwoWaitingAndTurnsTheRestAway) {
  start(2);
  constexpr int kShots = 20;
  std::vector<HttpReply> replies(kShots);
  std::vector<std::thread> clients;
  std::mutex doneMu;
  int done = 0;
  for (int i = 0; i < kShots; ++i) {
    clients.emplace_back([&, i] {
      replies[i] = httpRequest(url("/api/v1/shot"));
      std::lock_guard lock(doneMu);
      ++done;
    });
  }
  // Seventeen answers come back while the first shot is still held in the camera.
  ASSERT_TRUE(waitUntil(
      [&] {
        std::lock_guard lock(doneMu);
        return done == kShots - 3;
      },
      kLimit));
  EXPECT_EQ(sim_->shotCount(), 1u) << "the camera was asked for the running shot only";
  release();
  for (auto& t : clients) t.join();

  int ok = 0;
  int busy = 0;
  for (const HttpReply& reply : replies) {
    const auto json = nlohmann::json::parse(reply.body);
    if (reply.status == 200) {
      ++ok;
      EXPECT_EQ(json.at("error"), "");
      EXPECT_TRUE(fs::exists(work_.path() / "pictures" / json.at("path").get<std::string>()));
    } else {
      ++busy;
      EXPECT_EQ(reply.status, 503) << reply.error;
      EXPECT_EQ(reply.header("retry-after"), "10");
      EXPECT_EQ(reply.header("content-type"), "application/json");
      EXPECT_EQ(json.at("path"), "");
      EXPECT_EQ(json.at("error"), "shot API busy: one shot is running and 2 waiting, try again later");
      EXPECT_EQ(json.at("time").get<std::string>().size(), 19u) << "the time is filled in";
    }
  }
  EXPECT_EQ(ok, 3);
  EXPECT_EQ(busy, 17);
  EXPECT_EQ(sim_->shotCount(), 3u);
  // Every answer is logged, the refused ones too.
  ASSERT_TRUE(waitUntil([&] { return count("API /api/v1/shot 响应: ") == kShots; }, kLimit));
  EXPECT_EQ(count("API /api/v1/shot 响应: time="), static_cast<size_t>(kShots));
}

TEST_F(ShotApiService, ClientThatLeavesWhileWaitingCostsNoPhoto) {
  start(1);
  HttpReply first;
  std::thread running([&] { first = httpRequest(url("/api/v1/shot")); });
  ASSERT_TRUE(sim_->waitFor([&] { return sim_->shotCount() == 1; }, kLimit));
  {
    RawConnection waiting(port_);
    ASSERT_TRUE(waiting.send("GET /api/v1/shot HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Admitted behind the running shot, then gone before its turn.
    ASSERT_TRUE(waitUntil([&] { return count("API /api/v1/shot 已受理，排在前面的拍照: 1") == 1; }, kLimit));
  }
  release();
  running.join();
  EXPECT_EQ(first.status, 200);
  ASSERT_TRUE(waitUntil([&] { return count("API /api/v1/shot 响应: ") == 2; }, kLimit));
  EXPECT_EQ(count("API /api/v1/shot 响应: "), 2u);
  bool dropped = false;
  for (const auto& m : messages()) {
    dropped = dropped || (m.starts_with("API /api/v1/shot 响应: time=") &&
                          m.ends_with(" path= error=shot dropped: the client has gone"));
  }
  EXPECT_TRUE(dropped);
  EXPECT_EQ(sim_->shotCount(), 1u) << "no camera command for the client that left";
  // The place it held is free again: the next shot runs.
  const HttpReply next = httpRequest(url("/api/v1/shot"));
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(sim_->shotCount(), 2u);
}

}  // namespace
