// `linesim modbus`: a Modbus TCP device on loopback for commissioning and manual tests.
// Values and faults are set with commands on standard input; each request received is
// printed as its bytes, and each register write as what it writes.
#include <climits>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "linesim/common/console.h"
#include "linesim/modbus/modbus_simulator.h"

namespace {

std::string usage() {
  return "usage: linesim modbus [--host 127.0.0.1] [--port 1502] [--quiet]\n"
         "Commands on standard input (numbers may be decimal or 0x hex):\n"
         "  coil ADDR 0|1        set a coil\n"
         "  di ADDR 0|1          set a discrete input\n"
         "  hr ADDR VALUE        set a holding register\n"
         "  ir ADDR VALUE        set an input register\n"
         "  string ADDR TEXT     write TEXT into holding registers from ADDR, high byte first\n"
         "  istring ADDR TEXT    the same into input registers\n"
         "  show ADDR [COUNT]    print holding registers as they stand (written by clients included)\n" +
         linesim::faultHelp(linesim::modbusFaultWords(), 23) +
         "  help                 this text\n"
         "  quit                 stop\n"
         "When standard input ends, the device keeps serving until the process is stopped.\n";
}

// Decimal or 0x hex, as the commands take them.
bool parseAnyBase(const std::string& word, long long& out) {
  // The full long long range is accepted here, so each caller has to narrow the result to its own
  // range before casting it.
  return linesim::parseNumber(word, out, LLONG_MIN, LLONG_MAX, 0);
}

// A request's bytes in decimal: "[0 1 0 0 0 6 1 3 0 0 0 1]".
std::string decimalBytes(std::span<const uint8_t> bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) fmt::format_to(std::back_inserter(out), "{}{}", i > 0 ? " " : "", bytes[i]);
  out.push_back(']');
  return out;
}

// What a register write request asks for, e.g. "write: fn 6 register 100 = 3" or
// "write: fn 16 registers 100..101 = 1 2"; empty for other requests and for writes too
// short to read.
std::string describeWrite(std::span<const uint8_t> request) {
  // Twelve bytes are the seven-byte header, the function code, a two-byte address and a two-byte
  // value or quantity. That is a whole function 6 request, and it makes the fixed indexes below
  // valid.
  if (request.size() < 12) return {};
  const unsigned function = request[7];
  const unsigned address = request[8] << 8 | request[9];
  if (function == 6) return fmt::format("write: fn 6 register {} = {}", address, request[10] << 8 | request[11]);
  if (function != 16 || request.size() < 13) return {};
  std::string out;
  unsigned n = 0;
  // The values of function 16 start at byte 13, after the quantity (10, 11) and the byte count
  // (12). The loop goes by the bytes present, not by the announced quantity: a 17-byte request
  // gives i = 13 and 15, so n = 2. A lone last byte is skipped.
  for (size_t i = 13; i + 1 < request.size(); i += 2, ++n) {
    fmt::format_to(std::back_inserter(out), " {}", request[i] << 8 | request[i + 1]);
  }
  // Without a value there is no last register, and address + n - 1 would name one before the
  // first.
  if (n == 0) return {};
  return fmt::format("write: fn 16 registers {}..{} ={}", address, address + n - 1, out);
}

// The range is checked before the cast, since 65536 would otherwise turn into address 0. `out` is
// written only on success.
bool parseAddress(const std::string& word, uint16_t& out) {
  long long v = 0;
  if (!parseAnyBase(word, v) || v < 0 || v > 65535) return false;
  out = static_cast<uint16_t>(v);
  return true;
}

