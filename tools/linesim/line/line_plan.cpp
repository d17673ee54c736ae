/*
 * Turns the service's configuration into one LinePlan, or into the first error that stops it.
 * planLine passes the same plan through planStation and planWms, then computes the answer bound
 * from the poll interval, station, camera and file wait stored there. Within a station the trigger
 * and barcode are settled before the handshake, whose registers or bytes must stay clear of them.
 * Most settings arrive as 64-bit integers and are range-checked before they are narrowed to the
 * plan's types; the Modbus trigger address and value are cut to 16 bits instead.
 */
#include "linesim/line/line_plan.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <re2/re2.h>

namespace linesim {

namespace {

constexpr const char* kLoopbackOnly = "the line plays its devices on this machine only (127.0.0.1, localhost)";

// The IPv4 address to listen on for a configured device host, or an error naming `key`.
Result<std::string> loopbackHost(std::string_view key, const std::string& host) {
  if (host.empty()) return failf(ErrorKind::Config, "{} is empty: {}", key, kLoopbackOnly);
  // The name is mapped directly, without a resolver lookup, so the result is an IPv4 address
  // whatever the hosts file says.
  if (host == "localhost") return std::string("127.0.0.1");
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    if ((ntohl(v4.s_addr) >> 24) == 127) return host;
  } else if (in6_addr v6{}; inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6)) {
    return failf(ErrorKind::Config, "{} \"{}\": the simulated devices listen on IPv4 only; use 127.0.0.1", key, host);
  }
  return failf(ErrorKind::Config, "{} \"{}\" is not a loopback address: {}", key, host, kLoopbackOnly);
}

Result<uint16_t> devicePort(std::string_view key, int64_t port) {
  // Checked while still 64 bits wide: after the cast, 65536 would have become 0 and 65537 would
  // have passed as port 1.
  if (port < 1 || port > 65535) return failf(ErrorKind::Config, "{} {} is outside 1-65535", key, port);
  return static_cast<uint16_t>(port);
}

Result<LineEndpoint> endpoint(std::string_view hostKey, const std::string& host, std::string_view portKey,
                              int64_t port) {
  auto h = loopbackHost(hostKey, host);
  if (!h) return std::unexpected(h.error());
  auto p = devicePort(portKey, port);
  if (!p) return std::unexpected(p.error());
  return LineEndpoint{*h, *p};
}

// The Modbus trigger of the "modbus" or "scanner" section.
Status planModbusTrigger(LinePlan& plan, std::string_view section, int64_t funCode, int64_t addr, int64_t value) {
  if (funCode < 1 || funCode > 4) {
    return failf(ErrorKind::Config, "{}.trigger_fun_code {} is not 1, 2, 3 or 4: the station cannot read the trigger",
                 section, funCode);
  }
  plan.triggerFunction = static_cast<uint8_t>(funCode);
  plan.triggerAddr = static_cast<uint16_t>(addr);    // the station sends the low 16 bits
  plan.triggerValue = static_cast<uint16_t>(value);  // and compares the low 16 bits
  return {};
}

// The handshake registers of the "modbus" or "scanner" section: holding registers of the
// trigger device, clear of the trigger, of the barcode and of each other.
Status planModbusHandshake(LinePlan& plan, std::string_view section, int64_t ackRegister, int64_t ackFunCode,
                           int64_t counterRegister) {
  // What else the device holds in register `reg` of the holding table; empty: nothing.
  auto taken = [&plan](int64_t reg) -> std::string {
    // Coils, discrete inputs and input registers are separate Modbus tables, so only a trigger
    // read with function 3 can collide with a handshake register.
    if (plan.triggerFunction == 3 && reg == plan.triggerAddr) return "is the trigger register";
    const auto first = static_cast<int64_t>(plan.stringAddr);
    // Each register holds two barcode bytes and an odd length rounds up: 15 bytes from register
    // 100 take 8 registers, 100 to 107. For the scanner station stringFunction is still 0, so the
    // barcode test below does not apply.
    const int64_t last = first + static_cast<int64_t>((plan.stringLength + 1) / 2) - 1;
    if (plan.stringFunction == 3 && reg >= first && reg <= last) {
      return fmt::format("lies inside the barcode registers {}-{}", first, last);
    }
    return {};
  };
  // A negative register turns the ack off and leaves ackAt empty.
  if (ackRegister >= 0) {
    if (ackRegister > 65535) {
      return failf(ErrorKind::Config, "{}.ack_register {} is outside 0-65535", section, ackRegister);
    }
    if (auto why = taken(ackRegister); !why.empty()) {
      return failf(ErrorKind::Config, "{}.ack_register {} {}", section, ackRegister, why);
    }
    plan.ackAt = static_cast<size_t>(ackRegister);
    // The station writes with 6 what it is told to write with anything but 16.
    plan.ackFunction = ackFunCode == 16 ? 16 : 6;
  }
  if (counterRegister >= 0) {
    if (counterRegister > 65535) {
      return failf(ErrorKind::Config, "{}.box_counter_register {} is outside 0-65535", section, counterRegister);
    }
    std::string why = taken(counterRegister);
    // The ack register must be planned before this point, as the counter is compared with it.
    if (why.empty() && plan.ackAt && counterRegister == ackRegister) why = "is the ack register";
    if (!why.empty()) return failf(ErrorKind::Config, "{}.box_counter_register {} {}", section, counterRegister, why);
    plan.counterAt = static_cast<size_t>(counterRegister);
  }
  return {};
}

