// The shared station loop with a scripted device: which outcome of an event leads to
// which pause and which remembered level, and the order in which links are connected.
#include "station/trigger_loop.h"

#include <gtest/gtest.h>

#include <deque>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_clock.h"
#include "support/memory_sink.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// A device whose trigger readings and connect results are scripted; it records calls.
class ScriptedDevice final : public TriggerDevice {
 public:
  bool IsConnected() const override { return connected; }
  Status Connect() override {
    calls.push_back("connect");
    if (!connectOk) return fail("refused");
    connected = true;
    return {};
  }
  void Disconnect() override {
    calls.push_back("disconnect");
    connected = false;
  }
  Result<bool> ReadTrigger() override {
    calls.push_back("trigger");
    if (throwOnRead) {
      throwOnRead = false;
      throw std::bad_alloc();
    }
    if (readings.empty()) return fail("no reading");
    const bool level = readings.front();
    readings.pop_front();
    return level;
  }

  bool connected = false;
  bool connectOk = true;
  bool throwOnRead = false;  // the next trigger read throws
  std::deque<bool> readings;
  std::vector<std::string> calls;
};

class TriggerLoopTest : public ::testing::Test {
 protected:
  void SetUp() override { logger.setOutput(sink); }

  TriggerLoop& station(std::vector<StationLink> links = {}, StopSignal* stop = nullptr) {
    loop = std::make_unique<TriggerLoop>(
        device, std::move(links),
        [this](const RisingEdge&) {
          device.calls.push_back("event");
          if (duringEvent) duringEvent();
          if (eventThrows) {
            eventThrows = false;
            throw std::runtime_error("barcode buffer");
          }
          return outcome;
        },
        TriggerLoopPolicy{250ms, {"Test.Start", "正在连接设备...", "连接设备失败"}}, logger, clock, counted, stop);
    return *loop;
  }

  ScriptedDevice device;
  EventOutcome outcome = EventOutcome::Done;
  bool eventThrows = false;  // the next event throws
  std::function<void()> duringEvent;  // runs inside every event
  FakeClock clock;
  Logger logger{clock};
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  std::unique_ptr<TriggerLoop> loop;
  Metrics counted;
};

TEST_F(TriggerLoopTest, EventOutcomesDecidePauseAndRememberedLevel) {
  struct Case {
    EventOutcome outcome;
    nanoseconds pause;
    bool remembered;
    bool disconnected;
  };
  const std::vector<Case> cases = {
      {EventOutcome::Done, 250ms, true, false},
      {EventOutcome::Reconnect, 3s, false, true},
      {EventOutcome::GiveUp, 1s, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.outcome));
    device = ScriptedDevice{};
    device.readings = {true};
    outcome = c.outcome;
    clock.clearSleeps();
    station().pollOnce();
    EXPECT_EQ(clock.sleeps(), std::vector<nanoseconds>{c.pause});
    EXPECT_EQ(device.lastTriggerState(), c.remembered);
    EXPECT_EQ(device.connected, !c.disconnected);
  }
}

