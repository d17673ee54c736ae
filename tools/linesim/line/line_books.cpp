/*
 * Keeps the record of a run and turns it into the summary figures. raise() appends a box and marks
 * it as up; trigger reads, reports and settle() fill in its entry, and lower() clears the mark, so
 * settle() has to come before lower(). Boxes are only ever appended, which keeps the indexes in
 * `byBarcode` and `up` valid. Trigger reads, reports and stop requests arrive from other threads,
 * so they wake the waiting line once the lock is released.
 */
#include "linesim/line/line_books.h"

#include <algorithm>
#include <cmath>

#include "linesim/line/plc_codes.h"

namespace linesim {

double msBetween(LineMono::time_point from, LineMono::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

double percentile(std::vector<double> values, double q) {
  std::ranges::sort(values);
  // For four values, q 0.50 gives rank 2, the second smallest; q 0.99 gives 3.96, rounded up to
  // rank 4, the largest.
  const auto rank = static_cast<size_t>(std::ceil(q * static_cast<double>(values.size())));
  return values[std::clamp<size_t>(rank, 1, values.size()) - 1];
}

void LineBooks::onTriggerRead(bool set) {
  const auto now = LineMono::now();
  {
    MutexLock lock(sync.mu);
    // Only the first read of the run and the first set read of the box that is up change anything;
    // other polls return without waking the line.
    if (stationSeen && !(set && up && !boxes[*up].firstSetRead)) return;
    stationSeen = true;
    if (set && up && !boxes[*up].firstSetRead) boxes[*up].firstSetRead = now;
  }
  sync.notify();
}

void LineBooks::onReport(const std::string& barcode, const std::string& pictureUrl) {
  // Taken before the lock, so that waiting for the mutex does not count as latency.
  const auto now = LineMono::now();
  const auto wall = LineWall::now();
  {
    MutexLock lock(sync.mu);
    if (auto it = byBarcode.find(barcode); it != byBarcode.end()) {
      boxes[it->second].receipts.push_back(Receipt{now, wall, pictureUrl});
    } else {
      unknown.emplace_back(barcode, Receipt{now, wall, pictureUrl});
    }
  }
  sync.notify();
}

LineMono::time_point LineBooks::raise(const std::string& barcode) {
  MutexLock lock(sync.mu);
  const auto now = LineMono::now();
  Box box;
  box.barcode = barcode;
  box.raised = now;
  box.raisedWall = LineWall::now();
  boxes.push_back(std::move(box));
  byBarcode[barcode] = boxes.size() - 1;
  up = boxes.size() - 1;
  return now;
}

void LineBooks::settle(std::optional<uint16_t> code) {
  MutexLock lock(sync.mu);
  if (!up) return;
  boxes[*up].settled = true;
  boxes[*up].code = code;
}

void LineBooks::lower() {
  MutexLock lock(sync.mu);
  up.reset();
}

void LineBooks::requestStop() {
  {
    MutexLock lock(sync.mu);
    ++stopRequests;
  }
  sync.notify();
}

bool LineBooks::allReported() const {
  // Also true when no box was played, so run() checks for that separately.
  return std::ranges::all_of(boxes, [](const Box& b) { return !b.receipts.empty(); });
}

LineSummary LineBooks::summarize(const std::function<bool(const std::string&)>& archived, bool camera,
                                 bool handshake) const {
  MutexLock lock(sync.mu);
  LineSummary s;
  if (handshake) s.handshake.emplace();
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
      if (camera && !out.pictureArchived) ++s.withoutPicture;
      out.latencyMs = msBetween(box.raised, first.at);
      latencies.push_back(*out.latencyMs);
      if (box.firstSetRead) {
        out.ownShareMs = msBetween(*box.firstSetRead, first.at);
        own.push_back(*out.ownShareMs);
      }
      // Counts boxes, not extra reports: three receipts add 3 to `reports` and 1 here.
      if (box.receipts.size() > 1) ++s.duplicated;
    }
    if (handshake) {
      HandshakeCounts& h = *s.handshake;
      out.code = box.code;
      if (!box.code) {
        ++h.noAnswer;
      } else {
        switch (plc::outcome(*box.code)) {
          case plc::kDelivered: ++h.delivered; break;
          case plc::kNoRead: ++h.noRead; break;
          case plc::kRefused: ++h.refused; break;
          case plc::kNotDelivered: ++h.notDelivered; break;
          default: ++h.unknownCode; break;
        }
        if ((*box.code & plc::kNoPhoto) != 0) ++h.noPhoto;
      }
      // Overlaps the counts above: a box with no answer is in both `noAnswer` and `diverted`.
      if (!box.code || plc::outcome(*box.code) != plc::kDelivered) ++h.diverted;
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

}  // namespace linesim
