/*
 * Checks the rules that turn request headers into an HTTP answer: which byte ranges to send,
 * whether a condition ends in 304 or 412, how dates are read and written, and which content type a
 * path gets. The functions are called directly with header text, a file size or a modification
 * time, so no server or file is needed. Most tests are tables of cases, and each failure names the
 * header or the number of its case.
 */
#include "http/http_headers.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using http::ByteRange;
using http::RangeKind;

// The expected ranges are pairs of offset and length, not first and last byte: "bytes=0-9" is {0,
// 10}.
struct RangeCase {
  std::string header;
  uint64_t size;
  RangeKind kind;
  std::vector<ByteRange> ranges;
};

// INSTANTIATE_TEST_SUITE_P registers these cases as Headers/PlanRanges, so the plain TEST further
// down can use the name PlanRanges as well.
class PlanRanges : public ::testing::TestWithParam<RangeCase> {};

TEST_P(PlanRanges, FollowsTheRangeHeader) {
  const RangeCase& c = GetParam();
  const http::RangePlan plan = http::planRanges(c.header, c.size);
  EXPECT_EQ(plan.kind, c.kind) << c.header;
  EXPECT_EQ(plan.ranges, c.ranges) << c.header;
}

// The ends of a range are inclusive and are cut to the file: of 1000 bytes, "990-" leaves 10, "-5"
// starts at 995, and "900-5000" stops at the end with 100. A suffix longer than the file gives all
// of it, still as Partial. Unit case, spaces and empty list items do not matter. A number too
// large for 64 bits counts as beyond the end, not as malformed. Asking for 0-999 twice adds up to
// 2000 bytes, more than the file, so it goes out whole.
INSTANTIATE_TEST_SUITE_P(
    Headers, PlanRanges,
    ::testing::Values(
        RangeCase{"", 1000, RangeKind::Whole, {}}, RangeCase{"bytes=0-9", 1000, RangeKind::Partial, {{0, 10}}},
        RangeCase{"bytes=990-", 1000, RangeKind::Partial, {{990, 10}}},
        RangeCase{"bytes=-5", 1000, RangeKind::Partial, {{995, 5}}},
        RangeCase{"bytes=-5000", 1000, RangeKind::Partial, {{0, 1000}}},
        RangeCase{"bytes=900-5000", 1000, RangeKind::Partial, {{900, 100}}},
        RangeCase{"Bytes = 1-1 ,, 3-4", 1000, RangeKind::Partial, {{1, 1}, {3, 2}}},
        RangeCase{"bytes=0-1,10-11", 1000, RangeKind::Partial, {{0, 2}, {10, 2}}},
        // Unsatisfiable ranges drop out; none left is a 416.
        RangeCase{"bytes=5000-,0-0", 1000, RangeKind::Partial, {{0, 1}}},
        RangeCase{"bytes=1000-", 1000, RangeKind::Unsatisfiable, {}},
        RangeCase{"bytes=-0", 1000, RangeKind::Unsatisfiable, {}},
        RangeCase{"bytes=0-", 0, RangeKind::Unsatisfiable, {}},
        RangeCase{"bytes=99999999999999999999999-", 1000, RangeKind::Unsatisfiable, {}},
        // Malformed headers and other units are ignored: the file goes out whole.
        RangeCase{"bytes=abc", 1000, RangeKind::Whole, {}}, RangeCase{"bytes=5-1", 1000, RangeKind::Whole, {}},
        RangeCase{"bytes=-", 1000, RangeKind::Whole, {}}, RangeCase{"bytes=1-2-3", 1000, RangeKind::Whole, {}},
        RangeCase{"bytes=", 1000, RangeKind::Whole, {}}, RangeCase{"items=0-1", 1000, RangeKind::Whole, {}},
        RangeCase{"bytes 0-1", 1000, RangeKind::Whole, {}},
        // Ranges adding up to more than the file are not worth a multipart answer.
        RangeCase{"bytes=0-999,0-999", 1000, RangeKind::Whole, {}}));

TEST(PlanRanges, TooManyRangesSendTheWholeFile) {
  std::string header = "bytes=";
  // 101 ranges of one byte add up to 101 of 1000 bytes, so only their number can be the reason for
  // sending the whole file. The trailing comma is just an empty item.
  for (int i = 0; i < 101; ++i) header += std::to_string(i) + "-" + std::to_string(i) + ",";
  EXPECT_EQ(http::planRanges(header, 1000).kind, RangeKind::Whole);
}

