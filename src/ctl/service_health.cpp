#include "ctl/service_health.h"

#include <span>
#include <string_view>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "net/tcp_stream.h"

namespace {

// A health answer is a few hundred bytes; anything past this is not one.
constexpr size_t kMaxAnswer = 64 * 1024;

// The address to reach a listener bound to `host`: a wildcard is reached on loopback.
std::string reachableHost(const std::string& host) {
  if (host.empty() || host == "0.0.0.0") return "127.0.0.1";
  if (host == "::") return "::1";
  return host;
}

}  // namespace

Result<int64_t> heldInRunningService(const Config& config, std::chrono::milliseconds timeout) {
  if (!config.Metrics.Enabled) return fail("metrics.enabled is false");
  const std::string host = reachableHost(config.Metrics.Host);
  const std::string endpoint = net::endpointText(host, config.Metrics.Port);
  const net::Deadline deadline = net::deadlineIn(timeout);
  auto stream = net::TcpStream::connect(host, config.Metrics.Port, timeout);
  if (!stream) return failf("no answer from {}: {}", endpoint, stream.error().message);
  // HTTP/1.0: the listener closes the connection after its answer, which ends the read.
  const std::string request = "GET /healthz HTTP/1.0\r\nHost: " + endpoint + "\r\n\r\n";
  if (Status sent = stream->writeAll(request, deadline); !sent) {
    return failf("no answer from {}: {}", endpoint, sent.error().message);
  }
  std::string answer;
  uint8_t buffer[4096];
  for (;;) {
    const Result<size_t> got = stream->readSome(std::span<uint8_t>(buffer, sizeof buffer), deadline);
    if (!got) {
      if (stream->peerClosed()) break;
      return failf("no answer from {}: {}", endpoint, got.error().message);
    }
    answer.append(reinterpret_cast<const char*>(buffer), *got);
    if (answer.size() > kMaxAnswer) return failf("unexpected answer from {}: over {} bytes", endpoint, kMaxAnswer);
  }
  // 200 and 503 (a stalled station) both carry the body.
  const std::string_view text(answer);
  const size_t bodyAt = text.find("\r\n\r\n");
  if (!text.starts_with("HTTP/1.") || bodyAt == std::string_view::npos) {
    return failf("unexpected answer from {}: not HTTP", endpoint);
  }
  const nlohmann::json body = nlohmann::json::parse(text.substr(bodyAt + 4), nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("backlog") || !body["backlog"].is_object() ||
      !body["backlog"].contains("held") || !body["backlog"]["held"].is_number_integer()) {
    return failf("unexpected answer from {}: no backlog.held in its /healthz", endpoint);
  }
  return body["backlog"]["held"].get<int64_t>();
}

std::string heldInMemoryLine(const Config& config) {
  const Result<int64_t> held = heldInRunningService(config);
  if (!held) return fmt::format("held in memory: unknown ({})\n", held.error().message);
  return fmt::format("held in memory: {}\n", *held);
}
