// Start-up: the only place that wires the real components together.
//
// Order: configuration (a console line and status 1 when it cannot be loaded), logger
// (a fatal line on standard error and status 1 when the log directory cannot be made),
// the three start lines and a warning per duration setting capped at its bound, the
// metrics, the shared parts (clock, the per-container event log, WMS reporter and its
// undelivered-reports journal, the one camera client), the redelivery of journaled
// reports (or, without it, the writer of reports held in memory), the HTTP picture service
// (after the open-file limit is raised for it) and the metrics listener in the background
// when enabled, then the station chosen by the protocol setting (a line on standard error, a
// fatal log line and status 1 when it cannot be built), which runs in this thread until
// the service is asked to stop.
// Every start-up failure ends the process here, nowhere else.
//
// Stopping: SIGTERM (what the service manager sends on stop, restart and upgrade) and
// SIGINT are blocked in every thread from the first line on and taken by one thread with
// sigwait, so no work runs in a signal handler. That thread logs the signal, tells the
// service manager STOPPING=1, requests the StopSignal and stops the redelivery (it ends
// after its attempt under way, the cursor moved for what the WMS took). The station ends
// its pass: a report being retried makes no further attempt and is journaled with its
// event record. Then the plugins and the held-report writer stop, the reports the journal
// could only hold in memory get one more write (those the disk still refuses are logged
// whole and written to standard error), and the process exits with status 0. A second
// signal during the stop is not needed and changes nothing; the service manager's stop
// time-out (SIGKILL) stays the last resort.
//
// The picture service and the metrics listener are plugins (service_plugin.h), opened
// only when enabled: a station without them maps neither libmicrohttpd nor
// prometheus-cpp. A plugin that cannot be loaded is logged, and the station runs on.
//
// Under systemd (Type=notify) the service reports READY=1 when the station starts, a
// STATUS= line with the last container reported, and STOPPING=1 when asked to stop;
// without NOTIFY_SOCKET these do nothing.
#include <pthread.h>
#include <signal.h>
#include <systemd/sd-daemon.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "camera/camera_client.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/descriptor_limit.h"
#include "core/version.h"
#include "core/metrics.h"
#include "core/stop_signal.h"
#include "core/thread_fault.h"
#include "core/thread_start.h"
#include "app/plugin_loader.h"
#include "app/service_plugin.h"
#include "events/event_log.h"
#include "events/event_stream.h"
#include "log/setup.h"
#include "station/pass_bound.h"
#include "station/station.h"
#include "wms/held_reports.h"
#include "wms/redelivery.h"
#include "wms/report.h"
#include "wms/undelivered_journal.h"
#include "wms/wms_client.h"