// The S7 handshake bytes in the data block: the ack byte and the 2-byte box counter, clear
// of the trigger bytes, of the barcode and of each other.
Status planS7Handshake(LinePlan& plan, const S7Config& s) {
  constexpr int64_t kMaxOffset = 65535;
  auto overlaps = [](int64_t at, int64_t size, int64_t from, int64_t count) {
    // Half-open ranges overlap when each starts before the other ends. A counter at 10 with 2
    // bytes hits an ack at 11, but a single byte at 10 merely touches one at 11 and is accepted.
    return at < from + count && from < at + size;
  };
  // What (at, size) overlaps; empty: nothing.
  auto taken = [&](int64_t at, int64_t size) -> std::string {
    // Two bytes are kept clear even when the station is planned to read one trigger byte.
    if (overlaps(at, size, s.TriggerByte, 2)) return fmt::format("the trigger bytes at {}", s.TriggerByte);
    if (overlaps(at, size, s.StringAddr, s.StringMaxLength)) {
      return fmt::format("the barcode bytes {}-{}", s.StringAddr, s.StringAddr + s.StringMaxLength - 1);
    }
    return {};
  };
  if (s.AckByte >= 0) {
    // The end offset may be at most 65535, so 65534 is the highest ack byte accepted.
    if (s.AckByte + 1 > kMaxOffset) {
      return failf(ErrorKind::Config, "s7.ack_byte {} is outside the data block", s.AckByte);
    }
    if (auto why = taken(s.AckByte, 1); !why.empty()) {
      return failf(ErrorKind::Config, "s7.ack_byte {} overlaps {}", s.AckByte, why);
    }
    plan.ackAt = static_cast<size_t>(s.AckByte);
  }
  if (s.BoxCounterByte >= 0) {
    if (s.BoxCounterByte + 2 > kMaxOffset) {
      return failf(ErrorKind::Config, "s7.box_counter_byte {} is outside the data block", s.BoxCounterByte);
    }
    std::string why = taken(s.BoxCounterByte, 2);
    // The counter's two bytes are tested against the ack byte only if an ack was planned above; a
    // negative AckByte means there is none.
    if (why.empty() && plan.ackAt && overlaps(s.BoxCounterByte, 2, s.AckByte, 1)) {
      why = fmt::format("s7.ack_byte {}", s.AckByte);
    }
    if (!why.empty()) return failf(ErrorKind::Config, "s7.box_counter_byte {} overlaps {}", s.BoxCounterByte, why);
    plan.counterAt = static_cast<size_t>(s.BoxCounterByte);
  }
  return {};
}

// A bound on the time the service may take for one box: its poll, its reads of the scanner
// and the camera with their retries and pauses, and the report to the WMS, with room to spare.
std::chrono::milliseconds answerBound(const LinePlan& plan, const Config& c) {
  using std::chrono::seconds;
  // With a 1000 ms poll this starts at 14 seconds.
  std::chrono::milliseconds bound = seconds(10) + 4 * plan.poll;
  if (plan.station == LinePlan::Station::Scanner) {
    // A timeout below 1 counts as one second, so each attempt adds to the bound. Three attempts at
    // 2 seconds, for example, add 6 seconds.
    bound += seconds(scannerReadAttempts(c.Scanner) * std::max<int64_t>(c.Scanner.ReadTimeoutSeconds, 1));
  }
  if (plan.camera) {
    // Uses plan.fileWait, where planStation has already replaced values below 1, so the station
    // has to be planned before the bound is computed.
    bound += plan.fileWait + seconds(std::max<int64_t>(c.Camera.WaitForFileTimeout, 1)) +
             seconds(cameraShotAttempts(c.Camera) * std::max<int64_t>(c.Camera.ReadTimeoutSeconds, 1));
  }
  return bound;
}

