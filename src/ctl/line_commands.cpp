/*
 * Finds the line configurations under one directory, warns when two of them would clash, creates a
 * new line from a sample and lists metrics addresses for Prometheus. The commands build on
 * findLineConfigs, which keeps a failed load as an entry, so its callers have to test `config`
 * before using it. new-line settles the name, the ports and the whole JSON in memory before it
 * touches the disk. Nothing is kept between calls; the configuration files are the only record of
 * which ports are taken.
 */
#include "ctl/line_commands.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <utility>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/fs.h"

namespace fs = std::filesystem;

namespace {

using Json = nlohmann::ordered_json;

// Where new-line puts a line's files; the template unit may write only these two.
constexpr std::string_view kLogRoot = "/var/log/scanbridge";
constexpr std::string_view kStateRoot = "/var/lib/scanbridge";
// The first ports new-line offers: the sample's picture-service and metrics ports.
constexpr int64_t kFirstHttpPort = 8080;
constexpr int64_t kFirstMetricsPort = 9464;
constexpr int64_t kLastPort = 65535;
// Instance names end up in unit names, paths and labels: one plain word.
constexpr size_t kMaxNameLength = 64;

// Neither '.' nor '/' gets through, which keeps `dir / name` exactly one level below the lines
// directory. findLineConfigs applies the same test, so changing it here also changes which
// existing directories count as lines.
bool plainWord(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameLength || name.front() == '-') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::string describe(const LineConfig& line) {
  return line.name.empty() ? fmt::format("the single service ({})", line.path.string())
                           : fmt::format("line {} ({})", line.name, line.path.string());
}

// Gives relative paths, symlinks and ".." one spelling, so that paths can be compared.
// weakly_canonical accepts a path whose last parts do not exist; on an error the path comes back
// as given.
fs::path canonicalOrSelf(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(fs::absolute(path, ec), ec);
  return ec ? path : canonical;
}

// The ports a line listens on when its services are enabled, by key.
std::vector<std::pair<std::string, int64_t>> listeningPorts(const Config& config, bool enabledOnly) {
  // With enabledOnly false both ports are returned whatever the switches say, which is how
  // new-line reserves them; crossLineFindings passes true and compares only services that are
  // switched on.
  std::vector<std::pair<std::string, int64_t>> ports;
  if (!enabledOnly || config.HttpServer.Enabled) ports.emplace_back("http_server.port", config.HttpServer.Port);
  if (!enabledOnly || config.Metrics.Enabled) ports.emplace_back("metrics.port", config.Metrics.Port);
  return ports;
}

struct SharedDirectory {
  std::string key;
  std::string effect;
};

// The directories two lines must not share, and what happens when they do.
const std::vector<SharedDirectory>& sharedDirectories() {
  static const std::vector<SharedDirectory> kDirectories = {
      {"log.directory", "both services write and rotate the same main.log"},
      {"camera.data_dir", "both lines archive photos into the same directory, where one line's photo can replace "
                          "the other's taken in the same second"},
      {"camera.watch_dir_base", "each line's camera pickup can take the other line's photos"},
  };
  return kDirectories;
}

// A key other than the first two falls through to WatchDirBase, so a new entry in
// sharedDirectories needs its own branch here, or the wrong directories would be compared.
const std::string& directoryValue(const Config& config, std::string_view key) {
  if (key == "log.directory") return config.Log.Directory;
  if (key == "camera.data_dir") return config.Camera.DataDir;
  return config.Camera.WatchDirBase;
}

struct Args {
  std::vector<std::string_view> words;
  std::optional<std::string> etcDir, protocol, sample;
};

// Splits `args` into words and the options in `allowed`; nullopt on an unknown option or
// one without its value.
std::optional<Args> parseArgs(const std::vector<std::string_view>& args, const std::set<std::string_view>& allowed) {
  Args parsed;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (!arg.starts_with("--")) {
      parsed.words.push_back(arg);
      continue;
    }
    // The next word is taken as the value whatever it looks like: "--sample --protocol" sets
    // sample to "--protocol". A new option needs an entry in `allowed` and an assignment below, or
    // its value is dropped.
    if (!allowed.contains(arg) || i + 1 >= args.size()) return std::nullopt;
    const std::string value(args[++i]);
    if (arg == "--etc-dir") parsed.etcDir = value;
    if (arg == "--protocol") parsed.protocol = value;
    if (arg == "--sample") parsed.sample = value;
  }
  return parsed;
}

CheckOutcome usage() {
  CheckOutcome outcome;
  outcome.status = 2;
  outcome.err = "usage:\n" + std::string(kLineUsage);
  return outcome;
}

