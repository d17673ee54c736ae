/*
 * Runs the simulated devices of one plan: startAll brings up the S7 or Modbus trigger device, then
 * the scanner and camera if planned, and the WMS last. From then on, exactly one of s7_ and
 * modbus_ is set, and the driving calls choose between them by testing s7_. In the other
 * direction, reply observers pass raw request and reply frames to onS7Reply and onModbusReply,
 * which pick out reads of the trigger, while the WMS handler extracts barcode and picture URL.
 * Both ends report through the callbacks held in callbacks_.
 */
#include "linesim/line/line_devices.h"

#include <algorithm>
#include <exception>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace linesim {
namespace {

// Reads two bytes high first, so 0x01 0x2C gives 300. It does no bounds check; callers test the
// frame size first.
uint16_t get16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>((b[at] << 8) | b[at + 1]); }

}  // namespace

Result<std::unique_ptr<LineDevices>> LineDevices::start(const LinePlan& plan, Callbacks callbacks) {
  std::unique_ptr<LineDevices> devices(new LineDevices(plan, std::move(callbacks)));
  // On failure the unique_ptr goes out of scope here and destroys the devices that had already
  // started.
  if (auto ok = devices->startAll(); !ok) return std::unexpected(ok.error());
  return devices;
}

void LineDevices::onS7Reply(std::span<const uint8_t> req, std::span<const uint8_t> reply) {
  // Byte 17 is the S7 function code, and 0x04 is a variable read. The size test comes first
  // because the fields up to byte 30 are indexed below.
  if (req.size() < 31 || req[17] != 0x04) return;
  // The address is a 24-bit bit offset, so dividing by 8 gives the byte offset: 00 00 50 is bit
  // 80, which is byte 10.
  const size_t start = ((size_t{req[28]} << 16) | (size_t{req[29]} << 8) | req[30]) / 8;
  if (get16(req, 25) != plan_.db || start != plan_.triggerByte || get16(req, 23) != plan_.triggerBytes) return;
  // 0xFF is the item's success code and its data starts at byte 25. A refused read is dropped here
  // and does not count as a trigger read.
  if (reply.size() < 25 + plan_.triggerBytes || reply[21] != 0xFF) return;
  // When the station reads two bytes they are merged, so the bit counts as set in either one: with
  // triggerBit 3, the bytes 0x00 0x08 give true. The value comes from the reply, so the callback
  // tells what the station was sent, even if the trigger has changed since.
  const uint8_t bits = plan_.triggerBytes == 1 ? reply[25] : reply[25] | reply[26];
  callbacks_.onTriggerRead(((bits >> plan_.triggerBit) & 1) != 0);
}

void LineDevices::onModbusReply(std::span<const uint8_t> req, std::span<const uint8_t> reply) {
  // Function code and start address must match; the quantity is not compared, so a longer read
  // that starts at the trigger counts too.
  if (req.size() < 12 || req[7] != plan_.triggerFunction || get16(req, 8) != plan_.triggerAddr) return;
  // An exception reply carries the function code with its high bit set, so it fails this
  // comparison.
  if (reply.size() < 10 || reply[7] != plan_.triggerFunction) return;
  // Coils and discrete inputs come packed with the first one in the lowest bit of byte 9.
  // Registers take two bytes, hence the extra size test in the other branch.
  if (plan_.triggerFunction <= 2) {
    callbacks_.onTriggerRead((reply[9] & 1) != 0);
  } else if (reply.size() >= 11) {
    callbacks_.onTriggerRead(get16(reply, 9) == plan_.triggerValue);
  }
}

void LineDevices::setTrigger(bool on) {
  if (s7_) {
    s7_->setBit(plan_.db, plan_.triggerByte, plan_.triggerBit, on);
    return;
  }
  // The "down" value must differ from the value that means "set": a triggerValue of 0 is dropped
  // by writing 1, while 5 is dropped by writing 0.
  const uint16_t off = plan_.triggerValue == 0 ? 1 : 0;
  switch (plan_.triggerFunction) {
    case 1: modbus_->setCoil(plan_.triggerAddr, on); break;
    case 2: modbus_->setDiscreteInput(plan_.triggerAddr, on); break;
    case 3: modbus_->setHoldingRegister(plan_.triggerAddr, on ? plan_.triggerValue : off); break;
    default: modbus_->setInputRegister(plan_.triggerAddr, on ? plan_.triggerValue : off); break;
  }
}

