// TIFF LZW and PackBits strip coders against the system libtiff, on the rows
// of the 24-megapixel photograph (photo24mp.tif of the benchmark corpus,
// 6000 x 4000 RGB, 128 rows per strip). The corpus directory comes from
// K4I_BENCH_CORPUS, else /work/bench-corpus.
//
// Both sides code the same strips of the same rows, in memory: libtiff
// through TIFFWriteEncodedStrip / TIFFReadEncodedStrip on an in-memory
// client file (so the directory write is the only extra, a few hundred
// bytes), ours row by row as the TIFF writer and reader call the coders.
// With predictor 2 both sides include the differencing (libtiff does it
// inside its codec; ours is applied to a copy of each row before encoding,
// undone after decoding). Decoding includes placing each row into the
// strip buffer, as libtiff's does.
#include <benchmark/benchmark.h>
#include <tiffio.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codecs/tiff/tiff_lzw.h"
#include "codecs/tiff/tiff_packbits.h"
#include "codecs/tiff/tiff_predictor.h"
#include "platform/stream.h"

using namespace k4i;

namespace {

// Times libtiff and our own coders on the same strips of one photograph, for LZW, LZW with
// predictor and PackBits. The encoders start from the pixels that Photo() loads once and keeps for
// the whole run. The decoders start from a file that LibtiffWrite makes in a TMemFile before
// timing; ours get its strips through RawStrips, so both sides decode the same coded bytes. After
// the loop each decoder's output is compared with the photo. The codec number set in Args reaches
// each benchmark through state.range(0) and selects its path.
constexpr uint32_t kRowsPerStrip = 128;

struct TPhoto {
  uint32_t width = 0, height = 0;
  // Always width * 3: rows lie end to end without padding, so row r starts at r * rowBytes.
  size_t rowBytes = 0;
  std::vector<uint8_t> pixels;  // RGB rows
};

const TPhoto* Photo() {
  // A failed open is kept as null too, so the file is tried once per run.
  static std::unique_ptr<TPhoto> photo = [] {
    const char* dir = std::getenv("K4I_BENCH_CORPUS");
    const std::string path = std::string(dir ? dir : "/work/bench-corpus") + "/photo24mp.tif";
    TIFFSetWarningHandler(nullptr);
    TIFF* t = TIFFOpen(path.c_str(), "r");
    if (!t) return std::unique_ptr<TPhoto>();
    auto p = std::make_unique<TPhoto>();
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &p->width);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &p->height);
    p->rowBytes = static_cast<size_t>(p->width) * 3;
    p->pixels.resize(p->rowBytes * p->height);
    for (uint32_t r = 0; r < p->height; ++r) TIFFReadScanline(t, p->pixels.data() + r * p->rowBytes, r);
    TIFFClose(t);
    return p;
  }();
  return photo.get();
}

// libtiff's in-memory client file.
struct TMemFile {
  // The vector's size is the file's length. The TIFF handle holds a plain pointer to this struct,
  // which must therefore outlive it.
  std::vector<uint8_t> data;
  uint64_t pos = 0;
};

tmsize_t MemRead(thandle_t h, void* buf, tmsize_t n) {
  auto* f = static_cast<TMemFile*>(h);
  // Clamped to what is left, and 0 at or past the end: with 100 bytes, pos 90 and n = 20 it gives
  // 10.
  const uint64_t k = f->pos >= f->data.size() ? 0 : std::min<uint64_t>(static_cast<uint64_t>(n), f->data.size() - f->pos);
  std::memcpy(buf, f->data.data() + f->pos, k);
  f->pos += k;
  return static_cast<tmsize_t>(k);
}
tmsize_t MemWrite(thandle_t h, void* buf, tmsize_t n) {
  auto* f = static_cast<TMemFile*>(h);
  // Writing past the end grows the file, and a gap left by a seek is filled with zeros: size 100,
  // pos 120 and n = 10 give size 130.
  if (f->pos + static_cast<uint64_t>(n) > f->data.size()) f->data.resize(f->pos + static_cast<uint64_t>(n));
  std::memcpy(f->data.data() + f->pos, buf, static_cast<size_t>(n));
  f->pos += static_cast<uint64_t>(n);
  return n;
}
// The offset is unsigned, so a negative one arrives as a huge number and the addition wraps round
// to the right position.
toff_t MemSeek(thandle_t h, toff_t off, int whence) {
  auto* f = static_cast<TMemFile*>(h);
  if (whence == SEEK_SET) f->pos = off;
  else if (whence == SEEK_CUR) f->pos += off;
  else f->pos = f->data.size() + off;
  return f->pos;
}
// Nothing is freed: the caller owns the TMemFile and reads its bytes after TIFFClose.
int MemClose(thandle_t) { return 0; }
toff_t MemSize(thandle_t h) { return static_cast<TMemFile*>(h)->data.size(); }
// Returning 0 tells libtiff that the file cannot be mapped, so it reads through MemRead instead.
int MemMap(thandle_t, void**, toff_t*) { return 0; }
void MemUnmap(thandle_t, void*, toff_t) {}

