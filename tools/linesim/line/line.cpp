#include "linesim/line/line.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "linesim/camera/camera_simulator.h"
#include "linesim/line/line_plan.h"
#include "linesim/modbus/modbus_simulator.h"
#include "linesim/s7/s7_plc_simulator.h"
#include "linesim/scanner/scanner_simulator.h"
#include "linesim/wms/wms_sim.h"

namespace linesim {

namespace {

using Mono = std::chrono::steady_clock;
using Wall = std::chrono::system_clock;
using std::chrono::milliseconds;

uint16_t get16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>((b[at] << 8) | b[at + 1]); }

double msBetween(Mono::time_point from, Mono::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// hh:mm:ss.mmm in local time.
std::string clockText(Wall::time_point t) {
  const std::time_t secs = Wall::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  const auto ms = std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count() % 1000;
  return fmt::format("{:02}:{:02}:{:02}.{:03}", local.tm_hour, local.tm_min, local.tm_sec, ms);
}

// Nearest-rank percentile of a non-empty list.
double percentile(std::vector<double> values, double q) {
  std::ranges::sort(values);
  const auto rank = static_cast<size_t>(std::ceil(q * static_cast<double>(values.size())));
  return values[std::clamp<size_t>(rank, 1, values.size()) - 1];
}

std::string msText(const std::optional<double>& ms) { return ms ? fmt::format("{:.1f} ms", *ms) : "-"; }

const char* stationName(LinePlan::Station s) {
  switch (s) {
    case LinePlan::Station::S7: return "s7";
    case LinePlan::Station::Modbus: return "modbus";
    case LinePlan::Station::Scanner: return "scanner";
  }
  return "?";
}

}  // namespace

struct Line::State {
  struct Receipt {
    Mono::time_point at;
    Wall::time_point wall;
    std::string pictureUrl;
  };
  struct Box {
    std::string barcode;
    Mono::time_point raised;
    Wall::time_point raisedWall;
    std::optional<Mono::time_point> firstSetRead;  // first trigger read answered "set"
    std::vector<Receipt> receipts;
    size_t printed = 0;  // receipts already on the console
    bool shot = false;   // the line took its picture (camera without a shot command)
  };

  LineOptions options;
  LinePlan plan;
  milliseconds hold{0};
  std::string stamp;

  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu.
  int stopRequests = 0;
  bool stationSeen = false;  // a trigger read was served
  std::vector<Box> boxes;
  std::map<std::string, size_t> byBarcode;
  std::optional<size_t> up;  // the box whose trigger is raised
  std::vector<std::pair<std::string, Receipt>> unknown;
  size_t unknownPrinted = 0;

  // Devices last, so they stop (and their threads end) before the state above goes.
  std::unique_ptr<WmsSimulator> wms;
  std::unique_ptr<CameraSimulator> camera;
  std::unique_ptr<ScannerSimulator> scanner;
  std::unique_ptr<ModbusSimulator> modbus;
  std::unique_ptr<S7PlcSimulator> s7;

  void print(const std::string& line) const {
    if (options.print) {
      options.print(line);
    } else {
      std::fputs((line + "\n").c_str(), stdout);
      std::fflush(stdout);
    }
  }

  // A trigger read served by the PLC or Modbus device, answered set or not.
  void onTriggerRead(bool set) {
    const auto now = Mono::now();
    {
      std::lock_guard lock(mu);
      if (stationSeen && !(set && up && !boxes[*up].firstSetRead)) return;
      stationSeen = true;
      if (set && up && !boxes[*up].firstSetRead) boxes[*up].firstSetRead = now;
    }
    cv.notify_all();
  }

  void onS7Reply(std::span<const uint8_t> req, std::span<const uint8_t> reply) {
    if (req.size() < 31 || req[17] != 0x04) return;
    const size_t start = ((size_t{req[28]} << 16) | (size_t{req[29]} << 8) | req[30]) / 8;
    if (get16(req, 25) != plan.db || start != plan.triggerByte || get16(req, 23) != 2) return;
    if (reply.size() < 27 || reply[21] != 0xFF) return;
    onTriggerRead((((reply[25] | reply[26]) >> plan.triggerBit) & 1) != 0);
  }