CheckOutcome failure(std::string message) {
  CheckOutcome outcome;
  outcome.status = 1;
  outcome.err = std::move(message) + "\n";
  return outcome;
}

// The packaged sample: share/scanbridge/config.json beside the bin directory that holds
// this program (/usr/bin/scanbridgectl: /usr/share/scanbridge/config.json).
fs::path packagedSample() {
  std::error_code ec;
  // The link names the real program file even when it was started through a symlink. The first
  // parent_path drops the program name, the second the bin directory.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "/usr/share/scanbridge/config.json";
  return self.parent_path().parent_path() / "share/scanbridge/config.json";
}

Result<Json> readSample(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return failf(ErrorKind::LocalIO, "sample configuration {}: {}", path.string(), errnoText(errno));
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // With exceptions off, a syntax error comes back as a discarded value. An array or a bare number
  // parses but is refused too, because the caller sets keys on the result.
  Json sample = Json::parse(text, nullptr, false);
  if (sample.is_discarded() || !sample.is_object()) {
    return failf(ErrorKind::Config, "sample configuration {}: not a JSON object", path.string());
  }
  return sample;
}

// The object `sample[section]`, made when absent or not an object.
Json& section(Json& sample, const char* name) {
  Json& s = sample[name];
  if (!s.is_object()) s = Json::object();
  return s;
}

// The smallest port from `first` on that is not in `used`; 0 when none is left.
int64_t freePort(int64_t first, const std::set<int64_t>& used) {
  // Only the set is consulted; the host is not probed. With 8080 and 8081 in `used`, a search from
  // 8080 gives 8082.
  for (int64_t port = first; port <= kLastPort; ++port) {
    if (!used.contains(port)) return port;
  }
  return 0;
}

// "http://127.0.0.1:8080/x" with port `from` replaced by `to`; unchanged otherwise.
std::string withPort(const std::string& url, int64_t from, int64_t to) {
  const std::string old = fmt::format(":{}", from);
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const size_t hostEnd = url.find('/', scheme + 3);
  const size_t authorityEnd = hostEnd == std::string::npos ? url.size() : hostEnd;
  if (authorityEnd < old.size() || url.compare(authorityEnd - old.size(), old.size(), old) != 0) return url;
  return url.substr(0, authorityEnd - old.size()) + fmt::format(":{}", to) + url.substr(authorityEnd);
}

// Writes `text` as `path`, readable by root and the group scanbridge only (it may come to
// hold the WMS password); the group is set when it exists and this process may set it.
Status writeConfigFile(const fs::path& path, const std::string& text) {
  // O_EXCL turns an existing file into an error instead of overwriting it. The umask can still
  // take bits away from the mode.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640));
  if (!fd.valid()) return failf(ErrorKind::LocalIO, "create {}: {}", path.string(), errnoText(errno));
  // The group is set before any text is written, so the content never sits in the file under
  // another group than the final one.
  if (const struct group* g = ::getgrnam("scanbridge"); g != nullptr && ::geteuid() == 0) {
    if (::fchown(fd.get(), 0, g->gr_gid) != 0) {
      return failf(ErrorKind::LocalIO, "chown {}: {}", path.string(), errnoText(errno));
    }
  }
  if (auto written = writeAll(fd.get(), text); !written) {
    return std::unexpected(wrapError("write " + path.string(), written.error()));
  }
  // Some file systems report a failed write only at close, so its result counts too. After an
  // error the file may remain; runNewLine removes it.
  if (const int err = fd.close(); err != 0) return failf(ErrorKind::LocalIO, "close {}: {}", path.string(), errnoText(err));
  return {};
}

std::string metricsAddress(const Config& config) {
  std::string host = config.Metrics.Host;
  if (host.empty() || host == "0.0.0.0" || host == "::") {
    // A listener on every address: other hosts reach it by this host's name.
    char name[256] = {};
    // One byte less than the buffer is offered, so the zeroed last byte ends the name even if it
    // is cut.
    host = ::gethostname(name, sizeof name - 1) == 0 ? name : "localhost";
  }
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return fmt::format("{}:{}", host, config.Metrics.Port);
}

}  // namespace

fs::path linesDir(const std::optional<std::string>& option) {
  if (option) return *option;
  if (const char* env = std::getenv(std::string(kLinesDirVariable).c_str()); env != nullptr && *env != '\0') {
    return env;
  }
  return std::string(kDefaultLinesDir);
}

