#include "core/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <exception>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ascii.h"
#include "core/fs.h"
#include "core/json_reading.h"
#include "core/utf8.h"

namespace {

// The first JSON value of a configuration file may not be longer than this; a file
// that keeps going past it is refused rather than read without end.
constexpr size_t kMaxConfigBytes = 16 * 1024 * 1024;

// Longest piece of decoder text (a number, a token) quoted back in an error.
constexpr size_t kMaxQuotedBytes = 64;

// ---------------------------------------------------------------------------------
// Reading: the file is pulled through a small buffer only as far as the decoder asks,
// so whatever follows the first JSON value is never looked at.

class FileBytes {
 public:
  // Closes the file when done; the result of closing a read-only file is of no use.
  FileBytes(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  // True when no byte is left: end of file, a read error or the size limit.
  bool atEnd() {
    if (pos_ < len_) return false;
    if (failed_ || eof_) return true;
    fill();
    return pos_ >= len_;
  }
  char current() const { return buf_[pos_]; }
  void advance() { ++pos_; }

  // The first bytes of the file, for the byte-order-mark check (reads if needed).
  std::string_view peekStart(size_t n) {
    while (len_ < n && !failed_ && !eof_) fill();
    return {buf_, std::min(n, len_)};
  }

  // Set when reading stopped for another reason than the end of the file.
  [[nodiscard]] const std::optional<Error>& error() const { return error_; }

 private:
  void fill() {
    if (pos_ >= len_) {
      pos_ = 0;
      len_ = 0;
    }
    if (total_ >= kMaxConfigBytes) {
      failed_ = true;
      error_ = Error{fmt::format("read {}: the JSON value is longer than {} bytes", path_, kMaxConfigBytes),
                     ErrorKind::Config};
      return;
    }
    const size_t room = std::min(sizeof buf_ - len_, kMaxConfigBytes - total_);
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buf_ + len_, room);
      if (n > 0) {
        len_ += static_cast<size_t>(n);
        total_ += static_cast<size_t>(n);
        return;
      }
      if (n == 0) {
        eof_ = true;
        return;
      }
      if (errno == EINTR) continue;
      failed_ = true;
      error_ = Error{fmt::format("read {}: {}", path_, errnoText(errno)), ErrorKind::LocalIO};
      return;
    }
  }

  UniqueFd fd_;
  std::string path_;
  char buf_[4096];
  size_t pos_ = 0;
  size_t len_ = 0;
  size_t total_ = 0;
  bool eof_ = false;
  bool failed_ = false;
  std::optional<Error> error_;
};

// The decoder refuses two things that are valid JSON: an escaped surrogate without its
// partner ("\ud800") and a number too large for a double (1e400). This layer hands the
// decoder the file's bytes with such an escape written as "\ufffd" (what a text then
// holds in its place) and such a number, where it stands under an ignored key, written
// as 0 padded with spaces, so neither fails a file that is otherwise fine. Lengths stay
// as they were, so the line and column of any later error do too.
class ReadableBytes {
 public:
  // `skipping` tells whether the value that starts now is being ignored.
  ReadableBytes(FileBytes& bytes, std::function<bool()> skipping) : bytes_(bytes), skipping_(std::move(skipping)) {}

  bool atEnd() {
    if (outPos_ < out_.size()) return false;
    refill();
    return outPos_ >= out_.size();
  }
  char current() const { return out_[outPos_]; }
  void advance() { ++outPos_; }

 private:
  // The k-th byte not yet handed on, reading more of the file when needed.
  std::optional<char> raw(size_t k) {
    while (ahead_.size() - aheadPos_ <= k) {
      if (bytes_.atEnd()) return std::nullopt;
      ahead_.push_back(bytes_.current());
      bytes_.advance();
    }
    return ahead_[aheadPos_ + k];
  }

