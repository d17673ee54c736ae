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
//   stall on|off              read requests but never answer
//   keepalive N               send N keep-alives before each reply
//   drop                      close every connection
//   quit                      stop
// Every telegram received is printed in hex. After the end of standard input the
// simulator keeps serving until it is interrupted.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "linesim/s7/s7_plc_simulator.h"

namespace {

void usage() {
  std::fputs(
      "usage: linesim s7 [--host 127.0.0.1] [--port 1102] [--db 1] [--size 256] [--pdu 480]\n"
      "stdin commands: set DB OFFSET HEX... | string DB OFFSET TEXT | bit DB BYTE BIT 0|1 |\n"
      "                show DB OFFSET COUNT | rc HEX|off | stall on|off | keepalive N | drop | quit\n",
      stderr);
}

bool parseNumber(const std::string& text, long long min, long long max, long long& out, int base = 10) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text.c_str(), &end, base);
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  out = v;
  return true;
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
      if (!parseNumber(word.substr(i, 2), 0, 255, v, 16)) return false;
      out.push_back(static_cast<uint8_t>(v));
    }
  }
  return !out.empty();
}

// Runs one command line; false on "quit".
bool runCommand(linesim::S7PlcSimulator& sim, const std::string& line) {
  std::istringstream in(line);
  std::string cmd;
  if (!(in >> cmd)) return true;
  long long db = 0, offset = 0, count = 0, bit = 0, value = 0;
  std::string a, b, c, d;
  auto bad = [&] { std::printf("? cannot parse: %s\n", line.c_str()); };
  if (cmd == "quit" || cmd == "exit") return false;
  if (cmd == "set") {
    std::vector<uint8_t> bytes;
    if (in >> a >> b && parseNumber(a, 0, 65535, db) && parseNumber(b, 0, 1 << 21, offset) &&
        parseHexBytes(in, bytes)) {
      sim.setBytes(static_cast<uint16_t>(db), static_cast<size_t>(offset), bytes);
      std::printf("ok DB%lld.%lld = %s\n", db, offset, hex(bytes).c_str());
    } else {
      bad();
    }
  } else if (cmd == "string") {
    if (in >> a >> b && parseNumber(a, 0, 65535, db) && parseNumber(b, 0, 1 << 21, offset)) {
      std::string text;
      std::getline(in >> std::ws, text);
      text.push_back('\0');
      sim.setString(static_cast<uint16_t>(db), static_cast<size_t>(offset), text);
      std::printf("ok DB%lld.%lld = \"%s\" and a zero byte\n", db, offset, text.c_str());
    } else {
      bad();
    }
  } else if (cmd == "bit") {
    if (in >> a >> b >> c >> d && parseNumber(a, 0, 65535, db) && parseNumber(b, 0, 1 << 21, offset) &&
        parseNumber(c, 0, 7, bit) && parseNumber(d, 0, 1, value)) {
      sim.setBit(static_cast<uint16_t>(db), static_cast<size_t>(offset), static_cast<unsigned>(bit), value == 1);
      std::printf("ok DB%lld.DBX%lld.%lld = %lld\n", db, offset, bit, value);
    } else {
      bad();
    }
  } else if (cmd == "show") {
    if (in >> a >> b >> c && parseNumber(a, 0, 65535, db) && parseNumber(b, 0, 1 << 21, offset) &&
        parseNumber(c, 1, 4096, count)) {
      auto bytes = sim.bytes(static_cast<uint16_t>(db), static_cast<size_t>(offset), static_cast<size_t>(count));
      std::printf("DB%lld.%lld: %s\n", db, offset, hex(bytes).c_str());
    } else {
      bad();
    }
  } else if (cmd == "rc") {
    if (in >> a && a == "off") {
      sim.setReturnCode(std::nullopt);
      std::printf("ok return code off\n");
    } else if (parseNumber(a, 0, 255, value, 16)) {
      sim.setReturnCode(static_cast<uint8_t>(value));
      std::printf("ok return code %02llX\n", value);
    } else {
      bad();
    }
  } else if (cmd == "stall") {
    if (in >> a && (a == "on" || a == "off")) {
      sim.setStall(a == "on");
      std::printf("ok stall %s\n", a.c_str());
    } else {
      bad();
    }
  } else if (cmd == "keepalive") {
    if (in >> a && parseNumber(a, 0, 100, count)) {
      sim.setKeepAlives(static_cast<int>(count));
      std::printf("ok %lld keep-alives before each reply\n", count);
    } else {
      bad();
    }
  } else if (cmd == "drop") {
    sim.dropConnections();
    std::printf("ok connections dropped\n");
  } else {
    bad();
  }
  std::fflush(stdout);
  return true;
}

}  // namespace

int runS7Cli(int argc, char** argv) {
  linesim::S7PlcSimulator::Options options;
  options.port = 1102;
  long long db = 1, size = 256, pdu = 480, port = 1102;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--help" || arg == "-h") {
      usage();
      return 0;
    } else if (arg == "--host" && hasValue) {
      options.host = argv[++i];
    } else if (arg == "--port" && hasValue && parseNumber(argv[i + 1], 0, 65535, port)) {
      ++i;
    } else if (arg == "--db" && hasValue && parseNumber(argv[i + 1], 0, 65535, db)) {
      ++i;
    } else if (arg == "--size" && hasValue && parseNumber(argv[i + 1], 0, 65535, size)) {
      ++i;
    } else if (arg == "--pdu" && hasValue && parseNumber(argv[i + 1], 0, 65535, pdu)) {
      ++i;
    } else {
      usage();
      return 2;
    }
  }
  options.port = static_cast<uint16_t>(port);
  auto sim = linesim::S7PlcSimulator::start(options);
  if (!sim) {
    std::fprintf(stderr, "linesim s7: %s\n", sim.error().message.c_str());
    return 1;
  }
  auto& plc = **sim;
  plc.addDataBlock(static_cast<uint16_t>(db), static_cast<size_t>(size));
  plc.setPduLength(static_cast<uint16_t>(pdu));
  plc.setRecording(false);  // telegrams are printed instead
  plc.setObserver([](std::span<const uint8_t> telegram) {
    std::string line = "recv " + hex(telegram);
    if (telegram.size() >= 31 && telegram[17] == 0x04) {
      const unsigned count = (telegram[23] << 8) | telegram[24];
      const unsigned dbNumber = (telegram[25] << 8) | telegram[26];
      const unsigned start = ((telegram[28] << 16) | (telegram[29] << 8) | telegram[30]) / 8;
      line += fmt::format("  (read DB{} from byte {}, {} bytes)", dbNumber, start, count);
    }
    line.push_back('\n');
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
  });
  std::printf("S7 PLC simulator on %s:%u, DB%lld of %lld bytes, PDU %lld\n", options.host.c_str(), plc.port(), db, size,
              pdu);
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!runCommand(plc, line)) return 0;
  }
  for (;;) ::pause();
}
