// Conversion between TRGB, CMYK and CIELab pixel runs. The CMYK bytes are ink
// complements (Adobe's convention), so the pair below is a plain scaling by
// the fourth byte. The CIELab pair keeps its historical scales: L is scaled
// by 550 so that an unnormalised Y of 100 still fits a byte, and LabToRgb is
// deliberately not the inverse of RgbToLab (files written that way exist).
// The file-format pair (CieLabToSrgb, SrgbToCieLab) follows CIE 1976 with
// sRGB's matrices, for a D50 white adapted by Bradford's.
#include "codec_api/colorspace.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

namespace k4i {

namespace {

std::atomic<TConvertColorSpaceFunc> g_convert{&DefaultConvertColorSpace};

double LinearPercent(uint8_t c) {
  double v = c / 255.0;
  v = v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  return v * 100.0;
}

double LabF(double t) { return t > 0.008856 ? std::cbrt(t) : 7.787 * t + 0.13793103448275862; }

int8_t ClampSigned(double v) {
  if (v < -128.0) return -128;
  if (v > 127.0) return 127;
  return static_cast<int8_t>(std::trunc(v));
}

uint8_t GammaByte(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 1.0) return 255;
  return static_cast<uint8_t>(std::trunc(std::sqrt(v) * 256.0));
}

// An a or b byte of 0x80 stands for +128 here.
double LabAxis(int8_t v) {
  double d = v == -128 ? 128.0 : static_cast<double>(v);
  return (d + 127.0) / 255.0 * 200.0 - 100.0;
}

// sRGB transfer curve, encoded value 0-1 to linear light.
double SrgbToLinear(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }

struct TSrgbTables {
  double linear[256];     // each byte's linear light
  double threshold[255];  // linear light half way between byte i and i + 1
  TSrgbTables() {
    for (int i = 0; i < 256; ++i) linear[i] = SrgbToLinear(i / 255.0);
    for (int i = 0; i < 255; ++i) threshold[i] = SrgbToLinear((i + 0.5) / 255.0);
  }
};
const TSrgbTables& SrgbTables() {
  static const TSrgbTables t;
  return t;
}

// Linear light to the nearest sRGB byte: a search of the 255 midpoints,
// exact where a 4096-entry table of the curve would be off near black.
uint8_t LinearToSrgbByte(double v, const TSrgbTables& t) {
  if (!(v > t.threshold[0])) return 0;
  int lo = 0, hi = 255;  // threshold[lo - 1] < v <= threshold[hi] (or hi == 255)
  while (lo < hi) {
    const int mid = (lo + hi) / 2;
    if (v > t.threshold[mid]) lo = mid + 1;
    else hi = mid;
  }
  return static_cast<uint8_t>(lo);
}

// Per white: its XYZ, XYZ to linear sRGB, linear sRGB to XYZ.
struct TLabSpace {
  double xn, zn;
  double toRgb[9], toXyz[9];
};
constexpr TLabSpace kD65{0.95047, 1.08883,
                         {3.2404542, -1.5371385, -0.4985314, -0.9692660, 1.8760108, 0.0415560, 0.0556434, -0.2040259,
                          1.0572252},
                         {0.4124564, 0.3575761, 0.1804375, 0.2126729, 0.7151522, 0.0721750, 0.0193339, 0.1191920,
                          0.9503041}};
constexpr TLabSpace kD50{0.96422, 0.82521,
                         {3.1338561, -1.6168667, -0.4906146, -0.9787684, 1.9161415, 0.0334540, 0.0719453, -0.2289914,
                          1.4052427},
                         {0.4360747, 0.3850649, 0.1430804, 0.2225045, 0.7168786, 0.0606169, 0.0139322, 0.0971045,
                          0.7141733}};
constexpr double kEpsilon = 216.0 / 24389.0, kKappa = 24389.0 / 27.0;

template <class S, class D, class F>
void Walk(const void* source, void* dest, int32_t count, F convert) {
  const auto* s = static_cast<const uint8_t*>(source);
  auto* d = static_cast<uint8_t*>(dest);
  for (int32_t i = 0; i < count; ++i, s += sizeof(S), d += sizeof(D)) {
    S in;
    std::memcpy(&in, s, sizeof(S));
    D out = convert(in);
    std::memcpy(d, &out, sizeof(D));
  }
}

}  // namespace

TCMYK RgbToCmyk(const TRGB& p) {
  unsigned k = std::max({p.r, p.g, p.b});
  if (k == 0) k = 1;
  return TCMYK{static_cast<uint8_t>(p.r * 255u / k), static_cast<uint8_t>(p.g * 255u / k),
               static_cast<uint8_t>(p.b * 255u / k), static_cast<uint8_t>(k)};
}

TRGB CmykToRgb(const TCMYK& p) {
  return MakeTriple(static_cast<uint8_t>(p.c0 * p.c3 / 255u), static_cast<uint8_t>(p.c1 * p.c3 / 255u),
                    static_cast<uint8_t>(p.c2 * p.c3 / 255u));
}

