/*
 * Turns the text after `fault` on a console line into a name, arguments and a request count,
 * checks the arguments against a syntax entry, and prints such entries as help. parseFault() in
 * the header ties the steps together: splitFaultLine() runs first, the name picks an entry, then
 * readFaultArgs() checks the arguments against it. Nothing is kept between calls except the
 * constant syntax entries, and arguments that do not fit come back as an error Result.
 */
#include "linesim/common/fault.h"

#include <cctype>

#include <fmt/format.h>

#include "linesim/common/console.h"

namespace linesim {
namespace {

// The cast matters: std::isspace is undefined for a negative char, which a byte above 0x7F becomes
// where char is signed.
bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string_view skipSpace(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  return text;
}

std::vector<std::string_view> splitWords(std::string_view text) {
  std::vector<std::string_view> words;
  for (text = skipSpace(text); !text.empty(); text = skipSpace(text)) {
    size_t end = 0;
    while (end < text.size() && !isSpace(text[end])) ++end;
    words.push_back(text.substr(0, end));
    text.remove_prefix(end);
  }
  return words;
}

}  // namespace

FaultLine splitFaultLine(std::string_view rest) {
  rest = skipSpace(rest);
  size_t end = 0;
  while (end < rest.size() && !isSpace(rest[end])) ++end;
  FaultLine line;
  line.name = std::string(rest.substr(0, end));
  std::string_view args = skipSpace(rest.substr(end));
  // `once` is the last word: alone, or after a space.
  if (args == "once") {
    args = {};
    line.count = 1;
  } else if (args.size() > 5 && args.ends_with("once") && isSpace(args[args.size() - 5])) {
    // Takes off the word and one space before it: `200 once` becomes `200`. The size test keeps
    // the index in range, and the space test leaves text such as `xonce` whole.
    args.remove_suffix(5);
    line.count = 1;
  }
  line.args = std::string(args);
  return line;
}

Result<FaultArgs> readFaultArgs(const FaultSyntax& syntax, std::string_view args, int base) {
  FaultArgs out;
  const auto unknown = [] { return failf("unknown fault; try help"); };
  switch (syntax.arg) {
    case FaultArg::None:
      if (!skipSpace(args).empty()) return unknown();
      return out;
    case FaultArg::Text:
      if (args.empty()) return unknown();
      out.text = std::string(args);
      return out;
    case FaultArg::OptionalText: out.text = std::string(args); return out;
    case FaultArg::Number:
    case FaultArg::OptionalNumber:
    case FaultArg::NumberAndMaybe: break;
  }
  const auto words = splitWords(args);
  for (const auto word : words) {
    long long v = 0;
    if (!parseNumber(word, v, 0, LLONG_MAX, base)) return failf("'{}' is not a number; try help", word);
    out.numbers.push_back(v);
  }
  const size_t least = syntax.arg == FaultArg::OptionalNumber ? 0 : 1;
  const size_t most = syntax.arg == FaultArg::NumberAndMaybe ? 2 : 1;
  if (out.numbers.size() < least || out.numbers.size() > most) return unknown();
  // Only the first number is held to the entry's range, and a missing optional number skips the
  // check. With burst's range of 1 to 1000000, `0` is refused.
  if (!out.numbers.empty() && (out.numbers[0] < syntax.min || out.numbers[0] > syntax.max)) return unknown();
  return out;
}

const FaultSyntax& delaySyntax() {
  static const FaultSyntax s{{"delay"}, FaultArg::Number, 0, 65535, "MS", "answer normally, MS milliseconds late"};
  return s;
}

const FaultSyntax& noReplySyntax() {
  static const FaultSyntax s{{"noreply", "silence"}, FaultArg::None, 0, 0, "", "take the request, never answer"};
  return s;
}

const FaultSyntax& closeSyntax() {
  static const FaultSyntax s{{"close"}, FaultArg::None, 0, 0, "", "close the connection instead of answering"};
  return s;
}

const FaultSyntax& closeMidFrameSyntax() {
  static const FaultSyntax s{
      {"midframe"}, FaultArg::None, 0, 0, "", "send the first bytes of the reply, then close the connection"};
  return s;
}

// Returned by value, unlike the entries above, because the usage and help text depend on the
// device's default.
FaultSyntax burstSyntax(std::optional<size_t> copiesByDefault) {
  FaultSyntax s{
      {"burst"}, FaultArg::Number, 1, 1000000, "N", "the reply N times over in one segment (N up to 1000000)"};
  if (copiesByDefault) {
    s.arg = FaultArg::OptionalNumber;
    s.usage = "[N]";
    s.help = fmt::format("the reply N times over in one segment (N up to 1000000, default {})", *copiesByDefault);
  }
  return s;
}

std::string faultHelp(std::span<const FaultSyntax> syntaxes, size_t width) {
  std::string out;
  const auto line = [&](std::string head, std::string_view text) {
    // The head needs at least one space after it. With width 20, `  fault delay MS` (16
    // characters) is padded to 20, while `  fault noreply | silence` (25) gets a line of its own
    // and its text follows on the next line after 20 spaces.
    if (head.size() + 1 > width) {
      out += head + "\n";
      head.clear();
    }
    head.resize(width, ' ');
    out += head;
    out += text;
    out += "\n";
  };
  for (const auto& s : syntaxes) {
    std::string head = "  fault ";
    for (size_t i = 0; i < s.names.size(); ++i) head += (i > 0 ? " | " : "") + std::string(s.names[i]);
    if (!s.usage.empty()) head += " " + s.usage;
    line(std::move(head), s.help);
  }
  line("", "(add 'once' at the end of a fault for the next request only)");
  line("  fault none", "behave again");
  return out;
}

}  // namespace linesim
