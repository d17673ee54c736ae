// linesim s7: an S7 PLC on the command line, for commissioning and manual tests.
//
//   linesim s7 [--host 127.0.0.1] [--port 1102] [--db 1] [--size 256] [--pdu 480]
//
// Commands read from standard input, one per line (numbers in decimal, bytes in hex):
//   set DB OFFSET HEX...      write bytes, e.g. "set 1 0 01" or "set 1 0 00 01"
//   string DB OFFSET TEXT     write the text's bytes followed by one zero byte
//   bit DB BYTE BIT 0|1       set or clear one bit
//   show DB OFFSET COUNT      print bytes
//   rc HEX|off                force the item return code of reads, e.g. "rc 05"
//   wrc HEX|off               force the item return code of writes (not stored unless FF)
//   stall on|off              read requests but never answer
//   keepalive N               send N keep-alives before each reply
//   length N|off              answer reads with N data bytes, whatever was asked
//   drop                      close every connection
//   quit                      stop
// Every telegram received is printed in hex, and each write as what it writes. After the end of standard input the
// simulator keeps serving until it is interrupted.
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "linesim/common/console.h"
#include "linesim/s7/s7_plc_simulator.h"

namespace {

using linesim::parseNumber;

void usage() {
  std::fputs(
      "usage: linesim s7 [--host 127.0.0.1] [--port 1102] [--db 1] [--size 256] [--pdu 480]\n"
      "stdin commands: set DB OFFSET HEX... | string DB OFFSET TEXT | bit DB BYTE BIT 0|1 |\n"
      "                show DB OFFSET COUNT | rc HEX|off | wrc HEX|off | stall on|off | keepalive N |\n"
      "                length N|off |\n"
      "                drop | quit\n",
      stderr);
}

std::string hex(std::span<const uint8_t> bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) fmt::format_to(std::back_inserter(out), "{}{:02X}", i ? " " : "", bytes[i]);
  return out;
}

// Hex bytes given as separate words ("00 01") or run together ("0001").
bool parseHexBytes(std::istringstream& in, std::vector<uint8_t>& out) {
  std::string word;
  while (in >> word) {
    if (word.size() % 2 != 0) return false;
    for (size_t i = 0; i < word.size(); i += 2) {
      long long v = 0;
      if (!parseNumber(word.substr(i, 2), v, 0, 255, 16)) return false;
      out.push_back(static_cast<uint8_t>(v));
    }
  }
  return !out.empty();
}

// Runs one command line; false on "quit".
bool runCommand(linesim::S7PlcSimulator& sim, linesim::Console& console, const std::string& line) {
  std::istringstream in(line);
  std::string cmd;
  if (!(in >> cmd)) return true;
  long long db = 0, offset = 0, count = 0, bit = 0, value = 0;
  std::string a, b, c, d;
  auto bad = [&] { console.say(fmt::format("? cannot parse: {}", line.c_str())); };
  if (cmd == "quit" || cmd == "exit") return false;
  if (cmd == "set") {
    std::vector<uint8_t> bytes;
    if (in >> a >> b && parseNumber(a, db, 0, 65535) && parseNumber(b, offset, 0, 1 << 21) &&
        parseHexBytes(in, bytes)) {
      sim.setBytes(static_cast<uint16_t>(db), static_cast<size_t>(offset), bytes);
      console.say(fmt::format("ok DB{}.{} = {}", db, offset, hex(bytes)));
    } else {
      bad();
    }
  } else if (cmd == "string") {
    if (in >> a >> b && parseNumber(a, db, 0, 65535) && parseNumber(b, offset, 0, 1 << 21)) {
      std::string text;
      std::getline(in >> std::ws, text);
      text.push_back('\0');
      sim.setString(static_cast<uint16_t>(db), static_cast<size_t>(offset), text);
      console.say(fmt::format("ok DB{}.{} = \"{}\" and a zero byte", db, offset, text.c_str()));
    } else {
      bad();
    }
  } else if (cmd == "bit") {
    if (in >> a >> b >> c >> d && parseNumber(a, db, 0, 65535) && parseNumber(b, offset, 0, 1 << 21) &&
        parseNumber(c, bit, 0, 7) && parseNumber(d, value, 0, 1)) {
      sim.setBit(static_cast<uint16_t>(db), static_cast<size_t>(offset), static_cast<unsigned>(bit), value == 1);
      console.say(fmt::format("ok DB{}.DBX{}.{} = {}", db, offset, bit, value));
    } else {
      bad();
    }
  } else if (cmd == "show") {
    if (in >> a >> b >> c && parseNumber(a, db, 0, 65535) && parseNumber(b, offset, 0, 1 << 21) &&
        parseNumber(c, count, 1, 4096)) {
      auto bytes = sim.bytes(static_cast<uint16_t>(db), static_cast<size_t>(offset), static_cast<size_t>(count));
      console.say(fmt::format("DB{}.{}: {}", db, offset, hex(bytes)));
    } else {
      bad();
    }
  } else if (cmd == "rc") {
    if (in >> a && a == "off") {
      sim.setReturnCode(std::nullopt);
      console.say("ok return code off");
    } else if (parseNumber(a, value, 0, 255, 16)) {
      sim.setReturnCode(static_cast<uint8_t>(value));
      console.say(fmt::format("ok return code {:02X}", value));
    } else {
      bad();
    }
  } else if (cmd == "wrc") {
    if (in >> a && a == "off") {
      sim.setWriteReturnCode(std::nullopt);
      console.say("ok write return code off");
    } else if (parseNumber(a, value, 0, 255, 16)) {
      sim.setWriteReturnCode(static_cast<uint8_t>(value));
      console.say(fmt::format("ok write return code {:02X}", value));
    } else {
      bad();
    }
  } else if (cmd == "stall") {
    if (in >> a && (a == "on" || a == "off")) {
      sim.setStall(a == "on");
      console.say(fmt::format("ok stall {}", a));
    } else {
      bad();
    }
  } else if (cmd == "keepalive") {
    if (in >> a && parseNumber(a, count, 0, 100)) {
      sim.setKeepAlives(static_cast<int>(count));
      console.say(fmt::format("ok {} keep-alives before each reply", count));
    } else {
      bad();
    }
  } else if (cmd == "length") {
    if (in >> a && a == "off") {
      sim.setReadLength(std::nullopt);
      console.say("ok reads answered with the bytes asked for");
    } else if (parseNumber(a, count, 0, 1024)) {
      sim.setReadLength(static_cast<size_t>(count));
      console.say(fmt::format("ok reads answered with {} data bytes", count));
    } else {
      bad();
    }
  } else if (cmd == "drop") {
    sim.dropConnections();
    console.say("ok connections dropped");
  } else {
    bad();
  }
  return true;
}

}  // namespace

