// What `linesim line` prints: the header that says what is played, one line per report
// as it comes (and per duplicate or unknown barcode), the boxes without a report, and
// the summary with its latency figures. Times of day are local, hh:mm:ss.mmm.
//
// Thread-compatible: the line's thread prints; the sink may be called from it only.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "linesim/line/line.h"
#include "linesim/line/line_books.h"
#include "linesim/line/line_plan.h"

namespace linesim {

// hh:mm:ss.mmm in local time.
[[nodiscard]] std::string clockText(LineWall::time_point t);

class LineConsole {
 public:
  // `print` receives each line without its line feed; null: standard output.
  explicit LineConsole(std::function<void(const std::string&)> print) : print_(std::move(print)) {}

  void print(const std::string& line) const;
  // What is played: station, devices, WMS, boxes and their pace.
  // `answerWait`: with the handshake, how long a trigger waits for its final code.
  void printHeader(const LinePlan& plan, const LineOptions& options, std::chrono::milliseconds hold,
                   std::chrono::milliseconds answerWait, const std::string& stamp, bool scanner, bool camera) const;
  // The reports that came in since the last call, marked printed in `books`; `archived`
  // says whether a picture URL names a file of the archive. With the handshake, a box's
  // lines wait until its code is in, and carry it; a box done without a report yet gets
  // a line of its own.
  void printNews(LineBooks& books, const LinePlan& plan, const std::function<bool(const std::string&)>& archived) const
      EXCLUDES(books.sync.mu);
  // The boxes without a report, the counts, the boxes by handshake code and the latency
  // figures.
  void printSummary(const LineSummary& summary, bool camera) const;

 private:
  std::function<void(const std::string&)> print_;
};

}  // namespace linesim
