/*
 * Checks the JSON configuration loader by writing bytes to a file in a temporary directory,
 * loading it and comparing the resulting record or error message. Most tests are tables run
 * through the ConfigFile fixture: successful cases start from a hand-written default record, apply
 * their differences and compare both records as text, while failing cases compare the message and
 * in places its kind. Other tests cover paths that cannot be opened or are not regular files, the
 * size limit on the first JSON value, and the caps on durations. The helpers that turn loaded
 * settings into poll intervals and read widths are checked too, partly on records that never
 * passed the loader. The last test loads the sample configuration from the source tree.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/config.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Replaces whatever the path held, since an output stream truncates by default. The string's
// length decides how much is written, so a NUL byte inside it reaches the file, as the six-byte
// binary garbage case needs. The stream closes when the function returns, so a load that follows
// finds the bytes flushed.
void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// Every field, one per line, so a failed comparison shows which settings differ.
std::string describe(const Config& c) {
  // A field without a line here is not compared by DecodesAndDefaults, so a new setting has to be
  // added for its decoding to be checked. The Capped list is not part of the text; the duration
  // and S7 tests compare it themselves.
  std::string t;
  // Generic over the value type, so strings, integers and booleans share one path; fmt prints a
  // boolean as true or false. The lambda holds t by reference and each call appends to it, so the
  // order of the calls is the order of the lines in a failure message.
  auto add = [&t](std::string_view key, const auto& value) { t += fmt::format("{}={}\n", key, value); };
  add("protocol", c.Protocol);
  add("s7.model", c.S7.Model);
  add("s7.host", c.S7.Host);
  add("s7.port", c.S7.Port);
  add("s7.rack", c.S7.Rack);
  add("s7.slot", c.S7.Slot);
  add("s7.db", c.S7.DB);
  add("s7.trigger_byte", c.S7.TriggerByte);
  add("s7.trigger_bit", c.S7.TriggerBit);
  add("s7.string_addr", c.S7.StringAddr);
  add("s7.string_max_length", c.S7.StringMaxLength);
  add("s7.trigger_bytes", c.S7.TriggerBytes);
  add("s7.read_millis", c.S7.ReadMillis);
  add("modbus.host", c.Modbus.Host);
  add("modbus.port", c.Modbus.Port);
  add("modbus.slave_id", c.Modbus.SlaveID);
  add("modbus.using_udp", c.Modbus.UsingUDP);
  add("modbus.tcp_keepalive", c.Modbus.TCPKeepAlive);
  add("modbus.read_millis", c.Modbus.ReadMillis);
  add("modbus.trigger_addr", c.Modbus.TriggerAddr);
  add("modbus.trigger_value", c.Modbus.TriggerValue);
  add("modbus.trigger_fun_code", c.Modbus.TriggerFunCode);
  add("modbus.string_addr", c.Modbus.StringAddr);
  add("modbus.string_fun_code", c.Modbus.StringFunCode);
  add("modbus.string_max_length", c.Modbus.StringMaxLength);
  add("scanner.host", c.Scanner.Host);
  add("scanner.port", c.Scanner.Port);
  add("scanner.slave_id", c.Scanner.SlaveID);
  add("scanner.using_udp", c.Scanner.UsingUDP);
  add("scanner.read_millis", c.Scanner.ReadMillis);
  add("scanner.trigger_addr", c.Scanner.TriggerAddr);
  add("scanner.trigger_value", c.Scanner.TriggerValue);
  add("scanner.trigger_fun_code", c.Scanner.TriggerFunCode);
  add("scanner.scanner_host", c.Scanner.ScannerHost);
  add("scanner.scanner_port", c.Scanner.ScannerPort);
  add("scanner.barcode_command", c.Scanner.BarcodeCommand);
  add("scanner.barcode_delimiter", c.Scanner.BarcodeDelimiter);
  add("scanner.barcode_regex", c.Scanner.BarcodeRegex);
  add("scanner.read_timeout_seconds", c.Scanner.ReadTimeoutSeconds);
  add("scanner.max_retry", c.Scanner.MaxRetry);
  add("scanner.enable_camera", c.Scanner.EnableCamera);
  add("camera.camera_host", c.Camera.CameraHost);
  add("camera.camera_port", c.Camera.CameraPort);
  add("camera.shot_command", c.Camera.ShotCommand);
  add("camera.success_string", c.Camera.SuccessString);
  add("camera.read_timeout_seconds", c.Camera.ReadTimeoutSeconds);
  add("camera.max_retry", c.Camera.MaxRetry);
  add("camera.wait_for_file_seconds", c.Camera.WaitForFileSeconds);
  add("camera.wait_for_file_timeout", c.Camera.WaitForFileTimeout);
  add("camera.watch_dir_base", c.Camera.WatchDirBase);
  add("camera.watch_dir_key", c.Camera.WatchDirKey);
  add("camera.data_dir", c.Camera.DataDir);
  add("camera.picture_url_prefix", c.Camera.PictureUrlPrefix);
  add("http_server.enabled", c.HttpServer.Enabled);
  add("http_server.host", c.HttpServer.Host);
  add("http_server.port", c.HttpServer.Port);
  add("http_server.data_dir", c.HttpServer.DataDir);
  add("metrics.enabled", c.Metrics.Enabled);
  add("metrics.host", c.Metrics.Host);
  add("metrics.port", c.Metrics.Port);
  add("wms.api_url", c.WMS.APIURL);
  add("wms.loc_code", c.WMS.LocCode);
  add("wms.redeliver", c.WMS.Redeliver);
  add("log.level", c.Log.Level);
  add("log.directory", c.Log.Directory);
  return t;
}

// The record that an empty object gives, written out by hand.
Config defaultConfig() {
  // Fields not assigned below keep what a fresh Config holds. The values are literals and do not
  // come from applyConfigDefaults, so a default changed in the loader fails the comparison until
  // it is changed here as well.
  Config c;
  c.Protocol = "s7";
  c.S7.Port = 102;
  c.S7.StringMaxLength = 20;
  c.S7.TriggerBytes = 2;
  c.S7.ReadMillis = 1000;
  c.Modbus.Port = 502;
  c.Modbus.ReadMillis = 500;
  c.Scanner.Port = 502;
  c.Scanner.ReadMillis = 500;
  c.Scanner.ReadTimeoutSeconds = 3;
  c.Scanner.BarcodeDelimiter = "$";
  c.Scanner.MaxRetry = 30;
  c.Camera.ReadTimeoutSeconds = 3;
  c.Camera.MaxRetry = 3;
  c.Camera.SuccessString = "done";
  c.Camera.WaitForFileSeconds = 5;
  c.Camera.WaitForFileTimeout = 30;
  c.HttpServer.Port = 8080;
  c.Metrics.Host = "127.0.0.1";
  c.Metrics.Port = 9464;
  c.Log.Level = "info";
  c.Log.Directory = "./logs";
  return c;
}

// GoogleTest builds a new fixture object for each test, so each test has its own TempDir. Nothing
// creates config.json up front: until a test calls load() or writes the file itself, loading
// path() is the missing-file case, and some tests depend on that.
class ConfigFile : public ::testing::Test {
 protected:
  // Overwrites the same file each time, so the cases of a table can run one after another without
  // cleaning up. The bytes go through a real file and the public loadConfig, which means the
  // opening and reading steps are exercised along with the parser.
  Result<Config> load(const std::string& bytes) {
    writeFile(path(), bytes);
    return loadConfig(path());
  }
  std::string path() const { return (dir_.path() / "config.json").string(); }
  TempDir dir_;
};

// A depth of 2 gives "[[]]". At the depth of 100000 used below, a reader that called itself once
// per level would risk running out of stack, so these cases check that deep nesting is either
// skipped or reported as an ordinary error.
std::string nestedArrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// One input that must load. The expect function receives a record already filled with the defaults
// and changes just what the input should alter, so an empty function states that the input gives
// exactly the defaults.
struct Loads {
  std::string name;
  std::string json;
  std::function<void(Config&)> expect;  // changes to defaultConfig()
};

// Two default rules are told apart here. Most numeric settings take their default at 0 alone and
// keep a negative value, while scanner.max_retry and the two camera wait settings replace anything
// below 1: a scanner.max_retry of -5 becomes 30. Null, at the top level, for a section or for a
// setting, counts as absent.
TEST_F(ConfigFile, DecodesAndDefaults) {
  const std::vector<Loads> cases = {
      {"empty object", "{}", [](Config&) {}},
      {"null file", "null", [](Config&) {}},
      {"white space around", " \r\n\t{}\n\n", [](Config&) {}},
      {"null settings and sections",
       R"({"protocol":null,"s7":null,"camera":{"max_retry":null,"success_string":null},"http_server":{"enabled":null}})",
       [](Config&) {}},
      {"empty texts take defaults",
       R"({"protocol":"","scanner":{"barcode_delimiter":""},"log":{"level":"","directory":""}})", [](Config&) {}},
      {"zeros take defaults",
       R"({"s7":{"port":0,"string_max_length":0},"http_server":{"port":0},"camera":{"max_retry":0}})", [](Config&) {}},
      {"negative zero is zero", R"({"s7":{"port":-0}})", [](Config&) {}},
      {"below-1 defaults replace negatives",
       R"({"scanner":{"max_retry":-5},"camera":{"wait_for_file_seconds":-1,"wait_for_file_timeout":-7}})",
       [](Config&) {}},
      {"when-0 defaults leave negatives",
       R"({"s7":{"port":-1,"string_max_length":-2},"modbus":{"port":-3,"read_millis":-4},
           "scanner":{"port":-5,"read_millis":-6,"read_timeout_seconds":-7},
           "camera":{"max_retry":-5,"read_timeout_seconds":-8},"http_server":{"port":-9}})",
       [](Config& c) {
         // These negatives survive loading because their defaults replace 0 and nothing else.
         // Loading sets no lower bound for the poll times either; modbusPollInterval and
         // s7PollInterval raise them to 100 ms when the interval is made.
         c.S7.Port = -1;
         c.S7.StringMaxLength = -2;
         c.Modbus.Port = -3;
         c.Modbus.ReadMillis = -4;
         c.Scanner.Port = -5;
         c.Scanner.ReadMillis = -6;
         c.Scanner.ReadTimeoutSeconds = -7;
         // The same -5 that becomes 30 for scanner.max_retry stays -5 here: the two retry counts
         // follow different default rules, so they cannot share one helper without changing
         // behaviour.
         c.Camera.MaxRetry = -5;
         c.Camera.ReadTimeoutSeconds = -8;
         c.HttpServer.Port = -9;
       }},
      {"given values are kept",
       R"({"protocol":"scanner","scanner":{"max_retry":1,"barcode_delimiter":"\r\n","enable_camera":true},
           "camera":{"wait_for_file_seconds":1,"success_string":"OK"},"log":{"level":"debug","directory":"/var/log/x"}})",
       [](Config& c) {
         c.Protocol = "scanner";
         // 1 is the smallest value the below-1 rule keeps, so this and WaitForFileSeconds below
         // mark the edge of that rule.
         c.Scanner.MaxRetry = 1;
         // The input is a raw string, so the file holds the JSON escapes \r and \n; the decoded
         // delimiter is the two bytes CR and LF.
         c.Scanner.BarcodeDelimiter = "\r\n";
         c.Scanner.EnableCamera = true;
         c.Camera.WaitForFileSeconds = 1;
         c.Camera.SuccessString = "OK";
         c.Log.Level = "debug";
         c.Log.Directory = "/var/log/x";
       }},
      {"metrics section", R"({"Metrics":{"ENABLED":true,"host":"::1","port":19464}})",
       [](Config& c) {
         c.Metrics.Enabled = true;
         c.Metrics.Host = "::1";
         c.Metrics.Port = 19464;
       }},
      {"http_server host kept as written, empty by default", R"({"http_server":{"host":"127.0.0.1"}})",
       [](Config& c) { c.HttpServer.Host = "127.0.0.1"; }},
      {"metrics zero port and empty host take defaults", R"({"metrics":{"enabled":false,"host":"","port":0}})",
       [](Config&) {}},
      {"protocol text is kept as written", R"({"protocol":" Modbus "})", [](Config& c) { c.Protocol = " Modbus "; }},
      {"keys match in any ASCII case",
       R"({"Protocol":"modbus","S7":{"HOST":"plc","Port":1},"HTTP_SERVER":{"Enabled":true},"wMs":{"Loc_Code":"L1"}})",
       [](Config& c) {
         // Case is folded for keys alone; values stay as written, as the " Modbus " case shows.
         // The folding covers ASCII letters and no more: a later case spells the s of s7 as
         // U+017F, which full Unicode case folding would turn into a plain s, and that key must
         // stay unknown.
         c.Protocol = "modbus";
         c.S7.Host = "plc";
         c.S7.Port = 1;
         c.HttpServer.Enabled = true;
         c.WMS.LocCode = "L1";
       }},
      {"redeliver null stays off", R"({"wms":{"redeliver":null}})", [](Config&) {}},
      {"redeliver in any case, later wins", R"({"wms":{"REDELIVER":false,"Redeliver":true}})",
       [](Config& c) { c.WMS.Redeliver = true; }},
      {"near-miss keys are ignored", R"({"protocols":"modbus","s7":{"prot":1,"port ":2},"s 7":{"port":3}})",
       [](Config&) {}},
      {"non-ASCII look-alike keys are ignored", "{\"\xC5\xBF\x37\":{\"port\":3}}", [](Config&) {}},
      {"later duplicate wins", R"({"protocol":"modbus","protocol":"scanner","s7":{"port":1,"PORT":2}})",
       [](Config& c) {
         c.Protocol = "scanner";
         // "port" and "PORT" count as the same key, so the second one is a duplicate and its 2
         // replaces the 1.
         c.S7.Port = 2;
       }},
      {"duplicate section decodes into the same record", R"({"s7":{"host":"a","port":5},"S7":{"port":6},"s7":null})",
       [](Config& c) {
         // The host comes from the first section and the port from the second, so a repeated
         // section must not start from an empty record. The final "s7":null leaves both as they
         // are; null does not reset a section.
         c.S7.Host = "a";
         c.S7.Port = 6;
       }},
      {"unknown keys are skipped at any depth",
       R"({"extra":{"protocol":"scanner","s7":{"port":9}},"list":[1,{"protocol":"x"},[null,true]],
           "s7":{"nested":{"port":7,"host":"h"},"port":8},"log":{"x":[{"level":"debug"}]},"protocol":"modbus"})",
       [](Config& c) {
         c.Protocol = "modbus";
         // The 7 sits inside an unknown object and is skipped with it, although its key is named
         // port. The 8 and the protocol that follow show that reading resumes at the right level
         // after each skipped value.
         c.S7.Port = 8;
       }},
      {"deeply nested unknown value", "{\"deep\":" + nestedArrays(100000) + ",\"protocol\":\"modbus\"}",
       [](Config& c) { c.Protocol = "modbus"; }},
      {"64-bit limits", R"({"s7":{"port":9223372036854775807,"rack":-9223372036854775808}})",
       [](Config& c) {
         // Both ends of the 64-bit range load unchanged, since a port has no range check at this
         // stage. One step further in either direction is an error, which RejectsWithTheCause
         // covers.
         c.S7.Port = INT64_MAX;
         c.S7.Rack = INT64_MIN;
       }},
      {"string escapes are decoded", R"({"wms":{"loc_code":"A\u00e9\n\"B\\\/","api_url":"\ud83d\ude00"}})",
       [](Config& c) {
         c.WMS.LocCode = "A\xC3\xA9\n\"B\\/";
         c.WMS.APIURL = "\xF0\x9F\x98\x80";
       }},
      {"numbers beyond a double under ignored keys",
       "{\"extra\":1e400,\"list\":[-1E+999,2.5e-999,{\"n\":" + std::string(400, '9') + "}],\"s7\":{\"x\":1e400," +
           "\"port\":7},\"protocol\":\"modbus\"}",
       [](Config& c) {
         // A double cannot hold 1e400, but under an unknown key the number is never needed, so it
         // must not stop the load, even inside a known section such as s7. The same number given
         // to s7.port is an error in RejectsWithTheCause.
         c.Protocol = "modbus";
         c.S7.Port = 7;
       }},
      {"escaped surrogates without a partner read as U+FFFD",
       R"({"wms":{"loc_code":"a\ud800b\udc00c\ud800\ud83d\ude00","api_url":"\\ud800\"1e400"},"\udc00":1e400})",
       [](Config& c) {
         c.WMS.LocCode =
             "a\xEF\xBF\xBD"
             "b\xEF\xBF\xBD"
             "c\xEF\xBF\xBD\xF0\x9F\x98\x80";
         // In the JSON the backslash before ud800 is itself escaped, so this is plain text and no
         // surrogate. The 1e400 after the escaped quote is still inside the string and must not be
         // handled as a number.
         c.WMS.APIURL = "\\ud800\"1e400";
       }},
      {"a second object is not read", R"({"protocol":"modbus"} {"protocol":"scanner"})",
       [](Config& c) { c.Protocol = "modbus"; }},
      {"text after the value is not read", "{\"protocol\":\"modbus\"}garbage\xFF\x00{[",
       [](Config& c) { c.Protocol = "modbus"; }},
      {"text after null is not read", "null }", [](Config&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = load(c.json);
    // Ends the whole test at the first input that fails to load, because the record read below
    // exists only on success. A mere difference in fields uses EXPECT_EQ, so the remaining cases
    // still run.
    ASSERT_TRUE(config.has_value()) << config.error().message;
    // Built anew for each case, so the changes of one case cannot leak into the next.
    Config expected = defaultConfig();
    c.expect(expected);
    EXPECT_EQ(describe(*config), describe(expected));
  }
}

// One input that must be refused, with the message the user would see.
struct Fails {
  std::string name;
  std::string json;
  std::string error;  // the whole message, or its start when it ends in "…"
};

// Syntax errors give a line and a column counted from 1, pointing at the offending byte or just
// past the end: the 15 bytes of the cut-short case fail at column 16. Errors about a setting give
// its lower-case dotted path instead, so "Log" is reported as log. Quoted input is limited to 64
// characters before "...", so a token of thousands of bytes cannot flood the message.
TEST_F(ConfigFile, RejectsWithTheCause) {
  // Shared by every case in this table, syntax errors and wrong types alike. Failures to open the
  // file start with a different text, which the tests further down check.
  const std::string parse = "解析配置文件失败: ";
  const std::vector<Fails> cases = {
      {"empty file", "",
       parse + "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; "
               "expected '[', '{', or a literal"},
      {"white space only", " \n ", parse + "parse error at line 2, column 2: syntax error while parsing value…"},
      {"byte-order mark", "\xEF\xBB\xBF{}",
       parse + "parse error at line 1, column 1: syntax error while parsing value - byte-order mark before the first "
               "value"},
      {"block comment", "{/* c */}", parse + "parse error at line 1, column 2: syntax error while parsing object key…"},
      {"line comment", "// c\n{}", parse + "parse error at line 1, column 1: syntax error while parsing value…"},
      {"trailing comma in object", R"({"protocol":"s7",})", parse + "parse error at line 1, column 18: syntax error…"},
      {"trailing comma in array", R"({"x":[1,]})", parse + "parse error at line 1, column 9: syntax error…"},
      {"cut short", R"({"s7":{"port":1)", parse + "parse error at line 1, column 16: syntax error…"},
      {"single quotes", "{'protocol':'s7'}", parse + "parse error at line 1, column 2: syntax error…"},
      {"port as text", R"({"s7":{"port":"502"}})", parse + "s7.port: expected integer, got string"},
      {"port with fraction", R"({"modbus":{"port":502.0}})", parse + "modbus.port: expected integer, got number 502.0"},
      {"port with exponent", R"({"scanner":{"port":5e2}})", parse + "scanner.port: expected integer, got number 5e2"},
      {"integer as boolean", R"({"camera":{"max_retry":true}})",
       parse + "camera.max_retry: expected integer, got boolean"},
      {"integer as array", R"({"s7":{"db":[1]}})", parse + "s7.db: expected integer, got array"},
      {"integer as object", R"({"s7":{"db":{}}})", parse + "s7.db: expected integer, got object"},
      {"integer above 64 bits", R"({"s7":{"port":9223372036854775808}})",
       parse + "s7.port: number 9223372036854775808 does not fit in a 64-bit integer"},
      {"integer below 64 bits", R"({"s7":{"port":-9223372036854775809}})",
       parse + "s7.port: number -9223372036854775809 does not fit in a 64-bit integer"},
      {"very long integer", "{\"s7\":{\"port\":" + std::string(5000, '9') + "}}",
       parse + "s7.port: number " + std::string(64, '9') + "... does not fit in a 64-bit integer"},
      {"number beyond any float for a setting", R"({"s7":{"port":1e400}})", parse + "number overflow parsing '1e400'"},
      {"bad number under an ignored key", R"({"extra":-e400})",
       parse + "parse error at line 1, column 11: syntax error…"},
      {"bad number among ignored values", R"({"extra":[1.]})",
       parse + "parse error at line 1, column 13: syntax error…"},
      {"text as number", R"({"protocol":1})", parse + "protocol: expected string, got number 1"},
      {"text as boolean", R"({"log":{"level":false}})", parse + "log.level: expected string, got boolean"},
      {"boolean as text", R"({"http_server":{"enabled":"true"}})",
       parse + "http_server.enabled: expected boolean, got string"},
      {"redeliver as text", R"({"wms":{"redeliver":"true"}})", parse + "wms.redeliver: expected boolean, got string"},
      {"metrics switch as text", R"({"metrics":{"enabled":"yes"}})",
       parse + "metrics.enabled: expected boolean, got string"},
      {"metrics port as text", R"({"metrics":{"port":"9464"}})", parse + "metrics.port: expected integer, got string"},
      {"metrics section as array", R"({"metrics":[]})", parse + "metrics: expected object, got array"},
      {"boolean as number", R"({"modbus":{"using_udp":1}})",
       parse + "modbus.using_udp: expected boolean, got number 1"},
      {"boolean as huge number", R"({"modbus":{"using_udp":18446744073709551615}})",
       parse + "modbus.using_udp: expected boolean, got number 18446744073709551615"},
      {"section as array", R"({"s7":[]})", parse + "s7: expected object, got array"},
      {"section as text", R"({"Log":"debug"})", parse + "log: expected object, got string"},
      {"section as number", R"({"wms":0})", parse + "wms: expected object, got number 0"},
      {"top level array", "[]", parse + "top-level value: expected object or null, got array"},
      {"top level text", R"("s7")", parse + "top-level value: expected object or null, got string"},
      {"top level number", "102", parse + "top-level value: expected object or null, got number 102"},
      {"top level boolean", "true", parse + "top-level value: expected object or null, got boolean"},
      {"deeply nested top level", nestedArrays(100000), parse + "top-level value: expected object or null, got array"},
      {"invalid UTF-8 in a text", "{\"protocol\":\"s7\xFF\"}",
       parse + "parse error at line 1, column 16: syntax error…"},
      {"invalid bytes are quoted as U+FFFD", "{\"protocol\":\"s7\xFF\"}",
       parse + "parse error at line 1, column 16: syntax error while parsing value - invalid string: ill-formed "
               "UTF-8 byte; last read: '\"s7\xEF\xBF\xBD'"},
      {"invalid UTF-8 in a key", "{\"\xC0\xAF\":1}", parse + "parse error at line 1, column 3: syntax error…"},
      {"binary garbage", std::string("\x00\x01\xFE\xFF\x7F\x80", 6),
       parse + "parse error at line 1, column 1: syntax error…"},
      {"control character in a text", "{\"protocol\":\"a\tb\"}",
       parse + "parse error at line 1, column 15: syntax error…"},
      {"long bad token is cut", "{\"protocol\":\"" + std::string(10000, 'x') + "\x01\"}",
       parse +
           "parse error at line 1, column 10014: syntax error while parsing value - invalid string: control "
           "character U+0001 (SOH) must be escaped to \\u0001; last read: '\"" +
           std::string(63, 'x') + "...'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = load(c.json);
    ASSERT_FALSE(config.has_value());
    const std::string& message = config.error().message;
    // The marker is the single character "…", while the loader shortens quoted input with three
    // dots, so an expected message with "..." in it is still compared in full.
    if (c.error.ends_with("…")) {
      // The ellipsis takes three bytes in UTF-8, so its size is asked for; removing one byte would
      // leave a broken character at the end of the prefix and no message would match.
      const std::string prefix = c.error.substr(0, c.error.size() - std::string("…").size());
      EXPECT_TRUE(message.starts_with(prefix)) << message;
    } else {
      EXPECT_EQ(message, c.error);
    }
  }
}

