// Palette helpers of the writers and converters: colour reduction, bilevel
// conversion, nearest entries and colour packing.
#pragma once
#include <cstdint>
#include <memory>

#include "codec_api/progress.h"
#include "image/bitmap.h"
#include "image/gray.h"

namespace k4i {

void ReduceColors(TIEBitmap& bitmap, int32_t nColors, TRGB* palette, TProgressRec* progress);
void DitherToBilevel(TIEBitmap& bitmap, TProgressRec* progress);
void ThresholdToBilevel(TIEBitmap& bitmap, TProgressRec* progress);
// ReduceColors, DitherToBilevel and ThresholdToBilevel work on ie24Rgb
// bitmaps and leave other formats alone.
// A new ie1Bit bitmap when the image has exactly two colours, else null; the
// darker colour is color0 (bit 0).
std::unique_ptr<TIEBitmap> ReduceToTwoColors(TIEBitmap& bitmap, TRGB& color0, TRGB& color1);
// The image as ie1Bit indices into a two-entry palette: two colours as
// ReduceToTwoColors gives them, one colour as all 0 bits with both entries
// that colour. Null for three colours or more (and for an empty image).
std::unique_ptr<TIEBitmap> ReduceToTwoEntries(TIEBitmap& bitmap, TRGB palette[2]);
// A new ie1Bit copy in black and white, for formats without a palette: two
// colours the darker black, one colour by its gray level (128 and above
// white), others through ChangeFormat.
std::unique_ptr<TIEBitmap> BlackAndWhiteOf(TIEBitmap& bitmap);
// The palette is black then white, which is what ie1Bit bits mean.
bool IsBlackAndWhite(const TRGB palette[2]);
// First entry of least |dR| + |dG| + |dB|.
int32_t NearestPaletteIndex(const TRGB* palette, int32_t count, const TRGB& color);
void SwapRedBlue(TRGB* palette, int32_t count);
inline TRGB MakeColor(uint8_t red, uint8_t green, uint8_t blue) { return TRGB{blue, green, red}; }
void AverageColor(TIEBitmap& bitmap, int32_t& red, int32_t& green, int32_t& blue);
inline int32_t TripleToColor(const TRGB& c) { return c.r | (c.g << 8) | (c.b << 16); }
TRGB ColorToTriple(int32_t hostColor);
void InvertBitmap(TIEBitmap& bitmap);

}  // namespace k4i
