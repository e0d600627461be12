// Truevision Targa reading and writing: types 1-3 (raw colour-mapped,
// true-colour, gray) and 9-11 (the same run-length encoded), with the
// TGA 2.0 extension area and footer.
#pragma once
#include <memory>

#include "image/bitmap.h"
#include "image/mask.h"
#include "codec_api/params.h"
#include "codec_api/progress.h"
#include "platform/stream.h"

namespace k4i {

// The header's colour map type, image type and pixel depth look like Targa
// (position restored).
bool IsTgaStream(TStream& stream);
// Reads the image at the stream's position. With noMask false, alpha (32-bit
// pixels with alpha bits, gray with alpha) goes into mask, created when null.
void ReadTgaStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
                   bool paramsOnly, std::unique_ptr<TIEMask>& mask, bool noMask);
// Writes at 1, 4, 8, 24 or 32 bits (32 when mask is given and not full).
void WriteTgaStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, const TIEMask* mask,
                    TProgressRec& progress);

}  // namespace k4i
