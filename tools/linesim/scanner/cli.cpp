// `linesim scanner`: a network barcode scanner on loopback for commissioning and manual
// tests. Each trigger command received is answered with the next queued reply (or the
// fallback reply); replies and faults are set with commands on standard input, and every
// command and its answer is printed.
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "linesim/common/console.h"
#include "linesim/common/text_escape.h"
#include "linesim/scanner/scanner_simulator.h"

namespace {

using linesim::escape;
using linesim::unescape;

// The fault lines are built from scannerFaultWords, the same list the fault command is read with,
// so the help follows any change to it.
std::string usage() {
  return "usage: linesim scanner [--host 127.0.0.1] [--port 2001] [--command T] [--reply 'NoRead$'] [--quiet]\n"
         "Each --command received is answered with the next queued reply, or with --reply when the queue is\n"
         "empty (an empty --reply answers nothing). Replies are sent exactly as given: end them with the\n"
         "delimiter the service expects ($ by default). TEXT may hold \\r \\n \\t \\\\ and \\xHH escapes.\n"
         "Commands on standard input:\n"
         "  queue TEXT             answer the next command with TEXT (queues up in order)\n"
         "  clear                  empty the queue\n"
         "  reply TEXT             answer with TEXT when the queue is empty\n"
         "  push TEXT              send TEXT to every connection now, without a command\n" +
         linesim::faultHelp(linesim::scannerFaultWords(), 25) +
         "  drop                   close every connection\n"
         "  help                   this text\n"
         "  quit                   stop\n"
         "When standard input ends, the scanner keeps serving until the process is stopped.\n";
}

// Returns false only for quit or exit. Mistyped commands print an error and return true, so that a
// typing slip does not end the session.
bool runCommand(linesim::ScannerSimulator& sim, linesim::Console& console, const std::string& line) {
  std::istringstream in(line);
  std::string cmd;
  if (!(in >> cmd)) return true;
  auto say = [&](const std::string& text) { console.say(text); };
  std::string rest;
  // Blanks before TEXT are skipped, but those inside and after it are kept, because replies go out
  // exactly as given. A reply that must begin with a space needs the escape \x20.
  std::getline(in >> std::ws, rest);
  if (cmd == "quit" || cmd == "exit") return false;
  if (cmd == "help") {
    say(usage());
  } else if (cmd == "queue" && !rest.empty()) {
    sim.addReply(unescape(rest));
    say("ok");
  } else if (cmd == "clear") {
    // Only the queue is replaced; the fallback reply stays and answers from then on.
    sim.setReplies({});
    say("ok");
  } else if (cmd == "reply") {
    // Unlike queue and push, this accepts an empty TEXT, which leaves commands unanswered once the
    // queue is empty.
    sim.setFallbackReply(unescape(rest));
    say("ok");
  } else if (cmd == "push" && !rest.empty()) {
    sim.push(unescape(rest));
    say("ok");
  } else if (cmd == "drop") {
    sim.dropConnections();
    say("ok");
  } else if (cmd == "fault") {
    // The returned text is printed as it is, whether the fault was set or not.
    say(linesim::setFaultFromLine(sim, rest, linesim::scannerFaultWords()));
  } else {
    // queue and push without TEXT also end here, since their conditions require it.
    say("error: unknown command or missing TEXT: " + cmd + "; try help");
  }
  return true;
}

}  // namespace

int runScannerCli(int argc, char** argv) {
  linesim::ScannerSimulator::Options options;
  long long port = 2001;
  bool quiet = false;
  for (linesim::ArgReader args(argc, argv); args.next();) {
    if (args.value("--host", options.host) || args.number("--port", 0, 65535, port)) {
      continue;
    } else if (args.value("--command", options.command)) {
      // Shell arguments seldom hold control characters, so they are written as escapes: 'T\r'
      // becomes T and a carriage return.
      options.command = unescape(options.command);
    } else if (args.value("--reply", options.fallbackReply)) {
      options.fallbackReply = unescape(options.fallbackReply);
    } else if (args.is("--quiet")) {
      quiet = true;
    } else {
      // Help that was asked for goes to standard output with exit code 0; an argument that is not
      // accepted sends the same text to standard error with 2.
      std::fputs(usage().c_str(), args.help() ? stdout : stderr);
      return args.help() ? 0 : 2;
    }
  }
  // The range given to args.number keeps the port within 16 bits, so the cast loses nothing.
  options.port = static_cast<uint16_t>(port);
  auto sim = linesim::ScannerSimulator::start(options);
  if (!sim) return linesim::startFailed("scanner", sim.error().message);
  linesim::Console console;
  // With --quiet only the event lines are left out; the start line and the answers to typed
  // commands still appear.
  if (!quiet) (*sim)->setEventLog([&console](const std::string& line) { console.say(line); });
  // The port is asked of the running simulator because the option may be 0. Escaping keeps control
  // characters in the command and reply visible on one line.
  console.say(fmt::format("scanner listening on {}:{}, command \"{}\", reply \"{}\"", options.host, (*sim)->port(),
                          escape(options.command), escape(options.fallbackReply)));
  return linesim::runCommands([&](const std::string& line) { return runCommand(**sim, console, line); });
}
