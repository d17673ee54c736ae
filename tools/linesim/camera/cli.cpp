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
using linesim::parseNumber;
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
    "  fault burst [N]       the reply N times over in one segment (N up to 1000000, default 16384)\n"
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

bool runCommand(linesim::CameraSimulator& sim, linesim::Console& console, const std::string& line) {
  std::istringstream in(line);
  std::string cmd;
  if (!(in >> cmd)) return true;
  auto say = [&](const std::string& text) { console.say(text); };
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
    } else if (kind == "burst" && (arg.empty() || (hasNumber && value >= 1 && value <= 1000000))) {
      fault = F::burst(arg.empty() ? F::kBurstCopies : static_cast<size_t>(value));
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
  options.watchDir = "./camera";
  long long port = 2002, delayMs = 500;
  bool quiet = false;
  for (linesim::ArgReader args(argc, argv); args.next();) {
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
      std::fputs(kUsage, args.help() ? stdout : stderr);
      return args.help() ? 0 : 2;
    }
  }
  options.port = static_cast<uint16_t>(port);
  options.fileDelay = std::chrono::milliseconds(delayMs);
  auto sim = linesim::CameraSimulator::start(options);
  if (!sim) return linesim::startFailed("camera", sim.error().message);
  linesim::Console console;
  if (!quiet) (*sim)->setEventLog([&console](const std::string& line) { console.say(line); });
  console.say(fmt::format("camera listening on {}:{}, command \"{}\", reply \"{}\", photos into {}/{}", options.host,
                          (*sim)->port(), escape(options.command), escape(options.reply), options.watchDir,
                          options.subdir));
  return linesim::runCommands([&](const std::string& line) { return runCommand(**sim, console, line); });
}