  void onModbusReply(std::span<const uint8_t> req, std::span<const uint8_t> reply) {
    if (req.size() < 12 || req[7] != plan.triggerFunction || get16(req, 8) != plan.triggerAddr) return;
    if (reply.size() < 10 || reply[7] != plan.triggerFunction) return;
    if (plan.triggerFunction <= 2) {
      onTriggerRead((reply[9] & 1) != 0);
    } else if (reply.size() >= 11) {
      onTriggerRead(get16(reply, 9) == plan.triggerValue);
    }
  }

  void onReport(const WmsRequest& request) {
    const auto now = Mono::now();
    const auto wall = Wall::now();
    std::string barcode, picture;
    try {
      const auto body = nlohmann::json::parse(request.body);
      barcode = body.value("containerCode", "");
      picture = body.value("pictureUrl", "");
    } catch (const std::exception&) {
      barcode = request.body;  // not the service's JSON: shown as it came
    }
    {
      std::lock_guard lock(mu);
      if (auto it = byBarcode.find(barcode); it != byBarcode.end()) {
        boxes[it->second].receipts.push_back(Receipt{now, wall, picture});
      } else {
        unknown.emplace_back(barcode, Receipt{now, wall, picture});
      }
    }
    cv.notify_all();
  }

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

  // Console lines for reports that came in since the last call. Called without mu.
  void printNews() {
    std::vector<std::string> lines;
    {
      std::lock_guard lock(mu);
      for (size_t i = 0; i < boxes.size(); ++i) {
        Box& box = boxes[i];
        for (; box.printed < box.receipts.size(); ++box.printed) {
          const Receipt& r = box.receipts[box.printed];
          if (box.printed > 0) {
            lines.push_back(fmt::format("box {:4}  {}  DUPLICATE report at {}", i + 1, box.barcode, clockText(r.wall)));
            continue;
          }
          std::string line = fmt::format("box {:4}  {}  trigger {}  WMS {}  latency {:7.1f} ms", i + 1, box.barcode,
                                         clockText(box.raisedWall), clockText(r.wall), msBetween(box.raised, r.at));
          if (box.firstSetRead) line += fmt::format("  station {:.2f} ms", msBetween(*box.firstSetRead, r.at));
          if (!r.pictureUrl.empty()) {
            line += fmt::format("  picture {}{}", r.pictureUrl, archived(r.pictureUrl) ? "" : " (not in the archive)");
          } else if (plan.camera) {
            line += "  no picture";
          }
          lines.push_back(std::move(line));
        }
      }
      for (; unknownPrinted < unknown.size(); ++unknownPrinted) {
        const auto& [barcode, r] = unknown[unknownPrinted];
        lines.push_back(fmt::format("report of unknown barcode \"{}\" at {}", barcode, clockText(r.wall)));
      }
    }
    for (const auto& line : lines) print(line);
  }

  // Waits until `done` holds (checked under mu) or `deadline`, printing reports as they
  // come and taking the pictures that the line itself triggers. False on the deadline.
  bool pump(Mono::time_point deadline, const std::function<bool()>& done) {
    for (;;) {
      printNews();
      std::unique_lock lock(mu);
      if (done()) return true;
      const auto now = Mono::now();
      if (now >= deadline) return false;
      auto wake = deadline;
      // Without a shot command the camera is triggered from here, shortly after the
      // station has seen the trigger (it then waits for the camera's reply).
      if (camera && plan.shotCommand.empty() && up && boxes[*up].firstSetRead && !boxes[*up].shot) {
        const auto due = *boxes[*up].firstSetRead + milliseconds(200);
        if (now >= due) {
          boxes[*up].shot = true;
          lock.unlock();
          camera->shoot();
          continue;
        }
        wake = std::min(wake, due);
      }
      cv.wait_until(lock, wake);
    }
  }

