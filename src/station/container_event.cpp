#include "station/container_event.h"

#include <chrono>

namespace {

double millis(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

ContainerEvent::ContainerEvent(const StationContext& context, StationKind station, const RisingEdge& edge)
    : context_(context), edge_(edge) {
  record_.triggerMs = epochMillis(edge.wall);
  record_.station = stationName(station);
  record_.locCode = context.config.WMS.LocCode;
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
}

void ContainerEvent::notSent(std::string_view barcode, std::string detail) {
  record_.barcode = barcode;
  record_.wms = WmsOutcome::NotSent;
  record_.attempts = 0;
  record_.detail = std::move(detail);
}

void ContainerEvent::finish() {
  if (context_.events == nullptr) return;
  const std::chrono::nanoseconds latency = context_.clock.monotonic() - edge_.mono;
  record_.latencyMs = millis(latency);
  record_.stationMs = millis(latency - waited_);
  context_.events->append(record_);
}
