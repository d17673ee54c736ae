// `journal status`'s "held in memory" line: asked of the running service's own health
// check (the real metrics listener on loopback), since no file shows those reports.
#include "ctl/service_health.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "core/version.h"
#include "metrics/metrics_server.h"
#include "net/listen_socket.h"
#include "support/fake_clock.h"
#include "support/memory_sink.h"
#include "support/temp_dir.h"
#include "wms/faulty_files.h"
#include "wms/undelivered_journal.h"

namespace {

TEST(HeldInMemoryLine, IsAskedOfTheRunningServiceAndSaysWhyWhenItCannotBe) {
  TempDir dir;
  FakeClock clock;
  Logger logger(clock);
  logger.setOutput(std::make_shared<MemorySink>());
  Metrics counted;
  FaultyFiles files;
  UndeliveredJournal journal(dir.path().string(), files);
  Config config;
  config.Metrics.Host = "127.0.0.1";
  config.Metrics.Port = 0;

  // Off: only the service knows, and it has no listener to ask.
  EXPECT_EQ(heldInMemoryLine(config), "held in memory: unknown (metrics.enabled is false)\n");
  config.Metrics.Enabled = true;

  // Nobody listens on the port (bound here and closed again).
  const Result<int> probe = net::listenTcp("127.0.0.1", 0, "127.0.0.1:0", 1, true);
  ASSERT_TRUE(probe);
  config.Metrics.Port = net::boundPort(*probe);
  ::close(*probe);
  const std::string silent = heldInMemoryLine(config);
  EXPECT_TRUE(silent.starts_with("held in memory: unknown (no answer from 127.0.0.1:" +
                                 std::to_string(config.Metrics.Port) + ": "))
      << silent;

  config.Metrics.Port = 0;
  metrics::Sources sources{.metrics = counted,
                           .logger = logger,
                           .clock = clock,
                           .version = std::string(buildVersion()),
                           .protocol = "s7",
                           .linksInUse = metrics::linksInUse(config),
                           .stallLimit = std::chrono::hours(1),
                           .started = clock.monotonic(),
                           .refresh = [&] { (void)refreshJournalGauges(journal, counted); }};
  auto server = metrics::startMetricsServer(config, logger, sources);
  ASSERT_TRUE(server->listening());
  config.Metrics.Port = server->port();
  EXPECT_EQ(heldInMemoryLine(config), "held in memory: 0\n");

  files.failNext("write", "undelivered.jsonl", ENOSPC, -1);
  for (const char* code : {"C1", "C2"}) ASSERT_FALSE(journal.append({clock.now(), code, "A-01", "", "refused"}));
  EXPECT_EQ(heldInMemoryLine(config), "held in memory: 2\n");
  // A listener on every address is asked on loopback.
  config.Metrics.Host = "0.0.0.0";
  EXPECT_EQ(heldInRunningService(config).value(), 2);
}

}  // namespace