TIFF* OpenMem(TMemFile& f, const char* mode) {
  f.pos = 0;
  return TIFFClientOpen("mem", mode, &f, MemRead, MemWrite, MemSeek, MemClose, MemSize, MemMap, MemUnmap);
}

// Writes the photo with libtiff; returns the file.
void LibtiffWrite(const TPhoto& p, uint16_t compression, uint16_t predictor, TMemFile& f) {
  // Clearing keeps the vector's capacity, so space reserved by the caller serves each pass.
  f.data.clear();
  TIFF* t = OpenMem(f, "w");
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, p.width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, p.height);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, kRowsPerStrip);
  TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
  // The predictor tag belongs to the LZW codec, so libtiff accepts it only once the compression
  // has been set; PackBits has no such tag.
  if (compression == COMPRESSION_LZW) TIFFSetField(t, TIFFTAG_PREDICTOR, predictor);
  std::vector<uint8_t> work(p.rowBytes * kRowsPerStrip);
  // Rounded up to take in a short last strip: 4000 rows give 4127 / 128 = 32 strips, the last with
  // 4000 - 31 * 128 = 32 rows.
  const uint32_t strips = (p.height + kRowsPerStrip - 1) / kRowsPerStrip;
  for (uint32_t s = 0; s < strips; ++s) {
    const uint32_t rows = std::min(kRowsPerStrip, p.height - s * kRowsPerStrip);
    const size_t n = rows * p.rowBytes;
    // libtiff's predictor works in place on the caller's buffer.
    std::memcpy(work.data(), p.pixels.data() + s * kRowsPerStrip * p.rowBytes, n);
    TIFFWriteEncodedStrip(t, s, work.data(), static_cast<tmsize_t>(n));
  }
  // Closing writes the directory; until then f is not a complete TIFF file.
  TIFFClose(t);
}

// The strips of a file libtiff wrote, as raw coded bytes.
std::vector<std::vector<uint8_t>> RawStrips(TMemFile& f) {
  std::vector<std::vector<uint8_t>> out;
  TIFF* t = OpenMem(f, "r");
  const uint32_t n = TIFFNumberOfStrips(t);
  // The array belongs to libtiff and is valid only until TIFFClose, so it is not freed here.
  uint64_t* counts = nullptr;
  TIFFGetField(t, TIFFTAG_STRIPBYTECOUNTS, &counts);
  for (uint32_t s = 0; s < n; ++s) {
    std::vector<uint8_t> b(counts[s]);
    TIFFReadRawStrip(t, s, b.data(), static_cast<tmsize_t>(b.size()));
    out.push_back(std::move(b));
  }
  TIFFClose(t);
  return out;
}

// These values are the benchmark arguments that Args registers.
enum TCodec { kLzw = 0, kLzwPredictor = 1, kPackBits = 2 };

uint16_t CompressionOf(int codec) { return codec == kPackBits ? COMPRESSION_PACKBITS : COMPRESSION_LZW; }

void BM_LibtiffEncode(benchmark::State& state) {
  const TPhoto* p = Photo();
  if (!p) return state.SkipWithError("benchmark corpus not found");
  const int codec = static_cast<int>(state.range(0));
  TMemFile f;
  // Reserved ahead of the loop so that regrowing the vector is not timed; the extra megabyte
  // leaves room for headers and for data that codes larger than it was.
  f.data.reserve(p->pixels.size() + (1 << 20));
  for (auto _ : state) {
    // Predictor 1 means none, 2 means horizontal differencing.
    LibtiffWrite(*p, CompressionOf(codec), codec == kLzwPredictor ? 2 : 1, f);
    benchmark::DoNotOptimize(f.data.data());
  }
  state.counters["coded_MB"] = static_cast<double>(f.data.size()) / 1e6;
  // Counts uncompressed bytes, so rates compare directly between codecs whatever their output
  // size.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p->pixels.size()));
}

