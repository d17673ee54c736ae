/*
 * Helpers for the command-line front ends: strict number parsing, option walking, whole-line
 * output, the standard input loop and waiting for stop signals.
 */
#include "linesim/common/console.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace linesim {

bool parseNumber(std::string_view text, long long& out, long long min, long long max, int base) {
  if (text.empty()) return false;
  const std::string number(text);
  char* end = nullptr;
  // strtoll() reports overflow only through errno and never clears it. The check of end rejects
  // trailing characters, as in "12x".
  errno = 0;
  const long long v = std::strtoll(number.c_str(), &end, base);
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  out = v;
  return true;
}

void Console::say(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  MutexLock lock(mu_);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

bool ArgReader::value(std::string_view name, std::string& out) {
  if (!is(name) || at_ + 1 >= argc_) return false;
  out = argv_[++at_];
  return true;
}

bool ArgReader::value(std::string_view name, const std::function<bool(const char*)>& accept) {
  // accept sees the value before at_ moves, so after a refusal the same option can still be tested
  // against other names.
  if (!is(name) || at_ + 1 >= argc_ || !accept(argv_[at_ + 1])) return false;
  ++at_;
  return true;
}

bool ArgReader::number(std::string_view name, long long min, long long max, long long& out, int base) {
  return value(name, [&](const char* text) { return parseNumber(text, out, min, max, base); });
}

int runCommands(const std::function<bool(const std::string&)>& command) {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!command(line)) return 0;
  }
  // pause() returns after a handled signal, hence the loop.
  for (;;) ::pause();
}

int startFailed(std::string_view kind, std::string_view message) {
  const std::string text = "linesim " + std::string(kind) + ": " + std::string(message) + "\n";
  std::fputs(text.c_str(), stderr);
  return 1;
}

// sigwait() and sigtimedwait() need the signals blocked, and threads inherit the mask of their
// creator, so construct this before starting any.
StopSignals::StopSignals() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set_, nullptr);
}

void StopSignals::wait() {
  int signal = 0;
  sigwait(&set_, &signal);
}

bool StopSignals::poll() {
  const timespec tick{0, 100'000'000};
  // The result is the signal's number, or -1 when the 100 ms run out.
  return sigtimedwait(&set_, nullptr, &tick) > 0;
}

}  // namespace linesim
