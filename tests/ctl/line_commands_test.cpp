// Several lines on one host: new-line's configuration, ports and refusals, the
// Prometheus target list, and check-config's comparison of a line with the others.
// Every lines directory is a temporary one given as --etc-dir (or the environment).
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ctl/config_check.h"
#include "ctl/line_commands.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The packaged sample serves both as the input to new-line and as the base of the expected
// results, so most edits to it need no change here. Port numbers are the exception: the tests
// spell them out.
const fs::path kSample = fs::path(SCANBRIDGE_SOURCE_DIR) / "packaging/config.json";

// A missing, empty or malformed file makes json::parse throw, which gtest reports as a failure of
// the running test, so callers need no check of their own.
json readJson(const fs::path& path) {
  std::ifstream in(path);
  return json::parse(in);
}

// Parent directories are made first, so a test can add a line's file without running new-line. The
// temporary stream closes at the end of its statement, so the bytes are on disk before any later
// read; an existing file is replaced.
void writeJson(const fs::path& path, const json& value) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << value.dump(2);
}

class LineCommandsTest : public ::testing::Test {
 protected:
  // Appends the temporary directory and the packaged sample to the given arguments, so no test
  // using it reads or writes the host's real lines directory.
  CheckOutcome newLine(std::vector<std::string_view> args) {
    // These strings must be named locals: args holds only string_views, which have to stay valid
    // until runNewLine returns.
    const std::string etc = dir_.path().string(), sample = kSample.string();
    args.insert(args.end(), {"--etc-dir", etc, "--sample", sample});
    return runNewLine(args);
  }
  fs::path lineFile(std::string_view name) const { return dir_.path() / name / "config.json"; }
  // Runs the comparison of check-config for one file against the configurations found under dir_
  // and renders each finding as text. The file itself normally lies under dir_ too, so an empty
  // result also shows that a line is not reported as clashing with itself.
  std::vector<std::string> findingLines(const fs::path& file) const {
    std::vector<std::string> lines;
    auto config = loadConfig(file.string());
    EXPECT_TRUE(config.has_value());
    for (const Finding& f : crossLineFindings(file, *config, findLineConfigs(dir_.path()))) {
      lines.push_back(findingLine(f));
    }
    return lines;
  }

  TempDir dir_;
};