TCIELab RgbToLab(const TRGB& p) {
  double r = LinearPercent(p.r), g = LinearPercent(p.g), b = LinearPercent(p.b);
  double x = 0.4124 * r + 0.3576 * g + 0.1805 * b;
  double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  double z = 0.0193 * r + 0.1192 * g + 0.9505 * b;
  double fx = LabF(x), fy = LabF(y), fz = LabF(z);
  double l = (116.0 * fy - 16.0) / 550.0 * 255.0;
  double a = (fx - fy) * 500.0 / 200.0 * 128.0;
  double bb = (fy - fz) * 200.0 / 500.0 * 128.0;
  TCIELab out;
  out.l = l < 0.0 ? 0 : l > 255.0 ? 255 : static_cast<uint8_t>(std::trunc(l));
  out.a = ClampSigned(a);
  out.b = ClampSigned(bb);
  return out;
}

TRGB LabToRgb(const TCIELab& p) {
  double lv = p.l / 255.0 * 100.0;
  double av = LabAxis(p.a), bv = LabAxis(p.b);
  double fy = (lv + 16.0) / 116.0;
  double x, y, z;
  if (lv < 7.9996) {
    y = lv / 903.3;
    x = av / 3893.5 + y;
    z = y - bv / 1557.4;
  } else {
    x = std::pow(av / 500.0 + fy, 3.0);
    y = fy * fy * fy;
    z = std::pow(fy - bv / 200.0, 3.0);
  }
  double r = 2.69 * x - 1.276 * y - 0.414 * z;
  double g = -1.022 * x + 1.978 * y + 0.044 * z;
  double b = 0.061 * x - 0.224 * y + 1.163 * z;
  return MakeTriple(GammaByte(r), GammaByte(g), GammaByte(b));
}

TRGB CieLabToSrgb(double l, double a, double b, TLabWhite white) {
  const TLabSpace& w = white == TLabWhite::D50 ? kD50 : kD65;
  const double fy = (l + 16.0) / 116.0, fx = fy + a / 500.0, fz = fy - b / 200.0;
  auto inv = [](double f) { return f * f * f > kEpsilon ? f * f * f : (116.0 * f - 16.0) / kKappa; };
  const double x = w.xn * inv(fx), z = w.zn * inv(fz);
  const double y = l > kKappa * kEpsilon ? fy * fy * fy : l / kKappa;
  const double* m = w.toRgb;
  const TSrgbTables& t = SrgbTables();
  return MakeTriple(LinearToSrgbByte(m[0] * x + m[1] * y + m[2] * z, t),
                    LinearToSrgbByte(m[3] * x + m[4] * y + m[5] * z, t),
                    LinearToSrgbByte(m[6] * x + m[7] * y + m[8] * z, t));
}

void SrgbToCieLab(const TRGB& p, double& l, double& a, double& b, TLabWhite white) {
  const TLabSpace& w = white == TLabWhite::D50 ? kD50 : kD65;
  const TSrgbTables& t = SrgbTables();
  const double r = t.linear[p.r], g = t.linear[p.g], bl = t.linear[p.b];
  const double* m = w.toXyz;
  const double x = (m[0] * r + m[1] * g + m[2] * bl) / w.xn;
  const double y = m[3] * r + m[4] * g + m[5] * bl;
  const double z = (m[6] * r + m[7] * g + m[8] * bl) / w.zn;
  auto f = [](double v) { return v > kEpsilon ? std::cbrt(v) : (kKappa * v + 16.0) / 116.0; };
  const double fx = f(x), fy = f(y), fz = f(z);
  l = 116.0 * fy - 16.0;
  a = 500.0 * (fx - fy);
  b = 200.0 * (fy - fz);
}

bool DefaultColorSpaceConversionInForce() {
  return g_convert.load(std::memory_order_relaxed) == &DefaultConvertColorSpace;
}

void DefaultConvertColorSpace(const void* source, uint8_t sourceKind, void* dest, uint8_t destKind, int32_t count) {
  if (count < 1 || !source || !dest) return;
  if (sourceKind == 0 && destKind == 1) Walk<TRGB, TCMYK>(source, dest, count, RgbToCmyk);
  else if (sourceKind == 0 && destKind == 2) Walk<TRGB, TCIELab>(source, dest, count, RgbToLab);
  else if (sourceKind == 1 && destKind == 0) Walk<TCMYK, TRGB>(source, dest, count, CmykToRgb);
  else if (sourceKind == 2 && destKind == 0) Walk<TCIELab, TRGB>(source, dest, count, LabToRgb);
}

void SetConvertColorSpace(TConvertColorSpaceFunc f) { g_convert.store(f ? f : &DefaultConvertColorSpace); }

void ConvertColorSpace(const void* source, uint8_t sourceKind, void* dest, uint8_t destKind, int32_t count) {
  g_convert.load(std::memory_order_relaxed)(source, sourceKind, dest, destKind, count);
}

}  // namespace k4i