// The causes are the system's own error texts for a failed open, and the message repeats the path
// as the caller gave it.
TEST_F(ConfigFile, FileThatCannotBeOpenedGivesTheOpenError) {
  struct Case {
    std::string name;
    std::string path;
    std::string cause;
  };
  // A regular file used as a directory in the second case, which makes the open fail with "Not a
  // directory".
  writeFile(dir_.path() / "plain", "{}");
  // A relative link target is resolved from the link's own directory, so this link leads to itself
  // and following it never ends. Creating it works because a link's target need not exist.
  fs::create_symlink("loop", dir_.path() / "loop");
  const std::string base = dir_.path().string();
  // The missing case relies on nothing having written path() in this test. The last name has 300
  // characters, more than the 255 bytes that common Linux file systems allow for one name.
  const std::vector<Case> cases = {
      {"missing", path(), "No such file or directory"},
      {"parent is a file", base + "/plain/config.json", "Not a directory"},
      {"link loop", base + "/loop", "Too many levels of symbolic links"},
      {"name too long", base + "/" + std::string(300, 'c'), "File name too long"},
  };
  for (const auto& c : cases) {
    auto config = loadConfig(c.path);
    ASSERT_FALSE(config.has_value()) << c.name;
    EXPECT_EQ(config.error().message, "打开配置文件失败: open " + c.path + ": " + c.cause) << c.name;
  }
}

