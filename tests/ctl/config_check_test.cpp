// scanbridgectl check-config on a table of configurations: each finding with its
// severity, the exit status, that only the chosen station's settings count, and that
// the check creates nothing; then the real binary's commands and exit statuses.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/version.h"
#include "ctl/config_check.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Every setting the stations, the camera and the picture service use, set to a value
// they can use; every host on loopback. The camera's watch directory is made by the
// fixture.
const char* const kClean = R"({
  "s7": {"host": "127.0.0.1", "port": 1102, "rack": 0, "slot": 1, "db": 1, "trigger_byte": 0,
         "trigger_bit": 0, "string_addr": 2, "string_max_length": 20},
  "modbus": {"host": "127.0.0.1", "port": 1502, "slave_id": 1, "read_millis": 500, "trigger_addr": 0,
             "trigger_value": 1, "trigger_fun_code": 3, "string_addr": 10, "string_fun_code": 3,
             "string_max_length": 20},
  "scanner": {"host": "127.0.0.1", "port": 1502, "slave_id": 1, "trigger_value": 1, "trigger_fun_code": 3,
              "scanner_host": "127.0.0.1", "scanner_port": 2001, "barcode_command": "T",
              "barcode_regex": "^[A-Z0-9]{6,20}$", "enable_camera": true},
  "camera": {"camera_host": "127.0.0.1", "camera_port": 2002, "shot_command": "shot",
             "watch_dir_base": "./camera", "data_dir": "./pictures",
             "picture_url_prefix": "http://127.0.0.1:8080"},
  "http_server": {"enabled": true, "port": 8080, "data_dir": "./pictures"},
  "wms": {"api_url": "http://127.0.0.1:8090/api/container/report", "loc_code": "LINE-01"},
  "log": {"level": "info", "directory": "./logs"}
})";

void writeText(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Every path below `dir`, relative to it.
std::set<std::string> tree(const fs::path& dir) {
  std::set<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) paths.insert(fs::relative(entry.path(), dir));
  return paths;
}

// A directory on another file system than `dir`, if the machine has one.
std::optional<std::string> otherFileSystem(const fs::path& dir) {
  struct stat here {};
  if (::stat(dir.c_str(), &here) != 0) return std::nullopt;
  for (const char* candidate : {"/dev/shm", "/run", "/proc"}) {
    struct stat there {};
    if (::stat(candidate, &there) == 0 && there.st_dev != here.st_dev) return std::string(candidate);
  }
  return std::nullopt;
}

// A relative path of 4200 bytes, in elements of 200.
std::string longPath() {
  std::string path = ".";
  while (path.size() < 4200) path += "/" + std::string(std::min<size_t>(199, 4200 - path.size() - 1), 'd');
  return path;
}

class ConfigCheck : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directory(work_.path() / "camera"); }

  // Writes the clean configuration for `protocol` with `patch` merged in (RFC 7396: null
  // removes a key), runs the check and asserts it created nothing.
  CheckOutcome check(const std::string& protocol, const json& patch) {
    json config = json::parse(kClean);
    config["protocol"] = protocol;
    config.merge_patch(patch);
    writeText(work_.path() / "config.json", config.dump());
    const auto before = tree(work_.path());
    CheckOutcome outcome = runCheckConfig((work_.path() / "config.json").string());
    EXPECT_EQ(tree(work_.path()), before) << "the check created or removed something";
    return outcome;
  }

  // The finding lines of an outcome.
  static std::vector<std::string> findings(const CheckOutcome& outcome) {
    std::vector<std::string> lines;
    std::istringstream in(outcome.out);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("error   ") || line.starts_with("warning ")) lines.push_back(line);
    }
    return lines;
  }

  TempDir work_;
};

TEST_F(ConfigCheck, CleanConfigurationsHaveNoFindings) {
  for (const char* protocol : {"s7", "modbus", "scanner"}) {
    SCOPED_TRACE(protocol);
    const CheckOutcome outcome = check(protocol, json::object());
    EXPECT_EQ(outcome.status, 0) << outcome.out;
    EXPECT_EQ(findings(outcome), std::vector<std::string>{}) << outcome.out;
    EXPECT_NE(outcome.out.find(std::string("the ") + protocol + " station can run: 0 warning(s)\n"), std::string::npos)
        << outcome.out;
    EXPECT_EQ(outcome.err, "");
  }
}

// The longest time the station looks away from its trigger per container: ten WMS
// attempts of 5 s with 3 s pauses, or one attempt when a redelivery sends the journal;
// a look-away that outlasts the link's idle close adds the reconnect.
TEST_F(ConfigCheck, TheLongestLookAwayPerContainer) {
  struct Case {
    std::string protocol;
    bool redeliver;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"modbus", false,
       "longest look-away from the trigger per container: 110.5 s (barcode 10 s, photo 0 s, WMS 80 s in 10 "
       "attempt(s), poll 0.5 s, trigger read 10 s, reconnect 10 s)\n"},
      {"modbus", true,
       "longest look-away from the trigger per container: 25.5 s (barcode 10 s, photo 0 s, WMS 5 s in 1 "
       "attempt(s), poll 0.5 s, trigger read 10 s, reconnect 0 s)\n"},
      {"s7", true,
       "longest look-away from the trigger per container: 59 s (barcode 10 s, photo 0 s, WMS 5 s in 1 "
       "attempt(s), poll 1 s, trigger read 10 s, reconnect 33 s)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol + (c.redeliver ? " redeliver" : ""));
    const CheckOutcome outcome = check(c.protocol, json{{"wms", {{"redeliver", c.redeliver}}}});
    EXPECT_NE(outcome.out.find(c.line), std::string::npos) << outcome.out;
  }
}