// Runs one command line; returns false on "quit". Replies go to standard output.
bool runCommand(linesim::ModbusSimulator& sim, linesim::Console& console, const std::string& line) {
  std::istringstream in(line);
  std::string cmd;
  // A blank line is no command, but it must not end the loop as "quit" does.
  if (!(in >> cmd)) return true;
  auto say = [&](const std::string& text) { console.say(text); };
  using Table = linesim::ModbusSimulator::Table;
  std::string a, b;
  uint16_t address = 0;
  long long value = 0;
  if (cmd == "quit" || cmd == "exit") return false;
  if (cmd == "help") {
    say(usage());
  } else if (cmd == "coil" || cmd == "di" || cmd == "hr" || cmd == "ir") {
    // The range covers a register given as signed or unsigned: -1 and 65535 both store 0xFFFF. For
    // coil and di, a nonzero value means on.
    if (!(in >> a >> b) || !parseAddress(a, address) || !parseAnyBase(b, value) || value < -32768 || value > 65535) {
      say("error: usage: " + cmd + " ADDR VALUE");
      return true;
    }
    if (cmd == "coil") sim.setCoil(address, value != 0);
    if (cmd == "di") sim.setDiscreteInput(address, value != 0);
    if (cmd == "hr") sim.setHoldingRegister(address, static_cast<uint16_t>(value));
    if (cmd == "ir") sim.setInputRegister(address, static_cast<uint16_t>(value));
    say("ok");
  } else if (cmd == "string" || cmd == "istring") {
    std::string text;
    if (!(in >> a) || !parseAddress(a, address)) {
      say("error: usage: " + cmd + " ADDR TEXT");
      return true;
    }
    // Takes the rest of the line, inner spaces included, without the blanks after ADDR. With no
    // text left nothing is written, and the reply is still "ok".
    std::getline(in >> std::ws, text);
    sim.setString(cmd == "string" ? Table::HoldingRegisters : Table::InputRegisters, address, text);
    say("ok");
  } else if (cmd == "show") {
    long long count = 1;
    // COUNT may be missing, which leaves it at 1; when a word is there, it has to be a number from
    // 1 to 125.
    if (!(in >> a) || !parseAddress(a, address) ||
        ((in >> b) && (!parseAnyBase(b, count) || count < 1 || count > 125))) {
      say("error: usage: show ADDR [COUNT] (COUNT 1..125)");
      return true;
    }
    std::string values;
    // Cuts the range at the last register: "show 65530 10" prints the six registers 65530..65535.
    // Without the cut, the cast in the loop would wrap round to register 0.
    count = std::min<long long>(count, 65536 - address);
    for (long long i = 0; i < count; ++i) {
      fmt::format_to(std::back_inserter(values), " {}", sim.holdingRegister(static_cast<uint16_t>(address + i)));
    }
    say(count == 1 ? fmt::format("holding register {}:{}", address, values)
                   : fmt::format("holding registers {}..{}:{}", address, address + count - 1, values));
  } else if (cmd == "fault") {
    std::string rest;
    std::getline(in, rest);
    say(linesim::setFaultFromLine(sim, rest, linesim::modbusFaultWords(), 0));
  } else {
    say("error: unknown command " + cmd + "; try help");
  }
  return true;
}

}  // namespace

// Reads the options, starts the device, attaches the observers and then hands standard input to
// runCommand line by line. Asking for help gives status 0 and standard output, a bad option status
// 2 and standard error.
int runModbusCli(int argc, char** argv) {
  std::string host = "127.0.0.1";
  long long port = 1502;
  bool quiet = false;
  for (linesim::ArgReader args(argc, argv); args.next();) {
    if (args.value("--host", host)) {
      continue;
    } else if (args.number("--port", 0, 65535, port, 0)) {
      continue;
    } else if (args.is("--quiet")) {
      quiet = true;
    } else {
      std::fputs(usage().c_str(), args.help() ? stdout : stderr);
      return args.help() ? 0 : 2;
    }
  }
  auto sim = linesim::ModbusSimulator::start(static_cast<uint16_t>(port), host);
  if (!sim) return linesim::startFailed("modbus", sim.error().message);
  linesim::Console console;
  // --quiet only leaves the observers off; the listening line and the replies to commands are
  // still printed.
  if (!quiet) {
    (*sim)->setRequestObserver(
        [&console](std::span<const uint8_t> bytes) { console.say("request: " + decimalBytes(bytes)); });
    // A write gets its line once it is answered, saying whether the device took it.
    (*sim)->setReplyObserver([&console](std::span<const uint8_t> request, std::span<const uint8_t> reply) {
      std::string write = describeWrite(request);
      if (write.empty()) return;
      // Byte 7 of the reply is the function code, and its high bit marks an exception whose code
      // follows in byte 8. A refused function 6 write comes back with 0x86 there.
      if (reply.size() >= 9 && (reply[7] & 0x80) != 0) write += fmt::format(" refused (exception {})", reply[8]);
      console.say(write);
    });
  }
  // The port is asked of the device rather than taken from the option, so that --port 0 shows the
  // port really in use.
  console.say(fmt::format("modbus device listening on {}:{}", host, (*sim)->port()));
  return linesim::runCommands([&](const std::string& line) { return runCommand(**sim, console, line); });
}