TEST_F(LineCommandsTest, NewLineWritesTheSampleWithTheLinesOwnNameDirectoriesAndPorts) {
  const CheckOutcome made = newLine({"press-3", "--protocol", "modbus"});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_NE(made.out.find("picture service port 8080"), std::string::npos) << made.out;
  EXPECT_NE(made.out.find("metrics port 9464"), std::string::npos) << made.out;

  // The whole document is compared, so a sample key that new-line drops or changes without being
  // listed here fails the test. The ports are not overridden, which means the sample must already
  // hold the 8080 and 9464 that a first line gets.
  json expected = readJson(kSample);
  expected["protocol"] = "modbus";
  expected["wms"]["loc_code"] = "press-3";
  expected["log"]["directory"] = "/var/log/scanbridge/press-3";
  expected["camera"]["data_dir"] = "/var/lib/scanbridge/press-3/pictures";
  expected["camera"]["watch_dir_base"] = "/var/lib/scanbridge/press-3/camera";
  expected["http_server"]["data_dir"] = "/var/lib/scanbridge/press-3/pictures";
  expected["metrics"]["enabled"] = true;
  expected["wms"]["redeliver"] = true;
  EXPECT_EQ(readJson(lineFile("press-3")), expected);
  // Mode 0640: the owner reads and writes, the group reads, others get nothing. Masking with
  // perms::all leaves out the set-id and sticky bits.
  EXPECT_EQ(fs::status(lineFile("press-3")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // Matching JSON is not enough; the product's own loader must accept the file too.
  EXPECT_TRUE(loadConfig(lineFile("press-3").string()).has_value());
}

TEST_F(LineCommandsTest, EachNewLineTakesPortsNoOtherConfigurationOnTheHostNames) {
  // The single service's configuration (picture service off) still holds its ports.
  json single = readJson(kSample);
  // With 8081 and 9464 held here, line a gets 8080 and 9465. Line b then finds 8080 and 8081 taken
  // and gets 8082, and for metrics goes past 9464 and 9465 to 9466.
  single["http_server"]["port"] = 8081;
  single["metrics"]["port"] = 9464;
  writeJson(dir_.path() / "config.json", single);

  // The order matters: b can avoid a's ports only because a's configuration is already on disk.
  ASSERT_EQ(newLine({"a"}).status, 0);
  ASSERT_EQ(newLine({"b"}).status, 0);
  const json a = readJson(lineFile("a")), b = readJson(lineFile("b"));
  EXPECT_EQ(a["http_server"]["port"], 8080);
  EXPECT_EQ(a["metrics"]["port"], 9465);
  // The URL prefix has to follow the chosen port, or picture links would point at another line's
  // service.
  EXPECT_EQ(a["camera"]["picture_url_prefix"], "http://127.0.0.1:8080");
  EXPECT_EQ(b["http_server"]["port"], 8082);
  EXPECT_EQ(b["metrics"]["port"], 9466);
  EXPECT_EQ(b["camera"]["picture_url_prefix"], "http://127.0.0.1:8082");
  EXPECT_NE(a["log"]["directory"], b["log"]["directory"]);
  EXPECT_NE(a["camera"]["data_dir"], b["camera"]["data_dir"]);
  EXPECT_TRUE(findingLines(lineFile("a")).empty());
  EXPECT_TRUE(findingLines(lineFile("b")).empty());
}

TEST_F(LineCommandsTest, NewLineRefusesAnExistingLineAndNamesThatAreNotPlainWords) {
  ASSERT_EQ(newLine({"a"}).status, 0);
  // The parsed content is kept as text, to show later that the refused second call left the
  // existing line as it was.
  const std::string before = readJson(lineFile("a")).dump();
  const CheckOutcome again = newLine({"a", "--protocol", "scanner"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("line a already exists"), std::string::npos) << again.err;
  EXPECT_EQ(readJson(lineFile("a")).dump(), before);

  // Among these, "../x" and "a/b" would lead to another directory, "." is the lines directory
  // itself and "-x" looks like an option. A refused name gives status 1, unlike the usage errors
  // below, which give 2.
  for (std::string_view name : {"", "../x", "a/b", "-x", "a b", ".", "über"}) {
    const CheckOutcome refused = newLine({name});
    EXPECT_EQ(refused.status, 1) << name;
    EXPECT_NE(refused.err.find("is not a plain word"), std::string::npos) << refused.err;
  }
  const CheckOutcome badProtocol = newLine({"b", "--protocol", "profinet"});
  EXPECT_EQ(badProtocol.status, 1);
  EXPECT_EQ(badProtocol.err, "new-line: protocol profinet is none of s7, modbus, scanner\n");
  // Called directly, not through newLine(): the helper's appended arguments would supply a value
  // for the dangling --etc-dir and hide the mistake.
  EXPECT_EQ(runNewLine({"a", "b"}).status, 2);
  EXPECT_EQ(runNewLine({"a", "--etc-dir"}).status, 2);

  // Listing the directory shows that no refused call left a folder or a stray file beside line a.
  std::set<std::string> entries;
  for (const auto& entry : fs::directory_iterator(dir_.path())) entries.insert(entry.path().filename());
  EXPECT_EQ(entries, std::set<std::string>{"a"});
}

TEST_F(LineCommandsTest, TheSampleAndEveryNewLineRedeliverReportsTheWmsMissed) {
  EXPECT_EQ(readJson(kSample)["wms"]["redeliver"], true);
  // A sample that leaves the redelivery off, or has no wms section, still gives a line with it on.
  json off = readJson(kSample);
  off["wms"]["redeliver"] = false;
  json none = readJson(kSample);
  none.erase("wms");
  const std::string etc = dir_.path().string();
  // The altered samples lie in the lines directory as plain files, not as a line's folder with a
  // config.json.
  const fs::path offSample = dir_ / "off.json", noneSample = dir_ / "none.json";
  writeJson(offSample, off);
  writeJson(noneSample, none);
  ASSERT_EQ(runNewLine({"a", "--etc-dir", etc, "--sample", offSample.string()}).status, 0);
  ASSERT_EQ(runNewLine({"b", "--etc-dir", etc, "--sample", noneSample.string()}).status, 0);
  EXPECT_EQ(readJson(lineFile("a"))["wms"]["redeliver"], true);
  EXPECT_EQ(readJson(lineFile("b"))["wms"]["redeliver"], true);
  // Line b comes from a sample without a wms section, so loading it proves that the section
  // new-line fills in is enough for the loader.
  auto loaded = loadConfig(lineFile("b").string());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  EXPECT_TRUE(loaded->WMS.Redeliver);
}

TEST_F(LineCommandsTest, NewLineReportsAMissingSampleAndCreatesNothing) {
  const std::string etc = dir_.path().string(), missing = dir_ / "nowhere.json";
  const CheckOutcome outcome = runNewLine({"a", "--etc-dir", etc, "--sample", missing});
  EXPECT_EQ(outcome.status, 1);
  // rfind with position 0 tests for a prefix. The reason that follows the path is left open.
  EXPECT_EQ(outcome.err.rfind("new-line: sample configuration " + missing + ": ", 0), 0u) << outcome.err;
  // The sample has to be read before the line's folder is made; otherwise a failed call would
  // leave a folder behind.
  EXPECT_FALSE(fs::exists(dir_.path() / "a"));
}

TEST_F(LineCommandsTest, PrometheusTargetsListEveryLineWithMetricsOn) {
  ASSERT_EQ(newLine({"a"}).status, 0);
  ASSERT_EQ(newLine({"b"}).status, 0);
  json off = readJson(kSample);  // the single service, metrics off: not listed
  // Written only after both lines exist, because new-line avoids the ports of a service that is
  // switched off too; written earlier, it would shift the ports expected below.
  writeJson(dir_.path() / "config.json", off);
  json wildcard = readJson(lineFile("b"));
  // An IPv6 host needs brackets in the target, as in [::1]:9465, to keep its colons apart from the
  // port's.
  wildcard["metrics"]["host"] = "::1";
  writeJson(lineFile("b"), wildcard);

  const std::string etc = dir_.path().string();
  const CheckOutcome targets = runPrometheusTargets({"--etc-dir", etc});
  ASSERT_EQ(targets.status, 0) << targets.err;
  const json expected = json::parse(R"([
    {"targets": ["127.0.0.1:9464"], "labels": {"line": "a"}},
    {"targets": ["[::1]:9465"], "labels": {"line": "b"}}
  ])");
  EXPECT_EQ(json::parse(targets.out), expected);

  // One broken file gives status 1 and an error naming it, yet the output must stay valid JSON
  // that still lists line a.
  std::ofstream(lineFile("b")) << "{ not json";
  const CheckOutcome broken = runPrometheusTargets({"--etc-dir", etc});
  EXPECT_EQ(broken.status, 1);
  EXPECT_NE(broken.err.find(lineFile("b").string() + " cannot be loaded"), std::string::npos) << broken.err;
  EXPECT_EQ(json::parse(broken.out).size(), 1u);
}

TEST_F(LineCommandsTest, CheckConfigWarnsAboutPortsAndDirectoriesTwoLinesShare) {
  ASSERT_EQ(newLine({"a"}).status, 0);
  // Starting from a's file, b shares every port and directory with it except the picture port
  // changed below.
  json b = readJson(lineFile("a"));
  b["wms"]["loc_code"] = "b";
  b["http_server"]["port"] = 8099;  // the picture services are off: their ports do not clash
  writeJson(lineFile("b"), b);

  // Both http_server.data_dir values are equal as well but give no warning here, since the picture
  // services are off.
  const std::vector<std::string> expected = {
      "warning metrics.port = 9464: also the metrics.port of line a (" + lineFile("a").string() +
          "): only one of the two services can listen on it",
      "warning log.directory = \"/var/log/scanbridge/a\": also the log.directory of line a (" +
          lineFile("a").string() + "): both services write and rotate the same main.log",
      "warning camera.data_dir = \"/var/lib/scanbridge/a/pictures\": also the camera.data_dir of line a (" +
          lineFile("a").string() +
          "): both lines archive photos into the same directory, where one line's photo can replace the other's "
          "taken in the same second",
      "warning camera.watch_dir_base = \"/var/lib/scanbridge/a/camera\": also the camera.watch_dir_base of line a (" +
          lineFile("a").string() + "): each line's camera pickup can take the other line's photos",
  };
  // Comparing whole vectors fixes the order of the warnings and rules out extra ones.
  EXPECT_EQ(findingLines(lineFile("b")), expected);

  // The whole command: warnings, and still status 0.
  const CheckOutcome checked = runCheckConfig(lineFile("b").string(), dir_.path());
  EXPECT_EQ(checked.status, 0) << checked.out;
  EXPECT_NE(checked.out.find(expected[1]), std::string::npos) << checked.out;
  // A relative log directory resolves per line: "./logs" of a and of b differ.
  b["log"]["directory"] = "./logs";
  writeJson(lineFile("b"), b);
  json a = readJson(lineFile("a"));
  a["log"]["directory"] = "./logs";
  writeJson(lineFile("a"), a);
  // Only the log warning has to vanish; the metrics port and the camera directories are still
  // shared.
  for (const std::string& line : findingLines(lineFile("b"))) EXPECT_EQ(line.find("log.directory"), std::string::npos);

  // A configuration elsewhere is not one of the host's lines.
  TempDir elsewhere;
  // The same content still shares a's metrics port, so the empty result comes from where the file
  // lies, not from its settings.
  writeJson(elsewhere.path() / "config.json", b);
  auto config = loadConfig(elsewhere / "config.json");
  ASSERT_TRUE(config.has_value());
  EXPECT_TRUE(crossLineFindings(elsewhere.path() / "config.json", *config, findLineConfigs(dir_.path())).empty());
}

// The variable is cleared first so that a value from the calling shell cannot decide the result,
// and cleared again at the end so that later tests in this process do not inherit it.
TEST(LinesDirTest, OptionThenEnvironmentThenEtc) {
  ::unsetenv("SCANBRIDGE_ETC_DIR");
  EXPECT_EQ(linesDir(std::nullopt), fs::path("/etc/scanbridge"));
  ::setenv("SCANBRIDGE_ETC_DIR", "/srv/lines", 1);
  EXPECT_EQ(linesDir(std::nullopt), fs::path("/srv/lines"));
  // The environment variable is still set here, so this shows that the option wins over it.
  EXPECT_EQ(linesDir(std::string("/opt/x")), fs::path("/opt/x"));
  ::unsetenv("SCANBRIDGE_ETC_DIR");
}

}  // namespace