// The S7 check names the bytes the trigger bit is tested in and polls as read_millis says;
// the other stations have no such line.
TEST_F(ConfigCheck, TheS7TriggerBytesAndPoll) {
  struct Case {
    std::string protocol;
    std::string patch;
    std::string trigger;  // the trigger line, empty for none
    std::string poll;
  };
  const std::vector<Case> cases = {
      {"s7", R"({"s7":{"db":4,"trigger_byte":6,"trigger_bit":5}})", "trigger: bit 5 of DB 4 byte 6 (and byte 7)\n",
       "poll 1 s,"},
      {"s7", R"({"s7":{"trigger_bytes":2,"read_millis":1500}})", "trigger: bit 0 of DB 1 byte 0 (and byte 1)\n",
       "poll 1.5 s,"},
      {"s7", R"({"s7":{"trigger_bytes":1,"trigger_byte":2097151,"read_millis":20}})",
       "trigger: bit 0 of DB 1 byte 2097151\n", "poll 0.1 s,"},
      {"modbus", R"({"s7":{"trigger_bytes":1}})", "", "poll 0.5 s,"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol + " " + c.patch);
    const CheckOutcome outcome = check(c.protocol, json::parse(c.patch));
    if (c.trigger.empty()) {
      EXPECT_EQ(outcome.out.find("\ntrigger: "), std::string::npos) << outcome.out;
    } else {
      EXPECT_NE(outcome.out.find("\n" + c.trigger + "longest look-away"), std::string::npos) << outcome.out;
    }
    EXPECT_NE(outcome.out.find(c.poll), std::string::npos) << outcome.out;
  }
}

// Settings at the end of their ranges give a long look-away, never a negative or
// wrapped one, and the poll the station really makes.
TEST_F(ConfigCheck, TheLookAwayOfHugeSettingsStaysTrue) {
  const CheckOutcome outcome = check(
      "scanner", json::parse(R"({"scanner":{"read_millis":4611686018427387904,"read_timeout_seconds":4611686018427387904,
                                 "max_retry":9223372036854775807},
                                 "camera":{"read_timeout_seconds":9223372036854775807,"max_retry":9223372036854775807,
                                 "wait_for_file_timeout":9223372036854775807},
                                 "http_server":{"max_waiting_shots":9223372036854775807}})"));
  const size_t at = outcome.out.find("longest look-away from the trigger per container: ");
  ASSERT_NE(at, std::string::npos) << outcome.out;
  const std::string line = outcome.out.substr(at, outcome.out.find('\n', at) - at);
  EXPECT_EQ(line.find('-', line.find(':')), std::string::npos) << line;
  EXPECT_NE(line.find("poll 86400 s"), std::string::npos) << line;
  // The sum stops at the largest duration rather than wrap.
  EXPECT_TRUE(line.starts_with("longest look-away from the trigger per container: 9223372036.9 s (")) << line;
}

