#include "ctl/config_check.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "core/ascii.h"
#include "core/duration_sum.h"
#include "core/fs.h"
#include "ctl/line_commands.h"
#include "log/logger.h"
#include "station/pass_bound.h"
#include "station/s7_device.h"
#include "station/scanner_station.h"
#include "wms/wms_client.h"
#include "wms/wms_message.h"

namespace fs = std::filesystem;

namespace {

// Largest byte offset an S7 read request can address: the start goes out as a 24-bit
// bit address (byte offset × 8).
constexpr int64_t kS7AddressableBytes = int64_t{1} << 21;
// An S7 STRING holds at most 254 characters.
constexpr int64_t kS7StringChars = 254;

std::string number(int64_t value) { return std::to_string(value); }

// Bytes of a data block or Modbus registers: `first` and the `count` after it. Built only
// from values already checked to lie in their protocol's range, so the ends cannot overflow.
struct Span {
  int64_t first = 0;
  int64_t count = 1;
  [[nodiscard]] int64_t last() const { return first + count - 1; }
  [[nodiscard]] bool overlaps(const Span& other) const { return first <= other.last() && other.first <= last(); }
};

// "byte 20", "bytes 22-23" (unit "byte"), "register 40", "registers 10-19".
std::string spanText(std::string_view unit, const Span& span) {
  if (span.count == 1) return fmt::format("{} {}", unit, span.first);
  return fmt::format("{}s {}-{}", unit, span.first, span.last());
}

// What a code write does to what it lands on, and what sharing memory with the counter gives.
constexpr std::string_view kCodeOnTrigger =
    "each code written changes the trigger, giving phantom or missed containers";
constexpr std::string_view kCodeOnBarcode = "each code written changes the barcode read";
constexpr std::string_view kCodeOnCounter = "each code written changes the counter, giving false missed-box records";
constexpr std::string_view kCounterOnTrigger =
    "the counter and the trigger share memory, giving false missed-box records and phantom or missed containers";
constexpr std::string_view kCounterOnBarcode =
    "the counter and the barcode share memory, giving false missed-box records and wrong barcodes";

class Findings {
 public:
  void error(std::string key, std::string value, std::string effect) {
    list_.push_back({Severity::Error, std::move(key), std::move(value), std::move(effect)});
  }
  void warning(std::string key, std::string value, std::string effect) {
    list_.push_back({Severity::Warning, std::move(key), std::move(value), std::move(effect)});
  }
  std::vector<Finding> take() { return std::move(list_); }