  // The code unit of an escape "\uXXXX" starting k bytes ahead, or -1. Its digits are
  // taken from the file only once it starts like one.
  int escapedUnit(size_t k) {
    if (raw(k) != '\\' || raw(k + 1) != 'u') return -1;
    (void)raw(k + 5);
    return ::escapedUnit(std::string_view(ahead_).substr(aheadPos_ + k));
  }

  void pass(size_t n) {
    n = std::min(n, ahead_.size() - aheadPos_);
    out_.append(ahead_, aheadPos_, n);
    aheadPos_ += n;
  }
  void replace(size_t n, std::string_view with) {
    out_.append(with);
    aheadPos_ += n;
  }

  void refill() {
    out_.clear();
    outPos_ = 0;
    if (aheadPos_ == ahead_.size() || aheadPos_ >= 4096) {  // drop what was handed on
      ahead_.erase(0, aheadPos_);
      aheadPos_ = 0;
    }
    const auto c = raw(0);
    if (!c) return;
    if (inString_) {
      if (*c == '"') {
        inString_ = false;
        return pass(1);
      }
      if (*c != '\\') return pass(1);
      const int unit = escapedUnit(0);
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        const int next = escapedUnit(6);
        if (next >= 0xDC00 && next <= 0xDFFF) return pass(12);
        return replace(6, "\\ufffd");
      }
      if (unit >= 0xDC00 && unit <= 0xDFFF) return replace(6, "\\ufffd");
      return pass(2);  // an escape pair, so an escaped quote does not end the text
    }
    if (*c == '"') {
      inString_ = true;
      return pass(1);
    }
    if ((*c == '-' || (*c >= '0' && *c <= '9')) && skipping_()) {
      size_t n = 0;
      for (std::optional<char> d;
           (d = raw(n)) && std::string_view("0123456789+-.eE").find(*d) != std::string_view::npos;) {
        ++n;
      }
      const std::string token = ahead_.substr(aheadPos_, n);
      if (isJsonNumber(token) && std::isinf(std::strtod(token.c_str(), nullptr))) {
        return replace(n, "0" + std::string(n - 1, ' '));
      }
      return pass(n);
    }
    pass(1);
  }

  FileBytes& bytes_;
  std::function<bool()> skipping_;
  std::string ahead_;  // bytes taken from the file, not yet handed on
  size_t aheadPos_ = 0;
  std::string out_;  // bytes ready for the decoder
  size_t outPos_ = 0;
  bool inString_ = false;
};

// An input iterator over ReadableBytes, the form in which the decoder takes its input.
// A default-constructed iterator is the end.
class ByteIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  ByteIterator() = default;
  explicit ByteIterator(ReadableBytes* bytes) : bytes_(bytes) {}

  char operator*() const { return bytes_->current(); }
  ByteIterator& operator++() {
    bytes_->advance();
    return *this;
  }
  void operator++(int) { bytes_->advance(); }
  bool operator==(const ByteIterator& other) const { return atEnd() == other.atEnd(); }

 private:
  bool atEnd() const { return bytes_ == nullptr || bytes_->atEnd(); }
  ReadableBytes* bytes_ = nullptr;
};

// ---------------------------------------------------------------------------------
// Decoding: the settings of each section, as pointers into the record being filled.

using Target = std::variant<std::string*, int64_t*, bool*>;

struct Setting {
  std::string_view key;
  Target target;
};

struct Section {
  std::string_view key;
  std::vector<Setting> settings;
};

std::vector<Setting> settingsOf(S7Config& c) {
  return {{"model", &c.Model},
          {"host", &c.Host},
          {"port", &c.Port},
          {"rack", &c.Rack},
          {"slot", &c.Slot},
          {"db", &c.DB},
          {"trigger_byte", &c.TriggerByte},
          {"trigger_bit", &c.TriggerBit},
          {"string_addr", &c.StringAddr},
          {"string_max_length", &c.StringMaxLength}};
}

