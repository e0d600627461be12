// Colour-space conversion of pixel runs used by the codecs, called through a
// process-wide replaceable reference.
#pragma once
#include <cstdint>

#include "image/bitmap.h"

namespace k4i {

using TConvertColorSpaceFunc = void (*)(const void* source, uint8_t sourceKind, void* dest, uint8_t destKind,
                                        int32_t count);

// Pixel kinds of a run: 0 TRGB (b, g, r), 1 CMYK (four bytes holding the
// complements of the inks: 255 is no ink), 2 CIELab (L unsigned, a and b signed).
void DefaultConvertColorSpace(const void* source, uint8_t sourceKind, void* dest, uint8_t destKind, int32_t count);
void SetConvertColorSpace(TConvertColorSpaceFunc f);
// Calls the installed conversion.
void ConvertColorSpace(const void* source, uint8_t sourceKind, void* dest, uint8_t destKind, int32_t count);

// The pixel converters behind the default conversion.
struct TCMYK {
  uint8_t c0, c1, c2, c3;
};
struct TCIELab {
  uint8_t l;
  int8_t a, b;
};
TCMYK RgbToCmyk(const TRGB& pixel);
TRGB CmykToRgb(const TCMYK& pixel);
TCIELab RgbToLab(const TRGB& pixel);
TRGB LabToRgb(const TCIELab& pixel);

// CIELab as TIFF and ICC files define it: L* 0-100, a* and b* unbounded,
// relative to a white, to and from sRGB (its matrices and transfer curve).
// TIFF's own CIELab is relative to D65, sRGB's white; ICC's (ICCLab) to
// D50, Bradford-adapted to D65. Files follow these, whatever the kind 2
// scales of the conversion above; a host that installed a conversion of its
// own (SetConvertColorSpace) keeps having it called instead.
enum class TLabWhite : uint8_t { D65, D50 };
TRGB CieLabToSrgb(double l, double a, double b, TLabWhite white = TLabWhite::D65);
void SrgbToCieLab(const TRGB& pixel, double& l, double& a, double& b, TLabWhite white = TLabWhite::D65);
// True while the conversion in force is the default one.
bool DefaultColorSpaceConversionInForce();

}  // namespace k4i
