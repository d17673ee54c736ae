#include "linesim/line/line.h"

#include <time.h>

#include <algorithm>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "linesim/line/line_books.h"
#include "linesim/line/line_console.h"
#include "linesim/line/line_devices.h"
#include "linesim/line/line_plan.h"
#include "linesim/line/plc_codes.h"

namespace linesim {

using std::chrono::milliseconds;

// How often the PLC program reads the handshake word while it waits on it: its scan cycle.
constexpr milliseconds kScanCycle{10};

struct Line::State {
  LineOptions options;
  LinePlan plan;
  milliseconds hold{0};
  milliseconds answerWait{0};  // handshake: the bound on a box's final code
  std::string stamp;
  LineBooks books;
  LineConsole console{nullptr};
  // Last, so the devices stop (and their threads end) before the books go.
  std::unique_ptr<LineDevices> devices;

  // The archive file a picture URL names, when it exists.
  [[nodiscard]] bool archived(const std::string& url) const {
    const std::string prefix = plan.urlPrefix + "/";
    if (url.empty() || !url.starts_with(prefix)) return false;
    const std::string relative = url.substr(prefix.size());
    if (relative.empty() || relative.find("..") != std::string::npos) return false;
    std::error_code ec;
    return std::filesystem::is_regular_file(
        plan.dataDir.empty() ? std::filesystem::path(relative) : std::filesystem::path(plan.dataDir) / relative, ec);
  }

  void printNews() {
    console.printNews(books, plan, [this](const std::string& url) { return archived(url); });
  }

  LineSummary summarize() const {
    return books.summarize([this](const std::string& url) { return archived(url); }, plan.camera,
                           plan.ackAt.has_value());
  }

  // Reads the handshake word every scan cycle until `wanted` holds for it, serving the
  // line meanwhile as pump() does. Returns the last value read and whether it held; false
  // as well at `deadline` or on a second stop request.
  std::pair<uint16_t, bool> awaitAck(LineMono::time_point deadline, const std::function<bool(uint16_t)>& wanted) {
    for (;;) {
      const uint16_t value = devices->ack();
      if (wanted(value)) return {value, true};
      const auto now = LineMono::now();
      if (now >= deadline) return {value, false};
      if (pump(std::min(deadline, now + kScanCycle), [this] {
            books.sync.mu.assertHeld();
            return books.stopRequests >= 2;
          })) {
        return {value, false};
      }
    }
  }

