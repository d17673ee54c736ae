#include "http/static_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using http::ByteRange;

TEST(MultipartBody, FramesEachRangeAndCloses) {
  const auto pieces = http::multipartBody({{0, 2}, {10, 3}}, 1000, "XYZ", "image/jpeg");
  ASSERT_EQ(pieces.size(), 5u);
  EXPECT_EQ(pieces[0].text, "--XYZ\r\nContent-Type: image/jpeg\r\nContent-Range: bytes 0-1/1000\r\n\r\n");
  EXPECT_TRUE(pieces[1].file);
  EXPECT_EQ(pieces[1].range, (ByteRange{0, 2}));
  EXPECT_EQ(pieces[2].text, "\r\n--XYZ\r\nContent-Type: image/jpeg\r\nContent-Range: bytes 10-12/1000\r\n\r\n");
  EXPECT_EQ(pieces[3].range, (ByteRange{10, 3}));
  EXPECT_EQ(pieces[4].text, "\r\n--XYZ--\r\n");
}

}  // namespace