std::vector<Setting> settingsOf(ModbusConfig& c) {
  return {{"host", &c.Host},
          {"port", &c.Port},
          {"slave_id", &c.SlaveID},
          {"using_udp", &c.UsingUDP},
          {"tcp_keepalive", &c.TCPKeepAlive},
          {"read_millis", &c.ReadMillis},
          {"trigger_addr", &c.TriggerAddr},
          {"trigger_value", &c.TriggerValue},
          {"trigger_fun_code", &c.TriggerFunCode},
          {"string_addr", &c.StringAddr},
          {"string_fun_code", &c.StringFunCode},
          {"string_max_length", &c.StringMaxLength}};
}

std::vector<Setting> settingsOf(ScannerConfig& c) {
  return {{"host", &c.Host},
          {"port", &c.Port},
          {"slave_id", &c.SlaveID},
          {"using_udp", &c.UsingUDP},
          {"read_millis", &c.ReadMillis},
          {"trigger_addr", &c.TriggerAddr},
          {"trigger_value", &c.TriggerValue},
          {"trigger_fun_code", &c.TriggerFunCode},
          {"scanner_host", &c.ScannerHost},
          {"scanner_port", &c.ScannerPort},
          {"barcode_command", &c.BarcodeCommand},
          {"barcode_delimiter", &c.BarcodeDelimiter},
          {"barcode_regex", &c.BarcodeRegex},
          {"read_timeout_seconds", &c.ReadTimeoutSeconds},
          {"max_retry", &c.MaxRetry},
          {"enable_camera", &c.EnableCamera}};
}

std::vector<Setting> settingsOf(CameraConfig& c) {
  return {{"camera_host", &c.CameraHost},
          {"camera_port", &c.CameraPort},
          {"shot_command", &c.ShotCommand},
          {"success_string", &c.SuccessString},
          {"read_timeout_seconds", &c.ReadTimeoutSeconds},
          {"max_retry", &c.MaxRetry},
          {"wait_for_file_seconds", &c.WaitForFileSeconds},
          {"wait_for_file_timeout", &c.WaitForFileTimeout},
          {"watch_dir_base", &c.WatchDirBase},
          {"watch_dir_key", &c.WatchDirKey},
          {"data_dir", &c.DataDir},
          {"picture_url_prefix", &c.PictureUrlPrefix}};
}

std::vector<Setting> settingsOf(HttpServerConfig& c) {
  return {
      {"enabled", &c.Enabled}, {"port", &c.Port}, {"data_dir", &c.DataDir}, {"max_waiting_shots", &c.MaxWaitingShots}};
}

std::vector<Setting> settingsOf(MetricsConfig& c) {
  return {{"enabled", &c.Enabled}, {"host", &c.Host}, {"port", &c.Port}};
}

std::vector<Setting> settingsOf(WMSConfig& c) {
  return {{"api_url", &c.APIURL}, {"loc_code", &c.LocCode}, {"redeliver", &c.Redeliver}};
}

std::vector<Setting> settingsOf(LogConfig& c) { return {{"level", &c.Level}, {"directory", &c.Directory}}; }