// The longest barcode of a run (box numbers up to 9999) must fit what the station reads.
Status checkLength(std::string_view key, int64_t length) {
  // The sample is B0000000001, 11 bytes: the letter, six stamp digits and four number digits. Box
  // 10000 would need 12.
  const size_t needed = lineBarcode("000000", 1).size();
  // The sign is tested before the cast, since -1 as size_t would be huge and pass as long enough.
  if (length < 0 || static_cast<size_t>(length) < needed) {
    return failf(ErrorKind::Config, "{} {} is shorter than the line's barcodes ({} bytes)", key, length, needed);
  }
  return {};
}

// host and port of an http URL; anything else is refused.
Status planWms(LinePlan& plan, const std::string& url) {
  std::string lower = url.substr(0, 8);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!lower.starts_with("http://")) {
    return failf(ErrorKind::Config, "wms.api_url \"{}\": the simulated WMS speaks plain http only", url);
  }
  const size_t end = url.find_first_of("/?#", 7);
  std::string authority = url.substr(7, end == std::string::npos ? std::string::npos : end - 7);
  // Drops user information up to the last @, so a colon inside it is not taken for the port
  // separator.
  if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  std::string host = authority;
  std::string port = "80";
  // A bracketed IPv6 address contains colons itself, so it is split at the closing bracket:
  // [::1]:8080 gives host ::1 and port 8080. Without a port, 80 remains.
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string::npos) return failf(ErrorKind::Config, "wms.api_url \"{}\" has no closing ]", url);
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') port = authority.substr(close + 2);
  } else if (auto colon = authority.rfind(':'); colon != std::string::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  // These tests keep std::stoll from throwing: it gets one to five digits and nothing else. 99999
  // still passes here and is refused by devicePort. The empty case needs its own test because
  // all_of is true for an empty string.
  if (port.empty() || port.size() > 5 || !std::ranges::all_of(port, [](unsigned char c) { return std::isdigit(c); })) {
    return failf(ErrorKind::Config, "wms.api_url \"{}\" has no usable port", url);
  }
  auto p = devicePort("wms.api_url port", std::stoll(port));
  if (!p) return std::unexpected(p.error());
  in6_addr v6{};
  // Tried before loopbackHost, which would refuse ::1 as it does for the other devices.
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6)) {
    plan.wmsHost = host;  // the WMS simulator listens on IPv6 as well
  } else {
    auto h = loopbackHost("wms.api_url host", host);
    if (!h) return std::unexpected(h.error());
    plan.wmsHost = *h;
  }
  plan.wmsPort = *p;
  plan.wmsUrl = url;
  return {};
}

