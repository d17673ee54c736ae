#include "ctl/journal_commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/config.h"
#include "core/fs.h"
#include "core/local_time.h"
#include "core/utf8.h"
#include "ctl/config_file.h"
#include "ctl/service_health.h"
#include "wms/undelivered_journal.h"

namespace {

struct Options {
  std::string command;
  std::string file = std::string(kConfigFileName);
  std::optional<std::string> reason, since;
};

// "YYYY-MM-DD" or "YYYY-MM-DD hh:mm:ss", a real local date and time; compared as text
// with the records' times, which are written the same way.
bool validSince(std::string_view text) { return parseLocalDateTime(text, kDateAndTime | kDashedDate).has_value(); }

std::optional<Options> parseArgs(const std::vector<std::string_view>& args) {
  if (args.empty()) return std::nullopt;
  Options o;
  o.command = args[0];
  if (o.command != "status" && o.command != "list" && o.command != "retry-rejected") return std::nullopt;
  bool haveFile = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (o.command == "retry-rejected" && (a == "--reason" || a == "--since")) {
      if (i + 1 >= args.size()) return std::nullopt;
      (a == "--reason" ? o.reason : o.since) = std::string(args[++i]);
      continue;
    }
    if (a.starts_with("--") || haveFile) return std::nullopt;
    o.file = a;
    haveFile = true;
  }
  return o;
}

// rejected.jsonl: how many records, and the reason of the newest.
struct RejectedSummary {
  size_t count = 0;
  std::string newestReason;
};

Result<RejectedSummary> summarizeRejected(const std::string& path) {
  RejectedSummary summary;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return summary;
    return failf("open {}: {}", path, errnoText(errno));
  }
  const ReadAt read = [&fd](char* buffer, size_t size, uint64_t offset) {
    return ::pread(fd.get(), buffer, size, static_cast<off_t>(offset));
  };
  for (uint64_t at = 0;;) {
    auto line = readJournalLine(read, at, path);
    if (!line) return std::unexpected(line.error());
    if (!*line) return summary;
    at = (*line)->next;
    if (!(*line)->cut() && isBlankJournalLine((*line)->text)) continue;
    ++summary.count;
    const auto record = parseRejectedLine((*line)->text);
    summary.newestReason = record ? record->reason : "(记录无法解析)";
  }
}

CheckOutcome failed(const Error& error) { return CheckOutcome{1, "", error.message + "\n"}; }

}  // namespace

CheckOutcome runJournalCommand(const std::vector<std::string_view>& args) {
  const std::optional<Options> options = parseArgs(args);
  const std::string usage = "usage: scanbridgectl journal status|list [FILE]\n" + std::string(kJournalUsage);
  if (!options) return CheckOutcome{2, "", usage};
  if (options->since && !validSince(*options->since)) {
    return CheckOutcome{2, "",
                        fmt::format("--since: not a date and time (\"YYYY-MM-DD\" or \"YYYY-MM-DD hh:mm:ss\", "
                                    "local): {}\n{}",
                                    printableText(*options->since), usage)};
  }
  // A relative log.directory is taken from the configuration's folder.
  const Result<Config> config = loadConfigBesideFile(options->file);
  if (!config) return CheckOutcome{1, "", fmt::format("加载配置文件失败: {}\n", config.error().message)};
  UndeliveredJournal journal(config->Log.Directory);
  CheckOutcome outcome;

  if (options->command == "status") {
    const Result<JournalBacklog> backlog = journal.backlog();
    if (!backlog) return failed(backlog.error());
    const Result<RejectedSummary> rejected = summarizeRejected(journal.rejectedPath());
    if (!rejected) return failed(rejected.error());
    // What the files hold goes to a terminal: anything that could steer it is escaped.
    outcome.out += fmt::format("journal: {}\n", printableText(journal.path()));
    outcome.out += fmt::format("pending: {} entries, {} bytes\n", backlog->entries, backlog->bytes);
    outcome.out += fmt::format("oldest: {}\n", backlog->oldest ? localTimeText(*backlog->oldest) : "-");
    outcome.out += heldInMemoryLine(*config);
    outcome.out += fmt::format("rejected: {} entries in {}\n", rejected->count, printableText(journal.rejectedPath()));
    outcome.out +=
        fmt::format("newest rejection: {}\n", rejected->count > 0 ? printableText(rejected->newestReason) : "-");
    return outcome;
  }
  if (options->command == "list") {
    // A damaged line may hold any bytes; they are shown escaped, never sent raw.
    const Status listed = journal.forEachPending([&outcome](const JournalLine& line) {
      outcome.out.append(printableText(line.text)).push_back('\n');
      return true;
    });
    if (!listed) return failed(listed.error());
    return outcome;
  }
  const Result<size_t> moved = journal.retryRejected([&options](std::string_view time, std::string_view reason) {
    if (options->reason && reason.find(*options->reason) == std::string_view::npos) return false;
    if (options->since && time < std::string_view(*options->since)) return false;
    return true;
  });
  if (!moved) return failed(moved.error());
  outcome.out = fmt::format("moved {} entries from {} back to {}\n", *moved, printableText(journal.rejectedPath()),
                            printableText(journal.path()));
  return outcome;
}
