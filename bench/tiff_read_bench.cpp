// The TIFF reader in process, from bytes in memory into a fresh bitmap each
// time (so the bitmap's page faults count, as in a conversion): the 24 MP
// LZW photograph (predictor 2, 128-row strips) and the 300-dpi G4 page of
// the benchmark corpus, with one worker thread and with 4 and 15.
// The corpus directory comes from K4I_BENCH_CORPUS, else /work/bench-corpus.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "codecs/tiff/tiff_codec.h"
#include "io/io_component.h"
#include "platform/limits.h"
#include "platform/stream.h"

using namespace k4i;

namespace {

std::vector<uint8_t> CorpusFile(const char* name) {
  const char* dir = std::getenv("K4I_BENCH_CORPUS");
  try {
    TFileStream f(std::string(dir ? dir : "/work/bench-corpus") + "/" + name, TFileMode::fmOpenRead);
    std::vector<uint8_t> b(static_cast<size_t>(std::max<int64_t>(f.Size(), 0)));
    if (b.size() > INT32_MAX || !f.ReadExact(b.data(), static_cast<int32_t>(b.size()))) b.clear();
    return b;
  } catch (const std::exception&) {
    return {};
  }
}

void ReadTiff(benchmark::State& state, const char* name) {
  EnsureLibraryInitialized();
  const std::vector<uint8_t> bytes = CorpusFile(name);
  if (bytes.empty()) return state.SkipWithError("benchmark corpus not found");
  const int32_t old = WorkerThreads();
  SetWorkerThreads(static_cast<int32_t>(state.range(0)));
  for (auto _ : state) {
    TIEBitmap bmp;
    bmp.SetLocationField(ieMemory);
    TIOParamsVals p;
    TSpanStream s(bytes.data(), bytes.size());
    TLocalProgress progress;
    int32_t pages = 0;
    ReadTiffStream(&bmp, s, pages, &p, progress, false, nullptr, false, false, false);
    if (progress.aborting) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(bmp.GetRow(0));
  }
  SetWorkerThreads(old);
}

void BM_ReadLzwPhoto(benchmark::State& state) { ReadTiff(state, "photo24mp_lzw.tif"); }
void BM_ReadG4Page(benchmark::State& state) { ReadTiff(state, "page300_g4.tif"); }

void Args(benchmark::internal::Benchmark* b) {
  b->ArgName("threads")->Arg(1)->Arg(4)->Arg(15);
  b->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(5)->ReportAggregatesOnly(true);
}

}  // namespace

BENCHMARK(BM_ReadLzwPhoto)->Apply(Args);
BENCHMARK(BM_ReadG4Page)->Apply(Args);

BENCHMARK_MAIN();