void LineDevices::placeBarcode(const std::string& barcode) {
  // The scanner is tested before device memory because a scanner station also has a Modbus device,
  // which then carries the trigger but not the barcode.
  if (scanner_) {
    const std::string reply = barcode + plan_.delimiter;
    // Replacing the list drops a barcode that an earlier box left unread.
    scanner_->setReplies({reply});
    if (plan_.scannerCommand.empty()) scanner_->push(reply);
    return;
  }
  std::string padded = barcode;
  // Zero bytes fill the whole field, so no tail of a longer earlier barcode remains. A barcode
  // longer than stringLength is cut.
  padded.resize(plan_.stringLength, '\0');
  if (s7_) {
    s7_->setString(plan_.db, plan_.stringAddr, padded);
  } else {
    modbus_->setString(
        plan_.stringFunction == 3 ? ModbusSimulator::Table::HoldingRegisters : ModbusSimulator::Table::InputRegisters,
        static_cast<uint16_t>(plan_.stringAddr), padded);
  }
}

uint16_t LineDevices::ack() const {
  if (!plan_.ackAt) return 0;
  if (s7_) return s7_->bytes(plan_.db, *plan_.ackAt, 1)[0];
  return modbus_->holdingRegister(static_cast<uint16_t>(*plan_.ackAt));
}

void LineDevices::setBoxCounter(uint16_t count) {
  if (!plan_.counterAt) return;
  if (s7_) {
    // A count of 300 is stored as 0x01 0x2C.
    const uint8_t word[2] = {static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count & 0xFF)};
    s7_->setBytes(plan_.db, *plan_.counterAt, word);
  } else {
    modbus_->setHoldingRegister(static_cast<uint16_t>(*plan_.counterAt), count);
  }
}

void LineDevices::clearRecords() {
  if (wms_) wms_->clearRequests();
  if (scanner_) scanner_->clearReceived();
}

Status LineDevices::startAll() {
  const LinePlan& plan = plan_;
  auto where = [](const char* what, const LineEndpoint& at, const Error& e) {
    return fail(e.kind, fmt::format("{} on {}:{}: {}", what, at.host, at.port, e.message));
  };
  if (plan.station == LinePlan::Station::S7) {
    auto sim = S7PlcSimulator::start({plan.trigger.host, plan.trigger.port});
    if (!sim) return where("s7 PLC", plan.trigger, sim.error());
    s7_ = std::move(*sim);
    s7_->setRecording(false);
    // The block holds everything the station reads or writes, the handshake bytes included.
    s7_->addDataBlock(plan.db, std::max({plan.triggerByte + 2, plan.stringAddr + plan.stringLength,
                                         plan.ackAt.value_or(0) + 1, plan.counterAt.value_or(0) + 2}));
    s7_->setReplyObserver([this](auto req, auto reply) { onS7Reply(req, reply); });
  } else {
    auto sim = ModbusSimulator::start(plan.trigger.port, plan.trigger.host);
    if (!sim) return where("Modbus device", plan.trigger, sim.error());
    modbus_ = std::move(*sim);
    modbus_->setRecording(false);
    modbus_->setReplyObserver([this](auto req, auto reply) { onModbusReply(req, reply); });
  }
  // Needs the device, and for S7 its data block, to exist already. With a trigger value of 0, a
  // register still holding 0 would otherwise read as set before the first box.
  setTrigger(false);
  if (plan.station == LinePlan::Station::Scanner) {
    ScannerSimulator::Options o;
    o.host = plan.scanner.host;
    o.port = plan.scanner.port;
    o.command = plan.scannerCommand;
    o.fallbackReply = std::string("NoRead") + plan.delimiter;
    auto sim = ScannerSimulator::start(std::move(o));
    if (!sim) return where("barcode scanner", plan.scanner, sim.error());
    scanner_ = std::move(*sim);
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
    camera_ = std::move(*sim);
  }
  auto sim = WmsSimulator::start(plan.wmsPort, plan.wmsHost);
  if (!sim) return where("WMS", LineEndpoint{plan.wmsHost, plan.wmsPort}, sim.error());
  wms_ = std::move(*sim);
  wms_->onRequest([this](const WmsRequest& request) {
    std::string barcode, picture;
    try {
      const auto body = nlohmann::json::parse(request.body);
      // A missing field gives an empty string. A field of the wrong type, or a body that is not an
      // object, throws like a parse error, so the handler below reports the entire body as the
      // barcode.
      barcode = body.value("containerCode", "");
      picture = body.value("pictureUrl", "");
    } catch (const std::exception&) {
      barcode = request.body;  // not the service's JSON: shown as it came
    }
    callbacks_.onReport(barcode, picture);
  });
  return {};
}

}  // namespace linesim