Status planStation(LinePlan& plan, const Config& c) {
  const StationKind station = stationKind(c.Protocol);
  if (station == StationKind::Modbus) {
    const auto& m = c.Modbus;
    plan.station = LinePlan::Station::Modbus;
    plan.poll = modbusPollInterval(m.ReadMillis);
    auto at = endpoint("modbus.host", m.Host, "modbus.port", m.Port);
    if (!at) return std::unexpected(at.error());
    plan.trigger = *at;
    // Sets triggerFunction and triggerAddr, which planModbusHandshake reads at the end of this
    // branch.
    if (auto ok = planModbusTrigger(plan, "modbus", m.TriggerFunCode, m.TriggerAddr, m.TriggerValue); !ok) return ok;
    if (m.StringFunCode != 3 && m.StringFunCode != 4) {
      return failf(ErrorKind::Config, "modbus.string_fun_code {} is not 3 or 4: the station cannot read the barcode",
                   m.StringFunCode);
    }
    const int64_t length = modbusBarcodeBytes(m);
    // The upper limit is tested first, which also keeps the register arithmetic below small.
    if (length > kMaxModbusBarcodeBytes) {
      return failf(ErrorKind::Config, "modbus.string_max_length {} is over {}: the station cannot read the barcode",
                   length, kMaxModbusBarcodeBytes);
    }
    if (auto ok = checkLength("modbus.string_max_length", length); !ok) return ok;
    // The last register may be 65535: 11 bytes at 65530 take 6 registers and end exactly there,
    // while 65531 is refused.
    if (m.StringAddr < 0 || m.StringAddr + (length + 1) / 2 > 65536) {
      return failf(ErrorKind::Config, "modbus.string_addr {} leaves no room for {} bytes", m.StringAddr, length);
    }
    // Function 3 and function 4 address different tables, so equal numbers clash only when the
    // functions match. A coil or discrete input trigger cannot clash, as the barcode function is 3
    // or 4.
    const bool sameTable = m.StringFunCode == m.TriggerFunCode;
    const int64_t firstRegister = m.StringAddr, lastRegister = m.StringAddr + (length + 1) / 2 - 1;
    // The trigger address is compared by its low 16 bits, matching what planModbusTrigger stores:
    // 65546 counts as register 10.
    if (sameTable && (m.TriggerAddr & 0xFFFF) >= firstRegister && (m.TriggerAddr & 0xFFFF) <= lastRegister) {
      return failf(ErrorKind::Config, "modbus.trigger_addr {} lies inside the barcode registers {}-{}", m.TriggerAddr,
                   firstRegister, lastRegister);
    }
    // The barcode fields must be in the plan before planModbusHandshake runs, because its overlap
    // test reads them from there.
    plan.stringFunction = static_cast<uint8_t>(m.StringFunCode);
    plan.stringAddr = static_cast<size_t>(m.StringAddr);
    plan.stringLength = static_cast<size_t>(length);
    return planModbusHandshake(plan, "modbus", m.AckRegister, m.AckFunCode, m.BoxCounterRegister);
  }
  if (station == StationKind::Scanner) {
    const auto& s = c.Scanner;
    plan.station = LinePlan::Station::Scanner;
    plan.poll = modbusPollInterval(s.ReadMillis);
    auto at = endpoint("scanner.host", s.Host, "scanner.port", s.Port);
    if (!at) return std::unexpected(at.error());
    // Here the trigger device is a Modbus device with its own address; the scanner below is a
    // second endpoint.
    plan.trigger = *at;
    if (auto ok = planModbusTrigger(plan, "scanner", s.TriggerFunCode, s.TriggerAddr, s.TriggerValue); !ok) return ok;
    if (auto ok = planModbusHandshake(plan, "scanner", s.AckRegister, s.AckFunCode, s.BoxCounterRegister); !ok) {
      return ok;
    }
    auto scanner = endpoint("scanner.scanner_host", s.ScannerHost, "scanner.scanner_port", s.ScannerPort);
    if (!scanner) return std::unexpected(scanner.error());
    plan.scanner = *scanner;
    plan.scannerCommand = s.BarcodeCommand;
    // Only the first character of the setting is used, and an empty setting means '$'.
    plan.delimiter = s.BarcodeDelimiter.empty() ? '$' : s.BarcodeDelimiter[0];
    const std::string sample = lineBarcode("000000", 1);
    // The sample contains B, 0 and 1, but real stamps and numbers can hold any digit, so every
    // digit is refused as a delimiter. One found inside a barcode would end it early.
    if (sample.find(plan.delimiter) != std::string::npos || std::isdigit(static_cast<unsigned char>(plan.delimiter))) {
      return failf(ErrorKind::Config, "scanner.barcode_delimiter \"{}\" occurs in the line's barcodes such as {}",
                   s.BarcodeDelimiter, sample);
    }
    if (!s.BarcodeRegex.empty()) {
      // Quiet keeps RE2 from logging a bad pattern itself; the error is returned instead.
      RE2 pattern(s.BarcodeRegex, RE2::Quiet);
      if (!pattern.ok()) {
        return failf(ErrorKind::Config, "scanner.barcode_regex does not compile: {}", pattern.error());
      }
      // The match is unanchored, so a pattern may fit any part of the barcode unless it has
      // anchors: B[0-9]{10} accepts the sample, ^A refuses it.
      if (!RE2::PartialMatch(sample, pattern)) {
        return failf(ErrorKind::Config, "scanner.barcode_regex \"{}\" rejects the line's barcodes such as {}",
                     s.BarcodeRegex, sample);
      }
    }
    // Leaving here keeps plan.camera false, so the camera settings are not checked and add nothing
    // to the answer bound.
    if (!s.EnableCamera) return {};
    const auto& cam = c.Camera;
    plan.camera = true;
    auto camAt = endpoint("camera.camera_host", cam.CameraHost, "camera.camera_port", cam.CameraPort);
    if (!camAt) return std::unexpected(camAt.error());
    plan.cameraAt = *camAt;
    if (cam.WatchDirBase.empty()) return fail(ErrorKind::Config, "camera.watch_dir_base is empty: no picture is found");
    plan.shotCommand = cam.ShotCommand;
    plan.successString = cam.SuccessString;
    plan.watchDir = cam.WatchDirBase;
    // A sub-directory named after the key contains the key, so the service watches it.
    plan.subdir = cam.WatchDirKey.empty() ? "images" : cam.WatchDirKey;
    plan.dataDir = cam.DataDir;
    plan.urlPrefix = cam.PictureUrlPrefix;
    // A wait below 1 second is replaced by 5 seconds.
    plan.fileWait = std::chrono::seconds(cam.WaitForFileSeconds < 1 ? 5 : cam.WaitForFileSeconds);
    return {};
  }
  // Every other protocol text runs the S7 station, as the service does.
  const auto& s = c.S7;
  plan.station = LinePlan::Station::S7;
  plan.poll = s7PollInterval(s);
  auto at = endpoint("s7.host", s.Host, "s7.port", s.Port);
  if (!at) return std::unexpected(at.error());
  plan.trigger = *at;
  if (s.DB < 0 || s.DB > 65535) return failf(ErrorKind::Config, "s7.db {} is outside 0-65535", s.DB);
  if (s.TriggerBit < 0 || s.TriggerBit > 7) {
    return failf(ErrorKind::Config, "s7.trigger_bit {} is outside 0-7: the trigger never reads true", s.TriggerBit);
  }
  constexpr int64_t kMaxOffset = 65535;  // a data block holds at most 64 KiB
  // Room for two bytes is required whatever triggerBytes becomes below, and the same two bytes are
  // used in the overlap tests.
  if (s.TriggerByte < 0 || s.TriggerByte + 2 > kMaxOffset) {
    return failf(ErrorKind::Config, "s7.trigger_byte {} is outside the data block", s.TriggerByte);
  }
  if (auto ok = checkLength("s7.string_max_length", s.StringMaxLength); !ok) return ok;
  if (s.StringAddr < 0 || s.StringAddr + s.StringMaxLength > kMaxOffset) {
    return failf(ErrorKind::Config, "s7.string_addr {} leaves no room for {} bytes", s.StringAddr, s.StringMaxLength);
  }
  // The same half-open test as in planS7Handshake. With the trigger at byte 0, a barcode at 2 is
  // accepted and one at 1 is refused.
  if (s.StringAddr < s.TriggerByte + 2 && s.TriggerByte < s.StringAddr + s.StringMaxLength) {
    return failf(ErrorKind::Config, "s7.string_addr {} with {} bytes overlaps the trigger bytes at {}", s.StringAddr,
                 s.StringMaxLength, s.TriggerByte);
  }
  // The casts from here on rely on the range checks above.
  plan.db = static_cast<uint16_t>(s.DB);
  plan.triggerByte = static_cast<size_t>(s.TriggerByte);
  plan.triggerBit = static_cast<unsigned>(s.TriggerBit);
  // Any result other than 1 is planned as two bytes, so onS7Reply sees one of these two sizes.
  plan.triggerBytes = s7TriggerBytes(s) == 1 ? 1 : 2;
  plan.stringAddr = static_cast<size_t>(s.StringAddr);
  plan.stringLength = static_cast<size_t>(s.StringMaxLength);
  return planS7Handshake(plan, s);
}

}  // namespace

// Four digits is a minimum width: stamp 123045 and box 7 give B1230450007, while box 12345 keeps
// all five digits.
std::string lineBarcode(const std::string& stamp, size_t number) { return fmt::format("B{}{:04}", stamp, number); }

Result<LinePlan> planLine(const Config& config) {
  LinePlan plan;
  if (auto ok = planStation(plan, config); !ok) return std::unexpected(ok.error());
  if (auto ok = planWms(plan, config.WMS.APIURL); !ok) return std::unexpected(ok.error());
  // Comes last because it reads fields that planStation filled in.
  plan.answerBound = answerBound(plan, config);
  return plan;
}

}  // namespace linesim
