// `linesim camera`: a network camera on loopback for commissioning and manual tests. It
// answers the shot command and drops a JPEG into the watch directory; faults are set with
// commands on standard input, and every shot and photo is printed.
#include <algorithm>
#include <climits>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "linesim/camera/camera_simulator.h"
#include "linesim/common/console.h"
#include "linesim/common/text_escape.h"

namespace {

using linesim::escape;
using linesim::unescape;

// The 24 given to faultHelp() is the column at which the descriptions of the other commands start.
std::string usage() {
  return "usage: linesim camera [--host 127.0.0.1] [--port 2002] [--watch-dir ./camera] [--subdir images]\n"
         "                      [--command shot] [--reply done] [--delay-ms 500] [--quiet]\n"
         "Each shot command received writes <watch-dir>/<subdir>/IMG_<n>.jpg --delay-ms after the reply.\n"
         "TEXT may hold \\r \\n \\t \\\\ and \\xHH escapes.\n"
         "Commands on standard input:\n"
         "  reply TEXT            answer shots with TEXT from now on\n" +
         linesim::faultHelp(linesim::cameraFaultWords(), 24) +
         "  release               write the photos that 'fault late' held back\n"
         "  shoot                 take a shot without a command: photo, then the reply to every connection\n"
         "  drop                  close every connection\n"
         "  help                  this text\n"
         "  quit                  stop\n"
         "When standard input ends, the camera keeps serving until the process is stopped.\n";
}

// Carries out one line of standard input. It returns false just for quit and exit, which ends
// runCommands() and with it the camera; blank lines and unknown commands return true, so a typing
// mistake does not stop the simulator.
bool runCommand(linesim::CameraSimulator& sim, linesim::Console& console, const std::string& line) {
  std::istringstream in(line);
  std::string cmd;
  if (!(in >> cmd)) return true;
  auto say = [&](const std::string& text) { console.say(text); };
  std::string rest;
  // std::ws drops the blanks after the command word, while spaces inside and at the end of the
  // text are kept. With nothing after the command, rest stays empty.
  std::getline(in >> std::ws, rest);
  if (cmd == "quit" || cmd == "exit") return false;
  if (cmd == "help") {
    say(usage());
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
    say(linesim::setFaultFromLine(sim, rest, linesim::cameraFaultWords()));
  } else {
    say("error: unknown command " + cmd + "; try help");
  }
  return true;
}

}  // namespace

// The exit status is 0 after quit or --help, 1 when the camera cannot start and 2 for arguments
// that are not understood.
int runCameraCli(int argc, char** argv) {
  linesim::CameraSimulator::Options options;
  options.watchDir = "./camera";
  long long port = 2002, delayMs = 500;
  bool quiet = false;
  for (linesim::ArgReader args(argc, argv); args.next();) {
    // Each call takes a value only when the current option has its name, and the chain stops at
    // the first match. A missing or out-of-range value counts as no match: --port 70000 falls
    // through to the last branch, which prints the usage on standard error and returns 2.
    if (args.value("--host", options.host) || args.number("--port", 0, 65535, port) ||
        args.value("--watch-dir", options.watchDir) || args.value("--subdir", options.subdir) ||
        args.number("--delay-ms", 0, LLONG_MAX, delayMs)) {
      continue;
    } else if (args.value("--command", options.command)) {
      options.command = unescape(options.command);
    } else if (args.value("--reply", options.reply)) {
      options.reply = unescape(options.reply);
    } else if (args.is("--quiet")) {
      quiet = true;
    } else {
      std::fputs(usage().c_str(), args.help() ? stdout : stderr);
      return args.help() ? 0 : 2;
    }
  }
  // number() has already held port within 0 to 65535, so the cast loses nothing.
  options.port = static_cast<uint16_t>(port);
  options.fileDelay = std::chrono::milliseconds(delayMs);
  auto sim = linesim::CameraSimulator::start(options);
  if (!sim) return linesim::startFailed("camera", sim.error().message);
  linesim::Console console;
  if (!quiet) (*sim)->setEventLog([&console](const std::string& line) { console.say(line); });
  // The port is asked of the simulator, since with --port 0 the number in options is not the one
  // in use.
  console.say(fmt::format("camera listening on {}:{}, command \"{}\", reply \"{}\", photos into {}/{}", options.host,
                          (*sim)->port(), escape(options.command), escape(options.reply), options.watchDir,
                          options.subdir));
  return linesim::runCommands([&](const std::string& line) { return runCommand(**sim, console, line); });
}
