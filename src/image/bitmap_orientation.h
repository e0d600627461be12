// The EXIF/TIFF orientation applied to the pixels: the stored rows turned
// and mirrored so that the picture reads as orientation 1 says.
#pragma once
#include <cstdint>

#include "image/bitmap.h"

namespace k4i {

// Orientation 1 (and any value outside 1-8) leaves the bitmap alone; 5 to 8
// swap its width and height. The palette and the alpha channel follow.
void ApplyOrientation(TIEBitmap& bitmap, int32_t orientation);

}  // namespace k4i
