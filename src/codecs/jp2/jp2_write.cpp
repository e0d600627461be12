// JPEG 2000 writer: one gray or three RGB components of BitsPerSample
// bits, unsigned, full size. Depth decisions, in one place:
// - ie1Bit bitmaps are written as one-bit gray (BitsPerSample 1,
//   J2kColorSpace 0 are stored back in the parameters);
// - a sample is value x maxval / 255, truncated, computed on integers so
//   that 8 bits round-trip exactly;
// - J2kRate r, 0 < r < 1: irreversible 9/7 transform at ratio 1 / r; any
//   other rate: reversible 5/3, lossless.
// - An alpha channel that is not wholly opaque follows the colour as one
//   more component of the same precision (8 bits for one-bit images),
//   flagged as opacity, which OpenJPEG writes into a JP2 cdef box; a code
//   stream has no such box, and readers take its last component of two or
//   four as alpha.
#include <openjpeg.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "codecs/jp2/jp2_codec.h"
#include "codecs/jp2/opj_bridge.h"
#include "platform/limits.h"
#include "platform/worker_pool.h"

namespace k4i {

using namespace opj_detail;

namespace {

// Rows per band of the parallel sample conversion.
constexpr int32_t kBandRows = 32;

// OpenJPEG needs every resolution level to keep at least one sample.
int32_t ResolutionsFor(uint32_t w, uint32_t h) {
  int32_t levels = 1;
  uint32_t side = std::min(w, h);
  while (levels < 6 && (side >> levels) > 0) ++levels;
  return levels;
}

// The alpha row into the last component plane at sample offset at.
void FillAlphaRow(const uint8_t* row, opj_image_t& img, size_t at, int32_t w) {
  const opj_image_comp_t& c = img.comps[img.numcomps - 1];
  const int32_t maxval = static_cast<int32_t>((1u << c.prec) - 1);
  int32_t* a = c.data + at;
  for (int32_t j = 0; j < w; ++j) a[j] = row[j] * maxval / 255;
}

// One row of the bitmap into the component planes at sample offset at.
void FillRow(const uint8_t* row, opj_image_t& img, size_t at, int32_t w, bool bilevel, bool gray, int32_t maxval) {
  if (bilevel) {
    int32_t* g = img.comps[0].data + at;
    for (int32_t j = 0; j < w; ++j) g[j] = GetBit(row, j) ? 1 : 0;
  } else if (gray) {
    int32_t* g = img.comps[0].data + at;
    for (int32_t j = 0; j < w; ++j, row += 3) {
      const int32_t v = (21 * row[2] + 71 * row[1] + 8 * row[0]) / 100;
      g[j] = v * maxval / 255;
    }
  } else if (maxval == 255) {
    int32_t* r = img.comps[0].data + at;
    int32_t* g = img.comps[1].data + at;
    int32_t* b = img.comps[2].data + at;
    for (int32_t j = 0; j < w; ++j, row += 3) {
      r[j] = row[2];
      g[j] = row[1];
      b[j] = row[0];
    }
  } else {
    int32_t* r = img.comps[0].data + at;
    int32_t* g = img.comps[1].data + at;
    int32_t* b = img.comps[2].data + at;
    for (int32_t j = 0; j < w; ++j, row += 3) {
      r[j] = row[2] * maxval / 255;
      g[j] = row[1] * maxval / 255;
      b[j] = row[0] * maxval / 255;
    }
  }
}

// The planes are allocated without clearing, so every sample is written
// here. Bitmaps whose rows stay put (memory, system bitmap) are converted
// by row bands on worker threads, which also take the first-touch page
// faults of the planes; rows in a temporary file are mapped one at a time
// and so are read on this thread only. Progress and the abort flag are
// handled on this thread.
void FillComponents(TIEBitmap& bitmap, TIEBitmap* alpha, opj_image_t& img, bool gray, int32_t maxval,
                    TProgressRec& progress) {
  const int32_t w = bitmap.Width(), h = bitmap.Height();
  const bool bilevel = bitmap.Format() == ie1Bit;
  const size_t width = static_cast<size_t>(w);
  progress.per = 100.0 / h;
  const int32_t threads = std::min(WorkerThreads(), h / kBandRows);
  if (threads <= 1 || bitmap.Location() == ieFile || (alpha && alpha->Location() == ieFile)) {
    for (int32_t i = 0; i < h; ++i) {
      progress.Report(static_cast<int32_t>(i * progress.per));
      if (progress.Aborted()) return;
      FillRow(bitmap.GetRow(i), img, static_cast<size_t>(i) * width, w, bilevel, gray, maxval);
      if (alpha) FillAlphaRow(alpha->GetRow(i), img, static_cast<size_t>(i) * width, w);
    }
    return;
  }
  progress.Report(0);
  if (progress.Aborted()) return;
  std::vector<const uint8_t*> rows(static_cast<size_t>(h)), alphaRows(alpha ? static_cast<size_t>(h) : 0);
  for (int32_t i = 0; i < h; ++i) rows[static_cast<size_t>(i)] = bitmap.GetRow(i);
  for (int32_t i = 0; alpha && i < h; ++i) alphaRows[static_cast<size_t>(i)] = alpha->GetRow(i);
  auto fill = [&](int32_t i) {
    FillRow(rows[static_cast<size_t>(i)], img, static_cast<size_t>(i) * width, w, bilevel, gray, maxval);
    if (alpha) FillAlphaRow(alphaRows[static_cast<size_t>(i)], img, static_cast<size_t>(i) * width, w);
  };
  const int32_t bands = (h + kBandRows - 1) / kBandRows;
  std::atomic<int32_t> next{0}, done{0};
  std::atomic<bool> stop{false};
  auto work = [&] {
    for (int32_t band; !stop.load(std::memory_order_relaxed) && (band = next.fetch_add(1)) < bands;) {
      const int32_t first = band * kBandRows, last = std::min(h, first + kBandRows);
      for (int32_t i = first; i < last; ++i) fill(i);
      done.fetch_add(last - first, std::memory_order_release);
    }
  };
  // Helpers the pool can spare; this thread takes what they leave.
  TWorkerGroup helpers(threads - 1, [&](int32_t) { work(); });
  // This thread reports after each of its own bands the rows finished so
  // far by all threads, so the values never go back.
  for (int32_t band; (band = next.fetch_add(1)) < bands;) {
    const int32_t first = band * kBandRows, last = std::min(h, first + kBandRows);
    for (int32_t i = first; i < last; ++i) fill(i);
    done.fetch_add(last - first, std::memory_order_release);
    progress.Report(static_cast<int32_t>(done.load(std::memory_order_acquire) * progress.per));
    if (progress.Aborted()) {
      stop = true;
      break;
    }
  }
  helpers.Wait();
}

// Component planes from OpenJPEG's allocator (it frees them), not cleared:
// FillComponents writes every sample, and its first touch of each page is
// spread over the worker threads.
bool AllocatePlanes(opj_image_t& img, uint32_t w, uint32_t h) {
  const size_t bytes = static_cast<size_t>(w) * h * sizeof(OPJ_INT32);
  for (uint32_t k = 0; k < img.numcomps; ++k) {
    img.comps[k].data = static_cast<OPJ_INT32*>(opj_image_data_alloc(bytes));
    if (!img.comps[k].data) return false;
  }
  return true;
}

// An 8-bit alpha channel of the bitmap's size with a pixel that is not
// fully opaque.
bool AlphaToWrite(TIEBitmap& bitmap, TIEBitmap* alpha) {
  if (!alpha || alpha->Format() != ie8Gray || alpha->Width() != bitmap.Width() || alpha->Height() != bitmap.Height())
    return false;
  for (int32_t y = 0; y < alpha->Height(); ++y) {
    const uint8_t* row = alpha->GetRow(y);
    for (int32_t x = 0; x < alpha->Width(); ++x)
      if (row[x] != 255) return true;
  }
  return false;
}

}  // namespace

void WriteJ2kStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TJ2kContainer container,
                    TProgressRec& progress, TIEBitmap* alpha) {
  const TIEPixelFormat pf = bitmap.Format();
  if (bitmap.Empty() || (pf != ie24Rgb && pf != ie1Bit))
    return Fail(progress, "JPEG 2000 writer needs a 24-bit or 1-bit image");
  if (pf == ie1Bit) {
    params.BitsPerSample = 1;
    params.J2kColorSpace = 0;
  }
  if (params.J2kColorSpace > 2)
    return Fail(progress, "JPEG 2000 colour space " + std::to_string(params.J2kColorSpace) +
                              " is not written (0 gray, 1 RGB, 2 YCbCr as RGB)");
  if (params.BitsPerSample < 1 || params.BitsPerSample > 16)
    return Fail(progress, "JPEG 2000 samples of " + std::to_string(params.BitsPerSample) +
                              " bits are not written (1 to 16)");
  const bool gray = params.J2kColorSpace == 0;
  const uint32_t prec = static_cast<uint32_t>(params.BitsPerSample);
  const int32_t maxval = static_cast<int32_t>((1u << prec) - 1);
  const uint32_t w = static_cast<uint32_t>(bitmap.Width()), h = static_cast<uint32_t>(bitmap.Height());

  if (!AlphaToWrite(bitmap, alpha)) alpha = nullptr;
  opj_image_cmptparm_t cp[4] = {};
  const uint32_t colour = gray ? 1 : 3, ncomp = colour + (alpha ? 1 : 0);
  for (uint32_t k = 0; k < ncomp; ++k) {
    cp[k].dx = cp[k].dy = 1;
    cp[k].w = w;
    cp[k].h = h;
    cp[k].prec = k < colour ? prec : std::max(prec, 8u);
    cp[k].sgnd = 0;
  }
  TImage image(opj_image_tile_create(ncomp, cp, gray ? OPJ_CLRSPC_GRAY : OPJ_CLRSPC_SRGB));
  if (!image || !AllocatePlanes(*image, w, h)) return Fail(progress, "cannot allocate the JPEG 2000 image");
  image->x0 = image->y0 = 0;
  image->x1 = w;
  image->y1 = h;
  if (alpha) image->comps[colour].alpha = 1;
  FillComponents(bitmap, alpha, *image, gray, maxval, progress);
  if (progress.Aborted()) return;

  opj_cparameters_t ep;
  opj_set_default_encoder_parameters(&ep);
  ep.tcp_numlayers = 1;
  ep.cp_disto_alloc = 1;
  const double rate = params.J2kRate;
  if (rate > 0 && rate < 1) {
    ep.irreversible = 1;
    ep.tcp_rates[0] = static_cast<float>(1.0 / rate);
  } else {
    ep.irreversible = 0;
    ep.tcp_rates[0] = 0;  // lossless
  }
  if (params.J2kProgression == 0) ep.prog_order = OPJ_LRCP;
  else if (params.J2kProgression == 1) ep.prog_order = OPJ_RLCP;
  ep.tcp_mct = gray ? 0 : 1;
  ep.numresolution = ResolutionsFor(w, h);

  TMessages messages;
  TCodec codec(opj_create_compress(container == TJ2kContainer::Jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K));
  if (!codec) return Fail(progress, "cannot start the JPEG 2000 encoder");
  RouteMessages(codec.get(), messages);
  if (!opj_setup_encoder(codec.get(), &ep, image.get()))
    return Fail(progress, messages.Describe("encoder set-up failed"));
  ApplyThreads(codec.get());
  TStreamContext ctx{&stream};
  TOpjStream out = MakeOutputStream(ctx);
  if (!out) return Fail(progress, "cannot start the JPEG 2000 encoder");
  const bool ok = opj_start_compress(codec.get(), image.get(), out.get()) && opj_encode(codec.get(), out.get()) &&
                  opj_end_compress(codec.get(), out.get());
  // end_compress flushes OpenJPEG's buffer through the write callback.
  if (ctx.writeFailed) return Fail(progress, "short write while saving the JPEG 2000 data");
  if (!ok) return Fail(progress, messages.Describe("encoding failed"));
}

}  // namespace k4i
