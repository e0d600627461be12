// Every PCX, Targa, icon and cursor reader survives truncation at every
// length and random byte flips of small valid files.
#include <gtest/gtest.h>

#include <random>

#include "codecs/ico/ico_codec.h"
#include "codecs/pcx/pcx_codec.h"
#include "codecs/tga/tga_codec.h"
#include "raster_test_util.h"

namespace k4i {
namespace {

using namespace raster_test;

using Reader = void (*)(const std::vector<uint8_t>&);

// The readers return nothing and check nothing: a clean abort and a decoded image both count as
// survival. What fails the test is a crash, a hang, an escaping exception or a sanitizer report.
void ReadPcx(const std::vector<uint8_t>& f) {
  TSpanStream s(f.data(), f.size());
  TIEBitmap b;
  b.SetLocationField(ieMemory);
  TIOParamsVals p;
  TLocalProgress progress;
  ReadPcxStream(s, b, p, static_cast<int32_t>(f.size()), progress, false);
}
void ReadTga(const std::vector<uint8_t>& f) {
  TSpanStream s(f.data(), f.size());
  TIEBitmap b;
  b.SetLocationField(ieMemory);
  TIOParamsVals p;
  TLocalProgress progress;
  std::unique_ptr<TIEMask> m;
  ReadTgaStream(s, b, p, progress, false, m, false);
}
void ReadIco(const std::vector<uint8_t>& f) {
  // A fresh stream and bitmap for each index keep the first read from influencing the second.
  // Index 1 also takes the reader past the first directory entry.
  for (int index : {0, 1}) {
    TSpanStream s(f.data(), f.size());
    TIEBitmap b;
    b.SetLocationField(ieMemory);
    TIOParamsVals p;
    p.IcoImageIndex = index;
    TLocalProgress progress;
    std::unique_ptr<TIEMask> m;
    // The result is ignored on purpose, so that the detector sees the damaged bytes too and the
    // reader runs even on a file the detector would reject.
    IsIcoStream(s);
    ReadIcoStream(s, b, p, false, progress, m, false);
  }
}
void ReadCur(const std::vector<uint8_t>& f) {
  TSpanStream s(f.data(), f.size());
  TIEBitmap b;
  b.SetLocationField(ieMemory);
  TIOParamsVals p;
  TLocalProgress progress;
  std::unique_ptr<TIEMask> m;
  IsCurStream(s);
  ReadCurStream(s, b, p, false, progress, m, false);
}

void Torture(const std::vector<uint8_t>& file, Reader read, uint32_t seed) {
  // Lengths run from 0 to size - 1, so the empty file is included. Each prefix is its own vector
  // of exactly n bytes, which lets a sanitizer notice a read past the cut.
  for (size_t n = 0; n < file.size(); ++n) read(std::vector<uint8_t>(file.begin(), file.begin() + static_cast<long>(n)));
  // The generator's sequence is fixed by the standard, so a failing round repeats with the same
  // seed.
  std::mt19937 rng(seed);
  for (int round = 0; round < 300; ++round) {
    std::vector<uint8_t> f = file;
    const int flips = 1 + static_cast<int>(rng() % 4);
    // The file must not be empty, as the position is taken modulo its size. Positions may repeat
    // and a new byte may equal the old one, so a round can change fewer bytes than flips says.
    for (int k = 0; k < flips; ++k) f[rng() % f.size()] = static_cast<uint8_t>(rng());
    read(f);
  }
}

std::unique_ptr<TIEBitmap> Sample(int w, int h) {
  // The products wrap modulo 256 where they exceed a byte: x = 7 gives 280, stored as 24.
  return MakeRgb(w, h, [](int x, int y) { return MakeTriple(uint8_t(x * 40), uint8_t(y * 50), uint8_t((x ^ y) * 20)); });
}

template <class W>
std::vector<uint8_t> Written(W write) {
  TMemoryStream out;
  TLocalProgress progress;
  write(out, progress.rec);
  return out.Data();
}

TEST(RasterFuzz, PcxReaderSurvivesDamage) {
  auto img = Sample(9, 5);
  // The width of 9 leaves a partly used last byte in packed rows: 5 bytes at 4 bits per pixel and
  // 2 bytes at 1 bit.
  for (auto [bps, spp, rle] : {std::tuple{8, 3, true}, std::tuple{8, 1, true}, std::tuple{4, 1, false}, std::tuple{1, 1, true}}) {
    TIOParamsVals p;
    p.BitsPerSample = bps;
    p.SamplesPerPixel = spp;
    p.PcxCompressed = rle;
    Torture(Written([&](TStream& s, TProgressRec& pr) { WritePcxStream(s, *img, p, pr); }), ReadPcx, 11 + bps);
  }
}

TEST(RasterFuzz, TgaReaderSurvivesDamage) {
  auto img = Sample(9, 5);
  TIEMask mask;
  mask.AllocMask(9, 5, 8);
  mask.FillMask(128);
  // The last flag decides whether the mask is passed to the writer. Only the four-sample case uses
  // it, which puts an alpha of 128 into the file for the reader to handle.
  for (auto [bps, spp, rle, m] : {std::tuple{8, 3, true, false}, std::tuple{8, 1, true, false},
                                  std::tuple{4, 1, false, false}, std::tuple{8, 4, false, true}}) {
    TIOParamsVals p;
    p.BitsPerSample = bps;
    p.SamplesPerPixel = spp;
    p.TgaCompressed = rle;
    Torture(Written([&](TStream& s, TProgressRec& pr) { WriteTgaStream(s, *img, p, m ? &mask : nullptr, pr); }),
            ReadTga, 23 + bps);
  }
}

TEST(RasterFuzz, IconAndCursorReadersSurviveDamage) {
  auto img = Sample(12, 12);
  TIOParamsVals p;
  auto ico = Written([&](TStream& s, TProgressRec& pr) {
    WriteIcoStream(s, *img, p, {4, 32, 1}, {{8, 8}, {6, 6}, {9, 3}}, pr);
  });
  Torture(ico, ReadIco, 31);
  auto cur = ico;
  // Byte 2 is the low byte of the resource type, 1 for icons and 2 for cursors. The directory
  // layout is the same, but a cursor reader takes the planes and bit count fields as the hot spot.
  cur[2] = 2;
  Torture(cur, ReadCur, 37);
  for (const char* f : {"cur/mask_L.cur", "ico/smile.ico"}) {
    // Corpus files are optional: a missing one is passed over without failing or skipping the
    // test.
    if (!Exists(CorpusPath(f))) continue;
    Torture(ReadFileBytes(CorpusPath(f)), std::string(f).find(".cur") != std::string::npos ? ReadCur : ReadIco, 41);
  }
}

}  // namespace
}  // namespace k4i
