// PCX reading and writing: 1 to 4 planes, raw or run-length encoded.
#pragma once
#include <cstdint>

#include "image/bitmap.h"
#include "codec_api/params.h"
#include "codec_api/progress.h"
#include "platform/stream.h"

namespace k4i {

// Reads a PCX image of dataLength bytes at the stream's position (a length
// of 0 or beyond the stream means the rest of the stream). Failures set
// Aborting and record a reason.
void ReadPcxStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, int32_t dataLength,
                   TProgressRec& progress, bool paramsOnly);
// Writes at 1, 4, 8 or 24 bits, chosen by BitsPerSample x SamplesPerPixel
// (other depths are written at 24 bits); PcxCompressed selects RLE.
void WritePcxStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress);

}  // namespace k4i
