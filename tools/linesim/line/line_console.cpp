/*
 * Writes the line's console output: a header, news while boxes are played, and the closing
 * summary, all through print(). printNews() is meant to be called again and again: under the
 * books' lock it turns what is new into text and advances the marks kept there, so that no item is
 * shown twice. printSummary() needs no lock, as it reads a finished summary.
 */
#include "linesim/line/line_console.h"

#include <time.h>

#include <cstdio>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "linesim/line/plc_codes.h"

namespace linesim {
namespace {

// A dash stands for a figure without samples, such as a percentile when no report came.
std::string msText(const std::optional<double>& ms) { return ms ? fmt::format("{:.1f} ms", *ms) : "-"; }

// A box's handshake outcome on its console line.
std::string outcomeText(const std::optional<uint16_t>& code) { return code ? plc::codeText(*code) : "no answer"; }

}  // namespace

std::string clockText(LineWall::time_point t) {
  const std::time_t secs = LineWall::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  // time_t holds whole seconds, so the milliseconds come from the time point itself: 61234 ms
  // since the epoch leaves 234.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  return fmt::format("{:02}:{:02}:{:02}.{:03}", local.tm_hour, local.tm_min, local.tm_sec, ms);
}

void LineConsole::print(const std::string& line) const {
  if (print_) {
    print_(line);
  } else {
    std::fputs((line + "\n").c_str(), stdout);
    // Flushed line by line, so that progress shows at once even when the output goes to a pipe or
    // a file.
    std::fflush(stdout);
  }
}

void LineConsole::printHeader(const LinePlan& p, const LineOptions& options, std::chrono::milliseconds hold,
                              std::chrono::milliseconds answerWait, const std::string& stamp, bool scanner,
                              bool camera) const {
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
  const bool s7 = p.station == LinePlan::Station::S7;
  if (p.ackAt) {
    print(fmt::format("  handshake: codes at {}, trigger held until a final code, at most {} ms",
                      s7 ? fmt::format("DBB{}", *p.ackAt)
                         : fmt::format("holding register {} (written with FC{})", *p.ackAt, p.ackFunction),
                      answerWait.count()));
  }
  if (p.counterAt) {
    print(fmt::format("  box counter at {}",
                      s7 ? fmt::format("DBW{}", *p.counterAt) : fmt::format("holding register {}", *p.counterAt)));
  }
  print(fmt::format("  WMS {}", p.wmsUrl));
  const std::string count = options.boxes ? fmt::format("{} boxes", *options.boxes) : "boxes until Ctrl-C";
  // The barcode shown is the first box's, as a sample of this run's stamp. With a handshake the
  // hold is only a minimum, since the trigger then stays up for the final code.
  print(fmt::format("  {}, one every {} ms, trigger held {}{} ms; barcodes {}", count, options.every.count(),
                    p.ackAt ? "at least " : "", hold.count(), lineBarcode(stamp, 1)));
  // Only a note; the run goes on. With a file wait of 2 s and a poll of 100 ms, it appears for
  // intervals below 2300 ms.
  if (camera && options.every < p.fileWait + 3 * p.poll) {
    print(fmt::format("  note: the service waits {} s for each picture; a box every {} ms can come before it is done",
                      p.fileWait.count(), options.every.count()));
  }
}

void LineConsole::printNews(LineBooks& books, const LinePlan& plan,
                            const std::function<bool(const std::string&)>& archived) const {
  const bool handshake = plan.ackAt.has_value();
  std::vector<std::string> lines;
  {
    MutexLock lock(books.sync.mu);
    // Starts from the first box each time, because a late or duplicate report can belong to any
    // earlier one.
    for (size_t i = 0; i < books.boxes.size(); ++i) {
      LineBooks::Box& box = books.boxes[i];
      // With a handshake, reports wait here until the box has its code or has run out of time, so
      // that the code fits on the same line. `printed` is left alone, so a later call picks them
      // up.
      if (handshake && !box.settled) continue;
      // Shown once for a box that is done but unreported. `printed` stays 0, so a report that
      // arrives later still gets its full line below.
      if (handshake && box.receipts.empty() && !box.settledPrinted) {
        box.settledPrinted = true;
        lines.push_back(fmt::format("box {:4}  {}  trigger {}  no report yet  {}", i + 1, box.barcode,
                                    clockText(box.raisedWall), outcomeText(box.code)));
      }
      // The first receipt gets the full line and later ones a short duplicate line. With two
      // receipts and `printed` at 1, only the second is shown.
      for (; box.printed < box.receipts.size(); ++box.printed) {
        const LineBooks::Receipt& r = box.receipts[box.printed];
        if (box.printed > 0) {
          lines.push_back(fmt::format("box {:4}  {}  DUPLICATE report at {}", i + 1, box.barcode, clockText(r.wall)));
          continue;
        }
        std::string line = fmt::format("box {:4}  {}  trigger {}  WMS {}  latency {:7.1f} ms", i + 1, box.barcode,
                                       clockText(box.raisedWall), clockText(r.wall), msBetween(box.raised, r.at));
        // Left out when the report came without any set read recorded for the box.
        if (box.firstSetRead) line += fmt::format("  station {:.2f} ms", msBetween(*box.firstSetRead, r.at));
        if (!r.pictureUrl.empty()) {
          // archived() runs with the books' lock held, so it must not call their locking methods.
          line += fmt::format("  picture {}{}", r.pictureUrl, archived(r.pictureUrl) ? "" : " (not in the archive)");
        } else if (plan.camera) {
          line += "  no picture";
        }
        if (handshake) line += "  " + outcomeText(box.code);
        lines.push_back(std::move(line));
      }
    }
    for (; books.unknownPrinted < books.unknown.size(); ++books.unknownPrinted) {
      const auto& [barcode, r] = books.unknown[books.unknownPrinted];
      lines.push_back(fmt::format("report of unknown barcode \"{}\" at {}", barcode, clockText(r.wall)));
    }
  }
  // Printed after the lock is released, so that a slow console or callback does not hold up the
  // devices' threads as they record reads and reports.
  for (const auto& line : lines) print(line);
}

void LineConsole::printSummary(const LineSummary& summary, bool camera) const {
  for (size_t i = 0; i < summary.boxes.size(); ++i) {
    // Without a handshake, this is the first line that an unreported box gets.
    if (summary.boxes[i].reports == 0) {
      print(fmt::format("box {:4}  {}  trigger {}  NO REPORT", i + 1, summary.boxes[i].barcode,
                        clockText(summary.boxes[i].raised)));
    }
  }
  // Reports include duplicates and unknown barcodes. Three boxes with one, two and no reports,
  // plus one unknown barcode, give 4 reports, 1 missing, 1 duplicated and 1 unknown.
  print(fmt::format("summary: {} boxes, {} reports, {} missing, {} duplicated, {} unknown{}", summary.boxes.size(),
                    summary.reports, summary.missing, summary.duplicated, summary.unexpected,
                    camera ? fmt::format(", {} without picture", summary.withoutPicture) : ""));
  // The first six counts add up to the number of boxes; the diverted and no-photo counts after the
  // semicolon overlap them.
  if (const auto& h = summary.handshake) {
    print(fmt::format(
        "handshake: {} delivered, {} no read, {} refused, {} not delivered, {} other codes, {} no answer; {} diverted, "
        "{} flagged no photo",
        h->delivered, h->noRead, h->refused, h->notDelivered, h->unknownCode, h->noAnswer, h->diverted, h->noPhoto));
  }
  print(fmt::format(
      "latency trigger to report: p50 {}, p99 {}; the station's own share (first read of the set "
      "trigger to report): p50 {}, p99 {}",
      msText(summary.latencyP50), msText(summary.latencyP99), msText(summary.ownP50), msText(summary.ownP99)));
}

}  // namespace linesim
