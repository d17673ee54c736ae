// `linesim modbus`: a Modbus TCP device on loopback for commissioning and manual tests.
// Values and faults are set with commands on standard input; each request received is
// printed as its bytes.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "linesim/modbus/modbus_simulator.h"
#include "log/logger.h"

namespace {

constexpr const char* kUsage =
    "usage: linesim modbus [--host 127.0.0.1] [--port 1502] [--quiet]\n"
    "Commands on standard input (numbers may be decimal or 0x hex):\n"
    "  coil ADDR 0|1        set a coil\n"
    "  di ADDR 0|1          set a discrete input\n"
    "  hr ADDR VALUE        set a holding register\n"
    "  ir ADDR VALUE        set an input register\n"
    "  string ADDR TEXT     write TEXT into holding registers from ADDR, high byte first\n"
    "  istring ADDR TEXT    the same into input registers\n"
    "  fault exception CODE | delay MS | noreply | close | midframe | tid N | pid N | unit N | length N\n"
    "                       bend every reply from now on (add 'once' at the end for only the next)\n"
    "  fault none           answer normally again\n"
    "  help                 this text\n"
    "  quit                 stop\n"
    "When standard input ends, the device keeps serving until the process is stopped.\n";

bool parseNumber(const std::string& word, long long& out) {
  if (word.empty()) return false;
  char* end = nullptr;
  out = std::strtoll(word.c_str(), &end, 0);
  return end != nullptr && *end == '\0';
}

bool parseAddress(const std::string& word, uint16_t& out) {
  long long v = 0;
  if (!parseNumber(word, v) || v < 0 || v > 65535) return false;
  out = static_cast<uint16_t>(v);
  return true;
}

// Runs one command line; returns false on "quit". Replies go to standard output.
bool runCommand(linesim::ModbusSimulator& sim, const std::string& line, std::mutex& outMu) {
  std::istringstream in(line);
  std::string cmd;
  if (!(in >> cmd)) return true;
  auto say = [&](const std::string& text) {
    std::lock_guard lock(outMu);
    std::cout << text << std::endl;
  };
  using Table = linesim::ModbusSimulator::Table;
  std::string a, b;
  uint16_t address = 0;
  long long value = 0;
  if (cmd == "quit" || cmd == "exit") return false;
  if (cmd == "help") {
    say(kUsage);
  } else if (cmd == "coil" || cmd == "di" || cmd == "hr" || cmd == "ir") {
    if (!(in >> a >> b) || !parseAddress(a, address) || !parseNumber(b, value) || value < -32768 || value > 65535) {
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
    std::getline(in >> std::ws, text);
    sim.setString(cmd == "string" ? Table::HoldingRegisters : Table::InputRegisters, address, text);
    say("ok");
  } else if (cmd == "fault") {
    std::string kind;
    in >> kind;
    std::string rest;
    std::getline(in >> std::ws, rest);
    const bool once = rest.size() >= 4 && rest.compare(rest.size() - 4, 4, "once") == 0;
    if (once) rest.erase(rest.size() - 4);
    while (!rest.empty() && rest.back() == ' ') rest.pop_back();
    const bool hasNumber = parseNumber(rest, value) && value >= 0 && value <= 65535;
    using F = linesim::ModbusFault;
    F fault;
    if (kind == "none") {
      sim.clearFault();
      say("ok");
      return true;
    } else if (kind == "exception" && hasNumber && value <= 255) {
      fault = F::exception(static_cast<uint8_t>(value));
    } else if (kind == "delay" && hasNumber) {
      fault = F::delayed(std::chrono::milliseconds(value));
    } else if (kind == "noreply") {
      fault = F::noReply();
    } else if (kind == "close") {
      fault = F::close();
    } else if (kind == "midframe") {
      fault = F::closeMidFrame();
    } else if (kind == "tid" && hasNumber) {
      fault = F::transactionId(static_cast<uint16_t>(value));
    } else if (kind == "pid" && hasNumber) {
      fault = F::protocolId(static_cast<uint16_t>(value));
    } else if (kind == "unit" && hasNumber && value <= 255) {
      fault = F::unitId(static_cast<uint8_t>(value));
    } else if (kind == "length" && hasNumber) {
      fault = F::lengthField(static_cast<uint16_t>(value));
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

int runModbusCli(int argc, char** argv) {
  std::string host = "127.0.0.1";
  long long port = 1502;
  bool quiet = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--host") && i + 1 < argc) {
      host = argv[++i];
    } else if (arg == "--port" && i + 1 < argc && parseNumber(argv[i + 1], port) && port >= 0 && port <= 65535) {
      ++i;
    } else if (arg == "--quiet") {
      quiet = true;
    } else {
      std::fputs(kUsage, arg == "--help" || arg == "-h" ? stdout : stderr);
      return arg == "--help" || arg == "-h" ? 0 : 2;
    }
  }
  auto sim = linesim::ModbusSimulator::start(static_cast<uint16_t>(port), host);
  if (!sim) {
    std::fprintf(stderr, "linesim modbus: %s\n", sim.error().message.c_str());
    return 1;
  }
  std::mutex outMu;
  if (!quiet) {
    (*sim)->setRequestObserver([&outMu](std::span<const uint8_t> bytes) {
      std::lock_guard lock(outMu);
      std::cout << "request: " << bytesText(bytes) << std::endl;
    });
  }
  {
    std::lock_guard lock(outMu);
    std::cout << "modbus device listening on " << host << ":" << (*sim)->port() << std::endl;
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
