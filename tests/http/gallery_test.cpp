/*
 * Checks the HTML of the gallery's directory pages, and how a long day is split into pages. Most
 * tests build ListingEntry values with dir() and file(), hand them to http::renderListing and look
 * for exact fragments in the returned string; comparing the positions of fragments proves their
 * order. The paging test instead fills a real directory and goes through http::serveStatic, so
 * that the query string and the status codes are covered as well. Fragments are matched byte for
 * byte, so a change of attribute order, spacing or wording in the page has to be made here too.
 */
#include "http/gallery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "http/static_files.h"
#include "support/temp_dir.h"

namespace {

using http::ListingEntry;

// The photo count is given by hand, since nothing is read from disk; -1 stands for a directory
// without a count.
ListingEntry dir(std::string name, int photos) {
  ListingEntry e;
  e.name = std::move(name);
  e.isDir = true;
  e.photoCount = photos;
  return e;
}

// The size matters only for files that are not photos, whose note shows it; photos show a time or
// a name instead.
ListingEntry file(std::string name, uint64_t size = 1000) {
  ListingEntry e;
  e.name = std::move(name);
  e.size = size;
  return e;
}

// Position of `needle` in `page`, failing the test when it is missing.
size_t at(const std::string& page, const std::string& needle) {
  // A missing text is reported but does not stop the test, and npos is returned. As npos is the
  // largest size_t, a later EXPECT_LT can pass with it on the right, so the failure reported here
  // is the one to read.
  const size_t pos = page.find(needle);
  EXPECT_NE(pos, std::string::npos) << "missing: " << needle;
  return pos;
}

TEST(Gallery, RootListsDaysNewestFirstWithTheirCounts) {
  // The days are passed out of order, so the order checked below must come from the sorting in
  // renderListing.
  const std::string page = http::renderListing(
      "", {dir("20240104", 2), dir("20240106", 0), dir("20240105", 12), dir("logs", 0), file("notes.txt", 2048)});
  const size_t d6 = at(page, R"(<a href="20240106/">2024-01-06</a><span class="note">0 张照片</span>)");
  const size_t d5 = at(page, R"(<a href="20240105/">2024-01-05</a><span class="note">12 张照片</span>)");
  const size_t d4 = at(page, R"(<a href="20240104/">2024-01-04</a><span class="note">2 张照片</span>)");
  EXPECT_LT(d6, d5);
  EXPECT_LT(d5, d4);
  // Other entries: a plain list after the days, directories first.
  const size_t logs = at(page, R"(<a href="logs/">logs/</a>)");
  // 2048 bytes are 2 * 1024, shown with one decimal.
  const size_t notes = at(page, R"(<a href="notes.txt">notes.txt</a><span class="note">2.0 KB</span>)");
  EXPECT_LT(d4, logs);
  EXPECT_LT(logs, notes);
  EXPECT_EQ(page.find("<img"), std::string::npos);
  EXPECT_EQ(page.find("../"), std::string::npos) << "the root has no parent link";
}

TEST(Gallery, DayShowsPhotosAsLazyGridNewestFirstWithTheirTimes) {
  // Three of the four files count as photos: the extension is matched in either case, and x.jpeg
  // needs no time in its name. Lacking one, it is captioned with its name.
  const std::string page = http::renderListing(
      "20240105", {file("20240105-083000.jpg"), file("20240105-173512.JPG"), file("camera.log", 10), file("x.jpeg")});
  // The link is relative to the day's page, while the thumbnail's address is absolute and repeats
  // the directory. The fixed width and height let the browser reserve the space before a lazy
  // image arrives.
  const size_t late =
      at(page, R"(<figure><a href="20240105-173512.JPG" title="20240105-173512.JPG">)"
               R"(<img src="/api/v1/thumb/20240105/20240105-173512.JPG" )"
               R"(alt="20240105-173512.JPG" loading="lazy" decoding="async" width="400" height="300"></a>)"
               R"(<figcaption>17:35:12</figcaption></figure>)");
  const size_t early = at(page, "<figcaption>08:30:00</figcaption>");
  EXPECT_LT(at(page, "<figcaption>x.jpeg</figcaption>"), late);  // names sort after digits, newest first
  EXPECT_LT(late, early);
  at(page, "照片（3 张）");
  at(page, R"(<a href="camera.log">camera.log</a><span class="note">10 B</span>)");
  at(page, R"(<a href="../">↑ 上一级</a>)");
  at(page, R"(<a href="../">图片</a> / <strong>20240105</strong>)");
}

TEST(Gallery, EscapesNamesAndEncodesLinks) {
  // Each name breaks a different rule: reserved URL characters, HTML markup, quotes, text outside
  // ASCII, and a byte that is not valid UTF-8.
  const std::string page = http::renderListing(
      "a b/中文", {file("with space #1 %.jpg"), file("<img src=x onerror=alert(1)>.txt"), file("<script>.txt"),
                   file("a:b\"'&.txt"), dir("子目录", 3), file(std::string("bad\xff.txt"))});
  at(page, R"(href="with%20space%20%231%20%25.jpg")");
  at(page, R"(alt="with space #1 %.jpg")");
  // The slash between directories stays a slash, while the parts around it are percent-encoded one
  // by one.
  at(page, R"(src="/api/v1/thumb/a%20b/%E4%B8%AD%E6%96%87/with%20space%20%231%20%25.jpg")");
  at(page, R"(<a href="%3Cimg%20src%3Dx%20onerror%3Dalert%281%29%3E.txt">&lt;img src=x onerror=alert(1)&gt;.txt</a>)");
  at(page, R"(<a href="%3Cscript%3E.txt">&lt;script&gt;.txt</a>)");
  // The same name is encoded in two ways, percent escapes in the link and HTML entities in the
  // text. Left bare, the colon would make a browser read "a:" as a URL scheme.
  at(page, R"(<a href="a%3Ab%22%27%26.txt">a:b&#34;&#39;&amp;.txt</a>)");
  at(page, R"(<a href="%E5%AD%90%E7%9B%AE%E5%BD%95/">子目录/</a><span class="note">3 张照片</span>)");
  // These three bytes are U+FFFD, the replacement character, in place of the invalid \xff.
  at(page, "bad\xEF\xBF\xBD.txt");
  // In a directory two levels deep the root is two steps up and the parent one; the current
  // directory is no link.
  at(page, R"(<a href="../../">图片</a> / <a href="../">a b</a> / <strong>中文</strong>)");
  at(page, "<title>图片 /a b/中文/</title>");
  EXPECT_EQ(page.find("<script>"), std::string::npos);
}

TEST(Gallery, PageIsSelfContained) {
  // Even an empty root gives a full page, which must work without scripts, style sheets or
  // addresses of other hosts.
  const std::string page = http::renderListing("", {});
  at(page, "此目录为空");
  at(page, "<meta charset=\"utf-8\">");
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("http://"), std::string::npos);
  EXPECT_EQ(page.find("https://"), std::string::npos);
  EXPECT_EQ(page.find("<link"), std::string::npos);
}

// A day needs eight digits that form a real date, so month 13 is refused. A photo needs a dot
// before its extension, so a file called just "jpg" is none.
TEST(Gallery, RecognisesDaysAndPhotos) {
  EXPECT_TRUE(http::isDayName("20240105"));
  EXPECT_FALSE(http::isDayName("20241305"));
  EXPECT_FALSE(http::isDayName("2024010"));
  EXPECT_FALSE(http::isDayName("2024010a"));
  EXPECT_TRUE(http::isPhotoName("a.JPG"));
  EXPECT_TRUE(http::isPhotoName("a.jpeg"));
  EXPECT_FALSE(http::isPhotoName("a.png"));
  EXPECT_FALSE(http::isPhotoName("jpg"));
}

// How often `needle` occurs in `text`.
size_t occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  // The search resumes behind each match, so overlapping matches count once. The needle must not
  // be empty: the position would then never advance and the loop never end.
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) ++n;
  return n;
}

