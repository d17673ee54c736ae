// The shared fixture of the WMS client and report tests: a WMS simulator on loopback,
// a configuration that points at it, a logger into memory and a fake clock, with the
// proxy variables cleared for the test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config.h"
#include "linesim/wms/wms_sim.h"
#include "log/logger.h"
#include "support/fake_clock.h"
#include "support/memory_sink.h"
#include "wms/wms_client.h"

// Sets or removes environment variables and puts the old values back on destruction.
class ScopedEnv {
 public:
  ScopedEnv& set(const char* name, std::optional<std::string> value) {
    const char* old = std::getenv(name);
    saved_.push_back({name, old == nullptr ? std::nullopt : std::optional<std::string>(old)});
    apply(name, value);
    return *this;
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first.c_str(), it->second);
  }

 private:
  static void apply(const char* name, const std::optional<std::string>& value) {
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

inline std::unique_ptr<linesim::WmsSimulator> startSimulator() {
  auto sim = linesim::WmsSimulator::start();
  EXPECT_TRUE(sim.has_value()) << (sim ? "" : sim.error().message);
  return sim ? std::move(*sim) : nullptr;
}

class WMSClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name :
         {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy", "ALL_PROXY", "all_proxy"}) {
      env_.set(name, std::nullopt);
    }
    sim_ = startSimulator();
    ASSERT_NE(sim_, nullptr);
    config_.WMS.APIURL = sim_->url();
    config_.WMS.LocCode = "A-01";
    logger_.setOutput(sink_);
  }

  std::unique_ptr<WMSClient> makeClient(WMSClientOptions options = {}) {
    return std::make_unique<WMSClient>(config_, logger_, options);
  }

  std::string errorOf(WMSClient& client, std::string_view barcode = "C1", std::string_view picture = "") {
    const Status status = client.ReportBarcode(barcode, picture);
    return status ? std::string("ok") : status.error().message;
  }

  ScopedEnv env_;
  FakeClock clock_;
  Logger logger_{clock_};
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
  Config config_;
  std::unique_ptr<linesim::WmsSimulator> sim_;
};
