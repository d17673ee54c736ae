// The real service binary in "scanner" mode with a barcode pattern that does not compile:
// it ends at start with status 1, the cause on standard error and the fatal line as the
// log's last line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/service_process.h"

namespace {

using namespace std::chrono_literals;

TEST(ScannerService, PatternThatDoesNotCompileEndsTheProcess) {
  struct Case {
    std::string regex;  // as a JSON string body
    std::string cause;  // the pattern compiler's message
  };
  const std::vector<Case> cases = {
      {R"(^(\\d+$)", R"(missing ): ^(\d+$)"},
      {R"([z-a])", "invalid character class range: z-a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.regex);
    TempDir work;
    writeFile(work.path() / "config.json",
              R"({"protocol":"scanner","scanner":{"host":"127.0.0.1","port":1,"scanner_host":"127.0.0.1",)"
              R"("scanner_port":1,"barcode_regex":")" +
                  c.regex + R"("},"log":{"directory":"./logs"}})");
    ServiceProcess service(SCANBRIDGE_BINARY, work.path());
    auto end = service.waitExit(30s);
    ASSERT_TRUE(end.has_value()) << "service did not exit";
    EXPECT_TRUE(end->exited) << "ended by signal " << end->status;
    EXPECT_EQ(end->status, 1);
    EXPECT_EQ(service.out(), "");
    // Whoever started it by hand sees why on the console.
    EXPECT_EQ(service.err(), "ScannerConnector.Start 编译条码正则表达式失败: " + c.cause + "\n");
    std::vector<std::string> lines;
    const std::string log = readFile(work.path() / "logs" / "main.log");
    for (size_t start = 0, stop; (stop = log.find('\n', start)) != std::string::npos; start = stop + 1) {
      const auto line = nlohmann::json::parse(log.substr(start, stop - start));
      lines.push_back(line.value("level", "") + " " + line.value("msg", ""));
    }
    ASSERT_GE(lines.size(), 2u) << log;
    EXPECT_EQ(lines[lines.size() - 2], "info ScannerConnector.Start 扫码枪模式启动");
    EXPECT_EQ(lines.back(), "fatal ScannerConnector.Start 编译条码正则表达式失败: " + c.cause);
  }
}

}  // namespace