TEST_F(TriggerLoopTest, AThrowingReadOrEventCostsOnePassAndTheLoopGoesOn) {
  device.readings = {true, true};
  device.throwOnRead = true;
  eventThrows = true;
  auto& s = station();
  s.pollOnce();  // the trigger read throws
  s.pollOnce();  // the edge's event throws: the level is not remembered
  s.pollOnce();  // the trigger still set is an edge again, handled this time
  EXPECT_EQ(device.calls,
            (std::vector<std::string>{"connect", "trigger", "trigger", "event", "trigger", "event"}));
  EXPECT_EQ(clock.sleeps(), (std::vector<nanoseconds>{1s, 1s, 250ms}));
  EXPECT_TRUE(device.lastTriggerState());
  EXPECT_TRUE(device.connected);
  const std::vector<std::string> lines = sink->lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_NE(lines[1].find("Test.Start 本轮处理异常, 1秒后继续: std::bad_alloc"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("Test.Start 本轮处理异常, 1秒后继续: barcode buffer"), std::string::npos) << lines[2];
}

TEST_F(TriggerLoopTest, OnlyARisingEdgeStartsAnEvent) {
  device.readings = {false, true, true, false, true};
  auto& s = station();
  for (int i = 0; i < 5; ++i) s.pollOnce();
  EXPECT_EQ(device.calls, (std::vector<std::string>{"connect", "trigger", "trigger", "event", "trigger", "trigger",
                                                    "trigger", "event"}));
}

TEST_F(TriggerLoopTest, LinksConnectInOrderAndTheTriggerWaitsForAll) {
  bool scannerUp = false;
  bool scannerOk = false;
  std::vector<StationLink> links;
  links.push_back(StationLink{"正在连接扫码枪...", "连接扫码枪失败", [&] { return scannerUp; },
                              [&]() -> Status {
                                device.calls.push_back("scanner");
                                if (!scannerOk) return fail("连接扫码枪失败: refused");
                                scannerUp = true;
                                return {};
                              },
                              LinkId::Scanner});
  device.readings = {false};
  auto& s = station(std::move(links));
  s.pollOnce();
  EXPECT_EQ(device.calls, (std::vector<std::string>{"connect", "scanner"}));
  EXPECT_EQ(sink->lines(), (std::vector<std::string>{
                               "info Test.Start 正在连接设备...",
                               "info Test.Start 正在连接扫码枪...",
                               "error Test.Start 连接扫码枪失败: 连接扫码枪失败: refused",
                               "info Test.Start 等待3秒后重试...",
                           }));
  scannerOk = true;
  s.pollOnce();
  EXPECT_EQ(device.calls, (std::vector<std::string>{"connect", "scanner", "scanner", "trigger"}));
  EXPECT_EQ(clock.sleeps(), (std::vector<nanoseconds>{3s, 250ms}));
}

TEST_F(TriggerLoopTest, FailedTriggerReadDropsOnlyTheTriggerDeviceAndKeepsTheLevel) {
  device.readings = {true};
  auto& s = station();
  s.pollOnce();
  ASSERT_TRUE(device.lastTriggerState());
  sink->clear();
  s.pollOnce();  // no reading left: the read fails
  EXPECT_EQ(sink->lines(), (std::vector<std::string>{
                               "error Test.Start 读取触发位失败: no reading",
                               "info Test.Start 等待3秒后重连...",
                           }));
  EXPECT_FALSE(device.connected);
  EXPECT_TRUE(device.lastTriggerState());
}

TEST_F(TriggerLoopTest, CountsConnectsReadsEdgesAndMarksEveryPass) {
  Metrics& m = counted;
  device.connectOk = false;
  auto& s = station();
  EXPECT_EQ(m.lastCycleMonoNanos.value(), clock.monotonic().time_since_epoch().count());  // start counts
  s.pollOnce();                                                                           // connect fails
  EXPECT_EQ(m.lastCycleMonoNanos.value(), clock.monotonic().time_since_epoch().count());
  device.connectOk = true;
  device.readings = {false, true};
  s.pollOnce();  // connects, reads low
  s.pollOnce();  // rising edge
  const Clock::WallTime edgeSeen = clock.now() - 250ms;
  s.pollOnce();  // no reading left: the read fails and the link is dropped
  const LinkMetrics& plc = m.link(LinkId::Plc);
  EXPECT_EQ(plc.connectAttempts.value(), 2u);
  EXPECT_EQ(plc.connectFailures.value(), 1u);
  EXPECT_EQ(plc.up.value(), 0);
  EXPECT_EQ(m.triggerReads.value(), 3u);
  EXPECT_EQ(m.triggerReadFailures.value(), 1u);
  EXPECT_EQ(m.risingEdges.value(), 1u);
  EXPECT_EQ(m.lastEventUnixMillis.value(),
            std::chrono::duration_cast<std::chrono::milliseconds>(edgeSeen.time_since_epoch()).count());
  EXPECT_EQ(m.lastCycleMonoNanos.value(), clock.monotonic().time_since_epoch().count());
  device.readings = {true};
  s.pollOnce();  // reconnects: up again
  EXPECT_EQ(plc.up.value(), 1);
}

// With a stop, run() ends at the first pass boundary after it: a stop during an event (a
// report under way) lets that pass finish without its pause, and one during a pause ends
// the pause at once; no pass starts after it.
TEST_F(TriggerLoopTest, RunEndsAtThePassBoundaryAfterAStop) {
  StopSignal stop(clock);
  device.readings = {true, true, true};
  duringEvent = [&stop] { stop.request(); };
  station({}, &stop).run();
  EXPECT_EQ(device.calls, (std::vector<std::string>{"connect", "trigger", "event"}));
  EXPECT_TRUE(device.lastTriggerState());
  EXPECT_TRUE(clock.sleeps().empty());

  StopSignal later(clock);
  device = ScriptedDevice{};  // no reading: the read fails and the loop pauses 3 s
  auto& s = station({}, &later);
  const Clock::MonoTime before = clock.monotonic();
  std::thread loop([&s] { s.run(); });
  clock.awaitBlocked(1);
  later.request();
  loop.join();
  EXPECT_EQ(device.calls, (std::vector<std::string>{"connect", "trigger", "disconnect"}));
  EXPECT_EQ(clock.monotonic(), before);
}

}  // namespace
