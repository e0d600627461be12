// GIF decode and encode of a 2- and a 24-megapixel 256-colour photograph,
// beside giflib's tools and ImageMagick run as whole processes in the same
// run. Data: $K4I_GIF_BENCH_DIR (default /tmp/k4i-gif-bench) holding
// photo2mp_256.gif and photo24mp_256.gif, made by bench/make_gif_corpus.sh.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "codecs/gif/gif.h"
#include "codecs/gif/gif_lzw.h"
#include "io/io_component.h"

namespace {

using namespace k4i;

// Times the library's GIF load, save and bare LZW coders in this process, and command-line tools
// started through std::system on the same pictures. The benchmark argument gives the megapixels,
// from which Gif builds the path, and Have turns a missing input into a skip. Wall-clock time is
// reported throughout, because the work of a child process does not show in this process's own CPU
// time.
std::string Dir() {
  const char* d = std::getenv("K4I_GIF_BENCH_DIR");
  return d ? d : "/tmp/k4i-gif-bench";
}

std::string Gif(int mp) { return Dir() + "/photo" + std::to_string(mp) + "mp_256.gif"; }

bool Have(const std::string& path, benchmark::State& state) {
  if (std::filesystem::exists(path)) return true;
  state.SkipWithError(("missing " + path + " (run bench/make_gif_corpus.sh)").c_str());
  return false;
}

// The shell and the start of the tool are part of each iteration. SkipWithError does not leave the
// loop by itself, hence the break after a non-zero exit status.
void Run(benchmark::State& state, const std::string& cmd) {
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError(("failed: " + cmd).c_str());
      break;
    }
}

// Decode: file to a palette bitmap (the codec alone) and to 24-bit RGB.
void BM_OursDecode(benchmark::State& state) {
  std::string f = Gif(static_cast<int>(state.range(0)));
  if (!Have(f, state)) return;
  bool indexed = state.range(1) != 0;
  for (auto _ : state) {
    // A new component per iteration keeps one load from reusing the bitmap of the one before; its
    // construction and destruction are timed too.
    DOdereVaRO io;
    io.Params().LoadPaletteIndexed = indexed;
    io.LoadGifFile(f);
    if (io.Aborting) state.SkipWithError("load failed");
  }
}
// The product gives four runs: 2 and 24 megapixels, each with indexed 1 (palette bitmap) and 0
// (24-bit RGB).
BENCHMARK(BM_OursDecode)->ArgsProduct({{2, 24}, {1, 0}})->ArgNames({"mp", "indexed"})->Unit(benchmark::kMillisecond)->UseRealTime();

// Encode: a loaded palette bitmap written to a file (no quantizing).
void BM_OursEncode(benchmark::State& state) {
  std::string f = Gif(static_cast<int>(state.range(0)));
  if (!Have(f, state)) return;
  DOdereVaRO io;
  io.Params().LoadPaletteIndexed = true;
  // Loading happens once, before the clock starts, so the loop times the save alone. Each save
  // goes to the same path, and the size reported below is that of the last one.
  io.LoadGifFile(f);
  std::string out = Dir() + "/ours_out.gif";
  for (auto _ : state) {
    io.SaveGifFile(out);
    if (io.Aborting) state.SkipWithError("save failed");
  }
  state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(out));
}
BENCHMARK(BM_OursEncode)->Arg(2)->Arg(24)->ArgName("mp")->Unit(benchmark::kMillisecond)->UseRealTime();