namespace {

// `text` for a STATUS= assignment: a barcode is the device's bytes as they came, and a
// control character would end the assignment, so those show as "?".
std::string statusSafe(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

// The service manager's status text after a report.
std::string reportStatus(std::string_view barcode, Clock::WallTime when) {
  const std::time_t t = Clock::WallTime::clock::to_time_t(when);
  return fmt::format("STATUS=last container {} at {:%Y-%m-%d %H:%M:%S}", statusSafe(barcode), fmt::localtime(t));
}

// The open-file limit, raised for the picture service's connections with room for the
// station's own files; logs what the process got, once, and returns how many
// connections the service may keep open.
size_t openFileLimit(Logger& logger) {
  const auto wanted = static_cast<size_t>(kMaxHttpConnections);
  const auto plan = raiseDescriptorLimit(wanted);
  if (!plan) {
    logger.warnf("open-file limit unknown ({}): the picture service keeps {} connections at most", plan.error(),
                 wanted);
    return wanted;
  }
  const auto shown = [](uint64_t limit) {
    return limit == kNoDescriptorLimit ? std::string("unlimited") : std::to_string(limit);
  };
  logger.infof("open-file limit {} (hard limit {}): {} picture service connections and {} descriptors for the station",
               shown(plan->soft), shown(plan->hard), plan->connections, kStationDescriptors);
  if (plan->connections < wanted) {
    logger.warnf("open-file limit {} serves {} picture service connections safely, not {}: the service keeps {} at "
                 "most; raise LimitNOFILE to at least {}",
                 shown(plan->soft), plan->connections, wanted, plan->connections,
                 kStationDescriptors + kDescriptorsPerConnection * wanted);
  }
  return plan->connections;
}

// Opens plugin `name` and starts its service with `args`; null (with the reason logged)
// when the plugin cannot be loaded, and the station runs on without it.
template <typename Entry, typename Args>
std::unique_ptr<RunningService> startPlugin(Logger& logger, const char* name, const char* entryName, const Args& args) {
  const auto entry = loadPluginEntry(name, entryName);
  if (!entry) {
    logger.errorf("{}", entry.error());
    return nullptr;
  }
  std::unique_ptr<RunningService> started;
  reinterpret_cast<Entry>(*entry)(args, started);
  return started;
}

// SIGTERM and SIGINT, the signals that ask the service to stop.
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// The thread that turns the first stop signal into `onStop`; it ends after that. When it
// cannot be made, the signals are unblocked again and end the process as they did
// before: the station runs on either way.
std::thread startStopThread(Logger& logger, std::function<void(int signal)> onStop) {
  const sigset_t set = stopSignals();
  auto thread = startThread(
      {},
      [set, onStop = std::move(onStop)] {
        int signal = 0;
        while (sigwait(&set, &signal) != 0) {
        }
        onStop(signal);
      },
      "启动停止信号线程失败");
  if (thread) return std::move(*thread);
  logger.errorf("{}, 收到停止信号时将直接结束进程", thread.error());
  (void)pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  return {};
}

// Standard error, for what must be seen even when the log cannot be written (under the
// service manager it lands in the system journal).
void toStandardError(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// One more write of the reports the journal could only hold in memory, before the process
// ends and the memory with it. What the disk still refuses is logged whole, one line per
// report, and copied to standard error, so a person can enter it by hand.
void writeHeldBeforeExit(UndeliveredJournal& journal, Logger& logger) {
  const size_t held = journal.heldCount();
  if (held == 0) return;
  const Result<size_t> written = journal.writeHeld();
  if (written) {
    logger.warnf("扫码枪监控程序停止: 内存暂存的 {} 条未送达记录已写入 {}", *written, journal.path());
    return;
  }
  logger.errorf("扫码枪监控程序停止: 内存暂存的 {} 条未送达记录无法写入 {}: {}", held, journal.path(), written.error());
  toStandardError(fmt::format("内存暂存的 {} 条未送达记录无法写入 {}: {}\n", held, journal.path(), written.error().message));
  const std::string lines = journal.heldLines();
  for (std::string_view rest = lines; !rest.empty();) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty()) continue;
    logger.errorf("扫码枪监控程序停止: 未能写入的未送达记录: {}", line);
    toStandardError(fmt::format("未能写入的未送达记录: {}\n", line));
  }
}

}  // namespace

