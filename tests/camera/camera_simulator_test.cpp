// The camera simulator itself: real JPEGs, written whole, and commands recognised however
// the bytes arrive.
#include "linesim/camera/camera_simulator.h"

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

#include <gtest/gtest.h>

#include "camera_test_support.h"
#include "net/tcp_stream.h"

namespace {

using namespace cameratest;
using linesim::CameraSimulator;

// Holds what decodeJpeg() recovers from a photo, so that tests driving the simulator over a raw
// TCP stream can tell a complete picture from a cut one. `ok` stays false until the last scanline
// and the end of the image have been read.
struct Decoded {
  bool ok = false;
  int width = 0;
  int height = 0;
  int components = 0;
  std::string comment;
};

// `base` has to stay the first member: libjpeg hands back a pointer to it, and the handlers cast
// that pointer to DecodeError to reach `escape`.
struct DecodeError {
  jpeg_error_mgr base;
  std::jmp_buf escape;
};

// Decodes every scanline with libjpeg; ok is false when the data is not a whole JPEG.
Decoded decodeJpeg(const std::string& bytes) {
  Decoded out;
  jpeg_decompress_struct cinfo{};
  DecodeError err{};
  // Declared before setjmp, with its memory taken later by resize(), so that a longjmp skips no
  // destructor.
  std::vector<JSAMPLE> row;
  cinfo.err = jpeg_std_error(&err.base);
  // The default handler of libjpeg ends the process; jumping out instead turns a broken image into
  // an ordinary result.
  err.base.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<DecodeError*>(c->err)->escape, 1); };
  // libjpeg reports a truncated file as a warning, level -1, and pads the picture, so without this
  // a half file would decode. Levels from 0 up are trace messages.
  err.base.emit_message = [](j_common_ptr c, int level) {
    // A warning (corrupt data) counts as a failure as well.
    if (level < 0) std::longjmp(reinterpret_cast<DecodeError*>(c->err)->escape, 1);
  };
  // Must precede the first libjpeg call that can fail. It returns 0 when set up and 1 after a jump
  // from a handler, which then leads to the cleanup here.
  if (setjmp(err.escape) != 0) {
    jpeg_destroy_decompress(&cinfo);
    out.ok = false;
    return out;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  // Comment markers are skipped unless saving is requested before the header is read.
  jpeg_save_markers(&cinfo, JPEG_COM, 0xFFFF);
  jpeg_read_header(&cinfo, TRUE);
  for (auto* m = cinfo.marker_list; m != nullptr; m = m->next) {
    // Marker data has no terminating NUL, so the length is passed along. With several comments the
    // last one wins.
    out.comment.assign(reinterpret_cast<const char*>(m->data), m->data_length);
  }
  jpeg_start_decompress(&cinfo);
  // One sample per component and pixel: a 320-pixel RGB row takes 960 bytes.
  row.resize(static_cast<size_t>(cinfo.output_width) * cinfo.output_components);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW r = row.data();
    jpeg_read_scanlines(&cinfo, &r, 1);
  }
  out.width = static_cast<int>(cinfo.output_width);
  out.height = static_cast<int>(cinfo.output_height);
  out.components = cinfo.output_components;
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  out.ok = true;
  return out;
}

class CameraSimulatorTest : public ::testing::Test {
 protected:
  // Called by each test and not from SetUp, so that a test can choose options such as fileDelay
  // first. It also opens stream_, so send() and read() need it to have run.
  void start(CameraSimulator::Options options = {}) {
    options.watchDir = dir_ / "watch";
    options.subdir = "images";
    options.clock = &clock_;
    auto sim = CameraSimulator::start(options);
    ASSERT_TRUE(sim.has_value()) << sim.error().message;
    sim_ = std::move(*sim);
    auto stream = net::TcpStream::connect("127.0.0.1", sim_->port(), 5s);
    ASSERT_TRUE(stream.has_value()) << stream.error().message;
    stream_ = std::move(*stream);
  }

