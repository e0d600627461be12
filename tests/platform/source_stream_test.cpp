// Sources that are not regular files are read into memory under a limit;
// regular files are read in place.
#include "platform/source_stream.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "../support/test_support.h"
#include "platform/errors.h"
#include "platform/limits.h"

namespace k4i {
namespace {

// Puts the pixel limit back even when an ASSERT returns early or an exception ends the test;
// otherwise the small limit would reach later tests in the same process.
struct PixelLimitGuard {
  uint64_t old = MaxPixels();
  ~PixelLimitGuard() { SetMaxPixels(old); }
};

TEST(SourceStream, RegularFileIsReadInPlace) {
  testsupport::TTempDir dir;
  std::string path = dir.File("a.bin");
  { std::ofstream(path) << "abc"; }
  auto s = OpenSourceStream(path);
  EXPECT_NE(dynamic_cast<TFileStream*>(s.get()), nullptr);
  EXPECT_EQ(s->Size(), 3);
  EXPECT_THROW(OpenSourceStream(dir.File("missing")), EFileError);
  // A directory exists but is refused with the same exception as a missing file.
  EXPECT_THROW(OpenSourceStream(dir.Path()), EFileError);
}

TEST(SourceStream, FifoIsReadToItsEndIntoMemory) {
  testsupport::TTempDir dir;
  K4I_SKIP_UNLESS_POSIX("a FIFO");
#if !defined(_WIN32)
  std::string fifo = dir.File("in.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // More than one read's worth, in pieces, as a pipe delivers it.
  std::string sent;
  // The digits come to 238890 bytes, sent in 35 writes.
  for (int i = 0; i < 50000; ++i) sent += std::to_string(i);
  // Opening a FIFO blocks until its other end is opened, so the writer needs its own thread while
  // this one reads.
  std::thread writer([&] {
    std::ofstream out(fifo, std::ios::binary);
    for (size_t at = 0; at < sent.size(); at += 7000) {
      out << sent.substr(at, 7000) << std::flush;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  auto s = OpenSourceStream(fifo);
  // Joined before the ASSERT below, since an early return with a joinable std::thread would
  // terminate the program.
  writer.join();
  auto* mem = dynamic_cast<TMemoryStream*>(s.get());
  ASSERT_NE(mem, nullptr);
  EXPECT_EQ(std::string(mem->Data().begin(), mem->Data().end()), sent);
  EXPECT_EQ(s->Position(), 0);
#endif
}

TEST(SourceStream, EndlessDeviceStopsAtTheLimit) {
  PixelLimitGuard g;
  SetMaxPixels(1 << 16);
  // 65536 pixels give 8 * 65536 = 524288 bytes plus 16 MiB, together the 17301504 that the error
  // message must name.
  EXPECT_EQ(MaxStreamedSourceBytes(), (1u << 19) + (16u << 20));
  try {
    OpenSourceStream("/dev/zero");
    FAIL() << "/dev/zero was read to an end";
  } catch (const EFileError& e) {
    EXPECT_NE(std::string(e.what()).find("holds more than 17301504 bytes"), std::string::npos) << e.what();
  }
  SetMaxPixels(0);  // the default: capped at 1 GiB
  EXPECT_EQ(MaxStreamedSourceBytes(), uint64_t{1} << 30);
}

}  // namespace
}  // namespace k4i
