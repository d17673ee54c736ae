// One WMS report round trip to the loopback simulator, beside a plain libcurl POST of the
// same request bytes (line, headers, body) with a reused handle: the difference is the client's own overhead (request
// encoding, logging, answer judging). Target: ReportBarcode at most 1.2x the plain POST.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <memory>
#include <string>

#include "core/clock.h"
#include "linesim/wms/wms_sim.h"
#include "log/logger.h"
#include "wms/wms_client.h"
#include "wms/wms_message.h"

namespace {

// Takes log lines and drops them, so the formatting cost is measured but not the disk.
class DiscardSink final : public LogSink {
 public:
  Status write(std::string_view) override { return {}; }
};

constexpr std::string_view kBarcode = "CN20261217000123";
constexpr std::string_view kLocCode = "DOCK-07";
constexpr std::string_view kPicture = "http://127.0.0.1:8080/20261217/20261217-000405.jpg";

std::unique_ptr<linesim::WmsSimulator> startSimulator(benchmark::State& state) {
  auto sim = linesim::WmsSimulator::start();
  if (!sim) {
    state.SkipWithError(sim.error().message.c_str());
    return nullptr;
  }
  (*sim)->setDefault(linesim::WmsAnswer::reply(200, R"({"success":true,"message":"ok"})"));
  return std::move(*sim);
}

void BM_ReportBarcode(benchmark::State& state) {
  auto sim = startSimulator(state);
  if (!sim) return;
  Config config;
  config.WMS.APIURL = sim->url();
  config.WMS.LocCode = std::string(kLocCode);
  Logger logger(Clock::real());
  logger.setOutput(std::make_shared<DiscardSink>());
  WMSClient client(config, logger);
  for (auto _ : state) {
    if (const Status s = client.ReportBarcode(kBarcode, kPicture); !s) {
      state.SkipWithError(s.error().message.c_str());
      break;
    }
    // Keep the simulator's record from growing through the run.
    if (sim->requestCount() > 1000) sim->clearRequests();
  }
}
BENCHMARK(BM_ReportBarcode)->UseRealTime();

size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

void BM_PlainCurlPost(benchmark::State& state) {
  auto sim = startSimulator(state);
  if (!sim) return;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* easy = curl_easy_init();
  const std::string url = sim->url();
  const std::string body = encodeWMSRequest(kBarcode, kLocCode, kPicture);
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Expect:");
  std::string answer;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // The same request line and headers as the client sends.
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "scanbridge");
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
  for (auto _ : state) {
    answer.clear();
    const CURLcode rc = curl_easy_perform(easy);
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    if (rc != CURLE_OK || code != 200) {
      state.SkipWithError(curl_easy_strerror(rc));
      break;
    }
    benchmark::DoNotOptimize(answer.data());
    if (sim->requestCount() > 1000) sim->clearRequests();
  }
  curl_easy_cleanup(easy);
  curl_slist_free_all(headers);
}
BENCHMARK(BM_PlainCurlPost)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
