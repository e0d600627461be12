// Resampling of a bitmap to another size.
#pragma once
#include <cstdint>

#include "codec_api/progress.h"
#include "image/bitmap.h"

namespace k4i {

enum TResampleFilter : uint8_t {
  rfNone,
  rfTriangle,
  rfHermite,
  rfBell,
  rfBSpline,
  rfLanczos3,
  rfMitchell,
  rfNearest,
  rfLinear,
  rfFastLinear,
  rfBilinear,
  rfBicubic,
};

// Dest is allocated at the target size in Source's format. ResampleFastLinear
// handles ie24Rgb and 8-bit gray (alpha channels).
void ResampleInto(TIEBitmap& source, TIEBitmap& dest, TResampleFilter filter, TProgressRec* progress);
void ResampleNearest(TIEBitmap& source, TIEBitmap& dest, TProgressRec* progress);
void ResampleFastLinear(TIEBitmap& source, TIEBitmap& dest, TProgressRec* progress);

}  // namespace k4i
