// The fault vocabulary the simulators share.
//
// Some faults mean the same on every device: answer late, never answer, close instead of
// answering, close in the middle of a reply, send chosen bytes as the reply, send the
// reply many times over. They are SharedFault, and what one of them does to one answer
// is a FaultAction, which the shared serve loop (frame_server.h) carries out. A device's
// own faults (a Modbus exception, an S7 item return code, a scanner's flood, a camera's
// missing photo) stay in its own fault type, which has the same shape: a Kind, its
// parameters, and an ArmedFault that counts down the requests it still applies to.
//
// On the consoles a fault is typed as `fault NAME [ARGS] [once]`, read by parseFault()
// from a table of FaultWord: the shared faults' words (sharedFaultWords(), each device
// picking the ones it knows) followed by the device's own. faultHelp() prints the same
// table for `help`. The pieces that do not depend on the device (splitting the words,
// `once`, reading the arguments) are plain functions, tested on their own.
#pragma once

#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace linesim {

// The faults every device means the same by.
enum class SharedFault : uint8_t {
  None,
  Delay,          // answer normally, `delay` late
  NoReply,        // take the request, never answer (the connection stays open)
  Close,          // close the connection instead of answering
  CloseMidFrame,  // send the first `keep` bytes of the reply, then close
  Raw,            // send `raw` as the whole reply (closing after it with `closeAfter`)
  Burst,          // send the reply `copies` times over, in one piece
};

// What the shared part of a fault does to one answer.
struct FaultAction {
  SharedFault kind = SharedFault::None;
  std::chrono::milliseconds delay{0};
  size_t keep = 0;
  std::vector<uint8_t> raw;
  bool closeAfter = false;
  size_t copies = 1;
};

// A device's fault while it is in force: the fault and how many more requests it
// applies to (-1: all of them, 0: none). Kept under the device's lock.
template <typename F>
class ArmedFault {
 public:
  // Replaces any earlier fault.
  void set(F fault, int count) {
    fault_ = std::move(fault);
    count_ = count;
  }
  void clear() { set(F{}, 0); }
  // The fault for one request, counted down; nothing when none is in force or `applies`
  // says the fault leaves this request alone (it is then not counted).
  template <typename Applies>
  std::optional<F> take(Applies applies) {
    if (fault_.kind == F::Kind::None || count_ == 0 || !applies(fault_)) return std::nullopt;
    if (count_ > 0) --count_;
    return fault_;
  }
  std::optional<F> take() {
    return take([](const F&) { return true; });
  }

 private:
  F fault_{};
  int count_ = 0;
};

// ---- The console words.

// What a fault word takes after its name.
enum class FaultArg : uint8_t {
  None,            // nothing
  Number,          // one number
  OptionalNumber,  // one number or nothing
  NumberAndMaybe,  // one number and perhaps a second (0 or more)
  Text,            // the rest of the line, not empty
  OptionalText,    // the rest of the line, perhaps empty
};

// The arguments a fault word was given: its numbers, or its text as typed.
struct FaultArgs {
  std::vector<long long> numbers;
  std::string text;
  // The first number, or `otherwise` when none was given.
  [[nodiscard]] long long number(size_t i = 0, long long otherwise = 0) const {
    return i < numbers.size() ? numbers[i] : otherwise;
  }
};

// The syntax of one fault word: its names (the first is the one help shows first), what
// it takes, and the range of its first number.
struct FaultSyntax {
  std::vector<std::string_view> names;
  FaultArg arg = FaultArg::None;
  long long min = 0;
  long long max = LLONG_MAX;
  std::string usage;  // the arguments as help shows them, e.g. "MS" or "[N]"
  std::string help;   // what the fault does
};

// A `fault` command line split up: the name, the arguments as typed (`once` taken off)
// and how many requests the fault applies to (1 with `once`, otherwise -1).
struct FaultLine {
  std::string name;
  std::string args;
  int count = -1;
};

// Splits what follows `fault` on a console line.
[[nodiscard]] FaultLine splitFaultLine(std::string_view rest);

// Reads `args` as `syntax` says, numbers in `base` (10, or 0 for decimal and 0x hex);
// a clear error ("'x' is not a number", "unknown fault") otherwise.
[[nodiscard]] Result<FaultArgs> readFaultArgs(const FaultSyntax& syntax, std::string_view args, int base);

// One fault word and how it becomes the device's fault.
template <typename F>
struct FaultWord {
  FaultSyntax syntax;
  std::function<F(const FaultArgs&)> make;
};

