// Headless Chromium (Debian package chromium) for tests that look at pages as a person
// does, driven over the DevTools protocol on a pipe (--remote-debugging-pipe), so nothing
// else listens; and the real JPEGs such pages show.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace browser_test {

using nlohmann::json;
using namespace std::chrono_literals;

inline constexpr const char* kChromium = "/usr/bin/chromium";

// A baseline JPEG of one colour, written with libjpeg.
inline void writeJpeg(const std::filesystem::path& path, uint8_t r, uint8_t g, uint8_t b, int width = 320,
                      int height = 240) {
  FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr jerr{};
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, file);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 85, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<uint8_t> row(static_cast<size_t>(width) * 3);
  for (int x = 0; x < width; ++x) {
    row[x * 3] = r;
    row[x * 3 + 1] = g;
    row[x * 3 + 2] = b;
  }
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::fclose(file);
}

// Chromium started with the DevTools protocol on fds 3 (commands) and 4 (replies).
class Browser {
 public:
  explicit Browser(const std::filesystem::path& profile) {
    int toBrowser[2], fromBrowser[2];
    if (::pipe2(toBrowser, O_CLOEXEC) != 0 || ::pipe2(fromBrowser, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // A process group of its own, so that its helper processes end with it.
      ::setpgid(0, 0);
      ::dup2(toBrowser[0], 3);
      ::dup2(fromBrowser[1], 4);
      const int log = ::open((profile.string() + ".log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (log >= 0) {
        ::dup2(log, 1);
        ::dup2(log, 2);
      }
      const std::string dataDir = "--user-data-dir=" + profile.string();
      ::execl(kChromium, kChromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
              "--disable-background-networking", "--disable-component-update", "--disable-sync",
              "--remote-debugging-pipe", "--window-size=1280,900", dataDir.c_str(), "about:blank",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(toBrowser[0]);
    ::close(fromBrowser[1]);
    in_ = toBrowser[1];
    out_ = fromBrowser[0];
  }
  ~Browser() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
      // The whole group: the network and renderer processes write into the profile
      // directory too, which the test removes next. Wait (a bounded while) until none is left.
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      for (int i = 0; i < 500 && ::kill(-pid_, 0) == 0; ++i) ::usleep(10'000);
    }
  }

  // Sends a command and returns its answer (or an object with "error").
  json call(const std::string& method, json params = json::object(), const std::string& session = "") {
    json message = {{"id", ++lastId_}, {"method", method}, {"params", std::move(params)}};
    if (!session.empty()) message["sessionId"] = session;
    const std::string text = message.dump() + '\0';
    if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return {{"error", "write"}};
    const int id = lastId_;
    return waitFor([id](const json& m) { return m.contains("id") && m["id"] == id; });
  }

  // Reads messages until one satisfies `match`; an {"error": …} object after 90 s.
  template <class Match>
  json waitFor(Match match) {
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (true) {
      const size_t end = buffer_.find('\0');
      if (end != std::string::npos) {
        json message = json::parse(buffer_.substr(0, end), nullptr, false);
        buffer_.erase(0, end + 1);
        if (!message.is_discarded() && match(message)) return message;
        continue;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {{"error", "no answer from chromium"}};
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return {{"error", "chromium closed the pipe"}};
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Opens `url` in the browser's page and waits for its load event; returns the session
  // id for commands to that page, or "" (with the failure added to the test).
  std::string openPage(const std::string& url) {
    const json targets = call("Target.getTargets");
    std::string targetId;
    if (targets.contains("result")) {
      for (const auto& t : targets["result"]["targetInfos"]) {
        if (t["type"] == "page") targetId = t["targetId"];
      }
    }
    if (targetId.empty()) {
      ADD_FAILURE() << "no page target: " << targets.dump();
      return "";
    }
    const json attached = call("Target.attachToTarget", {{"targetId", targetId}, {"flatten", true}});
    if (!attached.contains("result")) {
      ADD_FAILURE() << attached.dump();
      return "";
    }
    const std::string session = attached["result"]["sessionId"];
    call("Page.enable", json::object(), session);
    const json navigated = call("Page.navigate", {{"url", url}}, session);
    if (!navigated.contains("result")) {
      ADD_FAILURE() << navigated.dump();
      return "";
    }
    const json loaded = waitFor([](const json& m) { return m.value("method", "") == "Page.loadEventFired"; });
    if (loaded.contains("error")) ADD_FAILURE() << loaded.dump();
    return session;
  }

  // The value of a script run in the page (promises awaited), or an {"error": …} object.
  json evaluate(const std::string& script, const std::string& session) {
    const json result =
        call("Runtime.evaluate", {{"expression", script}, {"awaitPromise", true}, {"returnByValue", true}}, session);
    if (!result.contains("result")) return {{"error", result}};
    if (result["result"].contains("exceptionDetails")) return {{"error", result["result"]["exceptionDetails"]}};
    return result["result"]["result"].value("value", json());
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int lastId_ = 0;
  std::string buffer_;
};

}  // namespace browser_test