int runS7Cli(int argc, char** argv) {
  linesim::S7PlcSimulator::Options options;
  long long db = 1, size = 256, pdu = 480, port = 1102;
  for (linesim::ArgReader args(argc, argv); args.next();) {
    if (args.help()) {
      usage();
      return 0;
    } else if (args.value("--host", options.host) || args.number("--port", 0, 65535, port) ||
               args.number("--db", 0, 65535, db) || args.number("--size", 0, 65535, size) ||
               args.number("--pdu", 0, 65535, pdu)) {
      continue;
    } else {
      usage();
      return 2;
    }
  }
  options.port = static_cast<uint16_t>(port);
  auto sim = linesim::S7PlcSimulator::start(options);
  if (!sim) return linesim::startFailed("s7", sim.error().message);
  auto& plc = **sim;
  plc.addDataBlock(static_cast<uint16_t>(db), static_cast<size_t>(size));
  plc.setPduLength(static_cast<uint16_t>(pdu));
  plc.setRecording(false);  // telegrams are printed instead
  linesim::Console console;
  plc.setObserver([&console](std::span<const uint8_t> telegram) {
    std::string line = "recv " + hex(telegram);
    if (telegram.size() >= 31 && telegram[17] == 0x04) {
      const unsigned count = (telegram[23] << 8) | telegram[24];
      const unsigned dbNumber = (telegram[25] << 8) | telegram[26];
      const unsigned start = ((telegram[28] << 16) | (telegram[29] << 8) | telegram[30]) / 8;
      line += fmt::format("  (read DB{} from byte {}, {} bytes)", dbNumber, start, count);
    } else if (telegram.size() >= 35 && telegram[17] == 0x05) {
      const unsigned count = (telegram[23] << 8) | telegram[24];
      const unsigned dbNumber = (telegram[25] << 8) | telegram[26];
      const unsigned start = ((telegram[28] << 16) | (telegram[29] << 8) | telegram[30]) / 8;
      line += fmt::format("  (write DB{} from byte {}, {} bytes: {})", dbNumber, start, count,
                          hex(telegram.subspan(35)));
    }
    console.say(line);
  });
  plc.setReplyObserver([&console](std::span<const uint8_t> request, std::span<const uint8_t> reply) {
    // A write the PLC refused stored nothing: say so under its line.
    if (request.size() >= 35 && request[17] == 0x05 && reply.size() >= 22 && reply[21] != 0xFF) {
      console.say(fmt::format("  write refused with return code {:02X}", reply[21]));
    }
  });
  console.say(
      fmt::format("S7 PLC simulator on {}:{}, DB{} of {} bytes, PDU {}", options.host, plc.port(), db, size, pdu));
  return linesim::runCommands([&](const std::string& line) { return runCommand(plc, console, line); });
}
