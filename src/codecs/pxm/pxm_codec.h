// Portable bitmap, graymap and pixmap files: P1-P6 read, P4-P6 written.
#pragma once
#include <string>

#include "image/bitmap.h"
#include "codec_api/params.h"
#include "codec_api/progress.h"
#include "platform/stream.h"

namespace k4i {

// True when the stream starts with a P1-P6 header of positive size; the
// position is restored.
bool IsPxmStream(TStream& stream);

void ReadPxmStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, bool paramsOnly,
                   TProgressRec& progress);

// P4 for bilevel images (BitsPerSample 1, SamplesPerPixel 1 or an ie1Bit
// bitmap), P5 for BitsPerSample 8 with one sample, P6 otherwise; PxmComments
// become comment lines.
// kind 4, 5 or 6 writes P4 (black and white), P5 (gray) or P6; any other
// value chooses from the parameter set and the image.
void WritePxmStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, int kind = 0);

// The next header or ASCII-data token: a run of letters and digits, or "#"
// and the comment text up to the end of the line (trimmed). Empty at the end.
void ReadPxmToken(TStream& stream, std::string& token);

}  // namespace k4i