TEST_F(ConfigCheck, EachFindingAndTheExitStatus) {
  struct Case {
    std::string protocol;
    std::string patch;  // merged into the clean configuration
    std::string line;   // the start of the one finding expected
    int status;
  };
  const std::vector<Case> cases = {
      // Function codes and string lengths beyond the protocols' limits.
      {"modbus", R"({"modbus":{"trigger_fun_code":7}})",
       "error   modbus.trigger_fun_code = 7: not 1 (coil), 2 (discrete input), 3 (holding register) or 4", 1},
      {"modbus", R"({"modbus":{"trigger_fun_code":null}})", "error   modbus.trigger_fun_code = 0: not 1", 1},
      {"scanner", R"({"scanner":{"trigger_fun_code":5}})", "error   scanner.trigger_fun_code = 5: not 1", 1},
      {"modbus", R"({"modbus":{"string_fun_code":1}})",
       "error   modbus.string_fun_code = 1: not 3 (holding registers) or 4 (input registers): every barcode read fails "
       "with \"不支持的字符串读取功能码: 1\"",
       1},
      {"modbus", R"({"modbus":{"string_max_length":251}})",
       "error   modbus.string_max_length = 251: above 250 (125 registers", 1},
      {"modbus", R"({"modbus":{"string_max_length":-1}})",
       "warning modbus.string_max_length = -1: below 1: barcodes of up to 100 bytes are read", 0},
      {"s7", R"({"s7":{"string_max_length":-1}})", "error   s7.string_max_length = -1: outside 0-2097152", 1},
      {"s7", R"({"s7":{"string_max_length":2097153}})", "error   s7.string_max_length = 2097153: outside 0-2097152", 1},
      {"s7", R"({"s7":{"string_max_length":300}})",
       "warning s7.string_max_length = 300: longer than an S7 STRING (254 characters)", 0},
      {"s7", R"({"s7":{"string_addr":2097140}})",
       "error   s7.string_addr = 2097140: the 20 barcode bytes from this offset do not fit in 0-2097151", 1},
      {"s7", R"({"s7":{"string_addr":9223372036854775807}})", "error   s7.string_addr = 9223372036854775807: ", 1},
      {"s7", R"({"s7":{"trigger_byte":9223372036854775807}})", "error   s7.trigger_byte = 9223372036854775807: ", 1},
      // Bits and addresses.
      {"s7", R"({"s7":{"trigger_bit":-1}})", "error   s7.trigger_bit = -1: not a bit number (0-7)", 1},
      {"s7", R"({"s7":{"trigger_bit":8}})", "error   s7.trigger_bit = 8: not a bit number (0-7)", 1},
      {"s7", R"({"s7":{"trigger_byte":-2}})", "error   s7.trigger_byte = -2: outside 0-2097150", 1},
      {"s7", R"({"s7":{"rack":8}})",
       "warning s7.rack = 8: rack 0-7 and slot 0-31 exist: the connection asks for "
       "remote TSAP 0x0201",
       0},
      {"s7", R"({"s7":{"db":70000}})", "warning s7.db = 70000: not a data block number (1-65535): data block 4464", 0},
      {"modbus", R"({"modbus":{"slave_id":300}})",
       "warning modbus.slave_id = 300: outside 0-255: requests carry unit id 44", 0},
      {"modbus", R"({"modbus":{"trigger_addr":65536}})", "warning modbus.trigger_addr = 65536: outside 0-65535", 0},
      {"modbus", R"({"modbus":{"trigger_value":0}})",
       "warning modbus.trigger_value = 0: a register at rest (0) counts as set", 0},
      {"modbus", R"({"modbus":{"trigger_value":-1}})",
       "warning modbus.trigger_value = -1: outside 0-65535: the trigger is set when the register holds 65535", 0},
      {"modbus", R"({"modbus":{"trigger_fun_code":1}})",
       "warning modbus.trigger_value = 1: ignored with function code 1", 0},
      {"modbus", R"({"modbus":{"read_millis":50}})",
       "warning modbus.read_millis = 50: below 100: the station polls every 100 ms", 0},
      // Ports and hosts.
      {"s7", R"({"s7":{"port":70000}})", "error   s7.port = 70000: not a TCP port (1-65535): every connect to the PLC",
       1},
      {"s7", R"({"s7":{"port":-1}})", "error   s7.port = -1: not a TCP port", 1},
      {"modbus", R"({"modbus":{"port":65536}})", "error   modbus.port = 65536: not a TCP port", 1},
      {"scanner", R"({"scanner":{"scanner_port":null}})",
       "error   scanner.scanner_port = 0: not set: every connect to the barcode scanner fails", 1},
      {"scanner", R"({"camera":{"camera_port":99999}})", "error   camera.camera_port = 99999: not a TCP port", 1},
      {"s7", R"({"http_server":{"port":-5}})", "error   http_server.port = -5: not a TCP port", 1},
      {"s7", R"({"s7":{"host":""}})", "warning s7.host = \"\": empty: the PLC is looked for on this host", 0},
      // Scanner settings.
      {"scanner", R"({"scanner":{"barcode_regex":"^(\\d+$"}})",
       "error   scanner.barcode_regex = \"^(\\\\d+$\": does not compile (missing ): ^(\\d+$): the service ends at "
       "start "
       "with \"ScannerConnector.Start 编译条码正则表达式失败: missing ): ^(\\d+$\"",
       1},
      {"scanner", R"({"scanner":{"barcode_delimiter":"\r\n"}})",
       "warning scanner.barcode_delimiter = \"\\r\\n\": only its first byte (\"\\r\") ends a reply", 0},
      {"scanner", R"({"scanner":{"barcode_command":""}})", "warning scanner.barcode_command = \"\": empty", 0},
      {"scanner", R"({"scanner":{"read_timeout_seconds":-1}})",
       "error   scanner.read_timeout_seconds = -1: negative: the read deadline is already past", 1},
      // Camera, archive and picture service.
      {"scanner", R"({"camera":{"read_timeout_seconds":-3}})", "error   camera.read_timeout_seconds = -3: negative", 1},
      {"scanner", R"({"camera":{"max_retry":-2}})",
       "warning camera.max_retry = -2: below 1: each shot makes 3 attempts", 0},
      {"scanner", R"({"camera":{"wait_for_file_seconds":30}})",
       "warning camera.wait_for_file_seconds = 30: not below camera.wait_for_file_timeout (30)", 0},
      {"scanner", R"({"camera":{"watch_dir_base":""}})",
       "error   camera.watch_dir_base = \"\": empty: every shot fails to find its photo (\"未配置WatchDirBase\")", 1},
      {"scanner", R"({"camera":{"watch_dir_base":"./later"}})", "warning camera.watch_dir_base = \"./later\": ", 0},
      {"scanner", R"({"camera":{"picture_url_prefix":""}})",
       "warning camera.picture_url_prefix = \"\": empty: the reported picture URLs are bare paths", 0},
      {"scanner", R"({"camera":{"picture_url_prefix":"http://127.0.0.1:8080/"}})",
       "warning camera.picture_url_prefix = \"http://127.0.0.1:8080/\": ends in \"/\"", 0},
      {"s7", R"({"http_server":{"data_dir":"./www"}})", "warning http_server.data_dir = \"./www\": serves ", 0},
      {"s7", R"({"http_server":{"host":"localhost"}})",
       "error   http_server.host = \"localhost\": not an IP address (names are not looked up): the picture service "
       "does not start",
       1},
      {"s7", R"({"http_server":{"host":"127.0.0.300"}})", "error   http_server.host = \"127.0.0.300\": not an IP", 1},
      {"s7", R"({"http_server":{"max_waiting_shots":-1}})",
       "warning http_server.max_waiting_shots = -1: negative: taken as 0", 0},
      {"s7", R"({"http_server":{"max_connections_per_address":-5}})",
       "warning http_server.max_connections_per_address = -5: below 1: taken as 64", 0},
      {"s7", R"({"http_server":{"max_connections_per_address":5000}})",
       "warning http_server.max_connections_per_address = 5000: above the service's 1000 connections", 0},
      // Metrics listener: it does not start, the station runs on.
      {"s7", R"({"metrics":{"enabled":true,"port":70000}})", "warning metrics.port = 70000: not a TCP port", 0},
      {"modbus", R"({"metrics":{"enabled":true,"host":"localhost"}})",
       "warning metrics.host = \"localhost\": not an IP address", 0},
      // WMS, protocol and log.
      {"s7", R"({"wms":{"api_url":""}})", "error   wms.api_url = \"\": empty: every report fails", 1},
      {"s7", R"({"wms":{"api_url":"ftp://wms.example/r"}})",
       "error   wms.api_url = \"ftp://wms.example/r\": not an http or https URL (HTTP请求失败: unsupported protocol "
       "scheme \"ftp\")",
       1},
      {"s7", R"({"wms":{"api_url":"127.0.0.1:8090/r"}})", "error   wms.api_url = \"127.0.0.1:8090/r\": not an http", 1},
      {"s7", R"({"wms":{"loc_code":""}})", "warning wms.loc_code = \"\": empty: every report carries an empty", 0},
      {"s7", R"({"protocol":"Modbus"})", "error   protocol = \"Modbus\": not \"s7\", \"modbus\" or \"scanner\"", 1},
      {"s7", R"({"protocol":"Scanner"})", "error   protocol = \"Scanner\": not \"s7\", \"modbus\" or \"scanner\"", 1},
      {"s7", R"({"protocol":" s7"})", "error   protocol = \" s7\": not \"s7\", \"modbus\" or \"scanner\"", 1},
      {"s7", R"({"log":{"level":"verbose"}})", "warning log.level = \"verbose\": not a level name: info is used", 0},
      {"s7", R"({"log":{"level":"FATAL"}})", "warning log.level = \"FATAL\": failed connects", 0},
      {"s7", R"({"log":{"directory":"./config.json/logs"}})", "error   log.directory = \"./config.json/logs\": ", 1},
      // Names the system refuses whatever the permissions, as the service's mkdir would.
      {"s7", R"({"log":{"directory":"./)" + std::string(5000, 'a') + R"("}})",
       "error   log.directory = \"./" + std::string(5000, 'a') +
           "\": the name \"aaaaaaaaaaaaaaaa\"… is 5000 bytes, longer than the 255 bytes a name may have on this file "
           "system: the service ends at start with \"创建日志目录失败\"",
       1},
      {"s7", R"({"log":{"directory":")" + longPath() + R"("}})",
       "error   log.directory = \"" + longPath() + "\": the path is 4200 bytes: with the names made below it, longer "
       "than the 4095 bytes a path may have",
       1},
      {"scanner", R"({"camera":{"data_dir":"./)" + std::string(256, 'p') + R"("},"http_server":{"enabled":false}})",
       "error   camera.data_dir = \"./" + std::string(256, 'p') + "\": the name \"pppppppppppppppp\"… is 256 bytes", 1},
      // Durations past a day: the service runs them at a day.
      {"modbus", R"({"modbus":{"read_millis":4611686018427387904}})",
       "error   modbus.read_millis = 4611686018427387904: above 86400000 ms (a day), the most a duration may be: the "
       "service uses 86400000 ms and logs a warning at start",
       1},
      {"scanner", R"({"scanner":{"read_millis":86400001}})", "error   scanner.read_millis = 86400001: above 86400000 ms",
       1},
      {"scanner", R"({"scanner":{"read_timeout_seconds":86401}})",
       "error   scanner.read_timeout_seconds = 86401: above 86400 s (a day)", 1},
      {"scanner", R"({"camera":{"read_timeout_seconds":9223372036854775807}})",
       "error   camera.read_timeout_seconds = 9223372036854775807: above 86400 s (a day)", 1},
      {"s7", R"({"camera":{"wait_for_file_timeout":86401}})",
       "error   camera.wait_for_file_timeout = 86401: above 86400 s (a day)", 1},
      {"s7", R"({"s7":{"read_millis":86400001}})", "error   s7.read_millis = 86400001: above 86400000 ms (a day)", 1},
      // The S7 poll and trigger width.
      {"s7", R"({"s7":{"read_millis":50}})", "warning s7.read_millis = 50: below 100: the station polls every 100 ms",
       0},
      {"s7", R"({"s7":{"read_millis":-1}})", "warning s7.read_millis = -1: below 100", 0},
      {"s7", R"({"s7":{"trigger_bytes":3}})",
       "error   s7.trigger_bytes = 3: not 1 (the trigger byte only) or 2 (it and the next one): the service reads 2 "
       "bytes and logs a warning at start",
       1},
      {"s7", R"({"s7":{"trigger_bytes":-1}})", "error   s7.trigger_bytes = -1: not 1", 1},
      {"s7", R"({"s7":{"trigger_bytes":1,"trigger_byte":2097152}})",
       "error   s7.trigger_byte = 2097152: outside 0-2097151", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol + " " + c.patch);
    const CheckOutcome outcome = check(c.protocol, json::parse(c.patch));
    const auto lines = findings(outcome);
    ASSERT_EQ(lines.size(), 1u) << outcome.out;
    EXPECT_TRUE(lines[0].starts_with(c.line)) << lines[0];
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_NE(outcome.out.find(c.status == 0 ? " station can run: 1 warning(s)\n"
                                             : " station cannot run as configured: 1 error(s), 0 warning(s)\n"),
              std::string::npos)
        << outcome.out;
  }
}

// The handshake's code byte or register and the box counter: in range, and clear of the
// trigger, the barcode and each other. The clean configurations have the trigger at S7
// bytes 0-1 (Modbus holding register 0, function 3) and the barcode at S7 bytes 2-21
// (Modbus holding registers 10-19); the scanner station has no barcode registers.
TEST_F(ConfigCheck, HandshakeSettings) {
  struct Case {
    std::string protocol;
    std::string patch;
    std::vector<std::string> findings;  // each the full finding line
  };
  const std::string codeOnTrigger = "each code written changes the trigger, giving phantom or missed containers";
  const std::string codeOnBarcode = "each code written changes the barcode read";
  const std::string codeOnCounter = "each code written changes the counter, giving false missed-box records";
  const std::string counterOnTrigger =
      "the counter and the trigger share memory, giving false missed-box records and phantom or missed containers";
  const std::string counterOnBarcode =
      "the counter and the barcode share memory, giving false missed-box records and wrong barcodes";
  const std::vector<Case> cases = {
      // S7: one code byte, a counter of two bytes.
      {"s7", R"({"s7":{"ack_byte":22,"box_counter_byte":23}})", {}},
      {"s7", R"({"s7":{"ack_byte":-5,"box_counter_byte":-2}})", {}},  // off
      {"s7", R"({"s7":{"ack_byte":2097151,"string_addr":30}})", {}},
      {"s7", R"({"s7":{"ack_byte":2097152}})",
       {"error   s7.ack_byte = 2097152: outside 0-2097151: the write request cannot address it and writes the codes "
        "to another byte"}},
      {"s7", R"({"s7":{"box_counter_byte":2097151}})",
       {"error   s7.box_counter_byte = 2097151: outside 0-2097150 (the counter takes 2 bytes): the read request "
        "cannot address it and reads other bytes"}},
      {"s7", R"({"s7":{"ack_byte":1}})",
       {"error   s7.ack_byte = 1: byte 1 overlaps the trigger bytes 0-1 (s7.trigger_byte): " + codeOnTrigger}},
      {"s7", R"({"s7":{"trigger_bytes":1,"ack_byte":1,"string_addr":3}})", {}},
      {"s7", R"({"s7":{"trigger_bytes":1,"ack_byte":0}})",
       {"error   s7.ack_byte = 0: byte 0 overlaps the trigger byte 0 (s7.trigger_byte): " + codeOnTrigger}},
      {"s7", R"({"s7":{"ack_byte":21}})",
       {"error   s7.ack_byte = 21: byte 21 overlaps the barcode bytes 2-21 (s7.string_addr): " + codeOnBarcode}},
      {"s7", R"({"s7":{"string_addr":30,"box_counter_byte":1}})",
       {"error   s7.box_counter_byte = 1: bytes 1-2 overlap the trigger bytes 0-1 (s7.trigger_byte): " +
        counterOnTrigger}},
      {"s7", R"({"s7":{"ack_byte":22,"box_counter_byte":21}})",
       {"error   s7.ack_byte = 22: byte 22 overlaps the box counter bytes 21-22 (s7.box_counter_byte): " +
            codeOnCounter,
        "error   s7.box_counter_byte = 21: bytes 21-22 overlap the barcode bytes 2-21 (s7.string_addr): " +
            counterOnBarcode}},
      // Modbus: holding registers; a trigger or barcode in input registers is elsewhere.
      {"modbus", R"({"modbus":{"ack_register":40,"box_counter_register":41,"ack_fun_code":16}})", {}},
      {"modbus", R"({"modbus":{"ack_register":-3,"box_counter_register":-1,"ack_fun_code":5}})", {}},  // off
      {"modbus", R"({"modbus":{"ack_register":0,"box_counter_register":15,"trigger_fun_code":4,"string_fun_code":4}})",
       {}},
      {"modbus", R"({"modbus":{"ack_register":65536,"box_counter_register":70000}})",
       {"error   modbus.ack_register = 65536: outside 0-65535: the codes are written to register 0",
        "error   modbus.box_counter_register = 70000: outside 0-65535: the counter is read from register 4464"}},
      {"modbus", R"({"modbus":{"ack_register":40,"ack_fun_code":3}})",
       {"error   modbus.ack_fun_code = 3: not 6 (write single register) or 16 (write multiple registers), the "
        "functions that write a holding register: the station writes its codes with function 6 instead"}},
      {"modbus", R"({"modbus":{"ack_register":0}})",
       {"error   modbus.ack_register = 0: register 0 overlaps the trigger register 0 (modbus.trigger_addr, function "
        "3): " + codeOnTrigger}},
      // 21 bytes take registers 10-20.
      {"modbus", R"({"modbus":{"ack_register":20,"string_max_length":21}})",
       {"error   modbus.ack_register = 20: register 20 overlaps the barcode registers 10-20 (modbus.string_addr, "
        "function 3): " + codeOnBarcode}},
      {"modbus", R"({"modbus":{"ack_register":41,"box_counter_register":41}})",
       {"error   modbus.ack_register = 41: register 41 overlaps the box counter register 41 "
        "(modbus.box_counter_register): " + codeOnCounter}},
      {"modbus", R"({"modbus":{"box_counter_register":0}})",
       {"error   modbus.box_counter_register = 0: register 0 overlaps the trigger register 0 (modbus.trigger_addr, "
        "function 3): " + counterOnTrigger}},
      {"modbus", R"({"modbus":{"box_counter_register":12}})",
       {"error   modbus.box_counter_register = 12: register 12 overlaps the barcode registers 10-19 "
        "(modbus.string_addr, function 3): " + counterOnBarcode}},
      // Scanner: the trigger device's registers; its barcode comes from the scanner.
      {"scanner", R"({"scanner":{"ack_register":10,"box_counter_register":11}})", {}},
      {"scanner", R"({"scanner":{"ack_register":0}})",
       {"error   scanner.ack_register = 0: register 0 overlaps the trigger register 0 (scanner.trigger_addr, "
        "function 3): " + codeOnTrigger}},
      {"scanner", R"({"scanner":{"ack_register":5,"ack_fun_code":7}})",
       {"error   scanner.ack_fun_code = 7: not 6 (write single register) or 16"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol + " " + c.patch);
    const CheckOutcome outcome = check(c.protocol, json::parse(c.patch));
    const auto lines = findings(outcome);
    ASSERT_EQ(lines.size(), c.findings.size()) << outcome.out;
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with(c.findings[i])) << lines[i];
    EXPECT_EQ(outcome.status, c.findings.empty() ? 0 : 1);
  }
}

// Where the handshake is, the shortest trigger hold that is safe without it (the
// look-away, one poll pause and one trigger read), and with it the PLC's time-out for
// the final code (that hold and 30 s slack; the look-away counts the busy and final code
// writes and the box counter read at the 10 s request limit each).
TEST_F(ConfigCheck, HandshakeAndTriggerHoldLines) {
  struct Case {
    std::string protocol;
    std::string patch;
    std::string lines;  // everything between the look-away line and the verdict
  };
  const std::vector<Case> cases = {
      {"s7", "{}",
       "handshake: off\n"
       "shortest safe trigger hold without the handshake: 145.0 s (look-away + poll 1.0 s + trigger read 10.0 s)\n"},
      {"s7", R"({"s7":{"db":100,"ack_byte":20,"box_counter_byte":22,"string_addr":30}})",
       "handshake: code byte DB 100 byte 20, box counter DB 100 bytes 22-23\n"
       "shortest safe trigger hold without the handshake: 175.0 s (look-away + poll 1.0 s + trigger read 10.0 s)\n"
       "PLC time-out for the final code, from raising the trigger: 205.0 s (hold + slack 30.0 s)\n"},
      {"s7", R"({"s7":{"ack_byte":-5,"box_counter_byte":-1}})",
       "handshake: off\n"
       "shortest safe trigger hold without the handshake: 145.0 s (look-away + poll 1.0 s + trigger read 10.0 s)\n"},
      {"modbus", R"({"modbus":{"ack_register":40,"box_counter_register":41}})",
       "handshake: code register 40 (function 6), box counter register 41\n"
       "shortest safe trigger hold without the handshake: 151.0 s (look-away + poll 0.5 s + trigger read 10.0 s)\n"
       "PLC time-out for the final code, from raising the trigger: 181.0 s (hold + slack 30.0 s)\n"},
      {"modbus", R"({"modbus":{"ack_register":40,"ack_fun_code":16},"wms":{"redeliver":true}})",
       "handshake: code register 40 (function 16)\n"
       "shortest safe trigger hold without the handshake: 56.0 s (look-away + poll 0.5 s + trigger read 10.0 s)\n"
       "PLC time-out for the final code, from raising the trigger: 86.0 s (hold + slack 30.0 s)\n"},
      {"scanner", R"({"scanner":{"box_counter_register":7},"modbus":{"ack_register":40}})",
       "handshake: off, box counter register 7\n"
       "shortest safe trigger hold without the handshake: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol + " " + c.patch);
    const CheckOutcome outcome = check(c.protocol, json::parse(c.patch));
    const size_t lookAway = outcome.out.find("longest look-away from the trigger per container: ");
    ASSERT_NE(lookAway, std::string::npos) << outcome.out;
    const size_t from = outcome.out.find('\n', lookAway) + 1;
    const size_t to = outcome.out.find("the " + c.protocol + " station can", from);
    ASSERT_NE(to, std::string::npos) << outcome.out;
    const std::string lines = outcome.out.substr(from, to - from);
    if (c.protocol == "scanner") {
      // The scanner's look-away depends on the camera; only the counter and the absence
      // of a time-out line matter here.
      EXPECT_TRUE(lines.starts_with(c.lines)) << lines;
      EXPECT_EQ(lines.find("PLC time-out"), std::string::npos) << lines;
    } else {
      EXPECT_EQ(lines, c.lines);
    }
  }
}

TEST_F(ConfigCheck, ServedDirectoryHoldingTheConfigurationOrTheLogsIsWarnedAbout) {
  const std::string work = fs::canonical(work_.path()).string();
  struct Case {
    std::string patch;
    std::vector<std::string> findings;  // each the full finding line
  };
  const std::vector<Case> cases = {
      {R"({"http_server":{"data_dir":""},"camera":{"data_dir":""}})",
       {"warning http_server.data_dir = \"\": serves " + work + ", which holds the configuration " + work +
        "/config.json and the log directory " + work +
        "/logs (log.directory): they answer 404 and are left out of listings; give the pictures a directory of "
        "their own"}},
      {R"({"log":{"directory":"./pictures/logs"}})",
       {"warning http_server.data_dir = \"./pictures\": serves " + work + "/pictures, which holds the log directory " +
        work + "/pictures/logs (log.directory): they answer 404 and are left out of listings; give the pictures a "
               "directory of their own"}},
      {R"({"log":{"directory":"./pictures-logs"}})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.patch);
    const CheckOutcome outcome = check("s7", json::parse(c.patch));
    EXPECT_EQ(findings(outcome), c.findings) << outcome.out;
    EXPECT_EQ(outcome.status, 0);
  }
}

TEST_F(ConfigCheck, OnlyTheChosenStationsSettingsCount) {
  // Faults in the sections of the other stations, and in the camera when nothing takes photos.
  const json faults = json::parse(R"({
    "s7": {"port": 0, "trigger_bit": 9, "string_max_length": -4, "ack_byte": 0, "box_counter_byte": 99999999},
    "modbus": {"port": 0, "trigger_fun_code": 9, "string_fun_code": 9, "string_max_length": 999, "ack_register": 0,
               "ack_fun_code": 5, "box_counter_register": 70000},
    "scanner": {"port": -1, "trigger_fun_code": 9, "scanner_port": 0, "barcode_regex": "(", "enable_camera": false,
                "ack_register": 70000, "ack_fun_code": 3, "box_counter_register": 0},
    "camera": {"camera_port": 0, "watch_dir_base": "", "read_timeout_seconds": -1},
    "http_server": {"enabled": false, "port": -1}
  })");
  struct Case {
    std::string protocol;
    json keep;  // the chosen station's section restored
  };
  const json clean = json::parse(kClean);
  for (const auto& c : std::vector<Case>{{"s7", {{"s7", clean["s7"]}}},
                                         {"modbus", {{"modbus", clean["modbus"]}}},
                                         {"scanner", {{"scanner", clean["scanner"]}}}}) {
    SCOPED_TRACE(c.protocol);
    json patch = faults;
    for (const auto& [section, restored] : c.keep.items()) patch[section] = restored;  // faults removed too
    if (c.protocol == "scanner") patch["scanner"]["enable_camera"] = false;
    const CheckOutcome outcome = check(c.protocol, patch);
    EXPECT_EQ(findings(outcome), std::vector<std::string>{}) << outcome.out;
    EXPECT_EQ(outcome.status, 0);
  }
}

TEST_F(ConfigCheck, WatchDirectoryAndArchiveOnDifferentFileSystems) {
  const auto other = otherFileSystem(work_.path());
  if (!other) GTEST_SKIP() << "no second file system on this machine";
  // The watch directory need not exist: its nearest existing ancestor decides.
  const std::string watch = *other + "/scanbridge-watch-that-does-not-exist";
  const CheckOutcome outcome = check("scanner", {{"camera", {{"watch_dir_base", watch}}}});
  const auto lines = findings(outcome);
  ASSERT_EQ(lines.size(), 2u) << outcome.out;
  EXPECT_TRUE(lines[0].starts_with("warning camera.watch_dir_base = \"" + watch + "\": " + watch + " does not exist"))
      << lines[0];
  EXPECT_TRUE(lines[1].starts_with("error   camera.watch_dir_base = \"" + watch + "\": " + watch + " (under " + *other +
                                   ") and the archive " + (work_.path() / "pictures").string()))
      << lines[1];
  EXPECT_NE(lines[1].find("are on different file systems"), std::string::npos);
  EXPECT_EQ(outcome.status, 1);
}

TEST_F(ConfigCheck, EffectiveConfigurationShowsDefaultsAndMasksPasswords) {
  writeText(work_.path() / "config.json",
            R"({"protocol":"modbus","modbus":{"string_max_length":-7,"read_millis":20},"camera":{"max_retry":-1,)"
            R"("picture_url_prefix":"http://cam:hidden2@127.0.0.1/p"},)"
            R"("wms":{"api_url":"https://line:s3cret@127.0.0.1:8443/r","loc_code":"L"}})");
  const CheckOutcome outcome = runCheckConfig((work_.path() / "config.json").string());
  EXPECT_EQ(outcome.out.find("s3cret"), std::string::npos) << outcome.out;
  EXPECT_EQ(outcome.out.find("hidden2"), std::string::npos) << outcome.out;
  const size_t start = outcome.out.find('{');
  const size_t end = outcome.out.find("\n}\n");
  ASSERT_NE(end, std::string::npos) << outcome.out;
  const json shown = json::parse(outcome.out.substr(start, end + 2 - start));
  EXPECT_EQ(shown["wms"]["api_url"], "https://line:xxxxx@127.0.0.1:8443/r");
  EXPECT_EQ(shown["camera"]["picture_url_prefix"], "http://cam:xxxxx@127.0.0.1/p");
  // The loader's defaults...
  EXPECT_EQ(shown["s7"]["port"], 102);
  EXPECT_EQ(shown["s7"]["string_max_length"], 20);
  EXPECT_EQ(shown["scanner"]["barcode_delimiter"], "$");
  EXPECT_EQ(shown["scanner"]["max_retry"], 30);
  EXPECT_EQ(shown["camera"]["success_string"], "done");
  EXPECT_EQ(shown["camera"]["wait_for_file_timeout"], 30);
  EXPECT_EQ(shown["http_server"]["port"], 8080);
  EXPECT_EQ(shown["http_server"]["max_waiting_shots"], 2);
  EXPECT_EQ(shown["log"]["directory"], "./logs");
  EXPECT_EQ(shown["log"]["level"], "info");
  // The handshake and the box counter are off unless set; the code register is written
  // with function 6.
  for (const char* section : {"modbus", "scanner"}) {
    EXPECT_EQ(shown[section]["ack_register"], -1);
    EXPECT_EQ(shown[section]["ack_fun_code"], 6);
    EXPECT_EQ(shown[section]["box_counter_register"], -1);
  }
  EXPECT_EQ(shown["s7"]["ack_byte"], -1);
  EXPECT_EQ(shown["s7"]["box_counter_byte"], -1);
  // ...and what the stations use in place of values below their floor.
  EXPECT_EQ(shown["modbus"]["string_max_length"], 100);
  EXPECT_EQ(shown["modbus"]["read_millis"], 100);
  EXPECT_EQ(shown["camera"]["max_retry"], 3);
  EXPECT_EQ(shown["scanner"]["read_millis"], 500);
}

// Every key of the configuration table, written with a value of its own (every flag on),
// comes back from the loader and the printer as written: the two walk the same keys into
// the same fields, and no two keys share a field.
TEST_F(ConfigCheck, EveryKeyRoundTripsThroughTheLoaderAndThePrinter) {
  json written = json::object();
  int64_t next = 1000;
  Config layout;
  forEachConfigKey(layout, [&](std::string_view section, std::string_view key, const auto& field, const auto&) {
    json& place = section.empty() ? written : written[std::string(section)];
    using Field = std::remove_cvref_t<decltype(field)>;
    if constexpr (std::is_same_v<Field, std::string>) {
      place[std::string(key)] = "text " + std::to_string(next++);
    } else if (section == "s7" && key == "trigger_bytes") {
      place[std::string(key)] = 1;  // its only value besides the default
    } else if constexpr (std::is_same_v<Field, int64_t>) {
      place[std::string(key)] = next++;
    } else {
      place[std::string(key)] = true;
    }
  });
  ASSERT_EQ(written.size(), 10u) << written.dump();  // protocol and nine sections
  writeText(work_.path() / "config.json", written.dump());
  auto config = loadConfig((work_.path() / "config.json").string());
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(json::parse(effectiveConfigJson(*config)), written);
}

TEST_F(ConfigCheck, FileThatCannotBeLoaded) {
  const CheckOutcome missing = runCheckConfig((work_.path() / "absent.json").string());
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_TRUE(missing.err.starts_with("加载配置文件失败: 打开配置文件失败: ")) << missing.err;

  writeText(work_.path() / "config.json", R"({"s7":{"port":"102"}})");
  const CheckOutcome malformed = runCheckConfig((work_.path() / "config.json").string());
  EXPECT_EQ(malformed.status, 1);
  EXPECT_TRUE(malformed.err.starts_with("加载配置文件失败: 解析配置文件失败: ")) << malformed.err;
  EXPECT_EQ(tree(work_.path()), (std::set<std::string>{"camera", "config.json"}));
}

// The real command, in a working directory, with standard output and error captured.
struct CtlRun {
  int status = -1;
  std::string out, err;
};

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

CtlRun runCtl(const fs::path& workDir, const std::vector<std::string>& args) {
  TempDir outputs;
  const std::string out = outputs / "out", err = outputs / "err";
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(workDir.c_str()) != 0) ::_exit(127);
    ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
    ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
    std::vector<char*> argv{const_cast<char*>(SCANBRIDGECTL_BINARY)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(SCANBRIDGECTL_BINARY, argv.data());
    ::_exit(127);
  }
  CtlRun run;
  // The command only reads a file; a bound keeps a hang from stalling the suite.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &wstatus, 0);
      ADD_FAILURE() << "scanbridgectl did not finish";
      return run;
    }
    std::this_thread::yield();
  }
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  run.out = slurp(out);
  run.err = slurp(err);
  return run;
}

