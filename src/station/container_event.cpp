/*
 * Gathers the outcome of one rising edge into a single record and appends it at the end. The
 * constructor sets the trigger time, station and location, the photo and report steps add their
 * results, and finish() settles the final code and the timings. Time summed in waited_ separates
 * the station's own share from the whole latency.
 */
#include "station/container_event.h"

#include <chrono>

#include <fmt/format.h>

namespace {

double millis(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

ContainerEvent::ContainerEvent(const StationContext& context, StationKind station, const RisingEdge& edge)
    : context_(context), station_(station), edge_(edge) {
  record_.triggerMs = epochMillis(edge.wall);
  record_.station = stationName(station);
  record_.locCode = context.config.WMS.LocCode;
  if (edge.missed && context.events != nullptr) {
    // Copied before any photo or report result is in, so it shares only this edge's time, station
    // and location.
    EventRecord missed = record_;
    missed.wms = WmsOutcome::Missed;
    missed.boxCounterBefore = edge.missed->before;
    missed.boxCounter = edge.missed->after;
    missed.missed = edge.missed->missed;
    missed.detail = fmt::format("箱计数从 {} 跳到 {}: {} 个箱子未被检测到", edge.missed->before, edge.missed->after,
                                edge.missed->missed);
    context.events->append(missed);
  }
}

void ContainerEvent::photoTaken(std::string photo) {
  record_.shot = ShotOutcome::Taken;
  record_.photo = std::move(photo);
}

void ContainerEvent::photoFailed(std::string cause) {
  record_.shot = ShotOutcome::Failed;
  record_.detail = std::move(cause);
}

void ContainerEvent::report(std::string_view barcode, std::string_view pictureUrl) {
  record_.barcode = barcode;
  const ReportResult result = context_.report(barcode, pictureUrl, edge_.wall);
  waited_ += result.spent;
  record_.wms = result.outcome;
  record_.attempts = result.attempts;
  // A WMS error says more than a failed photo; a delivered report keeps the photo's cause.
  if (!result.lastError.empty()) record_.detail = result.lastError;
  refusedByWms_ = result.refusedForGood;
}

void ContainerEvent::notSent(std::string_view barcode, std::string detail) {
  record_.barcode = barcode;
  record_.wms = WmsOutcome::NotSent;
  record_.attempts = 0;
  record_.detail = std::move(detail);
}

void ContainerEvent::finish() {
  // Comes before the EventLog check and the clock reading: the PLC gets its code even without a
  // log, and the write counts in both durations.
  if (edge_.handshake != nullptr && !readAgain_) {
    const uint16_t code =
        finalCode(record_, stationCameraOn(context_.config, station_), refusedByWms_);
    record_.ackCode = code;
    // Tells of the first attempt only; a later retry does not reach this record.
    record_.ackWritten = edge_.handshake->finalCode(code);
  }
  if (context_.events == nullptr) return;
  const std::chrono::nanoseconds latency = context_.clock.monotonic() - edge_.mono;
  record_.latencyMs = millis(latency);
  // With 900 ms since the edge and 700 ms waited, this is 200.
  record_.stationMs = millis(latency - waited_);
  context_.events->append(record_);
}
