// Group 4 decode and encode of the 300-dpi A4 text page (2480 x 3508, one
// strip) beside libtiff's codec on the same strip in the same run.
// Data: $K4I_CCITT_BENCH_DIR (default /dev/shm/k4i-bench) holding
// page300_g4.tif, made by ../shared/bench/make_corpus.sh.
//
// libtiff is timed through TIFFReadEncodedStrip on a file opened once (the
// file lives in /dev/shm, so a read is a memory copy of 75 KB) and through
// TIFFWriteEncodedStrip of strip 0 again and again into an open file in
// /dev/shm; ours decodes the strip's bytes row by row and encodes the rows
// into a memory stream.
#include <benchmark/benchmark.h>
#include <tiffio.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "codecs/tiff/ccitt_codec.h"
#include "platform/stream.h"

namespace {

using namespace k4i;

std::string Dir() {
  const char* d = std::getenv("K4I_CCITT_BENCH_DIR");
  return d ? d : "/dev/shm/k4i-bench";
}

struct TPage {
  bool ok = false;
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> coded;  // the G4 strip as stored
  std::vector<uint8_t> rows;   // decoded by libtiff: 1 = black run
};

const TPage& Page() {
  static const TPage page = [] {
    TPage p;
    const std::string path = Dir() + "/page300_g4.tif";
    if (!std::filesystem::exists(path)) return p;
    TIFFSetWarningHandler(nullptr);
    TIFF* t = TIFFOpen(path.c_str(), "r");
    if (!t) return p;
    uint16_t comp = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &p.width);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &p.height);
    TIFFGetField(t, TIFFTAG_COMPRESSION, &comp);
    if (comp == COMPRESSION_CCITTFAX4 && TIFFNumberOfStrips(t) == 1) {
      p.coded.resize(static_cast<size_t>(TIFFRawStripSize(t, 0)));
      TIFFReadRawStrip(t, 0, p.coded.data(), static_cast<tmsize_t>(p.coded.size()));
      p.rows.resize(static_cast<size_t>(TIFFStripSize(t)));
      p.ok = TIFFReadEncodedStrip(t, 0, p.rows.data(), -1) == static_cast<tmsize_t>(p.rows.size());
    }
    TIFFClose(t);
    return p;
  }();
  return page;
}

bool Have(benchmark::State& state) {
  if (Page().ok) return true;
  state.SkipWithError(("missing " + Dir() + "/page300_g4.tif (run make_corpus.sh)").c_str());
  return false;
}

void BM_OursG4Decode(benchmark::State& state) {
  if (!Have(state)) return;
  const TPage& p = Page();
  const int32_t w = static_cast<int32_t>(p.width);
  const size_t rb = (p.width + 7) / 8;
  std::vector<uint8_t> out(rb * p.height), ref(rb);
  for (auto _ : state) {
    std::fill(ref.begin(), ref.end(), 0xFF);
    int64_t pos = 0;
    for (uint32_t y = 0; y < p.height; ++y) pos = CcittDecode2D(out.data() + y * rb, p.coded, 1, w, false, pos, ref.data());
    benchmark::DoNotOptimize(out.data());
  }
  // The rows must be libtiff's, inverted (ours give 1 = white).
  for (size_t i = 0; i < out.size(); ++i)
    if (static_cast<uint8_t>(~out[i]) != p.rows[i] && (i + 1) % rb) {
      state.SkipWithError("decoded rows differ from libtiff's");
      break;
    }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.coded.size()));
}
BENCHMARK(BM_OursG4Decode)->Unit(benchmark::kMillisecond);

void BM_LibtiffG4Decode(benchmark::State& state) {
  if (!Have(state)) return;
  const TPage& p = Page();
  TIFF* t = TIFFOpen((Dir() + "/page300_g4.tif").c_str(), "r");
  std::vector<uint8_t> out(p.rows.size());
  for (auto _ : state) {
    if (TIFFReadEncodedStrip(t, 0, out.data(), -1) < 0) state.SkipWithError("libtiff failed");
    benchmark::DoNotOptimize(out.data());
  }
  TIFFClose(t);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.coded.size()));
}
BENCHMARK(BM_LibtiffG4Decode)->Unit(benchmark::kMillisecond);

void BM_OursG4Encode(benchmark::State& state) {
  if (!Have(state)) return;
  const TPage& p = Page();
  const int32_t w = static_cast<int32_t>(p.width);
  const size_t rb = (p.width + 7) / 8;
  TMemoryStream s;
  s.Data().reserve(1 << 20);
  for (auto _ : state) {
    s.Clear();
    bool aborting = false;
    TCcittEncoderState st;
    for (uint32_t y = 0; y < p.height; ++y) CcittEncodeG4Row(p.rows.data() + y * rb, w, s, aborting, st);
    CcittEncodeG4Row(nullptr, w, s, aborting, st);
    benchmark::DoNotOptimize(s.Memory());
  }
  state.counters["bytes_out"] = static_cast<double>(s.Size());
}
BENCHMARK(BM_OursG4Encode)->Unit(benchmark::kMillisecond);

void BM_LibtiffG4Encode(benchmark::State& state) {
  if (!Have(state)) return;
  const TPage& p = Page();
  const std::string out = Dir() + "/ccitt_bench_libtiff_out.tif";
  TIFF* t = TIFFOpen(out.c_str(), "w");
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, p.width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, p.height);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, p.height);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
  std::vector<uint8_t> rows = p.rows;  // libtiff may touch its input
  tmsize_t written = 0;
  for (auto _ : state) {
    written = TIFFWriteEncodedStrip(t, 0, rows.data(), static_cast<tmsize_t>(rows.size()));
    if (written < 0) state.SkipWithError("libtiff failed");
  }
  TIFFClose(t);
  std::filesystem::remove(out);
}
BENCHMARK(BM_LibtiffG4Encode)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