std::vector<LineConfig> findLineConfigs(const fs::path& dir) {
  std::vector<LineConfig> lines;
  std::error_code ec;
  if (fs::is_regular_file(dir / kConfigFileName, ec)) {
    lines.push_back({"", dir / kConfigFileName, loadConfig((dir / kConfigFileName).string())});
  }
  std::vector<std::string> names;
  // Testing a directory that has no config.json may leave an error in `ec`; increment sets `ec`
  // afresh before the loop condition reads it. A failure to open or advance ends the walk with the
  // names found so far.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (plainWord(name) && fs::is_regular_file(it->path() / kConfigFileName, ec)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const fs::path path = dir / name / kConfigFileName;
    lines.push_back({name, path, loadConfig(path.string())});
  }
  return lines;
}

std::vector<Finding> crossLineFindings(const fs::path& path, const Config& config,
                                       const std::vector<LineConfig>& lines) {
  const fs::path self = canonicalOrSelf(path);
  const auto own = std::find_if(lines.begin(), lines.end(),
                                [&](const LineConfig& line) { return canonicalOrSelf(line.path) == self; });
  if (own == lines.end()) return {};
  const fs::path workDir = self.parent_path();
  std::vector<Finding> findings;
  for (const LineConfig& other : lines) {
    // The line itself is recognised by its address in `lines`, not by its name. A line that failed
    // to load has nothing to compare.
    if (&other == &*own || !other.config) continue;
    const Config& theirs = *other.config;
    // Both ports are held against both of the other line's, so an http_server.port of 9464 also
    // clashes with a metrics.port of 9464. The finding is filed under this configuration's key.
    for (const auto& [key, port] : listeningPorts(config, true)) {
      for (const auto& [otherKey, otherPort] : listeningPorts(theirs, true)) {
        if (port != otherPort) continue;
        findings.push_back({Severity::Warning, key, std::to_string(port),
                            fmt::format("also the {} of {}: only one of the two services can listen on it",
                                        otherKey, describe(other))});
      }
    }
    const fs::path otherDir = canonicalOrSelf(other.path).parent_path();
    for (const SharedDirectory& d : sharedDirectories()) {
      const std::string& value = directoryValue(config, d.key);
      const std::string& otherValue = directoryValue(theirs, d.key);
      if (value.empty() || otherValue.empty()) continue;
      // Each value is resolved from the directory of its own configuration, so two lines that both
      // say "logs" are compared by where that leads, not by the text.
      if (resolvePath(value, workDir) != resolvePath(otherValue, otherDir)) continue;
      findings.push_back({Severity::Warning, d.key, jsonText(value),
                          fmt::format("also the {} of {}: {}", d.key, describe(other), d.effect)});
    }
  }
  return findings;
}