TEST(ScanbridgectlCommand, CheckConfigReadsConfigJsonOfTheWorkingDirectory) {
  TempDir work;
  writeText(work.path() / "config.json",
            R"({"protocol":"modbus","modbus":{"host":"127.0.0.1","port":1502,"trigger_fun_code":3,)"
            R"("trigger_value":1,"string_fun_code":9},"wms":{"api_url":"http://127.0.0.1:1/","loc_code":"L"},)"
            R"("log":{"directory":"./logs/deeper"}})");
  const CtlRun run = runCtl(work.path(), {"check-config"});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_NE(run.out.find("\nerror   modbus.string_fun_code = 9: "), std::string::npos) << run.out;
  EXPECT_EQ(run.err, "");
  // No log directory, nothing else: the check creates nothing.
  EXPECT_EQ(tree(work.path()), std::set<std::string>{"config.json"});

  const CtlRun named = runCtl("/", {"check-config", (work.path() / "config.json").string()});
  EXPECT_EQ(named.status, 1);
  EXPECT_EQ(named.out.substr(named.out.find('\n')), run.out.substr(run.out.find('\n')));
}

TEST(ScanbridgectlCommand, StatusesOfTheOtherCommands) {
  TempDir work;
  const CtlRun missing = runCtl(work.path(), {"check-config"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(missing.err.starts_with("加载配置文件失败: 打开配置文件失败: ")) << missing.err;
  EXPECT_EQ(tree(work.path()), std::set<std::string>{});

  const CtlRun version = runCtl(work.path(), {"version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string(buildVersion()) + "\n");

  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"start"}, {"check-config", "a", "b"}}) {
    const CtlRun wrong = runCtl(work.path(), args);
    EXPECT_EQ(wrong.status, 2);
    EXPECT_TRUE(wrong.err.starts_with("usage: scanbridgectl")) << wrong.err;
  }
}

}  // namespace
