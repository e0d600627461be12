// Every adapter with AsyncMode on and a bitmap the component does not own:
// the frame returns at once and runs the codec on an I/O thread, after the
// adapter's own call has returned. Under AddressSanitizer a closure that
// kept a reference to the adapter's locals is a stack use after return.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "io/formats.h"
#include "io/io_component.h"
#include "platform/stream.h"
#include "../support/test_support.h"

namespace k4i {
namespace {

void WaitForThreads(DOdereVaRO& io) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (io.RunningThreads() > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(io.RunningThreads(), 0u);
}

void FillGradient(TIEBitmap& b, int32_t w, int32_t h) {
  b.AllocImage(w, h, ie24Rgb);
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* row = b.GetRow(y);
    for (int32_t x = 0; x < w * 3; ++x) row[x] = static_cast<uint8_t>(x * 7 + y * 13);
  }
}

class AsyncAdapters : public ::testing::TestWithParam<const TFormat*> {};

TEST_P(AsyncAdapters, FileSaveThenLoadOnTheIOThread) {
  const TFormat& e = *GetParam();
  testsupport::TTempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  std::string ext = std::string(e.Extensions).substr(0, std::string(e.Extensions).find(' '));
  std::string path = dir.File("async" + ext);
  {
    TIEBitmap source;
    FillGradient(source, 16, 12);
    DOdereVaRO io;
    io.SetIEBitmap(&source);
    io.AsyncMode = true;
    int finished = 0;
    io.OnFinishWork = [&finished](void*) { ++finished; };
    io.SaveFormatFile(e, path);
    WaitForThreads(io);
    EXPECT_FALSE(io.Aborting) << ext;
    EXPECT_EQ(finished, 1);
  }
  TIEBitmap target;
  DOdereVaRO io;
  io.SetIEBitmap(&target);
  io.AsyncMode = true;
  io.LoadFormatFile(e, path);
  WaitForThreads(io);
  EXPECT_FALSE(io.Aborting) << ext;
  // An icon holds the sizes its parameters ask for, not the source's.
  const bool icon = e.Code == file_type::Ico;
  EXPECT_EQ(target.Width(), icon ? io.Params().IcoSizes[0].Width : 16) << ext;
  EXPECT_EQ(target.Height(), icon ? io.Params().IcoSizes[0].Height : 12) << ext;
  EXPECT_EQ(io.Params().FileType, e.Code);
}

class AsyncStreamAdapters : public ::testing::TestWithParam<const TFormat*> {};

TEST_P(AsyncStreamAdapters, StreamSaveThenLoadOnTheIOThread) {
  const TFormat& e = *GetParam();
  TMemoryStream stream;
  if (e.Writes()) {
    TIEBitmap source;
    FillGradient(source, 9, 7);
    DOdereVaRO io;
    io.SetIEBitmap(&source);
    io.AsyncMode = true;
    io.SaveFormatStream(e, stream);
    WaitForThreads(io);
    EXPECT_FALSE(io.Aborting);
  } else {
    // A file written synchronously feeds the stream loader; a cursor is an
    // icon with type 2.
    const bool cursor = e.Code == file_type::Cur;
    const TFormat& writer = cursor ? *FindFormat(file_type::Ico) : e;
    ASSERT_TRUE(writer.Writes()) << e.ListName;
    testsupport::TTempDir dir;
    std::string ext = std::string(writer.Extensions).substr(0, std::string(writer.Extensions).find(' '));
    DOdereVaRO io;
    FillGradient(*io.IEBitmap(), 9, 7);
    io.SaveFormatFile(writer, dir.File("s" + ext));
    ASSERT_FALSE(io.Aborting);
    std::vector<uint8_t> bytes = testsupport::ReadFileBytes(dir.File("s" + ext));
    if (cursor) bytes[2] = 2;
    stream.Write(bytes.data(), static_cast<int32_t>(bytes.size()));
  }
  stream.SetPosition(0);
  TIEBitmap target;
  DOdereVaRO io;
  io.SetIEBitmap(&target);
  io.AsyncMode = true;
  int finished = 0;
  io.OnFinishWork = [&finished](void*) { ++finished; };
  io.LoadFormatStream(e, stream);
  WaitForThreads(io);
  EXPECT_FALSE(io.Aborting);
  EXPECT_EQ(finished, 1);
  // An icon holds the sizes its parameters ask for, not the source's.
  const bool icon = e.Code == file_type::Ico || e.Code == file_type::Cur;
  EXPECT_EQ(target.Width(), icon ? TIOParamsVals(nullptr).IcoSizes[0].Width : 9);
  EXPECT_EQ(target.Height(), icon ? TIOParamsVals(nullptr).IcoSizes[0].Height : 7);
}

std::vector<const TFormat*> ReadAndWritten() {
  std::vector<const TFormat*> v;
  for (const TFormat* f : Formats())
    if (f->Reads() && f->Writes()) v.push_back(f);
  return v;
}

std::vector<const TFormat*> StreamLoaded() {
  std::vector<const TFormat*> v;
  for (const TFormat* f : Formats())
    if (f->Read) v.push_back(f);
  return v;
}

std::string EntryName(const ::testing::TestParamInfo<const TFormat*>& info) {
  std::string n;
  for (char c : std::string(info.param->ListName))
    if (std::isalnum(static_cast<unsigned char>(c))) n += c;
  return n;
}

INSTANTIATE_TEST_SUITE_P(Formats, AsyncAdapters, ::testing::ValuesIn(ReadAndWritten()), EntryName);
INSTANTIATE_TEST_SUITE_P(Formats, AsyncStreamAdapters, ::testing::ValuesIn(StreamLoaded()), EntryName);

}  // namespace
}  // namespace k4i
