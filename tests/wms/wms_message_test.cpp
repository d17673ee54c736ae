#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "wms/proxy_env.h"
#include "wms/undelivered_journal.h"
#include "wms/wms_message.h"

namespace {

TEST(ParseWMSAnswer, ReadsSuccessByTheAnswerRules) {
  struct Case {
    std::string body;
    bool success;
  };
  const std::vector<Case> cases = {
      {R"({"success":true})", true},
      {" \t\r\n{\"success\":true}\n ", true},
      {R"({"Success":true})", true},
      {R"({"SUCCESS":true})", true},
      {R"({"success":false,"Success":true})", true},  // the last one counts
      {R"({"success":true,"success":false})", false},
      {R"({"success":true,"success":null})", false},
      {R"({"success":null})", false},
      {R"({})", false},
      {"null", false},
      {R"({"data":{"success":true}})", false},  // only the top level counts
      {R"({"success":true,"data":{"id":7},"list":[1,"a",null,{"success":"x"}]})", true},
      {R"({"successful":true})", false},
      {"{\"success\":true,\"msg\":\"\xff\xfe\xb2\xe2\"}", true},  // stray bytes in a string
      {R"({"msg":"\u00e9\ud83d\ude00","n":-1.5e300,"success":true})", true},
      // Valid JSON the reader cannot hold: lone escaped surrogates, numbers beyond a double.
      {R"({"a":"\ud800","b":"x\udc00y","c":"\ud800\u0041","success":true})", true},
      {R"({"n":1e400,"success":true,"m":[-1E+999,{"k":2e-999}]})", true},
  };
  for (const auto& c : cases) {
    const Result<bool> got = parseWMSAnswer(c.body);
    ASSERT_TRUE(got.has_value()) << c.body << ": " << got.error().message;
    EXPECT_EQ(*got, c.success) << c.body;
  }
}

TEST(ParseWMSAnswer, RejectsWrongShapesWithTheCause) {
  struct Case {
    std::string body;
    std::string error;  // exact text, or the start of it when ending in "…"
  };
  const std::vector<Case> cases = {
      {R"({"success":"true"})", R"(cannot read a JSON string into member "success", want true, false or null)"},
      {R"({"Success":1})", R"(cannot read a JSON number into member "Success", want true, false or null)"},
      {R"({"success":{}})", R"(cannot read a JSON object into member "success", want true, false or null)"},
      {R"({"success":[true]})", R"(cannot read a JSON array into member "success", want true, false or null)"},
      {R"({"success":1e400})", R"(cannot read a JSON number into member "success", want true, false or null)"},
      {"[true]", "cannot read a JSON array as the answer, want an object or null"},
      {R"("ok")", "cannot read a JSON string as the answer, want an object or null"},
      {"true", "cannot read a JSON boolean as the answer, want an object or null"},
      {"7", "cannot read a JSON number as the answer, want an object or null"},
      {"\xEF\xBB\xBF{\"success\":true}", "invalid byte-order mark at the start of the answer, want a JSON value"},
      {"", "parse error at line 1, column 1: …"},
      {"   ", "parse error at line 1, column 4: …"},
      {R"({"success":true}x)", "parse error at line 1, column 17: …"},
      {R"({"success":true} {})", "parse error at line 1, column 18: …"},
      {R"({"success":true)", "parse error at line 1, column 16: …"},
      {R"({"success":tru})", "parse error at line 1, column 15: …"},
      {"{\"success\":true}\xff", "parse error at line 1, column 17: …"},
      {R"({"success":true,"n":1e400}x)", "parse error at line 1, column 27: …"},
      {R"({"success":true,"m":"\ud800)", "parse error at line 1, column 28: …"},
      {"<html>502</html>", "parse error at line 1, column 1: …"},
  };
  for (const auto& c : cases) {
    const Result<bool> got = parseWMSAnswer(c.body);
    ASSERT_FALSE(got.has_value()) << c.body;
    if (c.error.ends_with("…")) {
      const std::string start = c.error.substr(0, c.error.size() - std::string("…").size());
      EXPECT_TRUE(got.error().message.starts_with(start)) << c.body << ": " << got.error().message;
    } else {
      EXPECT_EQ(got.error().message, c.error) << c.body;
    }
  }
}

TEST(ParseWMSAnswer, SurvivesDeepNestingAndLongBodies) {
  std::string deep = R"({"a":)" + std::string(200000, '[') + std::string(200000, ']') + R"(,"success":true})";
  const Result<bool> got = parseWMSAnswer(deep);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_TRUE(*got);
  EXPECT_FALSE(parseWMSAnswer(std::string(200000, '[')).has_value());
}

TEST(MaskUrlPassword, HidesOnlyThePassword) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://user:secret@wms.local:8080/api?x=1", "http://user:xxxxx@wms.local:8080/api?x=1"},
      {"https://user:p@ss:w@rd@host/p", "https://user:xxxxx@host/p"},
      {"http://user:@host/", "http://user:xxxxx@host/"},
      {"http://user@host/a:b@c", "http://user@host/a:b@c"},
      {"http://host:80/path?q=a:b@c", "http://host:80/path?q=a:b@c"},
      {"", ""},
      {"not a url", "not a url"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(maskUrlPassword(in), out) << in;
}

TEST(ChooseProxy, UpperCaseFirstThenLowerCaseBySchemeWithNoProxy) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string scheme, proxy, noProxy;
  };
  const std::vector<Case> cases = {
      {{}, "http", "", ""},
      {{{"HTTP_PROXY", "http://up:1"}}, "http", "http://up:1", ""},
      {{{"http_proxy", "http://low:1"}}, "http", "http://low:1", ""},
      {{{"HTTP_PROXY", "http://up:1"}, {"http_proxy", "http://low:1"}}, "http", "http://up:1", ""},
      {{{"HTTP_PROXY", ""}, {"http_proxy", "http://low:1"}}, "http", "http://low:1", ""},
      {{{"HTTP_PROXY", "http://up:1"}}, "https", "", ""},
      {{{"HTTPS_PROXY", "http://s:1"}, {"HTTP_PROXY", "http://up:1"}}, "https", "http://s:1", ""},
      {{{"https_proxy", "http://s:2"}}, "HTTPS", "http://s:2", ""},
      {{{"HTTP_PROXY", "http://up:1"}, {"NO_PROXY", "wms.local"}, {"no_proxy", "x"}},
       "http",
       "http://up:1",
       "wms.local"},
      {{{"HTTP_PROXY", "http://up:1"}, {"no_proxy", "*"}}, "http", "http://up:1", "*"},
  };
  for (const auto& c : cases) {
    const ProxyChoice got = chooseProxy(c.scheme, [&](const char* name) -> const char* {
      const auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(got.proxy, c.proxy) << c.scheme;
    EXPECT_EQ(got.noProxy, c.noProxy) << c.scheme;
  }
}

TEST(UndeliveredLine, IsOneJsonLineWithLocalTime) {
  const char* oldTz = std::getenv("TZ");
  const std::string saved = oldTz == nullptr ? "" : oldTz;
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  // 2026-12-16T16:04:05Z is 00:04:05 on the 17th in UTC+8.
  const UndeliveredReport report{std::chrono::system_clock::from_time_t(1797437045), "C\"1\n", "A-01",
                                 "http://pics/1.jpg?a=1&b=2", "HTTP请求失败: refused"};
  EXPECT_EQ(undeliveredLine(report),
            "{\"time\":\"2026-12-17 00:04:05\",\"containerCode\":\"C\\\"1\\n\",\"locationCode\":\"A-01\","
            "\"pictureUrl\":\"http://pics/1.jpg?a=1\\u0026b=2\",\"error\":\"HTTP请求失败: refused\"}\n");
  if (oldTz == nullptr) {
    unsetenv("TZ");
  } else {
    setenv("TZ", saved.c_str(), 1);
  }
  tzset();
}

// New lines carry the container's trigger time; lines of older versions read as before.
TEST(UndeliveredLine, CarriesTheTriggerAndOldLinesReadWithout) {
  const UndeliveredReport report{std::chrono::system_clock::from_time_t(1797437045), "C1", "A-01", "", "x",
                                 1797437042123};
  const std::string line = undeliveredLine(report);
  EXPECT_TRUE(line.ends_with(R"("error":"x","trigger":1797437042123})"
                             "\n"))
      << line;
  auto entry = parseUndeliveredLine(line);
  ASSERT_TRUE(entry) << entry.error().message;
  EXPECT_EQ(entry->triggerMs, 1797437042123);
  EXPECT_EQ(entry->containerCode, "C1");

  entry = parseUndeliveredLine(R"({"time":"2026-12-17 00:04:05","containerCode":"C1","locationCode":"A-01"})");
  ASSERT_TRUE(entry) << entry.error().message;
  EXPECT_FALSE(entry->triggerMs.has_value());
  EXPECT_TRUE(entry->time.has_value());
}

}  // namespace
