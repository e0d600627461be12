// Colour-reduction benchmarks on the 24-megapixel photograph of the benchmark
// corpus (photo24mp.bmp). The corpus directory comes from K4I_BENCH_CORPUS,
// else /work/bench-corpus.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "color/quantizer.h"
#include "color/resample.h"
#include "image/bitmap.h"
#include "image/gray.h"

namespace {
using namespace k4i;

// Times palette building, mapping pixels to a palette, reduction to one bit per pixel and halving,
// all on one large photograph held in memory. The photo and its copy with fewer colours are
// function statics, built on first use and before the timed loop, so reading the disk is not in
// the figures. Later benchmarks share them, so none may write to them: ToBilevel converts a copy.
// A failed load stays null for the whole run, and the benchmarks then skip with an error.
std::unique_ptr<TIEBitmap> NewMemoryBitmap() {
  auto b = std::make_unique<TIEBitmap>();
  b->SetLocationField(ieMemory);
  b->FileThreshold = 0x7FFFFFFF;
  return b;
}

// A minimal reader for the corpus's bottom-up 24-bit BI_RGB file.
std::unique_ptr<TIEBitmap> LoadPhoto() {
  const char* dir = std::getenv("K4I_BENCH_CORPUS");
  std::string path = std::string(dir ? dir : "/work/bench-corpus") + "/photo24mp.bmp";
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return nullptr;
  uint8_t h[54];
  // 54 bytes are the 14-byte file header and the 40-byte info header; a shorter file counts as no
  // photo.
  if (std::fread(h, 1, 54, f) != 54) {
    std::fclose(f);
    return nullptr;
  }
  // The top byte is widened to unsigned before the shift, so a value of 128 or more does not
  // overflow a signed int. Bytes 54, 0, 0, 0 give 54.
  auto le32 = [&](int o) { return int32_t(h[o] | h[o + 1] << 8 | h[o + 2] << 16 | uint32_t(h[o + 3]) << 24); };
  int32_t offset = le32(10), w = le32(18), ht = le32(22);
  auto b = NewMemoryBitmap();
  b->AllocImage(w, ht, ie24Rgb);
  std::fseek(f, offset, SEEK_SET);
  std::vector<uint8_t> row(static_cast<size_t>(RowBytesFor(w, 24)));
  // The file's first row is the bottom of the picture, so y counts down. Each read takes a full
  // padded row but only the pixel bytes are copied: at w = 5 that is 15 of 16.
  for (int32_t y = ht - 1; y >= 0; --y) {
    if (std::fread(row.data(), 1, row.size(), f) != row.size()) break;
    std::memcpy(b->GetRow(y), row.data(), static_cast<size_t>(w) * 3);
  }
  std::fclose(f);
  return b;
}

TIEBitmap* Photo() {
  static std::unique_ptr<TIEBitmap> photo = LoadPhoto();
  return photo.get();
}

// The photo with its colours folded onto 200 distinct ones.
TIEBitmap* Photo200() {
  static std::unique_ptr<TIEBitmap> img = [] {
    TIEBitmap* p = Photo();
    if (!p) return std::unique_ptr<TIEBitmap>();
    auto b = NewMemoryBitmap();
    b->CopyFrom(*p);
    for (int32_t y = 0; y < b->Height(); ++y) {
      uint8_t* r = b->GetRow(y);
      for (int32_t x = 0; x < b->Width(); ++x, r += 3) {
        // A gray of 0 gives k = 0 and 255 gives 51000 / 256 = 199, so k has at most 200 values.
        // All three bytes depend on k alone, which limits the colours to the same number; k * 7
        // wraps, so 40 gives 280 - 256 = 24.
        int32_t k = GrayOf(TRGB{r[0], r[1], r[2]}) * 200 / 256;
        r[0] = static_cast<uint8_t>(k);
        r[1] = static_cast<uint8_t>(255 - k);
        r[2] = static_cast<uint8_t>(k * 7);
      }
    }
    return b;
  }();
  return img.get();
}

// Quantizer build plus one lookup per pixel into an index row: what a
// palette writer does.
void Quantize(benchmark::State& state, TIEBitmap* img, int32_t n) {
  if (!img) {
    state.SkipWithError("benchmark corpus not found");
    return;
  }
  std::vector<TRGB> pal(static_cast<size_t>(n));
  std::vector<uint8_t> idx(static_cast<size_t>(img->Width()));
  for (auto _ : state) {
    // Built anew in each iteration, so that the cost of making the palette is timed along with the
    // lookups.
    TIEQuantizer q(*img, pal.data(), n);
    for (int32_t y = 0; y < img->Height(); ++y) {
      const uint8_t* r = img->GetRow(y);
      for (int32_t x = 0; x < img->Width(); ++x, r += 3)
        idx[static_cast<size_t>(x)] = static_cast<uint8_t>(q.MapColor(TRGB{r[0], r[1], r[2]}));
      benchmark::DoNotOptimize(idx.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * int64_t(img->Width()) * img->Height());
}

void BM_NeuQuant256(benchmark::State& s) { Quantize(s, Photo(), 256); }
void BM_BoxSplit16(benchmark::State& s) { Quantize(s, Photo(), 16); }
void BM_Exact200(benchmark::State& s) { Quantize(s, Photo200(), 256); }

// The same build as BM_NeuQuant256 without the lookups; the difference between the two is the cost
// of mapping.
void BM_NeuQuant256TrainOnly(benchmark::State& state) {
  TIEBitmap* img = Photo();
  if (!img) return state.SkipWithError("benchmark corpus not found");
  std::vector<TRGB> pal(256);
  for (auto _ : state) {
    TIEQuantizer q(*img, pal.data(), 256);
    benchmark::DoNotOptimize(pal.data());
  }
}

void ToBilevel(benchmark::State& state, uint8_t method) {
  TIEBitmap* img = Photo();
  if (!img) return state.SkipWithError("benchmark corpus not found");
  auto work = NewMemoryBitmap();
  for (auto _ : state) {
    // ChangeFormat alters the bitmap in place, so each iteration needs a fresh 24-bit copy, made
    // with the clock stopped.
    state.PauseTiming();
    work->CopyFrom(*img);
    work->BilevelMethod = method;
    state.ResumeTiming();
    work->ChangeFormat(ie1Bit);
  }
}
void BM_ChangeFormat1BitDither(benchmark::State& s) { ToBilevel(s, 0); }
void BM_ChangeFormat1BitThreshold(benchmark::State& s) { ToBilevel(s, 1); }

void BM_ResampleFastLinearHalf(benchmark::State& state) {
  TIEBitmap* img = Photo();
  if (!img) return state.SkipWithError("benchmark corpus not found");
  auto dest = NewMemoryBitmap();
  dest->AllocImage(img->Width() / 2, img->Height() / 2, ie24Rgb);
  for (auto _ : state) ResampleFastLinear(*img, *dest, nullptr);
}

}  // namespace

BENCHMARK(BM_NeuQuant256)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_NeuQuant256TrainOnly)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_BoxSplit16)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Exact200)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ChangeFormat1BitDither)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ChangeFormat1BitThreshold)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ResampleFastLinearHalf)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_MAIN();