// A piece of input quoted in an error, cut short when long (never inside a UTF-8
// sequence).
std::string excerpt(std::string_view text) {
  if (text.size() <= kMaxQuotedBytes) return std::string(text);
  size_t cut = kMaxQuotedBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

std::string_view kindOf(const Target& target) {
  if (std::holds_alternative<std::string*>(target)) return "string";
  if (std::holds_alternative<int64_t*>(target)) return "integer";
  return "boolean";
}

// SAX handler that fills a Config. The structure is at most two objects deep (the
// root and a section); everything under an unknown key is skipped by counting
// nesting, so even a very deep value costs no recursion.
class ConfigDecoder {
 public:
  explicit ConfigDecoder(Config& config)
      : root_{{"protocol", &config.Protocol}},
        sections_{{"s7", settingsOf(config.S7)},
                  {"modbus", settingsOf(config.Modbus)},
                  {"scanner", settingsOf(config.Scanner)},
                  {"camera", settingsOf(config.Camera)},
                  {"http_server", settingsOf(config.HttpServer)},
                  {"metrics", settingsOf(config.Metrics)},
                  {"wms", settingsOf(config.WMS)},
                  {"log", settingsOf(config.Log)}} {}

  [[nodiscard]] const std::string& error() const { return error_; }

  // Whether the value that starts now is ignored (it stands under an unknown key).
  [[nodiscard]] bool skippingValue() const { return skipping(); }

  // --- nlohmann SAX interface ---
  bool null() { return skipping() || expectNothing(); }
  bool boolean(bool value) {
    if (skipping()) return true;
    if (auto* setting = pendingSetting()) {
      if (auto* target = std::get_if<bool*>(&setting->target)) {
        **target = value;
        return true;
      }
    }
    return mismatch("boolean");
  }
  bool number_integer(int64_t value) {
    if (skipping()) return true;
    return setInteger(value);
  }
  bool number_unsigned(uint64_t value) {
    if (skipping()) return true;
    if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      if (pendingInteger()) return outOfRange(std::to_string(value));
      return mismatch(fmt::format("number {}", value));
    }
    return setInteger(static_cast<int64_t>(value));
  }
  bool number_float(double, const std::string& raw) {
    if (skipping()) return true;
    // A whole number too long for 64 bits arrives here as well; say so plainly.
    const bool whole = raw.find_first_of(".eE") == std::string::npos;
    if (whole && pendingInteger()) return outOfRange(raw);
    return mismatch(fmt::format("number {}", excerpt(raw)));
  }
  bool string(std::string& value) {
    if (skipping()) return true;
    if (auto* setting = pendingSetting()) {
      if (auto* target = std::get_if<std::string*>(&setting->target)) {
        **target = std::move(value);
        return true;
      }
    }
    return mismatch("string");
  }
  bool binary(nlohmann::json::binary_t&) { return mismatch("binary data"); }  // never produced by JSON text

  bool start_object(size_t) {
    if (skipDepth_ > 0) {
      ++skipDepth_;
      return true;
    }
    if (level_ == Level::Top) {
      level_ = Level::Root;
      return true;
    }
    if (pending_ == Pending::Unknown) {
      skipDepth_ = 1;
      return true;
    }
    if (pending_ == Pending::Section) {
      level_ = Level::Section;
      pending_ = Pending::None;
      return true;
    }
    return mismatch("object");
  }
  bool end_object() {
    if (skipDepth_ > 0) {
      --skipDepth_;
    } else {
      level_ = level_ == Level::Section ? Level::Root : Level::Top;
    }
    pending_ = Pending::None;
    return true;
  }
  bool start_array(size_t) {
    if (skipDepth_ > 0) {
      ++skipDepth_;
      return true;
    }
    if (level_ != Level::Top && pending_ == Pending::Unknown) {
      skipDepth_ = 1;
      return true;
    }
    return mismatch("array");
  }
  bool end_array() {
    if (skipDepth_ > 0) --skipDepth_;
    pending_ = Pending::None;
    return true;
  }
  bool key(std::string& key) {
    if (skipDepth_ > 0) return true;
    pending_ = Pending::Unknown;
    if (level_ == Level::Root) {
      for (auto& setting : root_) {
        if (equalsIgnoringCase(key, setting.key)) {
          pending_ = Pending::Setting;
          setting_ = &setting;
          section_ = nullptr;
        }
      }
      for (auto& section : sections_) {
        if (equalsIgnoringCase(key, section.key)) {
          pending_ = Pending::Section;
          section_ = &section;
        }
      }
    } else if (level_ == Level::Section) {
      for (auto& setting : section_->settings) {
        if (equalsIgnoringCase(key, setting.key)) {
          pending_ = Pending::Setting;
          setting_ = &setting;
        }
      }
    }
    return true;
  }
  bool parse_error(size_t, const std::string& token, const nlohmann::json::exception& e) {
    // A whole number too long even for a double is refused by the library itself.
    constexpr int kNumberOverflow = 406;
    if (e.id == kNumberOverflow && !skipping() && pendingInteger() && token.find_first_of(".eE") == std::string::npos) {
      return outOfRange(token);
    }
    // The library's words without its tag, with the offending token cut short when it
    // is long.
    error_ = std::string(jsonErrorCause(e.what()));
    if (const size_t at = token.empty() ? std::string::npos : error_.find(token); at != std::string::npos) {
      error_.replace(at, token.size(), excerpt(token));
    }
    // The library quotes raw input; bytes that are not UTF-8 become U+FFFD so the message
    // printed on the console is readable text.
    error_ = withValidUtf8(error_);
    return false;
  }

 private:
  enum class Level { Top, Root, Section };
  enum class Pending { None, Unknown, Setting, Section };

  bool skipping() const { return skipDepth_ > 0 || (level_ != Level::Top && pending_ == Pending::Unknown); }

  const Setting* pendingSetting() const { return pending_ == Pending::Setting ? setting_ : nullptr; }
  bool pendingInteger() const {
    const Setting* setting = pendingSetting();
    return setting != nullptr && std::holds_alternative<int64_t*>(setting->target);
  }

  // JSON null: leaves whatever it stands for (the whole file, a section, a setting) as is.
  bool expectNothing() { return true; }

  bool setInteger(int64_t value) {
    if (auto* setting = pendingSetting()) {
      if (auto* target = std::get_if<int64_t*>(&setting->target)) {
        **target = value;
        return true;
      }
    }
    return mismatch(fmt::format("number {}", value));
  }

  bool outOfRange(const std::string& raw) {
    error_ = fmt::format("{}: number {} does not fit in a 64-bit integer", path(), excerpt(raw));
    return false;
  }

  // A value of the wrong JSON type for where it stands.
  bool mismatch(std::string_view got) {
    std::string_view want;
    if (level_ == Level::Top) {
      want = "object or null";
    } else if (pending_ == Pending::Section) {
      want = "object";
    } else {
      want = kindOf(setting_->target);
    }
    error_ = fmt::format("{}: expected {}, got {}", path(), want, got);
    return false;
  }

  // Where the value being decoded sits, by its documented key, e.g. "s7.port".
  std::string path() const {
    if (level_ == Level::Top) return "top-level value";
    if (pending_ == Pending::Section) return std::string(section_->key);
    if (level_ == Level::Section) return fmt::format("{}.{}", section_->key, setting_->key);
    return std::string(setting_->key);
  }

  std::vector<Setting> root_;
  std::vector<Section> sections_;
  Level level_ = Level::Top;
  Pending pending_ = Pending::None;
  Section* section_ = nullptr;  // the section being decoded or named by the pending key
  Setting* setting_ = nullptr;  // the setting named by the pending key
  size_t skipDepth_ = 0;        // nesting inside a skipped value
  std::string error_;
};