// How a device spells the shared faults it knows; those left empty are not words on
// its console.
template <typename F>
struct SharedFaultMakers {
  std::function<F(std::chrono::milliseconds)> delay;
  std::function<F()> noReply;
  std::function<F()> close;
  std::function<F()> closeMidFrame;
  std::function<F(size_t copies)> burst;
  // The copies of a burst when none are given; none: the number must be given.
  std::optional<size_t> burstDefault;
};

// The syntax of the shared faults' words (also for the table test and the docs).
[[nodiscard]] const FaultSyntax& delaySyntax();
[[nodiscard]] const FaultSyntax& noReplySyntax();
[[nodiscard]] const FaultSyntax& closeSyntax();
[[nodiscard]] const FaultSyntax& closeMidFrameSyntax();
// A burst's count is optional when the device has a default for it.
[[nodiscard]] FaultSyntax burstSyntax(std::optional<size_t> copiesByDefault);

// The words of the shared faults a device knows.
template <typename F>
std::vector<FaultWord<F>> sharedFaultWords(const SharedFaultMakers<F>& m) {
  std::vector<FaultWord<F>> words;
  if (m.delay) {
    words.push_back(
        {delaySyntax(), [d = m.delay](const FaultArgs& a) { return d(std::chrono::milliseconds(a.number())); }});
  }
  if (m.noReply) words.push_back({noReplySyntax(), [f = m.noReply](const FaultArgs&) { return f(); }});
  if (m.close) words.push_back({closeSyntax(), [f = m.close](const FaultArgs&) { return f(); }});
  if (m.closeMidFrame)
    words.push_back({closeMidFrameSyntax(), [f = m.closeMidFrame](const FaultArgs&) { return f(); }});
  if (m.burst) {
    words.push_back({burstSyntax(m.burstDefault), [f = m.burst, d = m.burstDefault](const FaultArgs& a) {
                       return f(a.numbers.empty() ? d.value_or(1) : static_cast<size_t>(a.number()));
                     }});
  }
  return words;
}

// The index in `words` of the first word named `name`; none when there is none.
template <typename F>
std::optional<size_t> findFaultWord(const std::vector<FaultWord<F>>& words, std::string_view name) {
  for (size_t i = 0; i < words.size(); ++i) {
    for (const auto n : words[i].syntax.names) {
      if (n == name) return i;
    }
  }
  return std::nullopt;
}

// A device's table: its own words, then the shared ones whose names it does not use
// for a fault of its own (a camera's `close` answers first, then closes).
template <typename F>
std::vector<FaultWord<F>> faultWords(std::vector<FaultWord<F>> own, const SharedFaultMakers<F>& shared) {
  const size_t owned = own.size();
  for (auto& word : sharedFaultWords(shared)) {
    bool taken = false;
    for (const auto n : word.syntax.names) taken = taken || findFaultWord(own, n).value_or(owned) < owned;
    if (!taken) own.push_back(std::move(word));
  }
  return own;
}

// A fault to set, and for how many requests; `fault none` gives F{} and 0.
template <typename F>
struct FaultChoice {
  F fault{};
  int count = 0;
};

// Reads what follows `fault` on a console line.
template <typename F>
Result<FaultChoice<F>> parseFault(std::string_view rest, const std::vector<FaultWord<F>>& words, int base = 10) {
  const FaultLine line = splitFaultLine(rest);
  if (line.name == "none") {
    if (!line.args.empty()) return failf("unknown fault; try help");
    return FaultChoice<F>{};
  }
  const auto at = findFaultWord(words, line.name);
  if (!at) return failf("unknown fault; try help");
  auto args = readFaultArgs(words[*at].syntax, line.args, base);
  if (!args) return std::unexpected(args.error());
  return FaultChoice<F>{words[*at].make(*args), line.count};
}

// Sets on `device` the fault a console line asks for (what follows `fault`); returns the
// answer to print, "ok" or the error.
template <typename Device, typename F>
std::string setFaultFromLine(Device& device, std::string_view rest, const std::vector<FaultWord<F>>& words,
                             int base = 10) {
  auto choice = parseFault(rest, words, base);
  if (!choice) return "error: " + choice.error().message;
  device.setFault(std::move(choice->fault), choice->count);
  return "ok";
}

// The help lines of a table, `fault NAME ARGS` padded to `width`, then what it does;
// `fault none` and the note on `once` close it.
[[nodiscard]] std::string faultHelp(std::span<const FaultSyntax> syntaxes, size_t width);
template <typename F>
std::string faultHelp(const std::vector<FaultWord<F>>& words, size_t width) {
  std::vector<FaultSyntax> syntaxes;
  for (const auto& w : words) syntaxes.push_back(w.syntax);
  return faultHelp(syntaxes, width);
}

}  // namespace linesim
