// PNG reading and writing over libpng.
#pragma once
#include <memory>

#include "image/bitmap.h"
#include "image/mask.h"
#include "io/params.h"
#include "io/progress.h"
#include "platform/stream.h"

namespace k4i {

// Reads one PNG image at the stream's position. With noMask false a mask of
// the transparent pixels is created in mask (when the caller passes none).
void ReadPngStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
                   bool paramsOnly, std::unique_ptr<TIEMask>& mask, bool noMask);
void WritePngStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, const TIEMask* mask,
                    TProgressRec& progress);
// The 8-byte PNG signature at the stream's position (position restored).
bool IsPngStream(TStream& stream);

}  // namespace k4i
