// The row gate on its own: a writer thread reads what the reader stored
// through a ring far smaller than the image, an abort on either side ends
// the other's wait with its aborting flag set, and a writer that reads a
// row it released stops both.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "image/bitmap.h"
#include "image/row_gate.h"

namespace k4i::test {
namespace {

constexpr int32_t kRows = 200, kRowBytes = 16, kRing = 5;

struct TGateFixture {
  TIEBitmap bitmap;
  TRowGate gate;
  bool readerAborting = false;
  std::thread writer;

  explicit TGateFixture(std::function<void(TRowGate&)> writerBody) {
    gate.ReaderAborting = &readerAborting;
    gate.Decide = [](TIEBitmap&) { return kRing; };
    gate.Start = [this, writerBody] {
      writer = std::thread([this, writerBody] { writerBody(gate); });
      return true;
    };
  }
  ~TGateFixture() {
    if (writer.joinable()) writer.join();
  }
};

TEST(RowGate, WriterReadsEveryRowThroughASmallRing) {
  int32_t bad = 0;
  TGateFixture f([&bad](TRowGate& g) {
    for (int32_t y = 0; y < kRows; ++y) {
      const uint8_t* r = g.Row(y);
      for (int32_t i = 0; i < kRowBytes; ++i)
        if (r[i] != static_cast<uint8_t>(y + i)) ++bad;
      g.Released(y + 1);
    }
  });
  ASSERT_TRUE(f.gate.Begin(f.bitmap, kRows, kRowBytes));
  EXPECT_EQ(f.gate.RingRows(), kRing);
  for (int32_t y = 0; y < kRows; ++y) {
    uint8_t* r = f.gate.Row(y);
    for (int32_t i = 0; i < kRowBytes; ++i) r[i] = static_cast<uint8_t>(y + i);
    f.gate.Stored(y + 1);
  }
  f.gate.Finish(true);
  f.writer.join();
  EXPECT_EQ(bad, 0);
  EXPECT_FALSE(f.gate.Aborted());
  EXPECT_FALSE(f.readerAborting);
}

TEST(RowGate, WriterThatStopsEndsTheReadersWait) {
  TGateFixture f([](TRowGate& g) {
    g.Row(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    g.Abort(TRowGate::kWriterStopped);
  });
  ASSERT_TRUE(f.gate.Begin(f.bitmap, kRows, kRowBytes));
  const auto t0 = std::chrono::steady_clock::now();
  for (int32_t y = 0; y < kRows && !f.readerAborting; ++y) {
    std::memset(f.gate.Row(y), 1, kRowBytes);  // a scratch row once stopped
    f.gate.Stored(y + 1);
  }
  EXPECT_TRUE(f.readerAborting);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(f.gate.AbortReason(), TRowGate::kWriterStopped);
}

TEST(RowGate, ReaderFailureEndsTheWritersWait) {
  bool stopped = false;
  TGateFixture f([&stopped](TRowGate& g) {
    g.Row(3);  // never stored: the reader fails after row 1
    stopped = g.Aborted();
    EXPECT_FALSE(g.WaitReaderDone());
  });
  ASSERT_TRUE(f.gate.Begin(f.bitmap, kRows, kRowBytes));
  f.gate.Row(0);
  f.gate.Stored(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  f.gate.Finish(false);
  f.writer.join();
  EXPECT_TRUE(stopped);
}

TEST(RowGate, ARowReadAfterItsReleaseStopsBoth) {
  std::string why;
  TGateFixture f([&why](TRowGate& g) {
    g.Row(0);
    g.Released(2);
    g.Row(1);
    why = g.AbortReason();
  });
  ASSERT_TRUE(f.gate.Begin(f.bitmap, kRows, kRowBytes));
  for (int32_t y = 0; y < 3; ++y) {
    f.gate.Row(y);
    f.gate.Stored(y + 1);
  }
  f.writer.join();
  EXPECT_TRUE(f.gate.Aborted());
  EXPECT_NE(why.find("after it released it"), std::string::npos) << why;
  // The reader's next store gets the scratch row and its flag.
  f.gate.Row(3);
  EXPECT_TRUE(f.readerAborting);
}

TEST(RowGate, NoRingWhenTheDecisionOrTheThreadIsRefused) {
  TIEBitmap bitmap;
  TRowGate refused;
  refused.Decide = [](TIEBitmap&) { return 0; };
  EXPECT_FALSE(refused.Begin(bitmap, kRows, kRowBytes));
  EXPECT_FALSE(refused.Active());
  TRowGate noThread;
  noThread.Decide = [](TIEBitmap&) { return kRing; };
  noThread.Start = [] { return false; };
  EXPECT_FALSE(noThread.Begin(bitmap, kRows, kRowBytes));
  EXPECT_FALSE(noThread.Active());
}

}  // namespace
}  // namespace k4i::test
