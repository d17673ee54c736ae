// `linesim camera`: a network camera on loopback for commissioning and manual tests. It
// answers the shot command and drops a JPEG into the watch directory; faults are set with
// commands on standard input, and every shot and photo is printed.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "linesim/camera/camera_simulator.h"
#include "linesim/common/text_escape.h"

namespace {

using linesim::escape;
using linesim::unescape;

constexpr const char* kUsage =
    "usage: linesim camera [--host 127.0.0.1] [--port 2002] [--watch-dir ./camera] [--subdir images]\n"
    "                      [--command shot] [--reply done] [--delay-ms 500] [--quiet]\n"
    "Each shot command received writes <watch-dir>/<subdir>/IMG_<n>.jpg --delay-ms after the reply.\n"
    "TEXT may hold \\r \\n \\t \\\\ and \\xHH escapes.\n"
    "Commands on standard input:\n"
    "  reply TEXT            answer shots with TEXT from now on\n"
    "  fault wrong TEXT      answer TEXT instead of the reply\n"
    "  fault split [MS]      the reply in two segments, the second MS later (default: with the next answer)\n"
    "  fault trailing TEXT   send TEXT right after the reply\n"
    "  fault silence         never answer, take no photo\n"
    "  fault close           close the connection after each reply\n"
    "  fault stream [TEXT]   instead of answering, send TEXT (or the reply) again and again\n"
    "  fault nofile          answer, but write no photo\n"
    "  fault late [MS]       write the photo MS after the reply (default: on 'release')\n"
    "  fault wrongdir NAME   write the photo into sub-directory NAME\n"
    "  fault old SECONDS     date the photo SECONDS in the past\n"
    "                        (add 'once' at the end of a fault for the next shot only)\n"
    "  fault none            behave again\n"
    "  release               write the photos that 'fault late' held back\n"
    "  shoot                 take a shot without a command: photo, then the reply to every connection\n"
    "  drop                  close every connection\n"
    "  help                  this text\n"
    "  quit                  stop\n"
    "When standard input ends, the camera keeps serving until the process is stopped.\n";

bool parseNumber(const std::string& word, long long& out) {
  if (word.empty()) return false;
  char* end = nullptr;
  out = std::strtoll(word.c_str(), &end, 10);
  return end != nullptr && *end == '\0';
}

bool runCommand(linesim::CameraSimulator& sim, const std::string& line, std::mutex& outMu) {
  std::istringstream in(line);
  std::string cmd;
  if (!(in >> cmd)) return true;
  auto say = [&](const std::string& text) {
    std::lock_guard lock(outMu);
    std::cout << text << std::endl;
  };
  std::string rest;
  std::getline(in >> std::ws, rest);
  if (cmd == "quit" || cmd == "exit") return false;
  if (cmd == "help") {
    say(kUsage);
  } else if (cmd == "reply") {
    sim.setReply(unescape(rest));
    say("ok");
  } else if (cmd == "release") {
    say(fmt::format("released {} photo(s)", sim.releaseHeldFiles()));
  } else if (cmd == "shoot") {
    sim.shoot();
    say("ok");
  } else if (cmd == "drop") {
    sim.dropConnections();
    say("ok");
  } else if (cmd == "fault") {
    std::istringstream args(rest);
    std::string kind;
    args >> kind;
    std::string arg;
    std::getline(args >> std::ws, arg);
    bool once = false;
    if (arg == "once") {
      once = true;
      arg.clear();
    } else if (arg.ends_with(" once")) {
      once = true;
      arg.erase(arg.size() - 5);
    }
    long long value = 0;
    const bool hasNumber = parseNumber(arg, value) && value >= 0;
    using F = linesim::CameraFault;
    F fault;
    if (kind == "none") {
      sim.clearFault();
      say("ok");
      return true;
    } else if (kind == "wrong" && !arg.empty()) {
      fault = F::wrongReply(unescape(arg));
    } else if (kind == "split" && (arg.empty() || hasNumber)) {
      fault = F::splitReply(0, std::chrono::milliseconds(value));
    } else if (kind == "trailing" && !arg.empty()) {
      fault = F::trailing(unescape(arg));
    } else if (kind == "silence") {
      fault = F::silence();
    } else if (kind == "close") {
      fault = F::closeAfterReply();
    } else if (kind == "stream") {
      fault = F::stream(unescape(arg));
    } else if (kind == "nofile") {
      fault = F::noFile();
    } else if (kind == "late" && (arg.empty() || hasNumber)) {
      fault = F::lateFile(std::chrono::milliseconds(value));
    } else if (kind == "wrongdir" && !arg.empty()) {
      fault = F::wrongSubdir(arg);
    } else if (kind == "old" && hasNumber) {
      fault = F::oldFile(std::chrono::seconds(value));
    } else {
      say("error: unknown fault; try help");
      return true;
    }
    sim.setFault(fault, once ? 1 : -1);
    say("ok");
  } else {
    say("error: unknown command " + cmd + "; try help");
  }
  return true;
}

}  // namespace

int runCameraCli(int argc, char** argv) {
  linesim::CameraSimulator::Options options;
  options.port = 2002;
  options.watchDir = "./camera";
  options.fileDelay = std::chrono::milliseconds(500);
  bool quiet = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    long long number = 0;
    if (arg == "--host" && hasValue) {
      options.host = argv[++i];
    } else if (arg == "--port" && hasValue && parseNumber(argv[i + 1], number) && number >= 0 && number <= 65535) {
      options.port = static_cast<uint16_t>(number);
      ++i;
    } else if (arg == "--watch-dir" && hasValue) {
      options.watchDir = argv[++i];
    } else if (arg == "--subdir" && hasValue) {
      options.subdir = argv[++i];
    } else if (arg == "--command" && hasValue) {
      options.command = unescape(argv[++i]);
    } else if (arg == "--reply" && hasValue) {
      options.reply = unescape(argv[++i]);
    } else if (arg == "--delay-ms" && hasValue && parseNumber(argv[i + 1], number) && number >= 0) {
      options.fileDelay = std::chrono::milliseconds(number);
      ++i;
    } else if (arg == "--quiet") {
      quiet = true;
    } else {
      const bool help = arg == "--help" || arg == "-h";
      std::fputs(kUsage, help ? stdout : stderr);
      return help ? 0 : 2;
    }
  }
  auto sim = linesim::CameraSimulator::start(options);
  if (!sim) {
    std::fprintf(stderr, "linesim camera: %s\n", sim.error().message.c_str());
    return 1;
  }
  std::mutex outMu;
  if (!quiet) {
    (*sim)->setEventLog([&outMu](const std::string& line) {
      std::lock_guard lock(outMu);
      std::cout << line << std::endl;
    });
  }
  {
    std::lock_guard lock(outMu);
    std::cout << "camera listening on " << options.host << ":" << (*sim)->port() << ", command \""
              << escape(options.command) << "\", reply \"" << escape(options.reply) << "\", photos into "
              << options.watchDir << "/" << options.subdir << std::endl;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!runCommand(**sim, line, outMu)) {
      (*sim)->stop();
      return 0;
    }
  }
  for (;;) ::pause();
}