TEST_F(ConfigFile, UnreadableFileGivesTheOpenError) {
  // Permission bits do not hold root back, so the open would succeed and the expected error would
  // never come, for example in a container that runs the tests as root.
  if (::geteuid() == 0) GTEST_SKIP() << "root may read any file";
  writeFile(path(), "{}");
  // Takes the rights from the owner as well, and the test runs as the owner. The file can still be
  // deleted afterwards, since that depends on the rights of the directory.
  fs::permissions(path(), fs::perms::none);
  auto config = loadConfig(path());
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().message, "打开配置文件失败: open " + path() + ": Permission denied");
}

// Only a regular file is read; anything else is refused at once, without waiting for a
// writer on a FIFO or reading from a device.
TEST_F(ConfigFile, PathThatIsNotARegularFileIsRefusedWithoutBlocking) {
  struct Case {
    std::string name;
    std::string path;
    std::string cause;  // empty: loads
  };
  const std::string fifo = dir_ / "fifo.json";
  // Opening a FIFO for reading normally waits until a writer appears, and none ever does here. If
  // the loader lost its non-blocking behaviour, this test would hang instead of reporting a failed
  // check.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string directory = dir_ / "dir.json";
  fs::create_directory(directory);
  const std::string regular = dir_ / "regular.json";
  writeFile(regular, "{\"protocol\":\"modbus\"}");
  const std::string link = dir_ / "link.json";
  // Relative, so it resolves to the FIFO beside it. The expected cause is the named pipe and not
  // the link, which means the loader judges what the link leads to.
  fs::create_symlink("fifo.json", link);
  const std::vector<Case> cases = {
      {"FIFO without a writer", fifo, "not a regular file (a named pipe)"},
      {"link to a FIFO", link, "not a regular file (a named pipe)"},
      {"directory", directory, "not a regular file (a directory)"},
      {"character device", "/dev/null", "not a regular file (a device)"},
      {"regular file", regular, ""},
  };
  for (const auto& c : cases) {
    auto config = loadConfig(c.path);
    // The one case with an empty cause must load, which shows that the refusal does not catch
    // regular files too.
    if (c.cause.empty()) {
      ASSERT_TRUE(config.has_value()) << c.name << ": " << config.error().message;
      EXPECT_EQ(config->Protocol, "modbus") << c.name;
      continue;
    }
    ASSERT_FALSE(config.has_value()) << c.name;
    // For the link the message carries the link's path, the one the caller passed, and not the
    // path of the FIFO behind it.
    EXPECT_EQ(config.error().message, "打开配置文件失败: open " + c.path + ": " + c.cause) << c.name;
    EXPECT_TRUE(config.error().is(ErrorKind::LocalIO)) << c.name;
  }
}