// Decodes the first JSON value of `bytes` into `config`; the error text otherwise.
Status decode(FileBytes& bytes, Config& config) {
  // The decoder would pass over a UTF-8 byte-order mark silently; the file format
  // does not allow one.
  if (bytes.peekStart(3) == "\xEF\xBB\xBF") {
    return fail(ErrorKind::Config,
                "parse error at line 1, column 1: syntax error while parsing value - byte-order mark before the "
                "first value");
  }
  ConfigDecoder decoder(config);
  ReadableBytes readable(bytes, [&decoder] { return decoder.skippingValue(); });
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(ByteIterator(&readable), ByteIterator(), &decoder,
                                   nlohmann::json::input_format_t::json,
                                   /*strict=*/false, /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    // The decoder reports through parse_error; this only catches allocation failures.
    return fail(e.what());
  }
  // A read error ends the input early; it, not the decoder's view of it, is the cause.
  if (bytes.error()) return std::unexpected(*bytes.error());
  if (!ok) return fail(ErrorKind::Config, decoder.error().empty() ? std::string("invalid JSON") : decoder.error());
  return {};
}

// Why a path that is not a regular file cannot be the configuration.
std::string_view fileTypeText(mode_t mode) {
  if (S_ISDIR(mode)) return "not a regular file (a directory)";
  if (S_ISFIFO(mode)) return "not a regular file (a named pipe)";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "not a regular file (a device)";
  if (S_ISSOCK(mode)) return "not a regular file (a socket)";
  return "not a regular file";
}

}  // namespace

