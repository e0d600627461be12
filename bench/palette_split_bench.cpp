// Where the time of an 8-bit palette save goes: decoding the source, building
// the palette (the quantizer), and mapping every pixel to an index (the row
// mapping the BMP, PNG and GIF writers use), each timed on its own.
//   palette_split_bench IN [N] [RUNS]   (N colours, default 256; RUNS default 5)
// Prints the median of each part over RUNS runs, in milliseconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "color/quantizer.h"
#include "entry/image_container.h"
#include "io/io_component.h"

using namespace k4i;
using Clock = std::chrono::steady_clock;

namespace {
double Ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: palette_split_bench IN [N] [RUNS]\n");
    return 2;
  }
  const int32_t n = argc > 2 ? std::atoi(argv[2]) : 256;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 5;
  std::vector<double> load, build, map;
  long long checksum = 0;
  for (int r = 0; r < runs; ++r) {
    TZozavIzView view;
    DOdereVaRO& io = view.IO();
    auto t0 = Clock::now();
    io.LoadFile(argv[1]);
    if (io.Aborting) return 1;
    TIEBitmap& b = *io.IEBitmap();
    auto t1 = Clock::now();
    std::vector<TRGB> palette(static_cast<size_t>(n));
    TIEQuantizer q(b, palette.data(), n);
    auto t2 = Clock::now();
    const int32_t w = b.Width(), h = b.Height();
    std::vector<int32_t> idx(static_cast<size_t>(w));
    for (int32_t y = 0; y < h; ++y) {
      q.MapRow(b.GetRow(y), w, idx.data());
      checksum += idx[static_cast<size_t>(y % w)];
    }
    auto t3 = Clock::now();
    load.push_back(Ms(t0, t1));
    build.push_back(Ms(t1, t2));
    map.push_back(Ms(t2, t3));
  }
  std::printf("decode %.1f ms, palette building %.1f ms, mapping %.1f ms (checksum %lld)\n", Median(load),
              Median(build), Median(map), checksum);
  return 0;
}
