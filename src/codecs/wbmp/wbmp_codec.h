// Wireless bitmaps (WBMP), type 0: bilevel, rows of packed bits, 1 = white.
#pragma once
#include "image/bitmap.h"
#include "codec_api/params.h"
#include "codec_api/progress.h"
#include "platform/stream.h"

namespace k4i {

void ReadWbmpStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool paramsOnly,
                    TProgressRec& progress);

// Writes the whole bitmap (a copy of a non-bilevel one is made bilevel).
void WriteWbmpStream(TStream& stream, TIEBitmap& bitmap, TProgressRec& progress);

}  // namespace k4i
