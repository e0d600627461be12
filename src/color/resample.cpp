// Resampling: nearest neighbour for every format, the separable fast linear
// resampler (fixed-point interpolation when enlarging, run averages when
// reducing) and windowed-filter resamplers for 24-bit and 8-bit images.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "color/color_internal.h"
#include "color/resample.h"
#include "platform/errors.h"

namespace k4i {

namespace {
// kFracOne has to stay equal to 1 << kFracShift. With 17 fraction bits a channel difference of at
// most 255 times a fraction below 131072 stays under 2^25, so the interpolation fits in int32_t.
constexpr int32_t kFracShift = 17;
constexpr double kFracOne = 131072.0;

// Despite its name this lets the sizes differ. It asks for two distinct, non-empty bitmaps of
// equal bit depth, and its callers return without touching dest when it fails. The non-zero sizes
// also protect the scale divisions that follow.
bool SameGeometry(TIEBitmap& source, TIEBitmap& dest) {
  return &source != &dest && source.Width() > 0 && source.Height() > 0 && dest.Width() > 0 && dest.Height() > 0 &&
         source.Format() != ieNoFormat && source.BitsPerPixel() == dest.BitsPerPixel();
}

// Rows of the work image are packed at width * channels bytes with no padding, so callers step
// through it with their own row length and not with RowBytes. The size check comes before the
// allocation, and an excessive size throws.
std::vector<uint8_t> WorkImage(int64_t width, int64_t height, int32_t channels) {
  int64_t total = 0;
  if (!CheckedImageSize(width, height, 8 * channels, nullptr, &total))
    throw EIEException("resampling work image of " + std::to_string(width) + " x " + std::to_string(height) +
                       " pixels is too large");
  return std::vector<uint8_t>(static_cast<size_t>(width * height * channels));
}

// Works in two passes: each source row is first brought to the target width in an 8-bit work image
// of dw by sh, then rows of that image are combined into target rows. Each axis chooses by its own
// scale between interpolating and averaging. C is the number of interleaved bytes per pixel.
template <int C>
void FastLinear(TIEBitmap& source, TIEBitmap& dest, TProgressRec* progress) {
  const int32_t sw = source.Width(), sh = source.Height(), dw = dest.Width(), dh = dest.Height();
  const double sx = static_cast<double>(dw) / sw, sy = static_cast<double>(dh) / sh;
  std::vector<int32_t> left(static_cast<size_t>(dw)), frac(static_cast<size_t>(dw)), last(static_cast<size_t>(dw));
  for (int32_t i = 0; i < dw; ++i) {
    // When enlarging 2 columns to 4, sx is 2, so target column 1 falls at 0.5: left is 0 and frac
    // 65536, an even mix of source columns 0 and 1.
    double f = i / sx;
    int32_t l = std::clamp(static_cast<int32_t>(std::trunc(f)), 0, sw - 1);
    left[static_cast<size_t>(i)] = l;
    frac[static_cast<size_t>(i)] = static_cast<int32_t>(std::trunc((f - l) * kFracOne));
    // The averaged run includes both ends: reducing 6 columns to 3 gives 0 to 2 for the first
    // target and 2 to 4 for the second. The small addend keeps a quotient that lands just under a
    // whole number from being truncated to the one below.
    int32_t e = static_cast<int32_t>(std::trunc(std::min(i + 1, dw - 1) / sx + 0.0000000001));
    last[static_cast<size_t>(i)] = std::clamp(e, l, sw - 1);
  }
  const size_t wrow = static_cast<size_t>(dw) * C;
  std::vector<uint8_t> work = WorkImage(dw, sh, C);
  // The extra half keeps the last report, for row sh + dh - 1, below 100 percent.
  const double total = sh + dh + 0.5;
  {
    TAccessScope access(source, AccessRead);
    for (int32_t y = 0; y < sh; ++y) {
      const uint8_t* s = source.GetRow(y);
      uint8_t* o = work.data() + wrow * static_cast<size_t>(y);
      if (sx > 1) {
        for (int32_t i = 0; i < dw; ++i) {
          const uint8_t* a = s + left[static_cast<size_t>(i)] * C;
          // The right neighbour is held at the last column, so targets beyond its position repeat
          // that column instead of reading past the row.
          const uint8_t* b = s + std::min(left[static_cast<size_t>(i)] + 1, sw - 1) * C;
          int32_t w = frac[static_cast<size_t>(i)];
          // The right shift rounds a negative product down, which still keeps the result between
          // the two samples: from 10 to 9 at half way, -65536 >> 17 is -1 and gives 9.
          for (int c = 0; c < C; ++c) o[i * C + c] = static_cast<uint8_t>(a[c] + (((b[c] - a[c]) * w) >> kFracShift));
        }
      } else {
        for (int32_t i = 0; i < dw; ++i) {
          int32_t l = left[static_cast<size_t>(i)], e = last[static_cast<size_t>(i)];
          int64_t sum[C] = {};
          for (int32_t k = l; k <= e; ++k)
            for (int c = 0; c < C; ++c) sum[c] += s[k * C + c];
          int32_t n = e - l + 1;
          for (int c = 0; c < C; ++c) o[i * C + c] = static_cast<uint8_t>(sum[c] / n);
        }
      }
      ReportRow(progress, y * (100.0 / total));
    }
  }
  TAccessScope access(dest, AccessWrite);
  std::vector<int64_t> sum(wrow);
  // The buffer spans the whole destination row but only wrow bytes are ever written, so any
  // padding copied with it stays zero.
  std::vector<uint8_t> out(static_cast<size_t>(dest.RowBytes()), 0);
  for (int32_t j = 0; j < dh; ++j) {
    if (sy > 1) {
      double f = j / sy;
      int32_t top = std::clamp(static_cast<int32_t>(std::trunc(f)), 0, sh - 1);
      int32_t w = static_cast<int32_t>(std::trunc((f - top) * kFracOne));
      const uint8_t* a = work.data() + wrow * static_cast<size_t>(top);
      const uint8_t* b = work.data() + wrow * static_cast<size_t>(std::min(top + 1, sh - 1));
      for (size_t i = 0; i < wrow; ++i) out[i] = static_cast<uint8_t>(a[i] + (((b[i] - a[i]) * w) >> kFracShift));
    } else {
      int32_t first = std::clamp(static_cast<int32_t>(std::trunc(j / sy)), 0, sh - 1);
      int32_t end = std::clamp(static_cast<int32_t>(std::trunc(std::min(j + 1, dh - 1) / sy)), first, sh - 1);
      std::fill(sum.begin(), sum.end(), 0);
      for (int32_t r = first; r <= end; ++r) {
        const uint8_t* a = work.data() + wrow * static_cast<size_t>(r);
        for (size_t i = 0; i < wrow; ++i) sum[i] += a[i];
      }
      int32_t n = end - first + 1;
      for (size_t i = 0; i < wrow; ++i) out[i] = static_cast<uint8_t>(sum[i] / n);
    }
    std::memcpy(dest.GetRow(j), out.data(), out.size());
    ReportRow(progress, (sh + j) * (100.0 / total));
  }
}

// Windowed filters of the classic separable rescaling method.
struct TFilter {
  // Half-width of the function in source pixels at scale one. It must reach to where weight drops
  // to zero, or Contributions would cut the tails off.
  double support;
  double (*weight)(double);
};

// Zero is handled apart because the quotient would be 0 / 0 there; its limit is 1.
double Sinc(double x) {
  if (x == 0) return 1;
  x *= std::numbers::pi;
  return std::sin(x) / x;
}
// The interval is open at one end so that of two samples lying exactly half a pixel either side of
// the centre only the higher one counts.
double BoxW(double t) { return t > -0.5 && t <= 0.5 ? 1.0 : 0.0; }
double TriangleW(double t) {
  t = std::fabs(t);
  return t < 1 ? 1 - t : 0;
}
// Falls from 1 to 0 with a flat slope at both ends, passing 0.5 at t = 0.5.
double HermiteW(double t) {
  t = std::fabs(t);
  return t < 1 ? (2 * t - 3) * t * t + 1 : 0;
}
// Both pieces give 0.5 at t = 0.5, so the curve has no step there.
double BellW(double t) {
  t = std::fabs(t);
  if (t < 0.5) return 0.75 - t * t;
  if (t < 1.5) return 0.5 * (t - 1.5) * (t - 1.5);
  return 0;
}
// The peak is 2/3 and the value at distance 1 is 1/6, so this filter softens the image even where
// a target falls exactly on a source sample.
double BSplineW(double t) {
  t = std::fabs(t);
  if (t < 1) return 0.5 * t * t * t - t * t + 2.0 / 3.0;
  if (t < 2) return (2 - t) * (2 - t) * (2 - t) / 6.0;
  return 0;
}
// The curve goes negative between distances 1 and 2, so weighted sums can leave the byte range and
// rely on ClampFixed.
double Lanczos3W(double t) { return std::fabs(t) < 3 ? Sinc(t) * Sinc(t / 3) : 0; }
// The cubic family with parameters B and C.
template <int B6, int C6>  // B and C in sixths
double CubicW(double t) {
  // Mitchell is instantiated with B = C = 1/3 and peaks at 8/9; bicubic has B = 0 and C = 1/2,
  // peaks at 1 and is zero at distance 1, so it reproduces samples it falls on.
  constexpr double B = B6 / 6.0, C = C6 / 6.0;
  t = std::fabs(t);
  if (t < 1) return ((12 - 9 * B - 6 * C) * t * t * t + (-18 + 12 * B + 6 * C) * t * t + (6 - 2 * B)) / 6;
  if (t < 2) return ((-B - 6 * C) * t * t * t + (6 * B + 30 * C) * t * t + (-12 * B - 48 * C) * t + (8 * B + 24 * C)) / 6;
  return 0;
}

TFilter FilterOf(TResampleFilter f) {
  switch (f) {
    case rfHermite: return {1, HermiteW};
    case rfBell: return {1.5, BellW};
    case rfBSpline: return {2, BSplineW};
    case rfLanczos3: return {3, Lanczos3W};
    case rfMitchell: return {2, CubicW<2, 2>};
    case rfBicubic: return {2, CubicW<0, 3>};  // Catmull-Rom
    case rfNearest: return {0.5, BoxW};
    default: return {1, TriangleW};  // triangle, linear, bilinear
  }
}

// Per target position: the first source index and the weights (fixed point,
// 14 fraction bits, summing to one).
struct TContributions {
  // The weights of target i start at i * span, and only the first count[i] of them belong to its
  // window.
  std::vector<int32_t> first, count, weights;
  int32_t span = 0;
};

// Builds the window of each target position along one axis. When reducing, the filter is stretched
// by the inverse scale so that it covers all the samples merged into one target; when enlarging it
// keeps its natural width.
TContributions Contributions(int32_t src, int32_t dst, const TFilter& filter) {
  TContributions c;
  double scale = static_cast<double>(dst) / src;
  double stretch = scale < 1 ? 1 / scale : 1;
  double support = filter.support * stretch;
  // Rounding the window outwards at both ends can add samples beyond twice the support, hence the
  // spare entries.
  c.span = static_cast<int32_t>(std::ceil(support * 2)) + 3;
  c.first.resize(static_cast<size_t>(dst));
  c.count.resize(static_cast<size_t>(dst));
  c.weights.assign(static_cast<size_t>(dst) * c.span, 0);
  std::vector<double> w(static_cast<size_t>(c.span));
  for (int32_t i = 0; i < dst; ++i) {
    // Pixel centres are matched, not left edges: reducing 4 to 2, target 0 is centred on 0.5,
    // midway between source 0 and 1.
    double center = (i + 0.5) / scale - 0.5;
    int32_t lo = std::max(static_cast<int32_t>(std::floor(center - support)), 0);
    int32_t hi = std::min(static_cast<int32_t>(std::ceil(center + support)), src - 1);
    int32_t n = std::min(hi - lo + 1, c.span);
    double total = 0;
    for (int32_t k = 0; k < n; ++k) total += w[static_cast<size_t>(k)] = filter.weight((lo + k - center) / stretch);
    if (total == 0) {
      // Too narrow a window between samples: take the nearest one.
      lo = std::clamp(static_cast<int32_t>(std::lround(center)), 0, src - 1);
      n = 1;
      w[0] = total = 1;
    }
    int32_t* out = &c.weights[static_cast<size_t>(i) * c.span];
    int32_t acc = 0;
    for (int32_t k = 0; k < n; ++k) acc += out[k] = static_cast<int32_t>(std::lround(w[static_cast<size_t>(k)] / total * 16384));
    // Rounding each weight can miss 16384 by a little, which would shift the brightness of flat
    // areas. For target 0 of a 4 to 2 triangle reduction the weights round to 7022, 7022, 2341 and
    // 0, one too many, so the third becomes 2340.
    out[n / 2] += 16384 - acc;  // exact unity gain
    c.first[static_cast<size_t>(i)] = lo;
    c.count[static_cast<size_t>(i)] = n;
  }
  return c;
}

// Adding 8192, half a unit, rounds to nearest before the 14 fraction bits are dropped. The clamp
// is needed since filters with negative weights can overshoot 0 or 255.
inline uint8_t ClampFixed(int32_t v) { return static_cast<uint8_t>(std::clamp((v + 8192) >> 14, 0, 255)); }

// Runs horizontally into the work image, then vertically out of it, like FastLinear but with
// precomputed windows. Intermediate values are rounded and clamped to bytes between the passes.
template <int C>
void Filtered(TIEBitmap& source, TIEBitmap& dest, const TFilter& filter, TProgressRec* progress) {
  const int32_t sw = source.Width(), sh = source.Height(), dw = dest.Width(), dh = dest.Height();
  TContributions hx = Contributions(sw, dw, filter), vy = Contributions(sh, dh, filter);
  const size_t wrow = static_cast<size_t>(dw) * C;
  std::vector<uint8_t> work = WorkImage(dw, sh, C);
  const double total = sh + dh + 0.5;
  {
    TAccessScope access(source, AccessRead);
    for (int32_t y = 0; y < sh; ++y) {
      const uint8_t* s = source.GetRow(y);
      uint8_t* o = work.data() + wrow * static_cast<size_t>(y);
      for (int32_t i = 0; i < dw; ++i) {
        const int32_t* w = &hx.weights[static_cast<size_t>(i) * hx.span];
        const uint8_t* p = s + hx.first[static_cast<size_t>(i)] * C;
        int32_t sum[C] = {};
        for (int32_t k = 0; k < hx.count[static_cast<size_t>(i)]; ++k)
          for (int c = 0; c < C; ++c) sum[c] += p[k * C + c] * w[k];
        for (int c = 0; c < C; ++c) o[i * C + c] = ClampFixed(sum[c]);
      }
      ReportRow(progress, y * (100.0 / total));
    }
  }
  TAccessScope access(dest, AccessWrite);
  std::vector<int32_t> sum(wrow);
  std::vector<uint8_t> out(static_cast<size_t>(dest.RowBytes()), 0);
  for (int32_t j = 0; j < dh; ++j) {
    std::fill(sum.begin(), sum.end(), 0);
    const int32_t* w = &vy.weights[static_cast<size_t>(j) * vy.span];
    for (int32_t k = 0; k < vy.count[static_cast<size_t>(j)]; ++k) {
      // Whole rows are added one at a time, so memory is read in sequence instead of down the
      // columns.
      const uint8_t* a = work.data() + wrow * static_cast<size_t>(vy.first[static_cast<size_t>(j)] + k);
      for (size_t i = 0; i < wrow; ++i) sum[i] += a[i] * w[k];
    }
    for (size_t i = 0; i < wrow; ++i) out[i] = ClampFixed(sum[i]);
    std::memcpy(dest.GetRow(j), out.data(), out.size());
    ReportRow(progress, (sh + j) * (100.0 / total));
  }
}

void FilteredInto(TIEBitmap& source, TIEBitmap& dest, TResampleFilter filter, TProgressRec* progress) {
  if (!SameGeometry(source, dest)) return;
  TIEPixelFormat f = source.Format();
  if (f == ie24Rgb) Filtered<3>(source, dest, FilterOf(filter), progress);
  else if (source.BitsPerPixel() == 8 && f != ie8Palette) Filtered<1>(source, dest, FilterOf(filter), progress);
  else ResampleNearest(source, dest, progress);
}

// The filter of one plane: fast linear for the linear names, else the
// windowed filter.
void PlaneInto(TIEBitmap& source, TIEBitmap& dest, TResampleFilter filter, TProgressRec* progress) {
  // The fast case has to be caught here, since FilterOf would treat rfFastLinear as a plain
  // triangle.
  if (filter == rfFastLinear) ResampleFastLinear(source, dest, progress);
  else FilteredInto(source, dest, filter, progress);
}
}  // namespace

// Copies raw pixel values without mixing them, which is what makes it fit for palette indices.
// Positions are truncated: reducing 4 columns to 2 takes source columns 0 and 2.
void ResampleNearest(TIEBitmap& source, TIEBitmap& dest, TProgressRec* progress) {
  if (!SameGeometry(source, dest)) return;
  const int32_t sw = source.Width(), sh = source.Height(), dw = dest.Width(), dh = dest.Height();
  const int32_t bpp = source.BitsPerPixel();
  std::vector<int32_t> column(static_cast<size_t>(dw));
  const double rx = static_cast<double>(sw) / dw, ry = static_cast<double>(sh) / dh;
  for (int32_t i = 0; i < dw; ++i)
    column[static_cast<size_t>(i)] = std::clamp(static_cast<int32_t>(std::trunc(i * rx)), 0, sw - 1);
  TAccessScope sa(source, AccessRead), da(dest, AccessWrite);
  std::vector<uint8_t> out(static_cast<size_t>(dest.RowBytes()), 0);
  const size_t bytes = static_cast<size_t>(bpp / 8);
  const double step = 100.0 / (dh + 0.5);
  for (int32_t y = 0; y < dh; ++y) {
    const uint8_t* s = source.GetRow(std::clamp(static_cast<int32_t>(std::trunc(y * ry)), 0, sh - 1));
    if (bpp == 1) {
      // Set bits are only ORed in, so the previous row must be cleared first. Pixel 10 goes to
      // byte 1 with mask 0x20, the leftmost pixel being the highest bit.
      std::fill(out.begin(), out.end(), 0);
      for (int32_t x = 0; x < dw; ++x)
        if (GetBit(s, column[static_cast<size_t>(x)])) out[static_cast<size_t>(x >> 3)] |= static_cast<uint8_t>(0x80 >> (x & 7));
    } else if (bytes == 1) {
      for (int32_t x = 0; x < dw; ++x) out[static_cast<size_t>(x)] = s[column[static_cast<size_t>(x)]];
    } else {
      for (int32_t x = 0; x < dw; ++x)
        std::memcpy(&out[static_cast<size_t>(x) * bytes], s + static_cast<size_t>(column[static_cast<size_t>(x)]) * bytes, bytes);
    }
    std::memcpy(dest.GetRow(y), out.data(), out.size());
    ReportRow(progress, y * step);
  }
}

void ResampleFastLinear(TIEBitmap& source, TIEBitmap& dest, TProgressRec* progress) {
  if (!SameGeometry(source, dest)) return;
  TIEPixelFormat f = source.Format();
  bool rgb = f == ie24Rgb, gray = source.BitsPerPixel() == 8 && f != ie8Palette;
  if (!rgb && !gray) return;
  // At scale one FastLinear would take its averaging branch and blend neighbouring pixels, so an
  // equal size is copied instead.
  if (source.Width() == dest.Width() && source.Height() == dest.Height()) {
    dest.CopyFrom(source);
    return;
  }
  if (rgb) FastLinear<3>(source, dest, progress);
  else FastLinear<1>(source, dest, progress);
}

// Resamples colour first and then the alpha channel. The source is not read-only: for 24-bit
// images with alpha, the colour under fully transparent pixels is overwritten in the source
// itself.
void ResampleInto(TIEBitmap& source, TIEBitmap& dest, TResampleFilter filter, TProgressRec* progress) {
  if (&source == &dest) return;
  const int32_t sw = source.Width(), sh = source.Height();
  if (source.HasAlpha() && source.Format() == ie24Rgb && sw > 0 && sh > 0) {
    // Fully transparent pixels blend as neutral gray.
    TIEBitmap& alpha = *source.AlphaChannel();
    if (alpha.Width() == sw && alpha.Height() == sh) {
      std::vector<uint8_t> a(static_cast<size_t>(sw));
      for (int32_t y = 0; y < sh; ++y) {
        std::memcpy(a.data(), alpha.GetRow(y), a.size());
        uint8_t* p = source.GetRow(y);
        for (int32_t x = 0; x < sw; ++x)
          if (a[static_cast<size_t>(x)] == 0) p[x * 3] = p[x * 3 + 1] = p[x * 3 + 2] = 128;
      }
    }
  }
  TIEPixelFormat f = source.Format();
  if (filter == rfNone) {
    ResampleNearest(source, dest, progress);
  } else if (f == ie1Bit) {
    // Bilevel images are filtered as 24-bit colour.
    dest.ChangeFormat(ie24Rgb);
    TIEBitmap colour;
    colour.CopyImageFrom(source);
    colour.ChangeFormat(ie24Rgb);
    PlaneInto(colour, dest, filter, progress);
  } else if (f == ie24Rgb || (source.BitsPerPixel() == 8 && f != ie8Palette)) {
    PlaneInto(source, dest, filter, progress);
  } else {
    // Palette indices and deep gray are not filtered: nearest keeps them
    // meaningful.
    ResampleNearest(source, dest, progress);
  }
  if (source.HasAlpha()) {
    TIEBitmap* sa = source.AlphaChannel();
    TIEBitmap* da = dest.GetAlpha();
    // Without an alpha bitmap on the destination only the colour has been resampled.
    if (!da) return;
    if (da->Width() != dest.Width() || da->Height() != dest.Height() || da->Format() != ie8Gray)
      da->AllocImage(dest.Width(), dest.Height(), ie8Gray);
    // Alpha passes no progress record, so reporting does not start again from zero. Bilinear and
    // bicubic use the fast linear method here, although the colour went through the windowed
    // filter.
    if (filter == rfNone) ResampleNearest(*sa, *da, nullptr);
    else if (filter == rfFastLinear || filter == rfBilinear || filter == rfBicubic) ResampleFastLinear(*sa, *da, nullptr);
    else FilteredInto(*sa, *da, filter, nullptr);
    da->AllMax = sa->AllMax;
  }
}

}  // namespace k4i