void BM_OursEncode(benchmark::State& state) {
  const TPhoto* p = Photo();
  if (!p) return state.SkipWithError("benchmark corpus not found");
  const int codec = static_cast<int>(state.range(0));
  TMemoryStream out;
  std::vector<uint8_t> row(p->rowBytes);
  // Sized for the worst case, since PackBits can make a row longer than its source.
  std::vector<uint8_t> packed(PackBitsMaxEncodedSize(p->rowBytes));
  for (auto _ : state) {
    out.Clear();
    out.Data().reserve(p->pixels.size() + (1 << 20));
    bool aborting = false;
    const uint32_t strips = (p->height + kRowsPerStrip - 1) / kRowsPerStrip;
    for (uint32_t s = 0; s < strips; ++s) {
      const uint32_t rows = std::min(kRowsPerStrip, p->height - s * kRowsPerStrip);
      // The coder's state lasts for one strip: it starts null here and is passed to each row's
      // call, because every TIFF strip must decode on its own.
      void* lzw = nullptr;
      for (uint32_t r = 0; r < rows; ++r) {
        const uint8_t* src = p->pixels.data() + (s * kRowsPerStrip + r) * p->rowBytes;
        const int32_t n = static_cast<int32_t>(p->rowBytes);
        if (codec == kPackBits) {
          const size_t k = PackBitsEncodeRow(src, p->rowBytes, packed.data());
          out.Write(packed.data(), static_cast<int32_t>(k));
        } else {
          // Differencing overwrites the row, so it works on a copy; otherwise the shared photo
          // would be changed for the benchmarks that follow.
          std::memcpy(row.data(), src, p->rowBytes);
          if (codec == kLzwPredictor) TiffPredictorEncodeRow(row.data(), static_cast<int32_t>(p->width), 3, 8, false);
          TiffLzwEncode(row.data(), n, out, aborting, lzw);
        }
      }
      // The call with a null row ends the strip and must follow its last row, with the same lzw.
      // PackBits codes each row by itself and needs no such step.
      if (codec != kPackBits) TiffLzwEncode(nullptr, 0, out, aborting, lzw);
    }
    benchmark::DoNotOptimize(out.Memory());
  }
  state.counters["coded_MB"] = static_cast<double>(out.Size()) / 1e6;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p->pixels.size()));
}

void BM_LibtiffDecode(benchmark::State& state) {
  const TPhoto* p = Photo();
  if (!p) return state.SkipWithError("benchmark corpus not found");
  const int codec = static_cast<int>(state.range(0));
  TMemFile f;
  LibtiffWrite(*p, CompressionOf(codec), codec == kLzwPredictor ? 2 : 1, f);
  std::vector<uint8_t> out(p->pixels.size());
  for (auto _ : state) {
    // Opened again in each iteration, so parsing the header and directory is part of libtiff's
    // time.
    TIFF* t = OpenMem(f, "r");
    const uint32_t strips = TIFFNumberOfStrips(t);
    // Strip s belongs at s * 128 rows, for 18000-byte rows 2304000 bytes apart. The size -1 asks
    // for the whole strip, however short the last one is.
    for (uint32_t s = 0; s < strips; ++s)
      TIFFReadEncodedStrip(t, s, out.data() + static_cast<size_t>(s) * kRowsPerStrip * p->rowBytes, -1);
    TIFFClose(t);
    benchmark::DoNotOptimize(out.data());
  }
  // Checked after the loop, so the comparison is not timed.
  if (out != p->pixels) state.SkipWithError("libtiff decoded different rows");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p->pixels.size()));
}