TEST_F(ConfigFile, FirstValueLongerThanTheLimitIsRefused) {
  // An unknown key whose text never ends within the limit: the load stops reading.
  std::string json = "{\"notes\":\"" + std::string(17 * 1024 * 1024, 'x') + "\"}";
  // The text is valid JSON under an ignored key, so length is the sole ground for refusal: 17 MiB
  // against a limit of 16 MiB, or 16777216 bytes. Skipped values therefore count toward the limit.
  auto config = load(json);
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().message,
            "解析配置文件失败: read " + path() + ": the JSON value is longer than 16777216 bytes");
}

// A file the service cannot get at is a local failure; one it cannot use is a setting.
TEST_F(ConfigFile, FailuresCarryTheirKind) {
  // Has to come first: the load() calls below create the file, and it would no longer be missing.
  EXPECT_TRUE(loadConfig(path()).error().is(ErrorKind::LocalIO));  // missing
  EXPECT_TRUE(load("{\"s7\":{\"port\":\"102\"}}").error().is(ErrorKind::Config));
  EXPECT_TRUE(load("{\"protocol\":").error().is(ErrorKind::Config));
  EXPECT_TRUE(load("\xEF\xBB\xBF{}").error().is(ErrorKind::Config));
  // The file left by the last load() must go before a directory can take its name.
  fs::remove(path());
  fs::create_directory(path());
  EXPECT_TRUE(loadConfig(path()).error().is(ErrorKind::LocalIO));  // not a regular file
}