CheckOutcome runNewLine(const std::vector<std::string_view>& args) {
  const auto parsed = parseArgs(args, {"--etc-dir", "--protocol", "--sample"});
  if (!parsed || parsed->words.size() != 1) return usage();
  const std::string name(parsed->words[0]);
  if (!plainWord(name)) {
    return failure(fmt::format("new-line: {} is not a plain word (letters, digits, - and _, at most {} characters, "
                               "not starting with -)",
                               jsonText(name), kMaxNameLength));
  }
  if (parsed->protocol && *parsed->protocol != "s7" && *parsed->protocol != "modbus" &&
      *parsed->protocol != "scanner") {
    return failure(fmt::format("new-line: protocol {} is none of s7, modbus, scanner", *parsed->protocol));
  }
  const fs::path dir = linesDir(parsed->etcDir);
  const fs::path lineDir = dir / name;
  std::error_code ec;
  // symlink_status does not follow the link, so a dangling symlink of that name counts as existing
  // too.
  if (fs::exists(fs::symlink_status(lineDir, ec))) {
    return failure(fmt::format("new-line: line {} already exists: {}", name, lineDir.string()));
  }
  const fs::path samplePath = parsed->sample ? fs::path(*parsed->sample) : packagedSample();
  auto sample = readSample(samplePath);
  if (!sample) return failure("new-line: " + sample.error().message);

  // Every port another line's configuration names counts as taken, enabled or not: a
  // service switched on later must not find its port in use.
  CheckOutcome outcome;
  std::set<int64_t> used;
  for (const LineConfig& line : findLineConfigs(dir)) {
    if (!line.config) {
      outcome.err += fmt::format("new-line: warning: {} cannot be loaded, its ports are not known: {}\n",
                                 line.path.string(), line.config.error().message);
      continue;
    }
    for (const auto& [key, port] : listeningPorts(*line.config, false)) used.insert(port);
  }
  const int64_t httpPort = freePort(kFirstHttpPort, used);
  // Marked as taken before the second search, because the first can run up into the metrics range.
  // With 8080 and 9464 in use, the line gets 8081 and 9465.
  used.insert(httpPort);
  const int64_t metricsPort = freePort(kFirstMetricsPort, used);
  if (httpPort == 0 || metricsPort == 0) return failure("new-line: no free port left for the line");

  Json& config = *sample;
  if (parsed->protocol) config["protocol"] = *parsed->protocol;
  const std::string protocol = config.value("protocol", std::string("s7"));
  const std::string logs = fmt::format("{}/{}", kLogRoot, name);
  const std::string pictures = fmt::format("{}/{}/pictures", kStateRoot, name);
  const std::string camera = fmt::format("{}/{}/camera", kStateRoot, name);
  Json& wms = section(config, "wms");
  wms["loc_code"] = name;
  // A line keeps watching its trigger while the WMS is away; the reports wait in the journal.
  wms["redeliver"] = true;
  section(config, "log")["directory"] = logs;
  Json& cameraSection = section(config, "camera");
  cameraSection["data_dir"] = pictures;
  cameraSection["watch_dir_base"] = camera;
  Json& http = section(config, "http_server");
  // Has to be read before the port is overwritten: withPort changes the URL prefix only if it
  // names exactly this old port.
  const int64_t sampleHttpPort = http.value("port", kFirstHttpPort);
  http["port"] = httpPort;
  http["data_dir"] = pictures;
  if (cameraSection.contains("picture_url_prefix") && cameraSection["picture_url_prefix"].is_string()) {
    cameraSection["picture_url_prefix"] =
        withPort(cameraSection["picture_url_prefix"].get<std::string>(), sampleHttpPort, httpPort);
  }
  Json& metrics = section(config, "metrics");
  // prometheus-targets skips lines whose metrics are off, so the new line is listed only with this
  // set.
  metrics["enabled"] = true;
  metrics["port"] = metricsPort;

  // Of two runs with the same name only one creates the directory; the other gets EEXIST although
  // its earlier check passed. One level is made, so the lines directory must already exist.
  if (::mkdir(lineDir.c_str(), 0755) != 0) {
    const int err = errno;
    if (err == EEXIST) return failure(fmt::format("new-line: line {} already exists: {}", name, lineDir.string()));
    return failure(fmt::format("new-line: mkdir {}: {}", lineDir.string(), errnoText(err)));
  }
  const fs::path file = lineDir / "config.json";
  if (auto written = writeConfigFile(file, config.dump(2, ' ', false) + "\n"); !written) {
    // The file goes first because remove does not delete a directory that still holds something.
    // Errors here are dropped in favour of the write error.
    fs::remove(file, ec);
    fs::remove(lineDir, ec);
    return failure("new-line: " + written.error().message);
  }
  const std::string metricsHost = metrics.value("host", std::string("127.0.0.1"));
  outcome.out = fmt::format(
      "created {} (protocol {}, loc_code {})\n"
      "picture service port {} (http_server.port; the service runs when http_server.enabled is true)\n"
      "metrics port {} on {} (metrics.port, enabled)\n"
      "logs in {}, photos in {}, camera drop directory {}\n"
      "next: set the line's device addresses and wms.api_url, run `scanbridgectl check-config {}`, then\n"
      "      systemctl enable --now scanbridge@{}.service\n",
      file.string(), protocol, name, httpPort, metricsPort, metricsHost.empty() ? "127.0.0.1" : metricsHost, logs,
      pictures, camera, file.string(), name);
  return outcome;
}

CheckOutcome runPrometheusTargets(const std::vector<std::string_view>& args) {
  const auto parsed = parseArgs(args, {"--etc-dir"});
  if (!parsed || !parsed->words.empty()) return usage();
  CheckOutcome outcome;
  nlohmann::json groups = nlohmann::json::array();
  for (const LineConfig& line : findLineConfigs(linesDir(parsed->etcDir))) {
    // One broken configuration does not hide the others: the list is still printed with those that
    // loaded, and status 1 marks it as incomplete. With no lines it is "[]".
    if (!line.config) {
      outcome.err += fmt::format("prometheus-targets: {} cannot be loaded: {}\n", line.path.string(),
                                 line.config.error().message);
      outcome.status = 1;
      continue;
    }
    if (!line.config->Metrics.Enabled) continue;
    // The single service is labelled with its location code, an instance with its name.
    const std::string label = line.name.empty() ? line.config->WMS.LocCode : line.name;
    groups.push_back({{"targets", {metricsAddress(*line.config)}}, {"labels", {{"line", label}}}});
  }
  // Invalid UTF-8 in a label or host is written as a replacement character; the default handler
  // would throw.
  outcome.out = groups.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  return outcome;
}