// The LZW coders alone, on the decoded index buffer in memory.
void BM_OursLzw(benchmark::State& state) {
  std::string f = Gif(static_cast<int>(state.range(0)));
  if (!Have(f, state)) return;
  DOdereVaRO io;
  io.Params().LoadPaletteIndexed = true;
  io.LoadGifFile(f);
  TIEBitmap& b = *io.IEBitmap();
  const int32_t w = b.Width(), h = b.Height();
  std::vector<uint8_t> idx(static_cast<size_t>(w) * h);
  // Rows are copied one by one to leave out any padding in the bitmap: the coders get w bytes per
  // row with no gaps, so row y starts at y * w.
  for (int32_t y = 0; y < h; ++y) std::copy_n(b.GetRow(y), w, idx.begin() + static_cast<std::ptrdiff_t>(y) * w);
  TMemoryStream coded;
  // This untimed encode supplies the input of the decode runs.
  GifLzwEncode(coded, h, w, false, idx.data(), 8);
  std::vector<uint8_t> out(idx.size());
  // The second argument is named encode, so 0 selects decoding and 1 encoding.
  bool decode = state.range(1) == 0;
  for (auto _ : state) {
    if (decode) {
      // Each pass must begin at the first coded byte, so the stream is rewound.
      coded.SetPosition(0);
      GifLzwDecode(coded, h, w, false, out.data());
    } else {
      TMemoryStream s;
      GifLzwEncode(s, h, w, false, idx.data(), 8);
      benchmark::DoNotOptimize(s.Data().data());
    }
  }
  // The check runs after the timing and for decode runs only, since encode runs leave out at its
  // initial zeros.
  if (decode && out != idx) state.SkipWithError("decode differs");
}
BENCHMARK(BM_OursLzw)->ArgsProduct({{2, 24}, {0, 1}})->ArgNames({"mp", "encode"})->Unit(benchmark::kMillisecond)->UseRealTime();

// Decode and re-encode, as giffix does.
void BM_OursRecode(benchmark::State& state) {
  std::string f = Gif(static_cast<int>(state.range(0)));
  if (!Have(f, state)) return;
  std::string out = Dir() + "/ours_recode.gif";
  for (auto _ : state) {
    // Load and save are both inside the loop, so the figure covers the file read, the decode, the
    // encode and the file write.
    DOdereVaRO io;
    io.Params().LoadPaletteIndexed = true;
    io.LoadGifFile(f);
    io.SaveGifFile(out);
  }
}
BENCHMARK(BM_OursRecode)->Arg(2)->Arg(24)->ArgName("mp")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GiflibDecode(benchmark::State& state) {
  std::string f = Gif(static_cast<int>(state.range(0)));
  if (Have(f, state)) Run(state, "gif2rgb -1 -o /dev/null '" + f + "' >/dev/null 2>&1");
}
BENCHMARK(BM_GiflibDecode)->Arg(2)->Arg(24)->ArgName("mp")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GiflibRecode(benchmark::State& state) {
  std::string f = Gif(static_cast<int>(state.range(0)));
  // giffix writes the repaired GIF to standard output; the shell sends it to a file, so the write
  // is timed here as it is in BM_OursRecode.
  if (Have(f, state)) Run(state, "giffix '" + f + "' > '" + Dir() + "/giffix_out.gif' 2>/dev/null");
}
BENCHMARK(BM_GiflibRecode)->Arg(2)->Arg(24)->ArgName("mp")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MagickDecode(benchmark::State& state) {
  std::string f = Gif(static_cast<int>(state.range(0)));
  if (Have(f, state)) Run(state, "convert '" + f + "' null: 2>/dev/null");
}
BENCHMARK(BM_MagickDecode)->Arg(2)->Arg(24)->ArgName("mp")->Unit(benchmark::kMillisecond)->UseRealTime();

// ImageMagick writing a palette image read from its own raw format (the
// MIFF read costs little beside the GIF write).
void BM_MagickEncode(benchmark::State& state) {
  std::string f = Gif(static_cast<int>(state.range(0)));
  if (!Have(f, state)) return;
  std::string miff = Dir() + "/photo" + std::to_string(state.range(0)) + "mp_256.miff";
  // The copy is made before timing and only if it is not there yet, so later runs reuse it.
  if (!std::filesystem::exists(miff) && std::system(("convert '" + f + "' '" + miff + "'").c_str()) != 0) {
    state.SkipWithError("cannot make the MIFF copy");
    return;
  }
  Run(state, "convert '" + miff + "' '" + Dir() + "/magick_out.gif' 2>/dev/null");
}
BENCHMARK(BM_MagickEncode)->Arg(2)->Arg(24)->ArgName("mp")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MagickReadMiff(benchmark::State& state) {
  // This reads the copy that BM_MagickEncode makes, and skips if there is none. Its time is the
  // share of BM_MagickEncode spent on start-up and reading.
  std::string miff = Dir() + "/photo" + std::to_string(state.range(0)) + "mp_256.miff";
  if (Have(miff, state)) Run(state, "convert '" + miff + "' null: 2>/dev/null");
}
BENCHMARK(BM_MagickReadMiff)->Arg(2)->Arg(24)->ArgName("mp")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