// The limit applies to the first JSON value and not to the size of the file. This file is over 17
// MiB and still loads, because reading ends with the closing brace; the '#' bytes would be a
// syntax error if they were parsed.
TEST_F(ConfigFile, TrailingBytesBeyondTheLimitAreNotRead) {
  auto config = load("{\"protocol\":\"modbus\"}\n" + std::string(17 * 1024 * 1024, '#'));
  ASSERT_TRUE(config.has_value()) << config.error().message;
  EXPECT_EQ(config->Protocol, "modbus");
}

// Every duration setting is at most a day: the bound itself is kept, anything past it is
// taken as the bound and listed once for the warning at start. Defaults still apply first.
TEST_F(ConfigFile, DurationsPastADayAreCappedAndListed) {
  struct Case {
    std::string json;
    // Picks the number to compare from the loaded record. The case with two camera settings
    // returns their sum, so 2 * 86400 is reached when both have been cut to a day.
    std::function<int64_t(const Config&)> field;
    int64_t used;
    std::vector<std::string> capped;  // cappedSettingText of each, in key order
  };
  const auto readMillis = [](const Config& c) { return c.Modbus.ReadMillis; };
  const auto scannerTimeout = [](const Config& c) { return c.Scanner.ReadTimeoutSeconds; };
  const std::vector<Case> cases = {
      {R"({"modbus":{"read_millis":86400000}})", readMillis, 86'400'000, {}},
      {R"({"modbus":{"read_millis":86400001}})", readMillis, 86'400'000,
       {"modbus.read_millis 86400001 is above its limit of 86400000 ms (a day): 86400000 ms is used"}},
      // Once a poll of no pause at all.
      {R"({"modbus":{"read_millis":4611686018427387904}})", readMillis, 86'400'000,
       {"modbus.read_millis 4611686018427387904 is above its limit of 86400000 ms (a day): 86400000 ms is used"}},
      {R"({"modbus":{"read_millis":0}})", readMillis, 500, {}},
      {R"({"modbus":{"read_millis":-4}})", readMillis, -4, {}},
      {R"({"scanner":{"read_millis":9223372036854775807}})", [](const Config& c) { return c.Scanner.ReadMillis; },
       86'400'000,
       {"scanner.read_millis 9223372036854775807 is above its limit of 86400000 ms (a day): 86400000 ms is used"}},
      {R"({"scanner":{"read_timeout_seconds":86400}})", scannerTimeout, 86'400, {}},
      {R"({"scanner":{"read_timeout_seconds":86401}})", scannerTimeout, 86'400,
       {"scanner.read_timeout_seconds 86401 is above its limit of 86400 s (a day): 86400 s is used"}},
      {R"({"camera":{"read_timeout_seconds":4611686018427387904}})",
       [](const Config& c) { return c.Camera.ReadTimeoutSeconds; }, 86'400,
       {"camera.read_timeout_seconds 4611686018427387904 is above its limit of 86400 s (a day): 86400 s is used"}},
      {R"({"camera":{"wait_for_file_seconds":86401,"wait_for_file_timeout":9223372036854775807}})",
       [](const Config& c) { return c.Camera.WaitForFileSeconds + c.Camera.WaitForFileTimeout; }, 2 * 86'400,
       {"camera.wait_for_file_seconds 86401 is above its limit of 86400 s (a day): 86400 s is used",
        "camera.wait_for_file_timeout 9223372036854775807 is above its limit of 86400 s (a day): 86400 s is used"}},
      {R"({"camera":{"wait_for_file_timeout":-3}})", [](const Config& c) { return c.Camera.WaitForFileTimeout; }, 30,
       {}},
      // Counts and other numbers have no such bound.
      {R"({"scanner":{"max_retry":9223372036854775807}})", [](const Config& c) { return c.Scanner.MaxRetry; },
       INT64_MAX, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto config = load(c.json);
    ASSERT_TRUE(config.has_value()) << config.error().message;
    EXPECT_EQ(c.field(*config), c.used);
    std::vector<std::string> capped;
    for (const CappedSetting& setting : config->Capped) capped.push_back(cappedSettingText(setting));
    // Compares the whole list, so an unexpected extra entry fails as well, and the cases with an
    // empty list check that no warning is given for an accepted value.
    EXPECT_EQ(capped, c.capped);
  }
  // A record defaulted twice lists its capped settings once.
  Config config;
  // The first pass lowers the value to the bound and lists it; the second finds it at the bound
  // and has nothing to add. The entry keeps the original INT64_MAX, which the warning needs, while
  // the setting itself holds the reduced value.
  config.Modbus.ReadMillis = INT64_MAX;
  applyConfigDefaults(config);
  applyConfigDefaults(config);
  ASSERT_EQ(config.Capped.size(), 1u);
  EXPECT_EQ(config.Capped[0].key, "modbus.read_millis");
  EXPECT_EQ(config.Capped[0].value, INT64_MAX);
  EXPECT_EQ(config.Modbus.ReadMillis, kMaxSettingMillis);
}

// The S7 poll interval and trigger width: absent or 0 is today's once a second over two
// bytes; a poll below 100 ms polls every 100 ms, one past a day is capped with the
// warning; a width other than 1 or 2 reads two bytes.
TEST_F(ConfigFile, S7PollIntervalAndTriggerBytes) {
  struct Case {
    std::string json;
    // Kept apart from poll because the lower bound is not applied on loading: 50 stays 50 in the
    // record and s7PollInterval makes it 100 ms. The upper bound is already applied by the loader,
    // so 86400001 is changed in both.
    int64_t readMillis;  // as loaded
    std::chrono::milliseconds poll;
    // Kept apart from bytesRead for the same reason: a width of 3 or -1 stays in the record, and
    // s7TriggerBytes turns it into 2.
    int64_t triggerBytes;  // as loaded
    int64_t bytesRead;
    std::vector<std::string> capped;
  };
  using ms = std::chrono::milliseconds;
  const std::vector<Case> cases = {
      {R"({})", 1000, ms(1000), 2, 2, {}},
      {R"({"s7":{"read_millis":0,"trigger_bytes":0}})", 1000, ms(1000), 2, 2, {}},
      {R"({"s7":{"read_millis":50,"trigger_bytes":1}})", 50, ms(100), 1, 1, {}},
      {R"({"s7":{"read_millis":-7,"trigger_bytes":2}})", -7, ms(100), 2, 2, {}},
      {R"({"s7":{"read_millis":250,"trigger_bytes":3}})", 250, ms(250), 3, 2, {}},
      {R"({"s7":{"read_millis":86400001,"trigger_bytes":-1}})", 86'400'000, ms(86'400'000), -1, 2,
       {"s7.read_millis 86400001 is above its limit of 86400000 ms (a day): 86400000 ms is used"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto config = load(c.json);
    ASSERT_TRUE(config.has_value()) << config.error().message;
    EXPECT_EQ(config->S7.ReadMillis, c.readMillis);
    EXPECT_EQ(s7PollInterval(config->S7), c.poll);
    EXPECT_EQ(config->S7.TriggerBytes, c.triggerBytes);
    EXPECT_EQ(s7TriggerBytes(config->S7), c.bytesRead);
    std::vector<std::string> capped;
    for (const CappedSetting& setting : config->Capped) capped.push_back(cappedSettingText(setting));
    EXPECT_EQ(capped, c.capped);
  }
  // A record that never went through the loader polls like the default.
  EXPECT_EQ(s7PollInterval(S7Config{}), std::chrono::seconds(1));
  EXPECT_EQ(s7TriggerBytes(S7Config{}), 2);
}

// The poll interval made from a record that never went through the loader.
TEST(ModbusPollInterval, StaysWithinAHundredMillisecondsAndADay) {
  EXPECT_EQ(modbusPollInterval(INT64_MAX), std::chrono::hours(24));
  EXPECT_EQ(modbusPollInterval(INT64_MIN), std::chrono::milliseconds(100));
  EXPECT_EQ(modbusPollInterval(500), std::chrono::milliseconds(500));
  // Usable as a sleep without overflow.
  EXPECT_GT(std::chrono::nanoseconds(modbusPollInterval(INT64_MAX)).count(), 0);
}

TEST(SampleConfig, LoadsWithEveryKeyAndLoopbackHosts) {
  // SCANBRIDGE_SOURCE_DIR must be defined by the build as a string literal, since it is joined to
  // the file name at compile time. The test reads the file in the source tree, so an edit to the
  // sample can fail it without any code change.
  auto config = loadConfig(SCANBRIDGE_SOURCE_DIR "/config.json");
  ASSERT_TRUE(config.has_value()) << config.error().message;
  EXPECT_EQ(config->Protocol, "s7");
  EXPECT_FALSE(config->HttpServer.Enabled);
  EXPECT_EQ(config->HttpServer.Host, "") << "every address, as before the key existed";
  EXPECT_EQ(config->Log.Directory, "./logs");
  // Keeps the sample from naming a real device or server, so a program started with it unchanged
  // connects to the local machine. HttpServer.Host is left out because the sample keeps it empty,
  // as checked above.
  for (const auto* host : {&config->S7.Host, &config->Modbus.Host, &config->Scanner.Host, &config->Scanner.ScannerHost,
                           &config->Camera.CameraHost, &config->Metrics.Host}) {
    EXPECT_EQ(*host, "127.0.0.1");
  }
  // Matched up to the colon before the port, so the port and the path may change without touching
  // the test, while another host fails it.
  EXPECT_TRUE(config->WMS.APIURL.starts_with("http://127.0.0.1:")) << config->WMS.APIURL;
  EXPECT_TRUE(config->Camera.PictureUrlPrefix.starts_with("http://127.0.0.1:")) << config->Camera.PictureUrlPrefix;
}

}  // namespace