  void setTrigger(bool on) {
    if (s7) {
      s7->setBit(plan.db, plan.triggerByte, plan.triggerBit, on);
      return;
    }
    const uint16_t off = plan.triggerValue == 0 ? 1 : 0;
    switch (plan.triggerFunction) {
      case 1: modbus->setCoil(plan.triggerAddr, on); break;
      case 2: modbus->setDiscreteInput(plan.triggerAddr, on); break;
      case 3: modbus->setHoldingRegister(plan.triggerAddr, on ? plan.triggerValue : off); break;
      default: modbus->setInputRegister(plan.triggerAddr, on ? plan.triggerValue : off); break;
    }
  }

  void placeBarcode(const std::string& barcode) {
    if (scanner) {
      const std::string reply = barcode + plan.delimiter;
      // Replacing the list drops a barcode that an earlier box left unread.
      scanner->setReplies({reply});
      if (plan.scannerCommand.empty()) scanner->push(reply);
      return;
    }
    std::string padded = barcode;
    padded.resize(plan.stringLength, '\0');
    if (s7) {
      s7->setString(plan.db, plan.stringAddr, padded);
    } else {
      modbus->setString(
          plan.stringFunction == 3 ? ModbusSimulator::Table::HoldingRegisters : ModbusSimulator::Table::InputRegisters,
          static_cast<uint16_t>(plan.stringAddr), padded);
    }
  }

  Status startDevices() {
    auto where = [](const char* what, const LineEndpoint& at, const Error& e) {
      return fail(e.kind, fmt::format("{} on {}:{}: {}", what, at.host, at.port, e.message));
    };
    if (plan.station == LinePlan::Station::S7) {
      auto sim = S7PlcSimulator::start({plan.trigger.host, plan.trigger.port});
      if (!sim) return where("s7 PLC", plan.trigger, sim.error());
      s7 = std::move(*sim);
      s7->setRecording(false);
      s7->addDataBlock(plan.db, std::max(plan.triggerByte + 2, plan.stringAddr + plan.stringLength));
      s7->setReplyObserver([this](auto req, auto reply) { onS7Reply(req, reply); });
    } else {
      auto sim = ModbusSimulator::start(plan.trigger.port, plan.trigger.host);
      if (!sim) return where("Modbus device", plan.trigger, sim.error());
      modbus = std::move(*sim);
      modbus->setRecording(false);
      modbus->setReplyObserver([this](auto req, auto reply) { onModbusReply(req, reply); });
    }
    setTrigger(false);
    if (plan.station == LinePlan::Station::Scanner) {
      ScannerSimulator::Options o;
      o.host = plan.scanner.host;
      o.port = plan.scanner.port;
      o.command = plan.scannerCommand;
      o.fallbackReply = std::string("NoRead") + plan.delimiter;
      auto sim = ScannerSimulator::start(std::move(o));
      if (!sim) return where("barcode scanner", plan.scanner, sim.error());
      scanner = std::move(*sim);
    }
    if (plan.camera) {
      CameraSimulator::Options o;
      o.host = plan.cameraAt.host;
      o.port = plan.cameraAt.port;
      o.command = plan.shotCommand;
      o.reply = plan.successString;
      o.watchDir = plan.watchDir;
      o.subdir = plan.subdir;
      o.keepJpegs = false;
      // File times are the file system's own, as with a real camera's software.
      auto sim = CameraSimulator::start(std::move(o));
      if (!sim) return where("camera", plan.cameraAt, sim.error());
      camera = std::move(*sim);
    }
    auto sim = WmsSimulator::start(plan.wmsPort, plan.wmsHost);
    if (!sim) return where("WMS", LineEndpoint{plan.wmsHost, plan.wmsPort}, sim.error());
    wms = std::move(*sim);
    wms->onRequest([this](const WmsRequest& request) { onReport(request); });
    return {};
  }

