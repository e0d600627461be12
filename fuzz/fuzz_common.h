// Shared driver of the reader fuzzers: the input goes through a span stream
// into a bitmap laid out as the export lays it out, then (when the reader
// succeeded and the image is small) through a writer into memory, and for
// some formats through the file adapter path as well.
#pragma once
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "entry/image_container.h"
#include "image/bitmap.h"
#include "image/mask.h"
#include "io/io_component.h"
#include "codec_api/lzw_functions.h"
#include "codec_api/params.h"
#include "codec_api/progress.h"
#include "platform/limits.h"
#include "platform/stream.h"
#include "platform/sys_bitmap.h"

namespace k4i::fuzz {

using TReader = std::function<void(TStream&, TIEBitmap&, TIOParamsVals&, TProgressRec&, std::unique_ptr<TIEMask>&)>;
using TWriter = std::function<void(TStream&, TIEBitmap&, TIOParamsVals&, const TIEMask*, TProgressRec&)>;

// Writers only see images of at most this many pixels, so that one input
// stays fast.
constexpr int64_t kMaxWritePixels = int64_t{1} << 20;

// Declared sizes above this are refused, so that the fuzzer measures real
// work rather than allocations a few bytes can claim. A harness whose decoder
// is costly per pixel lowers it before its first input.
inline uint64_t gFuzzMaxPixels = uint64_t{16} << 20;

inline void Init(TIOParamsVals& p) {
  static const bool limited = (SetMaxPixels(gFuzzMaxPixels), true);
  (void)limited;
  EnsureLibraryInitialized();
  const TLzwDefaults& lzw = LzwDefaults();
  p.GifLzwDecoder = lzw.GifDecoder;
  p.GifLzwEncoder = lzw.GifEncoder;
  p.TiffLzwDecoder = lzw.TiffDecoder;
  p.TiffLzwEncoder = lzw.TiffEncoder;
}

// Exceptions are a failure the export reports cleanly; anything else
// (a sanitizer report, a signal, a hang) is what the fuzzer looks for.
inline void ReadAndWrite(const uint8_t* data, size_t size, const TReader& read, const TWriter& write) {
  TSysBitmap sys;
  sys.SetBitsPerPixel(24);
  TIEBitmap bitmap;
  bitmap.WrapVclBitmap(&sys, false);
  TIOParamsVals params;
  Init(params);
  TLocalProgress progress;
  std::unique_ptr<TIEMask> mask;
  TSpanStream stream(data, size);
  try {
    read(stream, bitmap, params, progress.rec, mask);
  } catch (...) {
    return;
  }
  if (progress.aborting || !write || bitmap.Empty()) return;
  if (static_cast<int64_t>(bitmap.Width()) * bitmap.Height() > kMaxWritePixels) return;
  TMemoryStream out;
  TLocalProgress wprogress;
  try {
    write(out, bitmap, params, mask.get(), wprogress.rec);
  } catch (...) {
  }
}

// The adapter path of the export: a temporary file named with ext, loaded
// by extension into the container, then saved as saveExt when given.
inline void LoadThroughAdapter(const uint8_t* data, size_t size, const char* ext, const char* saveExt = nullptr,
                               const std::function<void(TIOParamsVals&)>& setup = nullptr) {
  static const std::string base = "/tmp/k4i_fuzz_" + std::to_string(getpid());
  const std::string path = base + ext;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
  try {
    TZozavIzView container;
    DOdereVaRO& io = container.IO();
    Init(io.Params());
    if (setup) setup(io.Params());
    io.LoadFile(path);
    TIEBitmap* b = io.IEBitmap();
    if (saveExt && !io.Aborting && b && !b->Empty() &&
        static_cast<int64_t>(b->Width()) * b->Height() <= kMaxWritePixels) {
      const std::string out = base + "_out" + saveExt;
      io.SaveFile(out);
      std::remove(out.c_str());
    }
  } catch (...) {
  }
  std::remove(path.c_str());
}

}  // namespace k4i::fuzz