Result<Config> loadConfig(const std::string& path) {
  // Opened without waiting, so a FIFO with no writer (or a device) cannot hold up the
  // start; only a regular file is read.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return failf(ErrorKind::LocalIO, "打开配置文件失败: open {}: {}", path, errnoText(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return failf(ErrorKind::LocalIO, "打开配置文件失败: stat {}: {}", path, errnoText(errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return failf(ErrorKind::LocalIO, "打开配置文件失败: open {}: {}", path, fileTypeText(st.st_mode));
  }
  FileBytes bytes(std::move(fd), path);
  Config config;
  if (auto decoded = decode(bytes, config); !decoded)
    return std::unexpected(wrapError("解析配置文件失败", decoded.error()));
  applyConfigDefaults(config);
  return config;
}

void applyConfigDefaults(Config& c) {
  if (c.Protocol.empty()) c.Protocol = "s7";

  if (c.S7.Port == 0) c.S7.Port = 102;
  if (c.S7.StringMaxLength == 0) c.S7.StringMaxLength = 20;

  if (c.Modbus.Port == 0) c.Modbus.Port = 502;
  if (c.Modbus.ReadMillis == 0) c.Modbus.ReadMillis = 500;

  if (c.Scanner.Port == 0) c.Scanner.Port = 502;
  if (c.Scanner.ReadMillis == 0) c.Scanner.ReadMillis = 500;
  if (c.Scanner.ReadTimeoutSeconds == 0) c.Scanner.ReadTimeoutSeconds = 3;
  if (c.Scanner.BarcodeDelimiter.empty()) c.Scanner.BarcodeDelimiter = "$";
  if (c.Scanner.MaxRetry < 1) c.Scanner.MaxRetry = 30;

  if (c.Camera.SuccessString.empty()) c.Camera.SuccessString = "done";
  if (c.Camera.ReadTimeoutSeconds == 0) c.Camera.ReadTimeoutSeconds = 3;
  if (c.Camera.MaxRetry == 0) c.Camera.MaxRetry = 3;
  if (c.Camera.WaitForFileSeconds < 1) c.Camera.WaitForFileSeconds = 5;
  if (c.Camera.WaitForFileTimeout < 1) c.Camera.WaitForFileTimeout = 30;

  if (c.HttpServer.Port == 0) c.HttpServer.Port = 8080;

  if (c.Metrics.Host.empty()) c.Metrics.Host = "127.0.0.1";
  if (c.Metrics.Port == 0) c.Metrics.Port = 9464;

  if (c.Log.Level.empty()) c.Log.Level = "info";
  if (c.Log.Directory.empty()) c.Log.Directory = "./logs";
}

StationKind stationKind(std::string_view protocol) {
  if (protocol == "modbus") return StationKind::Modbus;
  if (protocol == "scanner") return StationKind::Scanner;
  return StationKind::S7;
}

std::string_view stationName(StationKind kind) {
  switch (kind) {
    case StationKind::Modbus: return "modbus";
    case StationKind::Scanner: return "scanner";
    case StationKind::S7: break;
  }
  return "s7";
}
