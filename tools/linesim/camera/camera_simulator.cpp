#include "linesim/camera/camera_simulator.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "linesim/camera/shot_image.h"
#include "linesim/common/text_escape.h"

namespace linesim {

struct CameraSimulator::Answer {
  bool silent = false;
  std::string bytes;
  std::string later;  // split reply: the second segment
  std::chrono::milliseconds laterDelay{0};
  bool close = false;
  bool stream = false;
  std::string streamText;
};

namespace {

// Creates `dir` and its missing parents.
bool makeDirs(const std::string& dir) {
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i < dir.size() && dir[i] != '/') continue;
    const std::string prefix = dir.substr(0, i);
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

}  // namespace

const std::vector<FaultWord<CameraFault>>& cameraFaultWords() {
  using F = CameraFault;
  using A = FaultArg;
  using std::chrono::milliseconds;
  static const auto words = [] {
    std::vector<FaultWord<F>> own = {
        {{{"wrong"}, A::Text, 0, 0, "TEXT", "answer TEXT instead of the reply"},
         [](const FaultArgs& a) { return F::wrongReply(unescape(a.text)); }},
        {{{"split"},
          A::OptionalNumber,
          0,
          LLONG_MAX,
          "[MS]",
          "the reply in two segments, the second MS later (default: with the next answer)"},
         [](const FaultArgs& a) { return F::splitReply(0, milliseconds(a.number())); }},
        {{{"trailing"}, A::Text, 0, 0, "TEXT", "send TEXT right after the reply"},
         [](const FaultArgs& a) { return F::trailing(unescape(a.text)); }},
        {{{"silence"}, A::None, 0, 0, "", "never answer, take no photo"},
         [](const FaultArgs&) { return F::silence(); }},
        {{{"close"}, A::None, 0, 0, "", "close the connection after each reply"},
         [](const FaultArgs&) { return F::closeAfterReply(); }},
        {{{"stream"},
          A::OptionalText,
          0,
          0,
          "[TEXT]",
          "instead of answering, send TEXT (or the reply) again and again"},
         [](const FaultArgs& a) { return F::stream(unescape(a.text)); }},
        {{{"nofile"}, A::None, 0, 0, "", "answer, but write no photo"}, [](const FaultArgs&) { return F::noFile(); }},
        {{{"late"},
          A::OptionalNumber,
          0,
          LLONG_MAX,
          "[MS]",
          "write the photo MS after the reply (default: on 'release')"},
         [](const FaultArgs& a) { return F::lateFile(milliseconds(a.number())); }},
        {{{"wrongdir"}, A::Text, 0, 0, "NAME", "write the photo into sub-directory NAME"},
         [](const FaultArgs& a) { return F::wrongSubdir(a.text); }},
        {{{"old"}, A::Number, 0, LLONG_MAX, "SECONDS", "date the photo SECONDS in the past"},
         [](const FaultArgs& a) { return F::oldFile(std::chrono::seconds(a.number())); }},
    };
    SharedFaultMakers<F> shared;
    shared.burst = &F::burst;
    shared.burstDefault = F::kBurstCopies;
    return faultWords(std::move(own), shared);
  }();
  return words;
}

Result<std::unique_ptr<CameraSimulator>> CameraSimulator::start(Options options) {
  std::unique_ptr<CameraSimulator> sim(new CameraSimulator(std::move(options)));
  if (!sim->options_.watchDir.empty()) {
    const std::string dir = sim->options_.watchDir + "/" + sim->options_.subdir;
    if (!makeDirs(dir)) return failf("mkdir {}: {}", dir, errnoText(errno));
  }
  auto server = CommandServer::start({sim->options_.host, sim->options_.port, sim->options_.command}, sim->sync_,
                                     [s = sim.get()](Link& link) { return s->deliver(link, s->takeShot()); });
  if (!server) return std::unexpected(server.error());
  sim->server_ = std::move(*server);
  return sim;
}

CameraSimulator::~CameraSimulator() { stop(); }

void CameraSimulator::stop() {
  sync_.requestStop();
  if (server_) server_->stop();
  std::thread timer;
  {
    MutexLock lock(sync_.mu);
    timer.swap(timer_);
  }
  if (timer.joinable()) timer.join();
}

void CameraSimulator::runTimer() {
  for (;;) {
    PhotoFile file;
    {
      MutexLock lock(sync_.mu);
      for (;;) {
        if (sync_.stopping()) return;
        if (scheduled_.empty()) {
          sync_.wait();
          continue;
        }
        auto next = std::min_element(scheduled_.begin(), scheduled_.end(),
                                     [](const auto& a, const auto& b) { return a.first < b.first; });
        if (std::chrono::steady_clock::now() < next->first) {
          sync_.waitUntil(next->first);
          continue;
        }
        file = std::move(next->second);
        scheduled_.erase(next);
        break;
      }
    }
    writePhoto(file);
  }
}

void CameraSimulator::setReply(std::string reply) {
  MutexLock lock(sync_.mu);
  reply_ = std::move(reply);
}

void CameraSimulator::setFault(CameraFault fault, int count) {
  MutexLock lock(sync_.mu);
  fault_.set(std::move(fault), count);
}

std::vector<CameraSimulator::ShotRecord> CameraSimulator::shots() const {
  MutexLock lock(sync_.mu);
  return shots_;
}

size_t CameraSimulator::shotCount() const {
  MutexLock lock(sync_.mu);
  return shots_.size();
}

void CameraSimulator::setShotObserver(std::function<void(uint64_t)> observer) {
  MutexLock lock(sync_.mu);
  observer_ = std::move(observer);
}

CameraSimulator::Answer CameraSimulator::takeShot() {
  using Kind = CameraFault::Kind;
  CameraFault fault;
  std::string reply;
  uint64_t number = 0;
  std::function<void(uint64_t)> observer;
  {
    MutexLock lock(sync_.mu);
    number = shots_.size() + 1;
    shots_.push_back(ShotRecord{number, {}, {}});
    fault = fault_.take().value_or(CameraFault{});
    reply = reply_;
    observer = observer_;
  }
  sync_.notify();
  event(fmt::format("shot {}", number));
  if (observer) observer(number);

  Answer answer;
  if (fault.kind == Kind::Silence) {
    answer.silent = true;
    event(fmt::format("shot {}: silent, no photo", number));
    return answer;
  }

  // The photo.
  PhotoFile file;
  file.number = number;
  file.subdir = fault.kind == Kind::WrongSubdir ? fault.text : options_.subdir;
  file.age = fault.kind == Kind::OldFile ? fault.age : std::chrono::seconds(0);
  auto jpeg = renderShotJpeg(number);
  if (!jpeg) event(fmt::format("shot {}: {}", number, jpeg.error().message));
  const bool writes = jpeg && !options_.watchDir.empty() && fault.kind != Kind::NoFile;
  if (writes) {
    file.jpeg = std::move(*jpeg);
    MutexLock lock(sync_.mu);
    shots_[number - 1].path = fmt::format("{}/{}/IMG_{:06}.jpg", options_.watchDir, file.subdir, number);
    if (options_.keepJpegs) shots_[number - 1].jpeg = file.jpeg;
  }
  const std::chrono::milliseconds delay = fault.kind == Kind::LateFile ? fault.delay : options_.fileDelay;
  if (!writes) {
    event(fmt::format("shot {}: no photo", number));
  } else if (fault.kind == Kind::LateFile && delay.count() == 0) {
    MutexLock lock(sync_.mu);
    held_.push_back(std::move(file));
  } else if (delay.count() > 0) {
    {
      MutexLock lock(sync_.mu);
      if (!sync_.stopping()) {
        scheduled_.push_back({std::chrono::steady_clock::now() + delay, std::move(file)});
        if (!timer_.joinable()) timer_ = std::thread([this] { runTimer(); });
      }
    }
    sync_.notify();
  } else {
    writePhoto(file);
  }

  // The reply.
  switch (fault.kind) {
    case Kind::WrongReply: answer.bytes = fault.text; break;
    case Kind::SplitReply: {
      const size_t at = std::min(fault.splitAt == 0 ? reply.size() / 2 : fault.splitAt, reply.size());
      answer.bytes = reply.substr(0, at);
      answer.later = reply.substr(at);
      answer.laterDelay = fault.delay;
      break;
    }
    case Kind::TrailingBytes: answer.bytes = reply + fault.text; break;
    case Kind::CloseAfterReply:
      answer.bytes = reply;
      answer.close = true;
      break;
    case Kind::Stream:
      answer.stream = true;
      answer.streamText = fault.text.empty() ? reply : fault.text;
      break;
    case Kind::Burst:
      answer.bytes.reserve(reply.size() * fault.copies);
      for (size_t i = 0; i < fault.copies; ++i) answer.bytes += reply;
      break;
    default: answer.bytes = reply; break;
  }
  return answer;
}

void CameraSimulator::writePhoto(const PhotoFile& file) {
  const std::string dir = options_.watchDir + "/" + file.subdir;
  const std::string name = fmt::format("IMG_{:06}.jpg", file.number);
  const std::string path = dir + "/" + name;
  // Written under a name that no scan takes for a photo, then renamed in one step.
  const std::string temp = dir + "/." + name + ".part";
  auto failed = [&](std::string_view what) {
    event(fmt::format("shot {}: {} {}: {}", file.number, what, path, errnoText(errno)));
  };
  if (!makeDirs(dir)) return failed("mkdir");
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return failed("open");
  bool ok = true;
  for (size_t done = 0; ok && done < file.jpeg.size();) {
    const ssize_t n = ::write(fd, file.jpeg.data() + done, file.jpeg.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      ok = false;
    }
  }
  if (ok && (options_.clock != nullptr || file.age.count() != 0)) {
    const auto now = options_.clock != nullptr ? options_.clock->now() : std::chrono::system_clock::now();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>((now - file.age).time_since_epoch());
    const auto secs = std::chrono::floor<std::chrono::seconds>(ns);
    const timespec times[2] = {{0, UTIME_OMIT},
                               {static_cast<time_t>(secs.count()), static_cast<long>((ns - secs).count())}};
    ok = ::futimens(fd, times) == 0;
  }
  if (::close(fd) != 0) ok = false;
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    failed("write");
    (void)::unlink(temp.c_str());
    return;
  }
  event(fmt::format("shot {}: photo {}", file.number, path));
}