void BM_OursDecode(benchmark::State& state) {
  const TPhoto* p = Photo();
  if (!p) return state.SkipWithError("benchmark corpus not found");
  const int codec = static_cast<int>(state.range(0));
  TMemFile f;
  LibtiffWrite(*p, CompressionOf(codec), codec == kLzwPredictor ? 2 : 1, f);
  const std::vector<std::vector<uint8_t>> strips = RawStrips(f);
  std::vector<uint8_t> out(p->pixels.size());
  const int32_t n = static_cast<int32_t>(p->rowBytes);
  for (auto _ : state) {
    for (size_t s = 0; s < strips.size(); ++s) {
      const std::vector<uint8_t>& strip = strips[s];
      const uint32_t rows = std::min<uint32_t>(kRowsPerStrip, p->height - static_cast<uint32_t>(s) * kRowsPerStrip);
      uint8_t* dst = out.data() + s * kRowsPerStrip * p->rowBytes;
      if (codec == kPackBits) {
        // Coded rows carry no length, so the bytes consumed by one row tell where the next begins.
        size_t at = 0;
        for (uint32_t r = 0; r < rows; ++r, dst += n)
          at += PackBitsDecodeRow(strip.data() + at, strip.size() - at, dst, p->rowBytes).consumed;
        continue;
      }
      void* lzw = nullptr;
      for (uint32_t r = 0; r < rows; ++r, dst += n) {
        const uint8_t* row = TiffLzwDecode(strip.data(), static_cast<int64_t>(strip.size()), n, lzw);
        // Leaves only the row loop, so the closing call below still runs for this strip.
        if (!row) break;
        // The decoder returns a read-only row, so the differencing is undone in the strip buffer
        // after the copy. Red values 10, 12, 11 are stored as 10, 2, 255, and adding up modulo 256
        // restores them.
        std::memcpy(dst, row, p->rowBytes);
        if (codec == kLzwPredictor) TiffPredictorDecodeRow(dst, static_cast<int32_t>(p->width), 3, 8, false);
      }
      TiffLzwDecode(nullptr, 0, 0, lzw);
    }
    benchmark::DoNotOptimize(out.data());
  }
  if (out != p->pixels) state.SkipWithError("decoded different rows");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p->pixels.size()));
}

// The whole-strip LZW decoder, one call per strip, into the strip's place.
void BM_OursStripDecode(benchmark::State& state) {
  const TPhoto* p = Photo();
  if (!p) return state.SkipWithError("benchmark corpus not found");
  const int codec = static_cast<int>(state.range(0));
  // Args registers all three codecs for each benchmark, so PackBits has to be turned away here.
  if (codec == kPackBits) return state.SkipWithError("LZW only");
  TMemFile f;
  LibtiffWrite(*p, CompressionOf(codec), codec == kLzwPredictor ? 2 : 1, f);
  const std::vector<std::vector<uint8_t>> strips = RawStrips(f);
  std::vector<uint8_t> out(p->pixels.size());
  for (auto _ : state) {
    for (size_t s = 0; s < strips.size(); ++s) {
      const std::vector<uint8_t>& strip = strips[s];
      const uint32_t rows = std::min<uint32_t>(kRowsPerStrip, p->height - static_cast<uint32_t>(s) * kRowsPerStrip);
      uint8_t* dst = out.data() + s * kRowsPerStrip * p->rowBytes;
      // The output size is that of the rows really present: 32 rows of 18000 bytes make 576000 for
      // a short last strip.
      TiffLzwDecodeStrip(strip.data(), static_cast<int64_t>(strip.size()), dst, rows * p->rowBytes);
      // Differences start afresh in every row, so they can be undone row by row once the whole
      // strip is decoded.
      if (codec == kLzwPredictor)
        for (uint32_t r = 0; r < rows; ++r)
          TiffPredictorDecodeRow(dst + r * p->rowBytes, static_cast<int32_t>(p->width), 3, 8, false);
    }
    benchmark::DoNotOptimize(out.data());
  }
  if (out != p->pixels) state.SkipWithError("decoded different rows");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p->pixels.size()));
}

void Args(benchmark::internal::Benchmark* b) {
  b->ArgName("codec")->Arg(kLzw)->Arg(kLzwPredictor)->Arg(kPackBits);
  // One timed pass per repetition and seven repetitions, of which only aggregates such as mean and
  // median are printed. The set-up before the loop runs again for each repetition, untimed.
  b->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(7)->ReportAggregatesOnly(true);
}

}  // namespace

BENCHMARK(BM_OursEncode)->Apply(Args);
BENCHMARK(BM_LibtiffEncode)->Apply(Args);
BENCHMARK(BM_OursDecode)->Apply(Args);
BENCHMARK(BM_OursStripDecode)->Apply(Args);
BENCHMARK(BM_LibtiffDecode)->Apply(Args);

BENCHMARK_MAIN();
