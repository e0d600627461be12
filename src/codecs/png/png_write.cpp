// PNG writer over libpng.
//
// The output is chosen by SamplesPerPixel and BitsPerSample, in this order:
// - BitsPerSample 1 (one sample): 1-bit gray from an ie1Bit image (other
//   images are reduced to two colours first);
// - one sample with a mask that is not full: 8-bit palette whose entry 0 is
//   PngBackground, made fully transparent by tRNS;
// - one sample, gray image: gray at 2, 4 or 8 bits, or 16 bits from an
//   ie16Gray image at BitsPerSample 16;
// - one sample, colour image: palette at 2, 4 or 8 bits (depths that PNG has
//   no palette for are rounded up, 16 included);
// - otherwise RGB, or RGBA with a mask that is not full.
// ie24Rgb rows go to libpng as they are (png_set_bgr swaps blue and red).
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <csetjmp>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "codecs/png/png_codec.h"
#include "image/resolution.h"
#include "codecs/png/png_io.h"
#include "codec_api/zlib_pieces.h"
#include "color/palette.h"
#include "color/quantizer.h"
#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/limits.h"

namespace k4i {

namespace {

using png_detail::TPngIo;

const char kCreateError[] = "Error on creating PNG";

struct TPngWriteHandles {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~TPngWriteHandles() {
    if (png) png_destroy_write_struct(&png, info ? &info : nullptr);
  }
};

enum class TRowKind {
  Gray1,         // ie1Bit rows as they are
  Gray16,        // ie16Gray rows, little-endian (png_set_swap)
  GrayN,         // one gray level per byte, 2, 4 or 8 bits
  Palette,       // one index per byte
  PaletteAlpha,  // index + 1 where the mask is 255, else 0
  Rgb,
  Rgba,
};

// Everything the row loop needs; built before libpng is driven.
struct TWriteJob {
  const std::vector<uint8_t>* icc;  // stored when not empty
  std::vector<char> xmp;  // the packet with its terminating zero; empty: none
  std::vector<uint8_t> exif;  // the TIFF stream of the eXIf chunk; empty: none
  TIEBitmap* source;
  const TIEMask* mask;
  TRowKind kind;
  int32_t width, height;
  int bitDepth, colorType;
  bool interlaced;
  int filter;  // -1: libpng's choice
  int compression;
  bool hasPhys;
  png_uint_32 xppm, yppm;
  png_color palette[256];
  int paletteCount;
  bool transparentEntry0;
  bool hasBkgd;
  png_color_16 bkgd;
  // Per-source lookups: colour of each index (indexed sources) and, for
  // palette output from an ie8Palette source, the PLTE index of each index.
  TRGB colorOf[256];
  uint8_t indexOf[256];
  bool indexed;       // source is ie1Bit, ie8Palette, ie8Gray or ie16Gray
  TIEQuantizer* quantizer;  // colour ie24Rgb sources with palette output
  int grayLevels;     // PaletteAlpha from a gray image: palette of this many grays
  uint8_t* bgr;       // width x 3 scratch row for indexed sources
  uint8_t* out;       // width x 4 scratch row
  int32_t* mapped;    // width quantizer indices
  TProgressRec* progress;
};

// One source row as blue, green, red.
const uint8_t* SourceBgr(const TWriteJob* j, int32_t y) {
  const uint8_t* s = j->source->GetRow(y);
  if (!j->indexed) return s;
  TIEPixelFormat f = j->source->Format();
  uint8_t* d = j->bgr;
  for (int32_t x = 0; x < j->width; ++x) {
    int idx;
    if (f == ie1Bit) idx = GetBit(s, x) ? 1 : 0;
    else if (f == ie16Gray) idx = s[x * 2 + 1];
    else idx = s[x];
    std::memcpy(d + x * 3, &j->colorOf[idx], 3);
  }
  return d;
}

int ClampIndex(int32_t v, int n) { return v < 0 || v >= n ? 0 : v; }

// Builds the bytes libpng gets for row y.
const uint8_t* BuildRow(const TWriteJob* j, int32_t y) {
  const int32_t w = j->width;
  uint8_t* o = j->out;
  switch (j->kind) {
    case TRowKind::Gray1:
    case TRowKind::Gray16:
      return j->source->GetRow(y);
    case TRowKind::GrayN: {
      const uint8_t* s = SourceBgr(j, y);
      const int shift = 8 - j->bitDepth;
      for (int32_t x = 0; x < w; ++x) o[x] = static_cast<uint8_t>(s[x * 3 + 2] >> shift);
      return o;
    }
    case TRowKind::Palette: {
      if (j->source->Format() == ie8Palette) {
        const uint8_t* s = j->source->GetRow(y);
        for (int32_t x = 0; x < w; ++x) o[x] = j->indexOf[s[x]];
        return o;
      }
      const uint8_t* s = j->source->GetRow(y);
      j->quantizer->MapRow(s, w, j->mapped);
      for (int32_t x = 0; x < w; ++x) o[x] = static_cast<uint8_t>(ClampIndex(j->mapped[x], j->paletteCount));
      return o;
    }
    case TRowKind::PaletteAlpha: {
      const uint8_t* m = j->mask->MaskRow(y);
      const int n = j->paletteCount - 1;
      if (j->source->Format() == ie8Palette) {
        const uint8_t* s = j->source->GetRow(y);
        for (int32_t x = 0; x < w; ++x) o[x] = m[x] == 255 ? j->indexOf[s[x]] : 0;
        return o;
      }
      const uint8_t* s = SourceBgr(j, y);
      if (!j->grayLevels) j->quantizer->MapRow(s, w, j->mapped);
      for (int32_t x = 0; x < w; ++x) {
        if (m[x] != 255) o[x] = 0;
        else if (j->grayLevels) o[x] = static_cast<uint8_t>(s[x * 3 + 2] * j->grayLevels / 256 + 1);
        else o[x] = static_cast<uint8_t>(ClampIndex(j->mapped[x], n) + 1);
      }
      return o;
    }
    case TRowKind::Rgb:
      return SourceBgr(j, y);
    case TRowKind::Rgba: {
      const uint8_t* s = SourceBgr(j, y);
      const uint8_t* m = j->mask->MaskRow(y);
      for (int32_t x = 0; x < w; ++x) {
        o[x * 4] = s[x * 3];
        o[x * 4 + 1] = s[x * 3 + 1];
        o[x * 4 + 2] = s[x * 3 + 2];
        o[x * 4 + 3] = m[x];
      }
      return o;
    }
  }
  return o;
}

// Drives libpng; false on a libpng error. Without rows, stops after the
// chunks that come before the image data.
bool WriteImage(png_structp png, png_infop info, const TWriteJob* j, bool rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_IHDR(png, info, static_cast<png_uint_32>(j->width), static_cast<png_uint_32>(j->height), j->bitDepth,
               j->colorType, j->interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (j->paletteCount > 0) png_set_PLTE(png, info, j->palette, j->paletteCount);
  if (j->transparentEntry0) {
    png_byte alpha0 = 0;
    png_set_tRNS(png, info, &alpha0, 1, nullptr);
  }
  if (j->hasPhys) png_set_pHYs(png, info, j->xppm, j->yppm, PNG_RESOLUTION_METER);
  if (j->filter >= 0) png_set_filter(png, PNG_FILTER_TYPE_BASE, j->filter);
  if (j->hasBkgd) png_set_bKGD(png, info, &j->bkgd);
  // A profile libpng finds unfit for the colour type is left out with a
  // warning rather than failing the image.
  png_set_benign_errors(png, 1);
  if (j->icc && !j->icc->empty() && j->icc->size() <= PNG_UINT_31_MAX)
    png_set_iCCP(png, info, "ICC Profile", PNG_COMPRESSION_TYPE_BASE, j->icc->data(),
                 static_cast<png_uint_32>(j->icc->size()));
  png_text xmp{};
  char key[] = "XML:com.adobe.xmp", empty[] = "";
  if (!j->xmp.empty()) {
    xmp.compression = PNG_ITXT_COMPRESSION_NONE;
    xmp.key = key;
    xmp.text = const_cast<char*>(j->xmp.data());
    xmp.itxt_length = j->xmp.size() - 1;
    xmp.lang = empty;
    xmp.lang_key = empty;
    png_set_text(png, info, &xmp, 1);
  }
#ifdef PNG_eXIf_SUPPORTED
  if (!j->exif.empty())
    png_set_eXIf_1(png, info, static_cast<png_uint_32>(j->exif.size()), const_cast<png_bytep>(j->exif.data()));
#endif
  png_set_compression_level(png, j->compression);
  // zlib's largest hash table and 64 KiB IDAT chunks: a little faster and
  // smaller at every level, fewer calls per byte.
  png_set_compression_mem_level(png, 9);
  png_set_compression_buffer_size(png, 1 << 16);
  png_write_info(png, info);
  if (!rows) return true;
  if (j->colorType == PNG_COLOR_TYPE_RGB || j->colorType == PNG_COLOR_TYPE_RGB_ALPHA) png_set_bgr(png);
  if (j->kind == TRowKind::Gray16) png_set_swap(png);
  if (j->bitDepth < 8 && j->kind != TRowKind::Gray1) png_set_packing(png);
  const int passes = png_set_interlace_handling(png);
  const double step = 100.0 / (static_cast<double>(j->height) * passes);
  int64_t done = 0;
  for (int pass = 0; pass < passes; ++pass) {
    for (int32_t y = 0; y < j->height; ++y) {
      png_write_row(png, BuildRow(j, y));
      // libpng keeps its own copy of the row before.
      if (passes == 1) j->source->RowsReleased(y + 1);
      ++done;
      if (j->progress->Assigned()) j->progress->Report(static_cast<int32_t>(std::trunc(done * step)));
      if (j->progress->Aborted()) return true;
    }
  }
  png_write_end(png, info);
  return true;
}

// The image data as pieces of whole rows coded each on its own (see
// codec_api/zlib_pieces.h): the rows are put in PNG's own layout and
// filtered here, and the pieces are deflated on the worker threads and
// joined into one zlib stream, written as IDAT chunks of 64 KiB.

constexpr size_t kPieceBytes = size_t{1} << 18;  // filtered bytes a piece
constexpr size_t kIdatBytes = size_t{1} << 16;

// Row y as PNG stores it: samples below 8 bits packed from the high bit,
// red first, 16-bit samples big-endian.
void PngRow(const TWriteJob* j, int32_t y, size_t rowBytes, uint8_t* d) {
  const uint8_t* s = BuildRow(j, y);
  const int32_t w = j->width;
  switch (j->kind) {
    case TRowKind::Gray1:
      std::memcpy(d, s, rowBytes);
      return;
    case TRowKind::Gray16:
      for (int32_t x = 0; x < w; ++x) d[2 * x] = s[2 * x + 1], d[2 * x + 1] = s[2 * x];
      return;
    case TRowKind::Rgb:
      for (int32_t x = 0; x < w; ++x, s += 3, d += 3) d[0] = s[2], d[1] = s[1], d[2] = s[0];
      return;
    case TRowKind::Rgba:
      for (int32_t x = 0; x < w; ++x, s += 4, d += 4) d[0] = s[2], d[1] = s[1], d[2] = s[0], d[3] = s[3];
      return;
    default:
      break;
  }
  const int bits = j->bitDepth;
  if (bits == 8) {
    std::memcpy(d, s, static_cast<size_t>(w));
    return;
  }
  std::memset(d, 0, rowBytes);
  const int perByte = 8 / bits, mask = (1 << bits) - 1;
  for (int32_t x = 0; x < w; ++x)
    d[x / perByte] |= static_cast<uint8_t>((s[x] & mask) << (8 - bits * (x % perByte + 1)));
}

// The Paeth predictor; p - a, p - b and p - c written out, so that the
// loops below vectorize.
inline uint8_t Paeth(int a, int b, int c) {
  const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
  return static_cast<uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// Filter `type` of one row into out[0] (the type) and out[1, n]. The first
// pixel, which has no left neighbour, is done apart from the rest.
void FilterRow(int type, const uint8_t* row, const uint8_t* prior, size_t n, size_t bpp, uint8_t* out) {
  *out++ = static_cast<uint8_t>(type);
  const size_t head = std::min(bpp, n);
  switch (type) {
    case 0:
      std::memcpy(out, row, n);
      break;
    case 1:
      std::memcpy(out, row, head);
      for (size_t i = head; i < n; ++i) out[i] = static_cast<uint8_t>(row[i] - row[i - bpp]);
      break;
    case 2:
      for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(row[i] - prior[i]);
      break;
    case 3:
      for (size_t i = 0; i < head; ++i) out[i] = static_cast<uint8_t>(row[i] - (prior[i] >> 1));
      for (size_t i = head; i < n; ++i) out[i] = static_cast<uint8_t>(row[i] - ((row[i - bpp] + prior[i]) >> 1));
      break;
    default:
      for (size_t i = 0; i < head; ++i) out[i] = static_cast<uint8_t>(row[i] - prior[i]);
      for (size_t i = head; i < n; ++i) out[i] = static_cast<uint8_t>(row[i] - Paeth(row[i - bpp], prior[i], prior[i - bpp]));
      break;
  }
}

// A filtered byte taken as signed, its magnitude.
inline uint32_t Magnitude(uint8_t v) { return v < 128 ? v : 256u - v; }

// The adaptive choice: the filter whose bytes, taken as signed, have the
// smallest sum, the first of equals. The five sums come from one pass over
// the row, without writing any filtered row.
int ChooseFilter(const uint8_t* row, const uint8_t* prior, size_t n, size_t bpp) {
  uint64_t sum[5] = {};
  const size_t head = std::min(bpp, n);
  for (size_t i = 0; i < head; ++i) {
    const uint8_t x = row[i], b = prior[i];
    sum[0] += Magnitude(x);
    sum[1] += Magnitude(x);
    sum[2] += Magnitude(static_cast<uint8_t>(x - b));
    sum[3] += Magnitude(static_cast<uint8_t>(x - (b >> 1)));
    sum[4] += Magnitude(static_cast<uint8_t>(x - b));
  }
  // 32-bit sums over at most 2^16 bytes (each byte adds up to 128).
  constexpr size_t kBlock = size_t{1} << 16;
  for (size_t i0 = head; i0 < n; i0 += kBlock) {
    const size_t i1 = std::min(n, i0 + kBlock);
    uint32_t s0 = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0;
    for (size_t i = i0; i < i1; ++i) {
      const uint8_t x = row[i], a = row[i - bpp], b = prior[i], c = prior[i - bpp];
      s0 += Magnitude(x);
      s1 += Magnitude(static_cast<uint8_t>(x - a));
      s2 += Magnitude(static_cast<uint8_t>(x - b));
      s3 += Magnitude(static_cast<uint8_t>(x - ((a + b) >> 1)));
      s4 += Magnitude(static_cast<uint8_t>(x - Paeth(a, b, c)));
    }
    sum[0] += s0, sum[1] += s1, sum[2] += s2, sum[3] += s3, sum[4] += s4;
  }
  int best = 0;
  for (int t = 1; t < 5; ++t)
    if (sum[t] < sum[best]) best = t;
  return best;
}

struct TPieceLayout {
  size_t rowBytes, bpp, filtered;  // filtered: rowBytes + the type byte
  int32_t pieceRows, pieces, dictRows;
  int fixedFilter;  // 0-4, or -1 for the adaptive choice
};

// Filters the rows of piece i, with the rows before it that make its
// dictionary, and deflates them.
void CodePiece(const TWriteJob* j, const TPieceLayout& l, int32_t i, TDeflatePieceCoder& coder,
               std::vector<uint8_t>& buf, std::vector<uint8_t>& raw, std::vector<uint8_t>& coded, uint32_t& sum) {
  const int32_t y0 = i * l.pieceRows, y1 = std::min(j->height, y0 + l.pieceRows), ys = std::max(0, y0 - l.dictRows);
  buf.resize(l.filtered * static_cast<size_t>(y1 - ys));
  raw.assign(2 * l.rowBytes, 0);
  uint8_t* prior = raw.data();
  uint8_t* row = raw.data() + l.rowBytes;
  if (ys > 0) PngRow(j, ys - 1, l.rowBytes, prior);
  for (int32_t y = ys; y < y1; ++y) {
    PngRow(j, y, l.rowBytes, row);
    uint8_t* out = buf.data() + l.filtered * static_cast<size_t>(y - ys);
    const int type = l.fixedFilter >= 0 ? l.fixedFilter : ChooseFilter(row, prior, l.rowBytes, l.bpp);
    FilterRow(type, row, prior, l.rowBytes, l.bpp, out);
    std::swap(prior, row);
  }
  const size_t dictLen = l.filtered * static_cast<size_t>(y0 - ys);
  const size_t n = l.filtered * static_cast<size_t>(y1 - y0);
  sum = AdlerOf(buf.data() + dictLen, n);
  coded.clear();
  coder.Code(buf.data(), dictLen, buf.data() + dictLen, n, i + 1 == l.pieces, coded);
}

bool PutChunk(png_structp png, const char* name, const uint8_t* data, size_t n) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_write_chunk(png, reinterpret_cast<png_const_bytep>(name), data, n);
  return true;
}

// The worker copies of the job: the row builders write into the job's
// scratch rows.
struct TWorkerJob {
  TWriteJob job;
  std::vector<uint8_t> bgr, out;
  explicit TWorkerJob(const TWriteJob& j) : job(j) {
    if (j.indexed) bgr.assign(static_cast<size_t>(j.width) * 3, 0);
    out.assign(static_cast<size_t>(j.width) * 4, 0);
    job.bgr = bgr.data();
    job.out = out.data();
  }
};

// Writes IDAT and IEND; false on a libpng error. Same bytes for any thread
// count.
bool WriteImageData(png_structp png, const TWriteJob* j, bool oneThread) {
  TPieceLayout l{};
  const int bitsPerPixel = j->bitDepth * (j->colorType == PNG_COLOR_TYPE_RGB ? 3 : j->colorType == PNG_COLOR_TYPE_RGB_ALPHA ? 4 : 1);
  l.rowBytes = (static_cast<size_t>(j->width) * bitsPerPixel + 7) / 8;
  l.bpp = std::max(1, bitsPerPixel / 8);
  l.filtered = l.rowBytes + 1;
  l.pieceRows = static_cast<int32_t>(std::clamp<size_t>(kPieceBytes / l.filtered, 1, static_cast<size_t>(j->height)));
  l.pieces = (j->height + l.pieceRows - 1) / l.pieceRows;
  l.dictRows = TDeflatePieceCoder::TakesDictionary()
                   ? static_cast<int32_t>(std::min<size_t>((32768 + l.filtered - 1) / l.filtered, static_cast<size_t>(j->height)))
                   : 0;
  // As libpng chooses: its adaptive choice only for whole-byte pixels
  // without a palette.
  if (j->filter == PNG_FILTER_NONE) l.fixedFilter = 0;
  else if (j->filter == PNG_FILTER_SUB) l.fixedFilter = 1;
  else if (j->filter == PNG_FILTER_PAETH) l.fixedFilter = 4;
  else l.fixedFilter = j->colorType == PNG_COLOR_TYPE_PALETTE || j->bitDepth < 8 ? 0 : -1;
  // libpng's strategy: filtered data with Z_FILTERED, raw rows with the
  // default.
  const int strategy = l.fixedFilter == 0 ? Z_DEFAULT_STRATEGY : Z_FILTERED;
  // zlib's levels; libpng would fail on any other when it starts deflating.
  if (j->compression < Z_DEFAULT_COMPRESSION || j->compression > Z_BEST_COMPRESSION) return false;
  const int level = j->compression;

  std::vector<std::vector<uint8_t>> coded(static_cast<size_t>(l.pieces));
  std::vector<uint32_t> sums(static_cast<size_t>(l.pieces));
  std::vector<char> ready(static_cast<size_t>(l.pieces), 0);
  const int32_t workers = oneThread ? 0 : std::min(WorkerThreads(), (l.pieces + 1) / 2);
  const int32_t window = std::max(2, 2 * workers);
  std::mutex m;
  std::condition_variable wake, done;
  int32_t next = 0, written = 0;
  bool stop = false, failed = false;
  auto work = [&] {
    try {
      TWorkerJob wj(*j);
      TDeflatePieceCoder coder(level, strategy);
      std::vector<uint8_t> buf, raw, piece;
      for (;;) {
        int32_t i;
        {
          std::unique_lock<std::mutex> lock(m);
          wake.wait(lock, [&] { return stop || next >= l.pieces || next < written + window; });
          if (stop || next >= l.pieces) return;
          i = next++;
        }
        uint32_t sum = 0;
        CodePiece(&wj.job, l, i, coder, buf, raw, piece, sum);
        std::lock_guard<std::mutex> lock(m);
        coded[static_cast<size_t>(i)].swap(piece);
        sums[static_cast<size_t>(i)] = sum;
        ready[static_cast<size_t>(i)] = 1;
        done.notify_all();
      }
    } catch (...) {
      std::lock_guard<std::mutex> lock(m);
      failed = stop = true;
      done.notify_all();
      wake.notify_all();
    }
  };
  std::vector<std::thread> pool;
  struct TJoin {
    std::vector<std::thread>& pool;
    std::mutex& m;
    std::condition_variable& wake;
    bool& stop;
    TIEBitmap* source;
    bool done = false;
    ~TJoin() {
      // A helper may wait for a row handed over from another thread.
      if (!done) source->RowsAbandoned();
      {
        std::lock_guard<std::mutex> lock(m);
        stop = true;
      }
      wake.notify_all();
      for (std::thread& t : pool) t.join();
    }
  } join{pool, m, wake, stop, j->source};
  for (int32_t t = 0; t < workers; ++t) pool.emplace_back(work);

  std::vector<uint8_t> idat;
  idat.reserve(2 * kIdatBytes);
  idat.resize(2);
  ZlibHeader(level, idat.data());
  uint32_t adler = 1;
  std::unique_ptr<TDeflatePieceCoder> own;
  std::vector<uint8_t> buf, raw;
  auto flushFull = [&](bool all) {
    size_t at = 0;
    while (idat.size() - at >= kIdatBytes || (all && at < idat.size())) {
      const size_t n = std::min(kIdatBytes, idat.size() - at);
      if (!PutChunk(png, "IDAT", idat.data() + at, n)) return false;
      at += n;
    }
    idat.erase(idat.begin(), idat.begin() + static_cast<std::ptrdiff_t>(at));
    return true;
  };
  for (int32_t i = 0; i < l.pieces; ++i) {
    std::vector<uint8_t> piece;
    uint32_t sum = 0;
    if (workers == 0) {
      if (!own) own = std::make_unique<TDeflatePieceCoder>(level, strategy);
      CodePiece(j, l, i, *own, buf, raw, piece, sum);
    } else {
      std::unique_lock<std::mutex> lock(m);
      done.wait(lock, [&] { return failed || ready[static_cast<size_t>(i)]; });
      if (failed) throw std::bad_alloc();
      piece.swap(coded[static_cast<size_t>(i)]);
      sum = sums[static_cast<size_t>(i)];
      written = i + 1;
      wake.notify_all();
    }
    const int32_t y1 = std::min(j->height, (i + 1) * l.pieceRows), rows = y1 - i * l.pieceRows;
    // The next piece reads from its dictionary rows and the row before them.
    j->source->RowsReleased(y1 - l.dictRows - 1);
    adler = AdlerJoin(adler, sum, l.filtered * static_cast<uint64_t>(rows));
    idat.insert(idat.end(), piece.begin(), piece.end());
    if (!flushFull(false)) return false;
    if (j->progress->Assigned()) j->progress->Report(static_cast<int32_t>(std::trunc(100.0 * y1 / j->height)));
    if (j->progress->Aborted()) return true;
  }
  for (int shift = 24; shift >= 0; shift -= 8) idat.push_back(static_cast<uint8_t>(adler >> shift));
  if (!flushFull(true)) return false;
  join.done = true;
  // Written here, not by png_write_end, which wants libpng to have written
  // the image data itself; nothing is kept for after the image.
  return PutChunk(png, "IEND", nullptr, 0);
}

png_uint_32 PpmFromDpi(int32_t dpi) { return static_cast<png_uint_32>(PixelsPerMetreFromDpi(dpi)); }

// PNG palettes and gray images exist at 1, 2, 4 and 8 bits (gray also 16).
int PaletteDepth(int32_t bits) {
  if (bits <= 2) return 2;
  if (bits <= 4) return 4;
  return 8;
}

png_color ToPng(const TRGB& c) { return png_color{c.r, c.g, c.b}; }

}  // namespace

void WritePngStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, const TIEMask* mask,
                    TProgressRec& progress) {
  TPngIo io;
  io.stream = &stream;
  io.aborting = progress.Aborting;
  TPngWriteHandles h;
  h.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &io, png_detail::ErrorHandler, png_detail::WarningHandler);
  if (h.png) h.info = png_create_info_struct(h.png);
  if (!h.png || !h.info) throw EInvalidGraphic(kCreateError);
  // The format's own limits (2^31 - 1 a side), not libpng's default of a
  // million: every size a bitmap can hold is one PNG can take.
  png_set_user_limits(h.png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_set_write_fn(h.png, &io, png_detail::WriteData, png_detail::FlushData);

  auto job = std::make_unique<TWriteJob>();
  TWriteJob& j = *job;  // value-initialised: all zero

  // Source bitmap.
  std::unique_ptr<TIEBitmap> copy;
  TIEBitmap* src = &bitmap;
  // The 1-bit image's two colours: black and white unless a one- or
  // two-colour image gives its own.
  TRGB two[2] = {TRGB{0, 0, 0}, TRGB{255, 255, 255}};
  if (params.BitsPerSample == 1) {
    if (bitmap.Format() != ie1Bit) {
      copy = ReduceToTwoEntries(bitmap, two);
      if (!copy) {
        copy = std::make_unique<TIEBitmap>();
        copy->SetLocationField(ieMemory);
        copy->CopyFrom(bitmap);
        copy->ChangeFormat(ie1Bit);
      }
      src = copy.get();
    }
  }
  // A floating-point image reaches the writer converted by the save frame.
  const TIEPixelFormat sf = src->Format();
  j.source = src;
  j.width = src->Width();
  j.height = src->Height();
  if (j.width <= 0 || j.height <= 0 || (sf != ie1Bit && sf != ie8Palette && sf != ie8Gray && sf != ie16Gray && sf != ie24Rgb))
    throw EInvalidGraphic(kCreateError);
  j.indexed = sf != ie24Rgb;
  for (int i = 0; i < 256; ++i) {
    if (sf == ie8Palette) j.colorOf[i] = src->PaletteEntry(i);
    else if (sf == ie1Bit) j.colorOf[i] = two[i ? 1 : 0];
    else j.colorOf[i] = TRGB{static_cast<uint8_t>(i), static_cast<uint8_t>(i), static_cast<uint8_t>(i)};
  }
  const bool alpha = mask && !mask->Full && mask->BitsPerPixel() == 8 && mask->Width() >= j.width &&
                     mask->Height() == j.height;
  j.mask = alpha ? mask : nullptr;
  if (params.WriteMetadataBlocks) {
    j.icc = &params.IccProfile;
    // The chunk holds the TIFF stream alone, without the APP1 "Exif" head.
    const std::vector<uint8_t>& e = params.ExifBlock;
    if (e.size() > 14 && std::memcmp(e.data(), "Exif", 4) == 0 && e.size() - 6 < (1u << 30))
      j.exif.assign(e.begin() + 6, e.end());
    if (!params.XmpPacket.empty()) {
      j.xmp.assign(params.XmpPacket.begin(), params.XmpPacket.end());
      j.xmp.push_back(0);
    }
  }

  std::unique_ptr<TIEQuantizer> quantizer;
  const TRGB bg = params.PngBackground;
  if (params.SamplesPerPixel == 1 && sf == ie1Bit && params.BitsPerSample == 1 && !IsBlackAndWhite(two)) {
    // Two colours that are not black and white: a two-entry palette that the
    // bits index as they are.
    j.kind = TRowKind::Gray1;
    j.colorType = PNG_COLOR_TYPE_PALETTE;
    j.bitDepth = 1;
    j.palette[0] = ToPng(two[0]);
    j.palette[1] = ToPng(two[1]);
    j.paletteCount = 2;
    j.hasBkgd = true;
    j.bkgd.index = static_cast<png_byte>(NearestPaletteIndex(two, 2, bg));
  } else if (params.SamplesPerPixel == 1 && sf == ie1Bit && params.BitsPerSample == 1) {
    j.kind = TRowKind::Gray1;
    j.colorType = PNG_COLOR_TYPE_GRAY;
    j.bitDepth = 1;
    j.hasBkgd = true;
    j.bkgd.gray = static_cast<png_uint_16>(GrayOf(bg) >> 7);
  } else if (params.SamplesPerPixel == 1 && alpha) {
    j.kind = TRowKind::PaletteAlpha;
    j.colorType = PNG_COLOR_TYPE_PALETTE;
    j.bitDepth = 8;
    const int c = params.BitsPerSample >= 8 ? 255 : 1 << PaletteDepth(params.BitsPerSample);
    j.palette[0] = ToPng(bg);
    std::vector<TRGB> pal(static_cast<size_t>(c));
    if (sf == ie8Palette) {
      for (int i = 0; i < c; ++i) pal[static_cast<size_t>(i)] = src->PaletteEntry(i);
      for (int i = 0; i < 256; ++i)
        j.indexOf[i] = static_cast<uint8_t>(1 + (i < c ? i : NearestPaletteIndex(pal.data(), c, j.colorOf[i])));
    } else if (src->IsGray()) {
      j.grayLevels = c;
      for (int d = 0; d < c; ++d) {
        auto v = static_cast<uint8_t>(256 * d / c);
        pal[static_cast<size_t>(d)] = TRGB{v, v, v};
      }
    } else {
      quantizer = std::make_unique<TIEQuantizer>(*src, pal.data(), c, -1, true);
    }
    for (int i = 0; i < c; ++i) j.palette[i + 1] = ToPng(pal[static_cast<size_t>(i)]);
    j.paletteCount = c + 1;
    j.transparentEntry0 = true;
    // Entry 0 holds the background colour itself.
    j.hasBkgd = true;
    j.bkgd.index = 0;
  } else if (params.SamplesPerPixel == 1 && src->IsGray()) {
    if (sf == ie16Gray && params.BitsPerSample == 16) {
      j.kind = TRowKind::Gray16;
      j.bitDepth = 16;
    } else {
      j.kind = TRowKind::GrayN;
      j.bitDepth = PaletteDepth(params.BitsPerSample);
    }
    j.colorType = PNG_COLOR_TYPE_GRAY;
    j.hasBkgd = true;
    const int g = GrayOf(bg);
    j.bkgd.gray = static_cast<png_uint_16>(j.bitDepth == 16 ? g * 257 : g >> (8 - j.bitDepth));
  } else if (params.SamplesPerPixel == 1) {
    j.kind = TRowKind::Palette;
    j.colorType = PNG_COLOR_TYPE_PALETTE;
    j.bitDepth = PaletteDepth(params.BitsPerSample);
    const int n = 1 << j.bitDepth;
    std::vector<TRGB> pal(static_cast<size_t>(n));
    if (sf == ie8Palette) {
      for (int i = 0; i < n; ++i) pal[static_cast<size_t>(i)] = src->PaletteEntry(i);
      for (int i = 0; i < 256; ++i)
        j.indexOf[i] = static_cast<uint8_t>(i < n ? i : NearestPaletteIndex(pal.data(), n, j.colorOf[i]));
    } else {
      quantizer = std::make_unique<TIEQuantizer>(*src, pal.data(), n, -1, true);
    }
    for (int i = 0; i < n; ++i) j.palette[i] = ToPng(pal[static_cast<size_t>(i)]);
    j.paletteCount = n;
    j.hasBkgd = true;
    j.bkgd.index = static_cast<png_byte>(NearestPaletteIndex(pal.data(), n, bg));
  } else {
    j.kind = alpha ? TRowKind::Rgba : TRowKind::Rgb;
    j.colorType = alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB;
    j.bitDepth = 8;
    j.hasBkgd = true;
    j.bkgd.red = bg.r;
    j.bkgd.green = bg.g;
    j.bkgd.blue = bg.b;
  }
  j.quantizer = quantizer.get();
  j.interlaced = params.PngInterlaced;
  switch (params.PngFilter) {
    case 0: j.filter = PNG_FILTER_NONE; break;
    case 1: j.filter = PNG_FILTER_SUB; break;
    case 2: j.filter = PNG_FILTER_PAETH; break;
    default: j.filter = -1; break;
  }
  j.compression = params.PngCompression;
  if (params.DpiX() > 0 && params.DpiY() > 0) {
    j.hasPhys = true;
    j.xppm = PpmFromDpi(params.DpiX());
    j.yppm = PpmFromDpi(params.DpiY());
  }
  std::vector<uint8_t> bgr, out;
  std::vector<int32_t> mapped(quantizer ? static_cast<size_t>(j.width) : 0);
  j.mapped = mapped.data();
  if (j.indexed) bgr.assign(static_cast<size_t>(j.width) * 3, 0);
  out.assign(static_cast<size_t>(j.width) * 4, 0);
  j.bgr = bgr.data();
  j.out = out.data();
  j.progress = &progress;

  // Interlaced images go row by row through libpng; the others as pieces
  // where asked.
  const bool pieces = params.PngDeflatePieces && !j.interlaced;
  const bool oneThread = quantizer || src->Location() == ieFile;
  if (!WriteImage(h.png, h.info, &j, !pieces) || (pieces && !WriteImageData(h.png, &j, oneThread))) {
    SetLastErrorText(std::string(kCreateError) + ": " + io.message);
    throw EInvalidGraphic(kCreateError);
  }
}

}  // namespace k4i