  void printHeader() const {
    const auto& p = plan;
    std::string station =
        p.station == LinePlan::Station::S7
            ? fmt::format("S7 PLC {}:{}, DB{}: trigger DBX{}.{}, barcode at byte {} ({} bytes)", p.trigger.host,
                          p.trigger.port, p.db, p.triggerByte, p.triggerBit, p.stringAddr, p.stringLength)
            : fmt::format("Modbus device {}:{}: trigger FC{} address {}", p.trigger.host, p.trigger.port,
                          p.triggerFunction, p.triggerAddr);
    if (p.station == LinePlan::Station::Modbus) {
      station +=
          fmt::format(", barcode FC{} from register {} ({} bytes)", p.stringFunction, p.stringAddr, p.stringLength);
    }
    print(fmt::format("linesim line: {} station, poll {} ms; {}", stationName(p.station), p.poll.count(), station));
    if (scanner) print(fmt::format("  barcode scanner {}:{}", p.scanner.host, p.scanner.port));
    if (camera) {
      print(fmt::format("  camera {}:{}, pictures into {}/{}", p.cameraAt.host, p.cameraAt.port, p.watchDir, p.subdir));
    }
    print(fmt::format("  WMS {}", p.wmsUrl));
    const std::string count = options.boxes ? fmt::format("{} boxes", *options.boxes) : "boxes until Ctrl-C";
    print(fmt::format("  {}, one every {} ms, trigger held {} ms; barcodes {}", count, options.every.count(),
                      hold.count(), lineBarcode(stamp, 1)));
    if (camera && options.every < p.fileWait + 3 * p.poll) {
      print(fmt::format("  note: the service waits {} s for each picture; a box every {} ms can come before it is done",
                        p.fileWait.count(), options.every.count()));
    }
  }

