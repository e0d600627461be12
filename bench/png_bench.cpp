// PNG codec benchmark.
//
//   png_bench decode IN.png OUT.ppm   one whole job: PNG file to binary PPM
//   png_bench encode IN.ppm OUT.png   one whole job: binary PPM to PNG file
//   png_bench [benchmark flags]       in-memory decode and encode of
//                                     $PNG_BENCH_INPUT (a PNG file)
//
// The whole jobs are what bench/png_tools.sh times next to ImageMagick and
// libvips; PPM is read and written by a few lines here (the library's own
// pixmap codec is not used), both with default PNG parameters.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/png/png_codec.h"
#include "platform/stream.h"

using namespace k4i;

namespace {

// Runs the PNG reader and writer either as one file-to-file job, for timing from outside, or as
// in-memory benchmarks. Both ways go through the same Decode and Encode helpers, which report
// failure through the aborting flag of a progress object. Bitmaps hold blue first while PPM holds
// red first, so the jobs swap those two bytes on the way in and out.
std::unique_ptr<TIEBitmap> NewBitmap() {
  auto b = std::make_unique<TIEBitmap>();
  b->SetLocationField(ieMemory);
  b->FileThreshold = 0x7FFFFFFF;
  return b;
}

bool Decode(TStream& in, TIEBitmap& b) {
  TIOParamsVals params;
  TLocalProgress progress;
  std::unique_ptr<TIEMask> mask;
  ReadPngStream(in, b, params, progress, false, mask, true);
  return !progress.aborting;
}

bool Encode(TStream& out, TIEBitmap& b) {
  TIOParamsVals params;  // defaults: RGB, compression 5, no filter
  TLocalProgress progress;
  WritePngStream(out, b, params, nullptr, progress);
  return !progress.aborting;
}

int DecodeJob(const char* in, const char* out) {
  TFileStream src(in, TFileMode::fmOpenRead);
  auto b = NewBitmap();
  // The loop below reads three bytes per pixel, so a bitmap in another format is refused before
  // the output file is created.
  if (!Decode(src, *b) || b->Format() != ie24Rgb) return 1;
  TFileStream dst(out, TFileMode::fmCreate);
  const int32_t w = b->Width(), h = b->Height();
  std::string head = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  dst.Write(head.data(), static_cast<int32_t>(head.size()));
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * 3);
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* s = b->GetRow(y);
    // x counts bytes, not pixels: each step of 3 turns stored bytes 1 2 3 into 3 2 1.
    for (int32_t x = 0; x < w * 3; x += 3) {
      rgb[x] = s[x + 2];
      rgb[x + 1] = s[x + 1];
      rgb[x + 2] = s[x];
    }
    if (dst.Write(rgb.data(), static_cast<int32_t>(rgb.size())) != static_cast<int32_t>(rgb.size())) return 1;
  }
  // The result of Close decides the exit status, so a failure reported there fails the job too.
  return dst.Close() ? 0 : 1;
}

int EncodeJob(const char* in, const char* out) {
  TFileStream src(in, TFileMode::fmOpenRead);
  char head[64] = {};
  // One byte is held back, so the zero-filled array still ends in a NUL for sscanf. The read
  // usually runs on into the pixels, which is why the position is set again below.
  int32_t n = src.Read(head, sizeof head - 1);
  int w = 0, h = 0, maxv = 0, used = 0;
  // %n stores the characters consumed but does not count as a conversion, so a full match returns
  // 3.
  if (n <= 0 || std::sscanf(head, "P6 %d %d %d%n", &w, &h, &maxv, &used) != 3 || maxv != 255 || w <= 0 || h <= 0)
    return 1;
  // One whitespace byte separates the header from the pixels. For "P6\n2 2\n255\n" used is 10 and
  // the pixels begin at 11.
  src.SetPosition(used + 1);
  auto b = NewBitmap();
  b->AllocImage(w, h, ie24Rgb);
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * 3);
  for (int32_t y = 0; y < h; ++y) {
    if (!src.ReadExact(rgb.data(), static_cast<int32_t>(rgb.size()))) return 1;
    uint8_t* d = b->GetRow(y);
    for (int32_t x = 0; x < w * 3; x += 3) {
      d[x] = rgb[x + 2];
      d[x + 1] = rgb[x + 1];
      d[x + 2] = rgb[x];
    }
  }
  TFileStream dst(out, TFileMode::fmCreate);
  if (!Encode(dst, *b)) return 1;
  return dst.Close() ? 0 : 1;
}

std::vector<uint8_t> InputBytes() {
  const char* path = std::getenv("PNG_BENCH_INPUT");
  TFileStream f(path ? path : "/work/bench-corpus/photo2mp.png", TFileMode::fmOpenRead);
  std::vector<uint8_t> data(static_cast<size_t>(f.Size()));
  f.ReadExact(data.data(), static_cast<int32_t>(data.size()));
  return data;
}

void BM_PngDecode(benchmark::State& state) {
  const std::vector<uint8_t> data = InputBytes();
  auto b = NewBitmap();
  for (auto _ : state) {
    // A new stream per iteration starts again at the first byte; the bitmap is reused.
    TSpanStream s(data.data(), data.size());
    if (!Decode(s, *b)) state.SkipWithError("decode failed");
  }
  // The rate counts decoded pixel bytes, not PNG bytes: 1000 x 1000 pixels count as 3,000,000.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * b->Width() * b->Height() * 3);
}
BENCHMARK(BM_PngDecode)->Unit(benchmark::kMillisecond);

void BM_PngEncodeDefault(benchmark::State& state) {
  const std::vector<uint8_t> data = InputBytes();
  auto b = NewBitmap();
  TSpanStream s(data.data(), data.size());
  Decode(s, *b);
  TMemoryStream out;
  for (auto _ : state) {
    // Without the clear the images would pile up, and png_bytes would not be the size of one.
    out.Clear();
    if (!Encode(out, *b)) state.SkipWithError("encode failed");
  }
  state.counters["png_bytes"] = static_cast<double>(out.Size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * b->Width() * b->Height() * 3);
}
BENCHMARK(BM_PngEncodeDefault)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // A job needs exactly the verb and two paths, and returns before the benchmark library sees the
  // arguments. Other command lines are passed on as benchmark flags.
  if (argc == 4 && std::strcmp(argv[1], "decode") == 0) return DecodeJob(argv[2], argv[3]);
  if (argc == 4 && std::strcmp(argv[1], "encode") == 0) return EncodeJob(argv[2], argv[3]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