TEST(Gallery, ADayOfFiveThousandPhotosIsShownFiveHundredAPage) {
  TempDir root;
  const std::string day = (root.path() / "20240105").string();
  ASSERT_EQ(::mkdir(day.c_str(), 0755), 0);
  // 5,000 photos, one every 17 seconds from midnight: 20240105-000000.jpg ... 23:36:23.
  std::vector<std::string> names;
  for (int i = 0; i < 5000; ++i) {
    // The last photo is at 4999 * 17 = 84983 s, or 23:36:23, so all stay within one day. Names
    // rise with i, which makes names[4999] the newest. The files can stay empty, as only their
    // names matter here.
    const int t = i * 17;
    names.push_back(fmt::format("20240105-{:02d}{:02d}{:02d}.jpg", t / 3600, t / 60 % 60, t % 60));
    const int fd = ::open((day + "/" + names.back()).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  auto page = [&](std::string_view query) {
    http::StaticRequest request;
    request.method = "GET";
    request.rawPath = "/20240105/";
    request.rawQuery = query;
    return http::serveStatic(root.path().string(), request);
  };
  // The closing quote is part of the fragment, so a name is matched to its end.
  auto img = [](const std::string& name) { return fmt::format(R"(<img src="/api/v1/thumb/20240105/{}")", name); };

  // With 500 a page, page 1 holds names[4999] down to names[4500], page 2 names[4499] down to
  // names[4000], and page 10 names[499] down to names[0]. The tests check both edges of a page,
  // where an error by one would show.
  const auto first = page("");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(occurrences(first.body, "<img "), 500u);
  EXPECT_NE(first.body.find("照片（5000 张）"), std::string::npos);
  // Newest first: the last name taken is the first shown, the 500th newest the last.
  EXPECT_LT(at(first.body, img(names[4999])), at(first.body, img(names[4500])));
  EXPECT_EQ(first.body.find(img(names[4499])), std::string::npos);
  EXPECT_NE(first.body.find("第 1 / 10 页（第 1–500 张）"), std::string::npos);
  EXPECT_EQ(first.body.find("rel=\"prev\""), std::string::npos);
  EXPECT_EQ(occurrences(first.body, R"(<a href="?page=2" rel="next">)"), 2u) << "above and below the photos";
  EXPECT_EQ(page("page=1").body, first.body);

  const auto second = page("page=2");
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ(occurrences(second.body, "<img "), 500u);
  at(second.body, img(names[4499]));
  at(second.body, img(names[4000]));
  EXPECT_EQ(second.body.find(img(names[4500])), std::string::npos);
  EXPECT_EQ(occurrences(second.body, R"(<a href="?page=1" rel="prev">)"), 2u);
  EXPECT_EQ(occurrences(second.body, R"(<a href="?page=3" rel="next">)"), 2u);

  // An unknown parameter before "page" is passed over.
  const auto last = page("x=1&page=10");
  ASSERT_EQ(last.status, 200);
  EXPECT_EQ(occurrences(last.body, "<img "), 500u);
  at(last.body, img(names[499]));
  at(last.body, img(names[0]));
  EXPECT_NE(last.body.find("第 10 / 10 页（第 4501–5000 张）"), std::string::npos);
  EXPECT_EQ(last.body.find("rel=\"next\""), std::string::npos);
  EXPECT_EQ(occurrences(last.body, R"(<a href="?page=9" rel="prev">)"), 2u);
  // A page beyond the last (the day may have shrunk since the link was made) shows the last.
  EXPECT_EQ(page("page=11").body, last.body);
  EXPECT_EQ(page("page=999999999").body, last.body);

  // Numbers too high for the day are moved to the last page, as the nine digits above are, but
  // zero, signs, trailing letters and ten digits are refused with 400.
  for (const std::string_view bad : {"page=0", "page=", "page=-1", "page=2x", "page=1234567890"}) {
    EXPECT_EQ(page(bad).status, 400) << bad;
  }
}

TEST(Gallery, SmallDaysHaveNoPageLinks) {
  std::vector<ListingEntry> entries;
  // 500 photos are the most that fit on one page. The seconds repeat after 60 photos, so i is
  // appended to keep the names distinct.
  for (int i = 0; i < 500; ++i) entries.push_back(file(fmt::format("20240105-0000{:02d}-{}.jpg", i % 60, i)));
  const std::string page = http::renderListing("20240105", entries);
  EXPECT_EQ(occurrences(page, "<img "), 500u);
  EXPECT_EQ(page.find("class=\"pages\""), std::string::npos);
}

TEST(Gallery, DayDirectoriesWithoutACountShowNone) {
  // A count of -1 must leave the note empty, unlike 0, which is shown as a number.
  const std::string page = http::renderListing("", {dir("20240105", -1)});
  at(page, R"(<a href="20240105/">2024-01-05</a><span class="note"></span>)");
}

}  // namespace