  LineSummary summarize() {
    std::lock_guard lock(mu);
    LineSummary s;
    std::vector<double> latencies, own;
    for (const Box& box : boxes) {
      LineBox out;
      out.barcode = box.barcode;
      out.raised = box.raisedWall;
      out.reports = box.receipts.size();
      s.reports += box.receipts.size();
      if (box.receipts.empty()) {
        ++s.missing;
      } else {
        const Receipt& first = box.receipts.front();
        out.pictureUrl = first.pictureUrl;
        out.pictureArchived = archived(first.pictureUrl);
        if (plan.camera && !out.pictureArchived) ++s.withoutPicture;
        out.latencyMs = msBetween(box.raised, first.at);
        latencies.push_back(*out.latencyMs);
        if (box.firstSetRead) {
          out.ownShareMs = msBetween(*box.firstSetRead, first.at);
          own.push_back(*out.ownShareMs);
        }
        if (box.receipts.size() > 1) ++s.duplicated;
      }
      s.boxes.push_back(std::move(out));
    }
    s.unexpected = unknown.size();
    s.reports += unknown.size();
    if (!latencies.empty()) {
      s.latencyP50 = percentile(latencies, 0.50);
      s.latencyP99 = percentile(latencies, 0.99);
    }
    if (!own.empty()) {
      s.ownP50 = percentile(own, 0.50);
      s.ownP99 = percentile(own, 0.99);
    }
    return s;
  }
};

Result<std::unique_ptr<Line>> Line::start(LineOptions options) {
  auto plan = planLine(options.config);
  if (!plan) return std::unexpected(plan.error());
  auto state = std::make_unique<State>();
  state->plan = std::move(*plan);
  state->options = std::move(options);
  const milliseconds poll = state->plan.poll;
  const milliseconds every = state->options.every;
  // Both the raised and the dropped trigger must last longer than one poll period, so
  // that the station sees each at least once.
  if (every < 3 * poll) {
    return failf(ErrorKind::Config,
                 "a box every {} ms is too fast for the station's poll interval of {} ms: give at least {} ms",
                 every.count(), poll.count(), (3 * poll).count());
  }
  state->hold = std::min<milliseconds>(2 * poll, every - poll * 3 / 2);
  const std::time_t now = Wall::to_time_t(Wall::now());
  std::tm local{};
  localtime_r(&now, &local);
  state->stamp = fmt::format("{:02}{:02}{:02}", local.tm_hour, local.tm_min, local.tm_sec);
  if (auto ok = state->startDevices(); !ok) return std::unexpected(ok.error());
  return std::unique_ptr<Line>(new Line(std::move(state)));
}

Line::Line(std::unique_ptr<State> state) : state_(std::move(state)) {}
Line::~Line() = default;

void Line::stop() {
  {
    std::lock_guard lock(state_->mu);
    ++state_->stopRequests;
  }
  state_->cv.notify_all();
}

LineSummary Line::run() {
  State& s = *state_;
  s.printHeader();
  s.print("waiting for the station to read the trigger...");
  const auto stationDeadline = Mono::now() + s.options.stationWait.value_or(std::chrono::hours(24 * 365));
  if (!s.pump(stationDeadline, [&] { return s.stationSeen || s.stopRequests > 0; })) {
    s.print("the station did not read the trigger: no box played");
    return s.summarize();
  }
  auto stopping = [&](int level) { return [&s, level] { return s.stopRequests >= level; }; };
  Mono::time_point next = Mono::now();
  Mono::time_point lastRaise = next;
  for (size_t number = 1; !s.options.boxes || number <= *s.options.boxes; ++number) {
    if (s.pump(next, stopping(1))) break;
    const std::string barcode = lineBarcode(s.stamp, number);
    s.placeBarcode(barcode);
    {
      std::lock_guard lock(s.mu);
      lastRaise = Mono::now();
      s.boxes.push_back(State::Box{barcode, lastRaise, Wall::now(), {}, {}, 0, false});
      s.byBarcode[barcode] = s.boxes.size() - 1;
      s.up = s.boxes.size() - 1;
    }
    s.setTrigger(true);
    s.pump(lastRaise + s.hold, stopping(2));
    s.setTrigger(false);
    {
      std::lock_guard lock(s.mu);
      s.up.reset();
    }
    // Long runs: the devices' own records are not needed here.
    if (s.wms) s.wms->clearRequests();
    if (s.scanner) s.scanner->clearReceived();
    next = std::max(next + s.options.every, Mono::now());
  }
  // Outstanding reports get a bounded wait, then a little longer for late duplicates.
  const auto bound = std::chrono::seconds(5) + 2 * s.plan.poll +
                     (s.plan.camera ? s.plan.fileWait + std::chrono::seconds(3) : std::chrono::seconds(0));
  auto allReported = [&] {
    return s.stopRequests >= 2 || std::ranges::all_of(s.boxes, [](const State::Box& b) { return !b.receipts.empty(); });
  };
  if (s.pump(lastRaise + bound, allReported) && !s.boxes.empty()) s.pump(Mono::now() + 2 * s.plan.poll, stopping(2));
  s.printNews();

  LineSummary summary = s.summarize();
  for (size_t i = 0; i < summary.boxes.size(); ++i) {
    if (summary.boxes[i].reports == 0) {
      s.print(fmt::format("box {:4}  {}  trigger {}  NO REPORT", i + 1, summary.boxes[i].barcode,
                          clockText(summary.boxes[i].raised)));
    }
  }
  s.print(fmt::format("summary: {} boxes, {} reports, {} missing, {} duplicated, {} unknown{}", summary.boxes.size(),
                      summary.reports, summary.missing, summary.duplicated, summary.unexpected,
                      s.plan.camera ? fmt::format(", {} without picture", summary.withoutPicture) : ""));
  s.print(fmt::format(
      "latency trigger to report: p50 {}, p99 {}; the station's own share (first read of the set "
      "trigger to report): p50 {}, p99 {}",
      msText(summary.latencyP50), msText(summary.latencyP99), msText(summary.ownP50), msText(summary.ownP99)));
  return summary;
}

}  // namespace linesim