  void send(std::string_view bytes) { ASSERT_TRUE(stream_.writeAll(bytes, net::deadlineIn(5s)).has_value()); }
  // Blocks until exactly n bytes have arrived or 5 s have passed. It uses EXPECT because gtest's
  // ASSERT macros need a void function; after a failure the caller still gets a string of n bytes.
  std::string read(size_t n) {
    std::string out(n, '\0');
    auto ok = stream_.readExact(std::span(reinterpret_cast<uint8_t*>(out.data()), n), net::deadlineIn(5s));
    EXPECT_TRUE(ok.has_value()) << ok.error().message;
    return out;
  }
  std::string photoDir() const { return dir_ / "watch/images"; }

  TempDir dir_;
  // Declared before sim_, which holds its address, so the clock is destroyed after the simulator.
  FakeClock clock_;
  std::unique_ptr<CameraSimulator> sim_;
  net::TcpStream stream_;
};

TEST_F(CameraSimulatorTest, EachShotLeavesADifferentRealJpegBeforeTheReply) {
  start();
  send("shot");
  EXPECT_EQ(read(4), "done");
  // Listed straight after the reply with no waiting: by then the photo must already be there under
  // its final name.
  EXPECT_EQ(logtest::listNames(photoDir()), std::set<std::string>{"IMG_000001.jpg"});
  const std::string first = logtest::readFile(photoDir() + "/IMG_000001.jpg");
  const Decoded image = decodeJpeg(first);
  EXPECT_TRUE(image.ok);
  EXPECT_EQ(image.width, 320);
  EXPECT_EQ(image.height, 240);
  EXPECT_EQ(image.components, 3);
  EXPECT_EQ(image.comment, "linesim camera shot 1");

  // Moves the fake clock away from real time, so the modification time checked below can match
  // only if the simulator dates its files by this clock.
  clock_.advance(90s);
  send("shot");
  EXPECT_EQ(read(4), "done");
  const std::string second = logtest::readFile(photoDir() + "/IMG_000002.jpg");
  EXPECT_TRUE(decodeJpeg(second).ok);
  EXPECT_NE(first, second);
  struct stat st {};
  ASSERT_EQ(::stat((photoDir() + "/IMG_000002.jpg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, std::chrono::system_clock::to_time_t(clock_.now()));
  EXPECT_FALSE(decodeJpeg(first.substr(0, first.size() / 2)).ok);  // the decoder does notice a cut file
}

TEST_F(CameraSimulatorTest, RecognisesCommandsHoweverTheBytesArrive) {
  start();
  // The command is cut across two sends and has two stray bytes in front, so it is found only if
  // the simulator carries bytes over from one read to the next.
  send("xxsh");
  send("ot");
  EXPECT_EQ(read(4), "done");
  send("shotshot");
  EXPECT_EQ(read(8), "donedone");
  // One shot from the split command and two from "shotshot", which arrives as a single write.
  EXPECT_EQ(sim_->shotCount(), 3u);
  EXPECT_EQ(sim_->received(), "xxshotshotshot");
}

TEST_F(CameraSimulatorTest, ADelayedPhotoAppearsOnlyAfterTheReply) {
  CameraSimulator::Options options;
  options.fileDelay = std::chrono::milliseconds(1500);
  start(options);
  send("shot");
  EXPECT_EQ(read(4), "done");
  EXPECT_TRUE(logtest::listNames(photoDir()).empty());
  // The photo is written under a hidden temporary name and renamed when complete: wait
  // for the final name, not for any entry.
  const std::set<std::string> photo{"IMG_000001.jpg"};
  EXPECT_TRUE(sim_->waitFor([&] { return logtest::listNames(photoDir()) == photo; }, 10s));
  EXPECT_EQ(logtest::listNames(photoDir()), photo);
}

TEST_F(CameraSimulatorTest, ABurstRepeatsTheReplyThenTheCameraBehaves) {
  start();
  sim_->setFault(linesim::CameraFault::burst(3), 1);
  send("shot");
  EXPECT_EQ(read(12), "donedonedone");
  send("shot");
  EXPECT_EQ(read(4), "done");
  // The three replies of the burst belong to one shot, so the two commands count as 2 and not 4.
  EXPECT_EQ(sim_->shotCount(), 2u);
}

}  // namespace
