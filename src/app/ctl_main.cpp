// scanbridgectl: the operator's companion command, built from the service's own
// libraries. It never starts a station; only new-line creates files.
//
//   scanbridgectl check-config [FILE] [--etc-dir DIR]
//                                       check FILE (default config.json); status 0 when
//                                       the station can run, 1 otherwise; a FILE that is
//                                       one of DIR's lines is compared with the others
//   scanbridgectl version               the version of the commit built (buildVersion),
//                                       which the package and the start line carry
//   scanbridgectl journal …             the undelivered-reports journal (ctl/journal_commands.h)
//   scanbridgectl trace BARCODE …       what happened to a container (ctl/trace_command.h)
//   scanbridgectl new-line …, prometheus-targets …
//                                       several lines on one host (ctl/line_commands.h)
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/version.h"
#include "ctl/config_check.h"
#include "ctl/journal_commands.h"
#include "ctl/line_commands.h"
#include "ctl/trace_command.h"

namespace {

const std::string kUsage =
    "usage: scanbridgectl check-config [FILE] [--etc-dir DIR]\n"
    "                                           check a configuration (default: config.json) and,\n"
    "                                           for a line of DIR, its ports and directories\n"
    "       scanbridgectl version               print the version of this build\n" +
    std::string(kJournalUsage) + std::string(kTraceUsage) + std::string(kLineUsage) +
    "DIR is $SCANBRIDGE_ETC_DIR when set, else /etc/scanbridge.\n";

void write(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

int finish(const CheckOutcome& outcome) {
  write(stdout, outcome.out);
  write(stderr, outcome.err);
  return outcome.status;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "version" && argc == 2) {
    write(stdout, std::string(buildVersion()) + "\n");
    return 0;
  }
  const std::vector<std::string_view> args(argv + std::min(argc, 2), argv + argc);
  if (command == "check-config") {
    std::optional<std::string> file, etcDir;
    bool valid = true;
    for (size_t i = 0; i < args.size() && valid; ++i) {
      if (args[i] == "--etc-dir" && i + 1 < args.size()) {
        etcDir = std::string(args[++i]);
      } else if (!args[i].starts_with("--") && !file) {
        file = std::string(args[i]);
      } else {
        valid = false;
      }
    }
    if (valid) return finish(runCheckConfig(file.value_or(std::string(kConfigFileName)), linesDir(etcDir)));
  }
  if (command == "journal") return finish(runJournalCommand(args));
  if (command == "trace") return finish(runTraceCommand(args, Clock::real()));
  if (command == "new-line") return finish(runNewLine(args));
  if (command == "prometheus-targets") return finish(runPrometheusTargets(args));
  if (command == "help" || command == "--help" || command == "-h") {
    write(stdout, kUsage);
    return 0;
  }
  write(stderr, kUsage);
  return 2;
}