 private:
  std::vector<Finding> list_;
};

// The user the check runs as, for messages about permissions.
std::string userName() {
  if (const passwd* pw = getpwuid(geteuid()); pw != nullptr) return pw->pw_name;
  return fmt::format("uid {}", geteuid());
}

// `path` made absolute against `workDir` and cleaned; empty means `workDir` itself.
struct Existing {
  std::string path;  // the path itself or its nearest ancestor that exists
  struct stat info {};
};

// The path itself when it exists, else its nearest existing ancestor (links followed).
Existing nearestExisting(std::string path) {
  for (;;) {
    Existing e;
    if (::stat(path.c_str(), &e.info) == 0) {
      e.path = path;
      return e;
    }
    if (path == "/") return Existing{path, {}};
    const size_t slash = path.rfind('/');
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
}

// A literal IPv4 or IPv6 address, the only hosts our listeners bind to.
bool isIpAddress(const std::string& host) {
  in6_addr any{};
  return ::inet_pton(AF_INET, host.c_str(), &any) == 1 || ::inet_pton(AF_INET6, host.c_str(), &any) == 1;
}

bool writable(const std::string& dir) { return ::access(dir.c_str(), W_OK | X_OK) == 0; }

// Room for the longest name the service puts below a directory it makes: a log backup
// ("/main-2026-12-17T00-04-05.123.log.gz", "/events/20261217.jsonl") or a photo
// ("/20261217/20261217-084714-9999.jpg"), with some to spare.
constexpr size_t kLongestNameInside = 64;

// Why the system refuses the name of directory `dir` (`value` as the service passes it)
// whatever the permissions: an element still to be made below `existing` longer than
// the file system takes, or a path that with the names made in it is longer than the
// system takes ("File name too long"). Empty when neither.
std::string nameLengthFault(const std::string& value, const std::string& dir, const std::string& existing) {
  long nameMax = ::pathconf(existing.c_str(), _PC_NAME_MAX);
  if (nameMax <= 0) nameMax = NAME_MAX;
  std::string_view missing = std::string_view(dir).substr(std::min(existing.size(), dir.size()));
  while (!missing.empty()) {
    const size_t slash = missing.find('/');
    const std::string_view element = missing.substr(0, slash);
    missing = slash == std::string_view::npos ? std::string_view() : missing.substr(slash + 1);
    if (element.size() > static_cast<size_t>(nameMax)) {
      return fmt::format("the name {}… is {} bytes, longer than the {} bytes a name may have on this file system",
                         jsonText(element.substr(0, 16)), element.size(), nameMax);
    }
  }
  if (value.size() + kLongestNameInside >= PATH_MAX) {
    return fmt::format("the path is {} bytes: with the names made below it, longer than the {} bytes a path may have",
                       value.size(), PATH_MAX - 1);
  }
  return {};
}

// A directory the service writes into and creates (with parents) when missing, as it
// does at start: `consequence` says what a failure costs.
void checkWritableDirectory(Findings& f, const std::string& key, const std::string& value, const fs::path& workDir,
                            std::string_view consequence) {
  const std::string dir = resolvePath(value, workDir);
  const Existing e = nearestExisting(dir);
  if (std::string fault = nameLengthFault(value, dir, e.path); !fault.empty()) {
    f.error(key, jsonText(value), fmt::format("{}: {}", fault, consequence));
  } else if (!S_ISDIR(e.info.st_mode)) {
    f.error(key, jsonText(value),
            fmt::format("{} is not a directory, so {} cannot be created: {}", e.path, dir, consequence));
  } else if (!writable(e.path)) {
    f.error(key, jsonText(value),
            e.path == dir ? fmt::format("{} is not writable for user {}: {}", dir, userName(), consequence)
                          : fmt::format("{} does not exist and {} is not writable for user {}: {}", dir, e.path,
                                        userName(), consequence));
  }
}

void checkHost(Findings& f, const std::string& key, const std::string& host, std::string_view device) {
  if (host.empty()) f.warning(key, jsonText(host), fmt::format("empty: the {} is looked for on this host", device));
}

void checkPort(Findings& f, const std::string& key, int64_t port, std::string_view device) {
  if (port >= 1 && port <= 65535) return;
  f.error(key, number(port),
          fmt::format("{}: every connect to the {} fails", port == 0 ? "not set" : "not a TCP port (1-65535)", device));
}

// The Modbus trigger settings, shared by the "modbus" and "scanner" stations.
void checkModbusTrigger(Findings& f, const std::string& section, const std::string& host, int64_t port, int64_t slaveId,
                        int64_t funCode, int64_t address, int64_t value, int64_t readMillis) {
  checkHost(f, section + ".host", host, "Modbus device");
  checkPort(f, section + ".port", port, "Modbus device");
  if (slaveId < 0 || slaveId > 255) {
    f.warning(section + ".slave_id", number(slaveId),
              fmt::format("outside 0-255: requests carry unit id {}", static_cast<uint8_t>(slaveId)));
  }
  if (funCode < 1 || funCode > 4) {
    f.error(section + ".trigger_fun_code", number(funCode),
            fmt::format("not 1 (coil), 2 (discrete input), 3 (holding register) or 4 (input register): every trigger "
                        "read fails with \"不支持的触发位功能码: {}\" and nothing is ever reported",
                        funCode));
  }
  if (address < 0 || address > 65535) {
    f.warning(section + ".trigger_addr", number(address),
              fmt::format("outside 0-65535: address {} is read", static_cast<uint16_t>(address)));
  }
  if (funCode == 3 || funCode == 4) {
    if (value < 0 || value > 65535) {
      f.warning(
          section + ".trigger_value", number(value),
          fmt::format("outside 0-65535: the trigger is set when the register holds {}", static_cast<uint16_t>(value)));
    } else if (value == 0) {
      f.warning(section + ".trigger_value", number(value),
                "a register at rest (0) counts as set: the trigger reads set from the first poll");
    }
  } else if ((funCode == 1 || funCode == 2) && value != 0) {
    f.warning(section + ".trigger_value", number(value),
              fmt::format("ignored with function code {}: the trigger is set when the bit is 1", funCode));
  }
  if (readMillis < kMinPollMillis) {
    f.warning(section + ".read_millis", number(readMillis),
              fmt::format("below {0}: the station polls every {0} ms", kMinPollMillis));
  }
}

// An error when `self` (what `key` = `value` names) overlaps `other`, which is `what`
// (of `keys`): "byte 0 overlaps the trigger bytes 0-1 (s7.trigger_byte): <effect>".
void checkOverlap(Findings& f, const std::string& key, int64_t value, std::string_view unit, const Span& self,
                  const std::optional<Span>& other, std::string_view what, std::string_view keys,
                  std::string_view effect) {
  if (!other || !self.overlaps(*other)) return;
  f.error(key, number(value),
          fmt::format("{} {} {} {} ({}): {}", spanText(unit, self), self.count == 1 ? "overlaps" : "overlap", what,
                      spanText(unit, *other), keys, effect));
}

// The handshake's code byte and 2-byte box counter, when set: within what one request can
// address, and clear of the trigger, the barcode and each other. A negative value is off.
void checkS7Handshake(Findings& f, const S7Config& s7) {
  std::optional<Span> code, counter, trigger, barcode;
  if (s7.AckByte >= 0 && s7.AckByte < kS7AddressableBytes) {
    code = Span{s7.AckByte, 1};
  } else if (s7.AckByte >= 0) {
    f.error("s7.ack_byte", number(s7.AckByte),
            fmt::format("outside 0-{}: the write request cannot address it and writes the codes to another byte",
                        kS7AddressableBytes - 1));
  }
  if (s7.BoxCounterByte >= 0 && s7.BoxCounterByte <= kS7AddressableBytes - 2) {
    counter = Span{s7.BoxCounterByte, 2};
  } else if (s7.BoxCounterByte >= 0) {
    f.error("s7.box_counter_byte", number(s7.BoxCounterByte),
            fmt::format("outside 0-{} (the counter takes 2 bytes): the read request cannot address it and reads "
                        "other bytes",
                        kS7AddressableBytes - 2));
  }
  // The trigger and the barcode as the station reads them; out of range they have errors
  // of their own.
  if (s7.TriggerByte >= 0 && s7.TriggerByte <= kS7AddressableBytes - s7TriggerBytes(s7)) {
    trigger = Span{s7.TriggerByte, s7TriggerBytes(s7)};
  }
  if (stringLengthFault(s7.StringMaxLength).empty() && s7.StringMaxLength > 0 && s7.StringAddr >= 0 &&
      s7.StringAddr <= kS7AddressableBytes - s7.StringMaxLength) {
    barcode = Span{s7.StringAddr, s7.StringMaxLength};
  }
  if (code) {
    checkOverlap(f, "s7.ack_byte", s7.AckByte, "byte", *code, trigger, "the trigger", "s7.trigger_byte",
                 kCodeOnTrigger);
    checkOverlap(f, "s7.ack_byte", s7.AckByte, "byte", *code, barcode, "the barcode", "s7.string_addr", kCodeOnBarcode);
    checkOverlap(f, "s7.ack_byte", s7.AckByte, "byte", *code, counter, "the box counter", "s7.box_counter_byte",
                 kCodeOnCounter);
  }
  if (counter) {
    checkOverlap(f, "s7.box_counter_byte", s7.BoxCounterByte, "byte", *counter, trigger, "the trigger",
                 "s7.trigger_byte", kCounterOnTrigger);
    checkOverlap(f, "s7.box_counter_byte", s7.BoxCounterByte, "byte", *counter, barcode, "the barcode",
                 "s7.string_addr", kCounterOnBarcode);
  }
}

// The handshake of a Modbus trigger device ("modbus" and "scanner" stations): the code
// register, written with function 6 or 16, and the box counter register, read with
// function 3, when set: register numbers, and clear of the trigger when it is a holding
// register, of the barcode's holding registers (`barcode`, the "modbus" station's) and of
// each other. A negative register is off.
void checkModbusHandshake(Findings& f, const std::string& section, int64_t ackRegister, int64_t ackFunCode,
                          int64_t counterRegister, int64_t triggerFunCode, int64_t triggerAddr,
                          const std::optional<Span>& barcode) {
  std::optional<Span> code, counter, trigger;
  if (ackRegister >= 0 && ackRegister <= 65535) {
    code = Span{ackRegister, 1};
  } else if (ackRegister >= 0) {
    f.error(section + ".ack_register", number(ackRegister),
            fmt::format("outside 0-65535: the codes are written to register {}", static_cast<uint16_t>(ackRegister)));
  }
  if (ackRegister >= 0 && ackFunCode != 6 && ackFunCode != 16) {
    f.error(section + ".ack_fun_code", number(ackFunCode),
            "not 6 (write single register) or 16 (write multiple registers), the functions that write a holding "
            "register: the station writes its codes with function 6 instead");
  }
  if (counterRegister >= 0 && counterRegister <= 65535) {
    counter = Span{counterRegister, 1};
  } else if (counterRegister >= 0) {
    f.error(
        section + ".box_counter_register", number(counterRegister),
        fmt::format("outside 0-65535: the counter is read from register {}", static_cast<uint16_t>(counterRegister)));
  }
  // Only a holding-register trigger shares the table the handshake writes and reads.
  if (triggerFunCode == 3) trigger = Span{static_cast<uint16_t>(triggerAddr), 1};
  const std::string triggerKeys = section + ".trigger_addr, function 3";
  const std::string barcodeKeys = section + ".string_addr, function 3";
  if (code) {
    const std::string key = section + ".ack_register";
    checkOverlap(f, key, ackRegister, "register", *code, trigger, "the trigger", triggerKeys, kCodeOnTrigger);
    checkOverlap(f, key, ackRegister, "register", *code, barcode, "the barcode", barcodeKeys, kCodeOnBarcode);
    checkOverlap(f, key, ackRegister, "register", *code, counter, "the box counter", section + ".box_counter_register",
                 kCodeOnCounter);
  }
  if (counter) {
    const std::string key = section + ".box_counter_register";
    checkOverlap(f, key, counterRegister, "register", *counter, trigger, "the trigger", triggerKeys, kCounterOnTrigger);
    checkOverlap(f, key, counterRegister, "register", *counter, barcode, "the barcode", barcodeKeys, kCounterOnBarcode);
  }
}

void checkS7(Findings& f, const S7Config& s7) {
  checkHost(f, "s7.host", s7.Host, "PLC");
  checkPort(f, "s7.port", s7.Port, "PLC");
  if (s7.Rack < 0 || s7.Rack > 7 || s7.Slot < 0 || s7.Slot > 31) {
    const auto tsap =
        static_cast<uint16_t>(0x0100u + static_cast<uint64_t>(s7.Rack) * 32u + static_cast<uint64_t>(s7.Slot));
    f.warning(s7.Rack < 0 || s7.Rack > 7 ? "s7.rack" : "s7.slot",
              number(s7.Rack < 0 || s7.Rack > 7 ? s7.Rack : s7.Slot),
              fmt::format("rack 0-7 and slot 0-31 exist: the connection asks for remote TSAP 0x{:04X}, which is "
                          "not rack {} slot {}",
                          tsap, s7.Rack, s7.Slot));
  }
  if (s7.DB < 1 || s7.DB > 65535) {
    f.warning("s7.db", number(s7.DB),
              fmt::format("not a data block number (1-65535): data block {} is read", static_cast<uint16_t>(s7.DB)));
  }
  if (s7.TriggerBytes != 0 && s7TriggerBytes(s7) != s7.TriggerBytes) {
    f.error("s7.trigger_bytes", number(s7.TriggerBytes),
            fmt::format("not 1 (the trigger byte only) or 2 (it and the next one): the service reads {} bytes and "
                        "logs a warning at start",
                        kDefaultS7TriggerBytes));
  }
  const int64_t lastTriggerByte = kS7AddressableBytes - s7TriggerBytes(s7);
  if (s7.TriggerByte < 0 || s7.TriggerByte > lastTriggerByte) {
    f.error("s7.trigger_byte", number(s7.TriggerByte),
            fmt::format("outside 0-{}: the read request cannot address it and reads other bytes", lastTriggerByte));
  }
  if (s7.TriggerBit < 0 || s7.TriggerBit > 7) {
    f.error("s7.trigger_bit", number(s7.TriggerBit),
            "not a bit number (0-7): the trigger never reads set and nothing is ever reported");
  }
  if (s7.ReadMillis < kMinPollMillis) {
    f.warning("s7.read_millis", number(s7.ReadMillis),
              fmt::format("below {0}: the station polls every {0} ms", kMinPollMillis));
  }
  if (std::string fault = stringLengthFault(s7.StringMaxLength); !fault.empty()) {
    f.error(
        "s7.string_max_length", number(s7.StringMaxLength),
        fmt::format("outside 0-{}: every barcode read fails with \"读取字符串失败: {}\"", kMaxS7StringLength, fault));
  } else if (s7.StringAddr < 0 || s7.StringAddr > kS7AddressableBytes - s7.StringMaxLength) {
    // The length is within 0..2^21 here, so the bound cannot overflow.
    f.error("s7.string_addr", number(s7.StringAddr),
            fmt::format("the {} barcode bytes from this offset do not fit in 0-{}: the read requests address other "
                        "bytes",
                        s7.StringMaxLength, kS7AddressableBytes - 1));
  } else if (s7.StringMaxLength > kS7StringChars) {
    f.warning("s7.string_max_length", number(s7.StringMaxLength),
              fmt::format("longer than an S7 STRING ({} characters): every barcode read fetches {} bytes",
                          kS7StringChars, s7.StringMaxLength));
  }
  checkS7Handshake(f, s7);
}

void checkModbus(Findings& f, const ModbusConfig& m) {
  checkModbusTrigger(f, "modbus", m.Host, m.Port, m.SlaveID, m.TriggerFunCode, m.TriggerAddr, m.TriggerValue,
                     m.ReadMillis);
  if (m.StringFunCode != 3 && m.StringFunCode != 4) {
    f.error("modbus.string_fun_code", number(m.StringFunCode),
            fmt::format("not 3 (holding registers) or 4 (input registers): every barcode read fails with "
                        "\"不支持的字符串读取功能码: {}\"",
                        m.StringFunCode));
  }
  if (m.StringAddr < 0 || m.StringAddr > 65535) {
    f.warning("modbus.string_addr", number(m.StringAddr),
              fmt::format("outside 0-65535: registers from {} are read", static_cast<uint16_t>(m.StringAddr)));
  }
  if (m.StringMaxLength > kMaxModbusBarcodeBytes) {
    f.error("modbus.string_max_length", number(m.StringMaxLength),
            fmt::format("above {} (125 registers, the most one read may ask for): every barcode read fails",
                        kMaxModbusBarcodeBytes));
  } else if (m.StringMaxLength < 0) {
    f.warning("modbus.string_max_length", number(m.StringMaxLength),
              fmt::format("below 1: barcodes of up to {} bytes are read", modbusBarcodeBytes(m)));
  }
  std::optional<Span> barcode;
  if (m.StringFunCode == 3 && m.StringMaxLength <= kMaxModbusBarcodeBytes) {
    const int64_t bytes = modbusBarcodeBytes(m);
    barcode = Span{static_cast<uint16_t>(m.StringAddr), bytes / 2 + bytes % 2};
  }
  checkModbusHandshake(f, "modbus", m.AckRegister, m.AckFunCode, m.BoxCounterRegister, m.TriggerFunCode, m.TriggerAddr,
                       barcode);
}

void checkScanner(Findings& f, const ScannerConfig& s) {
  checkModbusTrigger(f, "scanner", s.Host, s.Port, s.SlaveID, s.TriggerFunCode, s.TriggerAddr, s.TriggerValue,
                     s.ReadMillis);
  checkHost(f, "scanner.scanner_host", s.ScannerHost, "barcode scanner");
  checkPort(f, "scanner.scanner_port", s.ScannerPort, "barcode scanner");
  if (auto pattern = compileBarcodePattern(s.BarcodeRegex); !pattern) {
    f.error("scanner.barcode_regex", jsonText(s.BarcodeRegex),
            fmt::format("does not compile ({}): the service ends at start with \"ScannerConnector.Start "
                        "编译条码正则表达式失败: {}\"",
                        pattern.error().message, pattern.error().message));
  }
  if (s.BarcodeDelimiter.size() > 1) {
    f.warning("scanner.barcode_delimiter", jsonText(s.BarcodeDelimiter),
              fmt::format("only its first byte ({}) ends a reply; the rest starts the next reply",
                          jsonText(s.BarcodeDelimiter.substr(0, 1))));
  }
  if (s.BarcodeCommand.empty()) {
    f.warning("scanner.barcode_command", jsonText(s.BarcodeCommand),
              "empty: nothing is sent to the scanner; each read waits for what it sends by itself");
  }
  if (s.ReadTimeoutSeconds < 0) {
    f.error("scanner.read_timeout_seconds", number(s.ReadTimeoutSeconds),
            "negative: the read deadline is already past, so every barcode read fails");
  }
  checkModbusHandshake(f, "scanner", s.AckRegister, s.AckFunCode, s.BoxCounterRegister, s.TriggerFunCode, s.TriggerAddr,
                       std::nullopt);
}

bool sameDirectory(const std::string& a, const std::string& b) {
  if (a == b) return true;
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

void checkCamera(Findings& f, const CameraConfig& c, const fs::path& workDir) {
  checkHost(f, "camera.camera_host", c.CameraHost, "camera");
  checkPort(f, "camera.camera_port", c.CameraPort, "camera");
  if (c.ShotCommand.empty()) {
    f.warning("camera.shot_command", jsonText(c.ShotCommand),
              "empty: nothing is sent to the camera; each attempt waits for it to report on its own");
  }
  if (c.ReadTimeoutSeconds < 0) {
    f.error("camera.read_timeout_seconds", number(c.ReadTimeoutSeconds),
            "negative: the read deadline is already past, so every shot fails");
  }
  if (c.MaxRetry < 0) {
    f.warning("camera.max_retry", number(c.MaxRetry),
              fmt::format("below 1: each shot makes {} attempts", cameraShotAttempts(c)));
  }
  if (c.WaitForFileSeconds >= c.WaitForFileTimeout) {
    f.warning("camera.wait_for_file_seconds", number(c.WaitForFileSeconds),
              fmt::format("not below camera.wait_for_file_timeout ({}): the watch directory is looked at once, "
                          "{} s after the camera's confirmation",
                          c.WaitForFileTimeout, c.WaitForFileSeconds));
  }
  checkWritableDirectory(f, "camera.data_dir", c.DataDir, workDir, "every photo fails with \"创建目录失败\"");
  if (c.WatchDirBase.empty()) {
    f.error("camera.watch_dir_base", jsonText(c.WatchDirBase),
            "empty: every shot fails to find its photo (\"未配置WatchDirBase\")");
    return;
  }
  const std::string watch = resolvePath(c.WatchDirBase, workDir);
  const Existing watchFs = nearestExisting(watch);
  if (watchFs.path != watch) {
    f.warning("camera.watch_dir_base", jsonText(c.WatchDirBase),
              fmt::format("{} does not exist: shots fail (\"读取监控基目录失败\") until the camera's software "
                          "creates it",
                          watch));
  }
  const std::string archive = resolvePath(c.DataDir, workDir);
  const Existing archiveFs = nearestExisting(archive);
  if (watchFs.info.st_dev != archiveFs.info.st_dev) {
    f.error("camera.watch_dir_base", jsonText(c.WatchDirBase),
            fmt::format("{} (under {}) and the archive {} (under {}) are on different file systems: a photo cannot be "
                        "moved into the archive, every shot fails with \"移动文件失败\"",
                        watch, watchFs.path, archive, archiveFs.path));
  }
}

void checkPictureUrls(Findings& f, const CameraConfig& c) {
  const std::string& prefix = c.PictureUrlPrefix;
  if (prefix.empty()) {
    f.warning("camera.picture_url_prefix", jsonText(prefix),
              "empty: the reported picture URLs are bare paths starting with \"/\"");
  } else if (prefix.back() == '/') {
    f.warning("camera.picture_url_prefix", jsonText(maskUrlPassword(prefix)),
              "ends in \"/\": the reported picture URLs contain \"//\"");
  }
}

// Whether `path` (which need not exist) is `dir` or lies below it.
bool isWithin(std::string path, const std::string& dir) {
  while (true) {
    if (sameDirectory(path, dir)) return true;
    if (path == "/" || path.empty()) return false;
    const size_t slash = path.rfind('/');
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
}

// The picture service never serves the configuration or the logs, but a served
// directory that holds them is still one mistake away from giving them out.
void checkServedSecrets(Findings& f, const Config& config, const fs::path& workDir, const std::string& served) {
  std::vector<std::string> held;
  const std::string configFile = resolvePath("config.json", workDir);
  if (isWithin(configFile, served)) held.push_back(fmt::format("the configuration {}", configFile));
  const std::string logs = resolvePath(config.Log.Directory, workDir);
  if (isWithin(logs, served)) held.push_back(fmt::format("the log directory {} (log.directory)", logs));
  if (held.empty()) return;
  f.warning("http_server.data_dir", jsonText(config.HttpServer.DataDir),
            fmt::format("serves {}, which holds {}: they answer 404 and are left out of listings; give the "
                        "pictures a directory of their own",
                        served, fmt::join(held, " and ")));
}

void checkHttp(Findings& f, const Config& config, const fs::path& workDir) {
  const HttpServerConfig& h = config.HttpServer;
  if (h.Port < 1 || h.Port > 65535) {
    f.error("http_server.port", number(h.Port), "not a TCP port (1-65535): the picture service does not start");
  } else if (h.Port < 1024 && geteuid() != 0) {
    f.warning("http_server.port", number(h.Port),
              fmt::format("below 1024: user {} may not listen there without CAP_NET_BIND_SERVICE", userName()));
  }
  if (!h.Host.empty() && !isIpAddress(h.Host)) {
    f.error("http_server.host", jsonText(h.Host),
            "not an IP address (names are not looked up): the picture service does not start");
  }
  if (h.MaxWaitingShots < 0) {
    f.warning("http_server.max_waiting_shots", number(h.MaxWaitingShots),
              "negative: taken as 0: a shot request that finds another one running gets 503");
  }
  if (h.MaxConnectionsPerAddress < 1) {
    f.warning("http_server.max_connections_per_address", number(h.MaxConnectionsPerAddress),
              fmt::format("below 1: taken as {}", kDefaultConnectionsPerAddress));
  } else if (h.MaxConnectionsPerAddress > kMaxHttpConnections) {
    f.warning("http_server.max_connections_per_address", number(h.MaxConnectionsPerAddress),
              fmt::format("above the service's {} connections in all: one address may take every place",
                          kMaxHttpConnections));
  }
  const std::string served = resolvePath(h.DataDir, workDir);
  const std::string archive = resolvePath(config.Camera.DataDir, workDir);
  if (!sameDirectory(served, archive)) {
    f.warning("http_server.data_dir", jsonText(h.DataDir),
              fmt::format("serves {} while the camera archives photos in {} (camera.data_dir): photos taken through "
                          "/api/v1/shot and the reported picture URLs are not served",
                          served, archive));
  }
  checkServedSecrets(f, config, workDir, served);
}

// The metrics listener failing to start is logged and the station runs on, so its
// findings are warnings.
void checkMetrics(Findings& f, const MetricsConfig& m) {
  if (m.Port < 1 || m.Port > 65535) {
    f.warning("metrics.port", number(m.Port), "not a TCP port (1-65535): the metrics listener does not start");
  }
  if (!isIpAddress(m.Host)) {
    f.warning("metrics.host", jsonText(m.Host),
              "not an IP address (names are not looked up): the metrics listener does not start");
  }
}

void checkCommon(Findings& f, const Config& config, const fs::path& workDir) {
  // The service runs the S7 station for any other text; a misspelt station name
  // ("Scanner") would then poll a PLC that is not there, so the check refuses it.
  if (config.Protocol != stationName(stationKind(config.Protocol))) {
    f.error("protocol", jsonText(config.Protocol),
            "not \"s7\", \"modbus\" or \"scanner\" as spelt here (exact letter case): the S7 station runs "
            "instead of the one meant");
  }
  const std::string url = maskUrlPassword(config.WMS.APIURL);
  if (config.WMS.APIURL.empty()) {
    f.error("wms.api_url", jsonText(url), "empty: every report fails and goes to undelivered.jsonl");
  } else if (auto ok = checkReportUrl(config.WMS.APIURL); !ok) {
    f.error("wms.api_url", jsonText(url),
            fmt::format("not an http or https URL ({}): every report fails and goes to undelivered.jsonl",
                        ok.error().message));
  }
  if (config.WMS.LocCode.empty()) {
    f.warning("wms.loc_code", jsonText(config.WMS.LocCode), "empty: every report carries an empty locationCode");
  }
  const LogLevel level = parseLogLevel(config.Log.Level);
  if (level == LogLevel::Info && asciiLower(config.Log.Level) != "info") {
    f.warning("log.level", jsonText(config.Log.Level), "not a level name: info is used");
  } else if (level < LogLevel::Error) {
    f.warning("log.level", jsonText(config.Log.Level), "failed connects, reads and reports are not logged");
  }
  checkWritableDirectory(f, "log.directory", config.Log.Directory, workDir,
                         "the service ends at start with \"创建日志目录失败\" or cannot write its log");
}

// The duration settings of `section` that the loader capped: the service runs them at
// their bound (and says so at start), not as the file says.
void checkBounds(Findings& f, const Config& config, std::string_view section) {
  for (const CappedSetting& capped : config.Capped) {
    if (!capped.key.starts_with(section) || capped.key.substr(section.size(), 1) != ".") continue;
    f.error(capped.key, number(capped.value),
            fmt::format("above {} {} (a day), the most a duration may be: the service uses {} {} and logs a warning "
                        "at start",
                        capped.bound, capped.unit, capped.bound, capped.unit));
  }
}

}  // namespace

std::vector<Finding> checkConfig(const Config& config, const fs::path& workDir) {
  Findings f;
  checkCommon(f, config, workDir);
  const StationKind station = stationKind(config.Protocol);
  if (station == StationKind::S7) {
    checkS7(f, config.S7);
    checkBounds(f, config, "s7");
  }
  if (station == StationKind::Modbus) {
    checkModbus(f, config.Modbus);
    checkBounds(f, config, "modbus");
  }
  if (station == StationKind::Scanner) {
    checkScanner(f, config.Scanner);
    checkBounds(f, config, "scanner");
  }
  const bool stationShoots = station == StationKind::Scanner && config.Scanner.EnableCamera;
  if (stationShoots || config.HttpServer.Enabled) {
    checkCamera(f, config.Camera, workDir);
    checkBounds(f, config, "camera");
  }
  if (stationShoots) checkPictureUrls(f, config.Camera);
  if (config.HttpServer.Enabled) checkHttp(f, config, workDir);
  if (config.Metrics.Enabled) checkMetrics(f, config.Metrics);
  return f.take();
}

std::string effectiveConfigJson(const Config& c) {
  using J = nlohmann::ordered_json;
  // What differs from the loaded value: the substitutions the stations make when they
  // use a setting, and URLs with their passwords masked. Keyed by the field.
  const std::map<const void*, J> shown{
      {&c.S7.TriggerBytes, s7TriggerBytes(c.S7)},
      {&c.S7.ReadMillis, s7PollInterval(c.S7).count()},
      {&c.Modbus.ReadMillis, modbusPollInterval(c.Modbus.ReadMillis).count()},
      {&c.Modbus.StringMaxLength, modbusBarcodeBytes(c.Modbus)},
      {&c.Scanner.ReadMillis, modbusPollInterval(c.Scanner.ReadMillis).count()},
      {&c.Camera.MaxRetry, cameraShotAttempts(c.Camera)},
      {&c.HttpServer.MaxWaitingShots, maxWaitingShots(c.HttpServer)},
      {&c.HttpServer.MaxConnectionsPerAddress, connectionsPerAddress(c.HttpServer)},
      {&c.Camera.PictureUrlPrefix, maskUrlPassword(c.Camera.PictureUrlPrefix)},
      {&c.WMS.APIURL, maskUrlPassword(c.WMS.APIURL)},
  };
  J j = J::object();
  forEachConfigKey(c, [&](std::string_view section, std::string_view key, const auto& field, const auto&) {
    J& place = section.empty() ? j : j[std::string(section)];
    const auto substituted = shown.find(&field);
    place[std::string(key)] = substituted != shown.end() ? substituted->second : J(field);
  });
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string s7TriggerText(const S7Config& s7) {
  std::string text = fmt::format("trigger: bit {} of DB {} byte {}", s7.TriggerBit, s7.DB, s7.TriggerByte);
  // The largest offset has no next byte to name (and is an error of its own).
  if (s7TriggerBytes(s7) == 2 && s7.TriggerByte < INT64_MAX) text += fmt::format(" (and byte {})", s7.TriggerByte + 1);
  return text;
}

bool handshakeOn(const Config& config) {
  switch (stationKind(config.Protocol)) {
    case StationKind::Modbus: return config.Modbus.AckRegister >= 0;
    case StationKind::Scanner: return config.Scanner.AckRegister >= 0;
    case StationKind::S7: break;
  }
  return config.S7.AckByte >= 0;
}

std::string handshakeText(const Config& config) {
  std::string code, counter;
  const StationKind station = stationKind(config.Protocol);
  if (station == StationKind::S7) {
    const S7Config& s7 = config.S7;
    if (s7.AckByte >= 0) code = fmt::format("code byte DB {} byte {}", s7.DB, s7.AckByte);
    // The largest offset has no next byte to name (and is an error of its own).
    if (s7.BoxCounterByte >= 0 && s7.BoxCounterByte < INT64_MAX) {
      counter = fmt::format("box counter DB {} bytes {}-{}", s7.DB, s7.BoxCounterByte, s7.BoxCounterByte + 1);
    } else if (s7.BoxCounterByte >= 0) {
      counter = fmt::format("box counter DB {} byte {}", s7.DB, s7.BoxCounterByte);
    }
  } else {
    const bool modbus = station == StationKind::Modbus;
    const int64_t ack = modbus ? config.Modbus.AckRegister : config.Scanner.AckRegister;
    const int64_t fun = modbus ? config.Modbus.AckFunCode : config.Scanner.AckFunCode;
    const int64_t box = modbus ? config.Modbus.BoxCounterRegister : config.Scanner.BoxCounterRegister;
    if (ack >= 0) code = fmt::format("code register {} (function {})", ack, fun);
    if (box >= 0) counter = fmt::format("box counter register {}", box);
  }
  std::string text = "handshake: " + (code.empty() ? std::string("off") : code);
  if (!counter.empty()) text += ", " + counter;
  return text;
}

namespace {

using std::chrono::nanoseconds;

std::string secondsText(nanoseconds d) { return fmt::format("{:.1f} s", std::chrono::duration<double>(d).count()); }

}  // namespace

std::string triggerHoldText(const LookAway& lookAway, bool handshake) {
  // A trigger that rises just after a reading is seen one poll pause and one trigger read
  // later; the station then looks away for up to the look-away, which ends with the next
  // reading. Held that long, the trigger is still set at that reading, so the station sees
  // it fall and the next container's rise.
  const nanoseconds hold = saturatingPlus(lookAway.total(), lookAway.poll, lookAway.trigger);
  std::string text =
      fmt::format("shortest safe trigger hold without the handshake: {} (look-away + poll {} + trigger read {})\n",
                  secondsText(hold), secondsText(lookAway.poll), secondsText(lookAway.trigger));
  if (!handshake) return text;
  // With the handshake the PLC waits for the final code instead. From the rise the station
  // sees the trigger within a poll and a trigger read and has the final code written within
  // the look-away, which counts the busy and final writes (and the box counter read). The
  // look-away's tail after the report (poll, trigger read, reconnect) and the slack a
  // stalled pass is given leave room for the next pass to write a failed final code again.
  const nanoseconds timeout = saturatingPlus(hold, kStationPassSlack);
  text += fmt::format("PLC time-out for the final code, from raising the trigger: {} (hold + slack {})\n",
                      secondsText(timeout), secondsText(kStationPassSlack));
  return text;
}

std::string findingLine(const Finding& finding) {
  return fmt::format("{:<8}{} = {}: {}", finding.severity == Severity::Error ? "error" : "warning", finding.key,
                     finding.value, finding.effect);
}

CheckOutcome runCheckConfig(const std::string& path, const std::optional<fs::path>& linesDir) {
  CheckOutcome outcome;
  auto config = loadConfig(path);
  if (!config) {
    outcome.err = fmt::format("加载配置文件失败: {}\n", config.error().message);
    outcome.status = 1;
    return outcome;
  }
  std::error_code ec;
  fs::path workDir = fs::absolute(fs::path(path), ec).parent_path();
  if (ec) workDir = ".";
  std::vector<Finding> findings = checkConfig(*config, workDir);
  if (linesDir) {
    std::vector<Finding> shared = crossLineFindings(path, *config, findLineConfigs(*linesDir));
    findings.insert(findings.end(), std::make_move_iterator(shared.begin()), std::make_move_iterator(shared.end()));
  }
  const auto errors =
      std::count_if(findings.begin(), findings.end(), [](const Finding& f) { return f.severity == Severity::Error; });
  const auto warnings = static_cast<std::ptrdiff_t>(findings.size()) - errors;

  std::string& out = outcome.out;
  out += fmt::format("# {}: the configuration as the service runs it (defaults applied)\n", path);
  out += effectiveConfigJson(*config);
  out += "\n";
  for (const Finding& f : findings) out += findingLine(f) + "\n";
  // With a redelivery the station makes one WMS attempt and journals a failure.
  const LookAway lookAway = longestLookAway(*config, {}, config->WMS.Redeliver ? 1 : kReportAttempts);
  if (stationKind(config->Protocol) == StationKind::S7) out += s7TriggerText(config->S7) + "\n";
  out += fmt::format("longest look-away from the trigger per container: {}\n", lookAwayText(lookAway));
  out += handshakeText(*config) + "\n";
  out += triggerHoldText(lookAway, handshakeOn(*config));
  const std::string_view station = stationName(stationKind(config->Protocol));
  if (errors > 0) {
    out +=
        fmt::format("the {} station cannot run as configured: {} error(s), {} warning(s)\n", station, errors, warnings);
    outcome.status = 1;
  } else {
    out += fmt::format("the {} station can run: {} warning(s)\n", station, warnings);
  }
  return outcome;
}

std::string resolvePath(const std::string& path, const fs::path& workDir) {
  if (!path.empty() && path.front() == '/') return cleanPath(path);
  return joinClean(workDir.string(), path);
}

std::string jsonText(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