TEST(HttpDate, ParsesTheThreeFormsAndFormatsTheFirst) {
  constexpr int64_t kTime = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  EXPECT_EQ(http::parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), kTime);
  // The two-digit year 94 has to be read as 1994.
  EXPECT_EQ(http::parseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"), kTime);
  // This form pads a one-digit day with a second space.
  EXPECT_EQ(http::parseHttpDate("Sun Nov  6 08:49:37 1994"), kTime);
  EXPECT_EQ(http::formatHttpDate(kTime), "Sun, 06 Nov 1994 08:49:37 GMT");
  // A date is taken whole or not at all: a missing GMT, text after it or a day 32 gives nullopt.
  for (const char* bad : {"", "yesterday", "Sun, 06 Nov 1994 08:49:37", "Sun, 06 Nov 1994 08:49:37 GMT x",
                          "Sun, 32 Nov 1994 08:49:37 GMT"}) {
    EXPECT_EQ(http::parseHttpDate(bad), std::nullopt) << bad;
  }
}

TEST(Preconditions, DecideBetween412And304AndProceed) {
  constexpr int64_t kMtime = 784111777;
  // HTTP dates count whole seconds, so one second either way is the closest a header can come to
  // kMtime without being equal.
  const std::string at = "Sun, 06 Nov 1994 08:49:37 GMT";
  const std::string before = "Sun, 06 Nov 1994 08:49:36 GMT";
  const std::string after = "Sun, 06 Nov 1994 08:49:38 GMT";
  using P = http::Precondition;
  // Each case: the headers as name/value pairs, and the outcome.
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    P expected;
  };
  // An equal date counts as unchanged: If-Modified-Since then gives NotModified, and
  // If-Unmodified-Since lets the request proceed. A date that cannot be read is ignored. "*"
  // matches the existing file, while a named tag never does here, so it fails If-Match but passes
  // If-None-Match. In the last case both date headers object, and Failed wins over NotModified.
  const std::vector<Case> cases = {
      {{}, P::Proceed},
      {{{"If-Modified-Since", at}}, P::NotModified},
      {{{"If-Modified-Since", after}}, P::NotModified},
      {{{"If-Modified-Since", before}}, P::Proceed},
      {{{"If-Modified-Since", "garbage"}}, P::Proceed},
      {{{"If-Unmodified-Since", before}}, P::Failed},
      {{{"If-Unmodified-Since", at}}, P::Proceed},
      {{{"If-Match", "*"}}, P::Proceed},
      {{{"If-Match", "\"abc\""}}, P::Failed},
      {{{"If-None-Match", "*"}}, P::NotModified},
      // If-None-Match wins over If-Modified-Since; no entity tag matches here.
      {{{"If-None-Match", "\"abc\""}, {"If-Modified-Since", at}}, P::Proceed},
      {{{"If-Modified-Since", at}, {"If-Unmodified-Since", before}}, P::Failed},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // Each case starts with fresh Conditionals, so nothing carries over from the one before. A
    // header name spelled differently from these four would be dropped without notice.
    http::Conditionals h;
    for (const auto& [name, value] : cases[i].headers) {
      if (name == "If-Match") h.ifMatch = value;
      if (name == "If-None-Match") h.ifNoneMatch = value;
      if (name == "If-Modified-Since") h.ifModifiedSince = value;
      if (name == "If-Unmodified-Since") h.ifUnmodifiedSince = value;
    }
    EXPECT_EQ(http::checkPreconditions(h, kMtime), cases[i].expected) << "case " << i;
  }
  // No If-Range leaves the Range header in force. A date must agree with the file's time; an
  // entity tag or unreadable text never does, so the range is not allowed.
  EXPECT_TRUE(http::ifRangeAllows("", kMtime));
  EXPECT_TRUE(http::ifRangeAllows(at, kMtime));
  EXPECT_FALSE(http::ifRangeAllows(before, kMtime));
  EXPECT_FALSE(http::ifRangeAllows("\"etag\"", kMtime));
  EXPECT_FALSE(http::ifRangeAllows("garbage", kMtime));
}

// Only an extension in the last part of the path counts, in either case. "dir.jpg/file" has its
// dot in the directory and "jpg" has none, so both get the general binary type.
TEST(ContentType, ComesFromTheExtension) {
  EXPECT_EQ(http::contentTypeFor("20240105/20240105-083000.jpg"), "image/jpeg");
  EXPECT_EQ(http::contentTypeFor("A.JPEG"), "image/jpeg");
  EXPECT_EQ(http::contentTypeFor("index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(http::contentTypeFor("p.png"), "image/png");
  EXPECT_EQ(http::contentTypeFor("notes.txt"), "text/plain; charset=utf-8");
  EXPECT_EQ(http::contentTypeFor("data.bin"), "application/octet-stream");
  EXPECT_EQ(http::contentTypeFor("dir.jpg/file"), "application/octet-stream");
  EXPECT_EQ(http::contentTypeFor("jpg"), "application/octet-stream");
}

}  // namespace
