// scanbridgectl: the operator's companion command, built from the service's own
// libraries. It never starts a station and creates nothing.
//
//   scanbridgectl check-config [FILE]   check FILE (default config.json); status 0 when
//                                       the station can run, 1 otherwise
//   scanbridgectl version               the version of the commit built (buildVersion),
//                                       which the package and the start line carry
//   scanbridgectl journal …             the undelivered-reports journal (ctl/journal_commands.h)
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "core/version.h"
#include "ctl/config_check.h"
#include "ctl/journal_commands.h"

namespace {

const std::string kUsage =
    "usage: scanbridgectl check-config [FILE]   check a configuration (default: config.json)\n"
    "       scanbridgectl version               print the version of this build\n" +
    std::string(kJournalUsage);

void write(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "version" && argc == 2) {
    write(stdout, std::string(buildVersion()) + "\n");
    return 0;
  }
  if (command == "check-config" && argc <= 3) {
    const CheckOutcome outcome = runCheckConfig(argc == 3 ? argv[2] : "config.json");
    write(stdout, outcome.out);
    write(stderr, outcome.err);
    return outcome.status;
  }
  if (command == "journal") {
    const CheckOutcome outcome = runJournalCommand(std::vector<std::string_view>(argv + 2, argv + argc));
    write(stdout, outcome.out);
    write(stderr, outcome.err);
    return outcome.status;
  }
  if (command == "help" || command == "--help" || command == "-h") {
    write(stdout, kUsage);
    return 0;
  }
  write(stderr, kUsage);
  return 2;
}