int main() {
  // Blocked before any thread starts, so every thread inherits the mask and the signals
  // wait for the stop thread's sigwait instead of ending the process mid-report.
  {
    const sigset_t set = stopSignals();
    (void)pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }
  auto config = loadConfig(std::string(kConfigFileName));
  if (!config) {
    // The logger does not exist yet, so this goes to the console and no log file is made.
    const std::string line = fmt::format("加载配置文件失败: {}\n", config.error().message);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return 1;
  }
  Clock& clock = Clock::real();
  // Requested by the stop thread; the station and the report's retries look at it.
  StopSignal stop(clock);
  auto logging = setupLogger(*config, clock);
  if (!logging) {
    // No log file: the fatal line goes to standard error, under the configured threshold.
    Logger console(clock);
    console.setLevel(parseLogLevel(config->Log.Level));
    console.fatalf("{}", logging.error());
  }
  Logger& logger = **logging;
  // A thread whose body throws logs here, pauses and runs again (core/thread_fault.h).
  setThreadFaultReport([&logger](std::string_view thread, std::string_view what) {
    logger.errorf("{} 线程异常, 稍后重新运行: {}", thread, what);
  });
  logger.infof("扫码枪监控程序启动");
  logger.infof("version: {}", GetVersionString());
  logger.infof("protocol: {}", config->Protocol);
  // A duration past its bound runs at the bound; the file says otherwise, so say so once.
  for (const CappedSetting& capped : config->Capped) logger.warnf("config.json: {}", cappedSettingText(capped));

  // Always counted (a few atomics); served only when the listener is enabled.
  Metrics metrics;
  WMSClientOptions wmsOptions;
  wmsOptions.metrics = &metrics;
  // One record per container the station handles, and per journaled report delivered
  // or rejected later, in <log.directory>/events.
  EventLog eventLog(config->Log.Directory, logger, clock);
  // With the picture service, every record written also goes to its live page's stream;
  // set before the redelivery and the station start appending.
  std::unique_ptr<EventStream> liveEvents;
  if (config->HttpServer.Enabled) {
    liveEvents = std::make_unique<EventStream>(clock);
    eventLog.setListener([&liveEvents](const EventRecord&, std::string_view line) { liveEvents->publish(line); });
  }
  const auto wms = NewWMSClient(*config, logger, wmsOptions);
  // Shared by the station's reports (appends) and the redelivery (cursor moves).
  UndeliveredJournal journal(config->Log.Directory);
  // The journal gauges start from what an earlier run left, and follow the files on every
  // scrape (below), whoever changed them.
  (void)refreshJournalGauges(journal, metrics);
  std::unique_ptr<Redelivery> redelivery;
  if (config->WMS.Redeliver) {
    // Its own client, counted on the same WMS link.
    redelivery = std::make_unique<Redelivery>(*config, logger, clock, journal,
                                              RedeliveryOptions{.client = wmsOptions, .events = &eventLog});
    // Without the thread the reports stay journaled; the station runs on either way.
    if (Status started = redelivery->Start(); !started) {
      logger.errorf("{}", started.error());
      redelivery.reset();
    }
  }
  // With a redelivery running, a report that fails once goes to the journal and wakes it,
  // and the station is back at its trigger; otherwise the ten attempts, and a writer that
  // saves the reports held in memory every 30 s once the disk takes them again.
  const ReportPolicy reportRules = reportPolicy(redelivery != nullptr, [&redelivery] { redelivery->wake(); }, &stop);
  std::unique_ptr<HeldReportWriter> heldWriter;
  if (!redelivery) {
    heldWriter = std::make_unique<HeldReportWriter>(logger, clock, journal);
    if (Status started = heldWriter->start(); !started) logger.errorf("{}", started.error());
  }
  CameraClient& camera = GetCameraClient(*config, logger, clock, &metrics);
  // Kept for the life of the process; whatever happens to them, the station runs on.
  std::unique_ptr<RunningService> httpServer;
  if (config->HttpServer.Enabled) {
    const size_t httpConnections = openFileLimit(logger);
    httpServer = startPlugin<HttpPluginEntry>(
        logger, kHttpPluginName, kHttpPluginEntry,
        HttpPluginArgs{.config = *config,
                       .logger = logger,
                       .shot = [&camera](const std::function<bool()>& wanted) { return camera.shotOnRequest(wanted); },
                       .maxConnections = httpConnections,
                       .clock = clock,
                       .events = liveEvents.get()});
  }
  std::unique_ptr<RunningService> metricsServer;
  if (config->Metrics.Enabled) {
    metricsServer = startPlugin<MetricsPluginEntry>(
        logger, kMetricsPluginName, kMetricsPluginEntry,
        MetricsPluginArgs{.config = *config,
                          .logger = logger,
                          .metrics = metrics,
                          .clock = clock,
                          .version = std::string(buildVersion()),
                          .stallLimit = longestStationPass(*config, wmsOptions, reportRules.attempts),
                          .started = clock.monotonic(),
                          .refresh = [&journal, &metrics] { (void)refreshJournalGauges(journal, metrics); }});
  }
  const StationContext context{*config,
                               logger,
                               clock,
                               [&](std::string_view barcode, std::string_view pictureUrl, Clock::WallTime trigger) {
                                 ReportResult result = reportToWMS(*wms, logger, clock, journal, barcode, pictureUrl,
                                                                   reportRules, trigger);
                                 sd_notify(0, reportStatus(barcode, clock.now()).c_str());
                                 return result;
                               },
                               metrics,
                               &camera,
                               &eventLog,
                               &stop};
  auto station = newPlcConnector(config->Protocol, context);
  if (!station) {
    // The log file alone is where someone starting the service by hand does not look:
    // the reason it cannot run goes to standard error as well.
    const std::string line = fmt::format("{}\n", station.error().message);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    logger.fatalf("{}", station.error());
  }
  const std::string ready =
      fmt::format("READY=1\nSTATUS=running (protocol {}), no container reported yet", statusSafe(config->Protocol));
  sd_notify(0, ready.c_str());
  // A signal that came during start-up has waited, blocked, and is taken at once.
  std::thread stopThread = startStopThread(logger, [&](int signal) {
    logger.warnf("扫码枪监控程序收到停止信号 {}, 正在停止", signal == SIGINT ? "SIGINT" : "SIGTERM");
    sd_notify(0, "STOPPING=1\nSTATUS=stopping");
    stop.request();
    // Here, beside the station's last pass, rather than after it.
    if (redelivery) redelivery->stop();
  });
  (*station)->Start();  // returns once the stop was requested
  if (stopThread.joinable()) stopThread.join();

  station->reset();  // its device links closed
  metricsServer.reset();
  httpServer.reset();
  redelivery.reset();
  heldWriter.reset();
  writeHeldBeforeExit(journal, logger);
  logger.infof("扫码枪监控程序已停止");
  // Every log line and event record went to the operating system during its own call, so
  // nothing is buffered in the process but standard output. _Exit skips the static
  // destructors that the logger's rotation and retention threads may still use.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}