size_t CameraSimulator::releaseHeldFiles() {
  std::vector<PhotoFile> files;
  {
    MutexLock lock(sync_.mu);
    files.swap(held_);
  }
  for (const auto& f : files) writePhoto(f);
  return files.size();
}

bool CameraSimulator::deliver(Link& link, const Answer& answer) {
  if (answer.silent) return true;
  {
    MutexLock lock(link.writeMu);
    if (!link.open) return false;
    std::string out = std::exchange(link.held, {}) + answer.bytes;
    if (!answer.later.empty() && answer.laterDelay.count() == 0) link.held = answer.later;
    if (!sendAll(link.fd, out)) return false;
  }
  if (!answer.later.empty() && answer.laterDelay.count() > 0) {
    if (!sync_.pause(answer.laterDelay)) return false;
    MutexLock lock(link.writeMu);
    if (!link.open || !sendAll(link.fd, answer.later)) return false;
  }
  if (answer.close) return false;
  if (answer.stream) {
    // Ends when the peer goes away or stop() shuts the connection down.
    while (!answer.streamText.empty() && sendAll(link.fd, answer.streamText)) {
    }
    return false;
  }
  return true;
}

void CameraSimulator::shoot() {
  const Answer answer = takeShot();
  for (auto& link : server_->links()) {
    if (!deliver(*link, answer)) link->shutdown();
  }
}

}  // namespace linesim
