/*
 * Answers each trigger command in two steps: nextAnswer() decides under sync_.mu what to send, and
 * deliver() then writes it to the connection under that link's writeMu. The decision is copied
 * into an Answer, so a slow or paced send does not keep tests from changing replies or faults. The
 * reply list, fallback, armed fault and command count are shared by all connections, which
 * therefore draw from one list. push() bypasses the list and takes only the write lock. start()
 * must succeed before the methods that use server_ are called.
 */
#include "linesim/scanner/scanner_simulator.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "linesim/common/text_escape.h"

namespace linesim {

// Filled by takeAnswer() and read by deliver() after sync_.mu is released, so it holds copies and
// no references into the simulator's state.
struct ScannerSimulator::Answer {
  bool close = false;
  std::vector<std::string> segments;  // one send each
  std::chrono::milliseconds gap{0};   // pause between two segments
  bool flood = false;
  size_t floodBytes = 0;  // 0: until the connection closes
  std::string floodText;
  std::string summary;  // printed instead of the segments when set
};

const std::vector<FaultWord<ScannerFault>>& scannerFaultWords() {
  using F = ScannerFault;
  using A = FaultArg;
  static const auto words = [] {
    std::vector<FaultWord<F>> own = {
        {{{"batch"}, A::Number, 1, LLONG_MAX, "N", "answer with the next N replies joined into one segment"},
         [](const FaultArgs& a) { return F::batch(static_cast<size_t>(a.number())); }},
        {{{"pieces"}, A::NumberAndMaybe, 1, LLONG_MAX, "N [MS]", "send the reply in pieces of N bytes, MS apart"},
         [](const FaultArgs& a) {
           // The second number is the pause in milliseconds.
           return F::pieces(static_cast<size_t>(a.number()), std::chrono::milliseconds(a.number(1)));
         }},
        {{{"flood"},
          A::OptionalNumber,
          0,
          LLONG_MAX,
          "[BYTES]",
          "send BYTES bytes without a delimiter (default: until the connection closes)"},
         [](const FaultArgs& a) { return F::flood(static_cast<size_t>(a.number())); }},
    };
    // The words for these three come from faultWords(); only the functions that build the
    // scanner's own fault value are supplied here.
    SharedFaultMakers<F> shared;
    shared.noReply = &F::silence;
    shared.close = &F::close;
    shared.burst = &F::burst;
    return faultWords(std::move(own), shared);
  }();
  return words;
}

// options_ is declared before replies_ and fallback_, so it is already filled when they copy from
// it; the moved-from parameter must not be read here.
ScannerSimulator::ScannerSimulator(Options options)
    : options_(std::move(options)),
      replies_(options_.replies.begin(), options_.replies.end()),
      fallback_(options_.fallbackReply) {}

Result<std::unique_ptr<ScannerSimulator>> ScannerSimulator::start(Options options) {
  std::unique_ptr<ScannerSimulator> sim(new ScannerSimulator(std::move(options)));
  // The handler keeps a raw pointer. It stays valid when start() returns, because moving the
  // unique_ptr does not move the simulator.
  auto server = CommandServer::start({sim->options_.host, sim->options_.port, sim->options_.command}, sim->sync_,
                                     [s = sim.get()](Link& link) { return s->deliver(link, s->nextAnswer()); });
  if (!server) return std::unexpected(server.error());
  sim->server_ = std::move(*server);
  return sim;
}

ScannerSimulator::~ScannerSimulator() { stop(); }

void ScannerSimulator::stop() {
  // Comes first so that a deliver() pausing between two pieces gives up instead of holding up the
  // server's stop.
  sync_.requestStop();
  // server_ is null when start() failed and the half-built simulator is destroyed.
  if (server_) server_->stop();
}

void ScannerSimulator::setReplies(std::vector<std::string> replies) {
  MutexLock lock(sync_.mu);
  replies_.assign(std::make_move_iterator(replies.begin()), std::make_move_iterator(replies.end()));
}

void ScannerSimulator::addReply(std::string reply) {
  MutexLock lock(sync_.mu);
  replies_.push_back(std::move(reply));
}

void ScannerSimulator::setFallbackReply(std::string reply) {
  MutexLock lock(sync_.mu);
  fallback_ = std::move(reply);
}

void ScannerSimulator::setFault(ScannerFault fault, int count) {
  MutexLock lock(sync_.mu);
  // An answer already taken keeps its own copy of the fault; the new one counts from the next
  // command.
  fault_.set(std::move(fault), count);
}

size_t ScannerSimulator::commandCount() const {
  MutexLock lock(sync_.mu);
  return commands_;
}

ScannerSimulator::Answer ScannerSimulator::takeAnswer() {
  using Kind = ScannerFault::Kind;
  Answer answer;
  // Counted before the fault is looked at, so commands met with silence, a flood or a close count
  // too.
  ++commands_;
  const ScannerFault fault = fault_.take().value_or(ScannerFault{});
  // A fault that answers no code leaves the list as it is.
  auto nextReply = [this]() REQUIRES(sync_.mu) {
    // The fallback is copied, not used up, so it serves every later command until the list is
    // refilled.
    if (replies_.empty()) return fallback_;
    std::string reply = std::move(replies_.front());
    replies_.pop_front();
    return reply;
  };
  switch (fault.kind) {
    case Kind::None: answer.segments.push_back(nextReply()); break;
    case Kind::Batch: {
      std::string joined;
      // Goes on with the fallback when the list runs short: with "A$" and "B$" left, a count of 3
      // and the default fallback, the segment is "A$B$NoRead$". A count of 0 is treated as 1.
      for (size_t i = 0; i < std::max<size_t>(fault.count, 1); ++i) joined += nextReply();
      answer.segments.push_back(std::move(joined));
      break;
    }
    case Kind::Burst: {
      // Uses up one list entry however many copies are sent.
      const std::string reply = nextReply();
      std::string repeated;
      repeated.reserve(reply.size() * std::max<size_t>(fault.count, 1));
      for (size_t i = 0; i < std::max<size_t>(fault.count, 1); ++i) repeated += reply;
      answer.segments.push_back(std::move(repeated));
      answer.summary = fmt::format("burst of {} x {}", std::max<size_t>(fault.count, 1), escape(reply));
      break;
    }
    case Kind::Pieces: {
      const std::string reply = nextReply();
      // The last piece may be shorter: "ABCDE" in pieces of 2 gives "AB", "CD", "E". The step must
      // not be 0 or the loop would never end; ScannerFault::pieces() raises 0 to 1.
      for (size_t at = 0; at < reply.size(); at += fault.pieceBytes) {
        answer.segments.push_back(reply.substr(at, fault.pieceBytes));
      }
      answer.gap = fault.delay;
      break;
    }
    case Kind::Silence: break;
    case Kind::Flood:
      answer.flood = true;
      answer.floodBytes = fault.floodBytes;
      answer.floodText = fault.text.empty() ? "x" : fault.text;
      break;
    case Kind::Close: answer.close = true; break;
  }
  // An empty reply leaves no segment, so an empty fallback sends nothing and, outside a burst, is
  // logged as silence.
  std::erase_if(answer.segments, [](const std::string& s) { return s.empty(); });
  return answer;
}

ScannerSimulator::Answer ScannerSimulator::nextAnswer() {
  Answer answer;
  size_t number = 0;
  {
    MutexLock lock(sync_.mu);
    answer = takeAnswer();
    // Copied under the same lock as the answer, so the log line keeps this command's number even
    // if another connection counts one meanwhile.
    number = commands_;
  }
  sync_.notify();
  if (server_->logging()) {
    std::string what;
    for (const auto& s : answer.segments) what += (what.empty() ? "" : " | ") + escape(s);
    if (!answer.summary.empty()) what = answer.summary;
    if (answer.flood)
      what = answer.floodBytes == 0 ? "flood without end" : fmt::format("flood of {} bytes", answer.floodBytes);
    if (answer.close) what = "close";
    // Still empty only when there is no segment, summary, flood or close.
    if (what.empty()) what = "silence";
    server_->event(fmt::format("command {}: {}", number, what));
  }
  return answer;
}

// An Answer without segments still makes one pass through the loop, which is how a flood gets
// sent. With a gap, each pass sends one segment; without, the first pass sends them all.
bool ScannerSimulator::deliver(Link& link, const Answer& answer) {
  if (answer.close) return false;
  const size_t count = answer.segments.size();
  const bool paced = answer.gap.count() > 0;
  size_t i = 0;
  do {
    // Waits before taking writeMu, so push() can send between two paced pieces. A false result
    // means the simulator is stopping.
    if (i > 0 && !sync_.pause(answer.gap)) return false;
    MutexLock lock(link.writeMu);
    // Checked again on each pass, since the connection may have closed during the pause.
    if (!link.open) return false;
    // Segments without a gap between them go out under one hold of the lock, so a push
    // cannot come between them.
    for (const size_t end = paced ? std::min(i + 1, count) : count; i < end; ++i) {
      if (!sendAll(link.fd, answer.segments[i])) return false;
    }
    if (i == count && answer.flood) {
      // Built from whole copies of the text, so the pattern runs on unbroken from one chunk to the
      // next.
      std::string chunk;
      while (chunk.size() < 65536) chunk += answer.floodText;
      // Ends when the bytes are out, the peer goes away or stop() shuts the connection down.
      for (size_t sent = 0; answer.floodBytes == 0 || sent < answer.floodBytes;) {
        // The last send is cut to the bytes left: 100000 bytes of "x" go out as 65536 and then
        // 34464.
        const size_t n = answer.floodBytes == 0 ? chunk.size() : std::min(chunk.size(), answer.floodBytes - sent);
        if (!sendAll(link.fd, std::string_view(chunk).substr(0, n))) return false;
        sent += n;
      }
    }
  } while (i < count);
  return true;
}

void ScannerSimulator::push(const std::string& bytes) {
  for (auto& link : server_->links()) {
    MutexLock lock(link->writeMu);
    // After a failed send, shutdown() ends both directions but leaves the descriptor open, so its
    // number cannot be reused while the link still refers to it.
    if (link->open && !sendAll(link->fd, bytes)) ::shutdown(link->fd, SHUT_RDWR);
  }
}

}  // namespace linesim
