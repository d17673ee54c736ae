// linesim: run one device simulator, or a whole line, on loopback for commissioning or
// manual tests.
#include <cstdio>
#include <cstring>

int runWmsCli(int argc, char** argv);
int runS7Cli(int argc, char** argv);
int runModbusCli(int argc, char** argv);
int runCameraCli(int argc, char** argv);
int runScannerCli(int argc, char** argv);
int runLineCli(int argc, char** argv);

int main(int argc, char** argv) {
  if (argc >= 2) {
    // Each call drops the program name, so the subcommand finds its own word as argv[0]: "linesim
    // modbus --port 1502" arrives as argc 3 with argv[0] "modbus".
    if (std::strcmp(argv[1], "wms") == 0) return runWmsCli(argc - 1, argv + 1);
    if (std::strcmp(argv[1], "s7") == 0) return runS7Cli(argc - 1, argv + 1);
    if (std::strcmp(argv[1], "modbus") == 0) return runModbusCli(argc - 1, argv + 1);
    if (std::strcmp(argv[1], "camera") == 0) return runCameraCli(argc - 1, argv + 1);
    if (std::strcmp(argv[1], "scanner") == 0) return runScannerCli(argc - 1, argv + 1);
    if (std::strcmp(argv[1], "line") == 0) return runLineCli(argc - 1, argv + 1);
  }
  // Reached with no kind or an unknown one; "linesim --help" counts as unknown too, so its text
  // goes to standard error with status 2.
  std::fputs("usage: linesim <wms|s7|modbus|camera|scanner|line> [options]   (linesim <kind> --help for options)\n",
             stderr);
  return 2;
}