  // Waits until `done` holds (checked under the books' lock) or `deadline`, printing
  // reports as they come and taking the pictures that the line itself triggers. False on
  // the deadline.
  bool pump(LineMono::time_point deadline, const std::function<bool()>& done) {
    for (;;) {
      printNews();
      bool shoot = false;
      {
        MutexLock lock(books.sync.mu);
        if (done()) return true;
        const auto now = LineMono::now();
        if (now >= deadline) return false;
        auto wake = deadline;
        // Without a shot command the camera is triggered from here, shortly after the
        // station has seen the trigger (it then waits for the camera's reply).
        if (devices->hasCamera() && plan.shotCommand.empty() && books.up && books.boxes[*books.up].firstSetRead &&
            !books.boxes[*books.up].shot) {
          LineBooks::Box& box = books.boxes[*books.up];
          const auto due = *box.firstSetRead + milliseconds(200);
          if (now >= due) {
            box.shot = true;
            shoot = true;
          } else {
            wake = std::min(wake, due);
          }
        }
        if (!shoot) books.sync.waitUntil(wake);
      }
      if (shoot) devices->shoot();
    }
  }
};

Result<std::unique_ptr<Line>> Line::start(LineOptions options) {
  auto plan = planLine(options.config);
  if (!plan) return std::unexpected(plan.error());
  auto state = std::make_unique<State>();
  state->plan = std::move(*plan);
  state->options = std::move(options);
  state->console = LineConsole(state->options.print);
  const milliseconds poll = state->plan.poll;
  const milliseconds every = state->options.every;
  // Both the raised and the dropped trigger must last longer than one poll period, so
  // that the station sees each at least once.
  if (every < 3 * poll) {
    return failf(ErrorKind::Config,
                 "a box every {} ms is too fast for the station's poll interval of {} ms: give at least {} ms",
                 every.count(), poll.count(), (3 * poll).count());
  }
  state->hold = state->options.hold.value_or(std::min<milliseconds>(2 * poll, every - poll * 3 / 2));
  if (state->hold >= every) {
    return failf(ErrorKind::Config, "a trigger held {} ms does not fit a box every {} ms", state->hold.count(),
                 every.count());
  }
  state->answerWait = state->options.answerWait.value_or(state->plan.answerBound);
  const std::time_t now = LineWall::to_time_t(LineWall::now());
  std::tm local{};
  localtime_r(&now, &local);
  state->stamp = fmt::format("{:02}{:02}{:02}", local.tm_hour, local.tm_min, local.tm_sec);
  LineBooks& books = state->books;
  auto devices = LineDevices::start(state->plan, {[&books](bool set) { books.onTriggerRead(set); },
                                                  [&books](const std::string& barcode, const std::string& picture) {
                                                    books.onReport(barcode, picture);
                                                  }});
  if (!devices) return std::unexpected(devices.error());
  state->devices = std::move(*devices);
  return std::unique_ptr<Line>(new Line(std::move(state)));
}

Line::Line(std::unique_ptr<State> state) : state_(std::move(state)) {}
Line::~Line() = default;

void Line::stop() { state_->books.requestStop(); }

LineSummary Line::run() {
  State& s = *state_;
  LineBooks& books = s.books;
  s.console.printHeader(s.plan, s.options, s.hold, s.answerWait, s.stamp, s.devices->hasScanner(),
                        s.devices->hasCamera());
  s.console.print("waiting for the station to read the trigger...");
  const auto stationDeadline = LineMono::now() + s.options.stationWait.value_or(std::chrono::hours(24 * 365));
  // pump() checks its conditions under the books' lock.
  if (!s.pump(stationDeadline, [&] {
        books.sync.mu.assertHeld();
        return books.stationSeen || books.stopRequests > 0;
      })) {
    s.console.print("the station did not read the trigger: no box played");
    return s.summarize();
  }
  auto stopping = [&books](int level) {
    return [&books, level] {
      books.sync.mu.assertHeld();
      return books.stopRequests >= level;
    };
  };
  const bool handshake = s.plan.ackAt.has_value();
  LineMono::time_point next = LineMono::now();
  LineMono::time_point lastRaise = next;
  for (size_t number = 1; !s.options.boxes || number <= *s.options.boxes; ++number) {
    if (s.pump(next, stopping(1))) break;
    const std::string barcode = lineBarcode(s.stamp, number);
    s.devices->placeBarcode(barcode);
    // The PLC program counts the box as its trigger rises.
    s.devices->setBoxCounter(static_cast<uint16_t>(number));
    lastRaise = books.raise(barcode);
    s.devices->setTrigger(true);
    s.pump(lastRaise + s.hold, stopping(2));
    if (handshake) {
      // The trigger stays up until the station's final code, or the bound.
      const auto [code, final] = s.awaitAck(lastRaise + s.answerWait, plc::isFinal);
      books.settle(final ? std::optional<uint16_t>(code) : std::nullopt);
    }
    s.devices->setTrigger(false);
    books.lower();
    if (handshake) {
      // The next box rises once the station is ready again (0), or after a bound: the
      // station writes 0 at its next poll of the low trigger.
      const milliseconds readyWait = std::chrono::seconds(5) + 4 * s.plan.poll;
      const auto [code, ready] =
          s.awaitAck(LineMono::now() + readyWait, [](uint16_t value) { return value == plc::kReady; });
      bool interrupted = false;
      {
        MutexLock lock(books.sync.mu);
        interrupted = books.stopRequests >= 2;
      }
      if (!ready && !interrupted) {
        s.console.print(fmt::format("box {:4}  {}  the station left {} in the handshake word", number, barcode,
                                    plc::codeText(code)));
      }
    }
    // Long runs: the devices' own records are not needed here.
    s.devices->clearRecords();
    next = std::max(next + s.options.every, LineMono::now());
  }
  // Outstanding reports get a bounded wait, then a little longer for late duplicates.
  const auto bound = std::chrono::seconds(5) + 2 * s.plan.poll +
                     (s.plan.camera ? s.plan.fileWait + std::chrono::seconds(3) : std::chrono::seconds(0));
  auto allReported = [&] {
    books.sync.mu.assertHeld();
    return books.stopRequests >= 2 || books.allReported();
  };
  bool boxesPlayed = false;
  {
    MutexLock lock(books.sync.mu);
    boxesPlayed = !books.boxes.empty();
  }
  if (s.pump(lastRaise + bound, allReported) && boxesPlayed) s.pump(LineMono::now() + 2 * s.plan.poll, stopping(2));
  s.printNews();

  LineSummary summary = s.summarize();
  s.console.printSummary(summary, s.plan.camera);
  return summary;
}

}  // namespace linesim
