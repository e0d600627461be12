// Windows and OS/2 device-independent bitmaps (BMP, DIB, RLE files).
#pragma once
#include <cstdint>

#include "image/bitmap.h"
#include "codec_api/params.h"
#include "codec_api/progress.h"
#include "platform/stream.h"

namespace k4i {

// Decodes the bitmap that starts at the stream's position. dataLength is the
// number of bytes from there (0: take bfSize); it bounds compressed data.
// With paramsOnly only the headers and the palette are read.
void ReadBmpStream(TStream& stream, TIEBitmap& bitmap, int32_t dataLength, TIOParamsVals& params,
                   TProgressRec& progress, bool paramsOnly);

// Writes at 1, 4, 8 or 24 bits as BitsPerSample/SamplesPerPixel ask, RLE4/RLE8
// when BmpCompression is 1, with the header variant BmpVersion names.
void WriteBmpStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress);

// One row of indices (one per byte) into BMP run-length pairs, ending with
// the end-of-line pair; the output needs 2 x n + 4 bytes at most. Returns the
// bytes produced.
int32_t EncodeRle8Row(const uint8_t* row, int32_t n, uint8_t* out);
int32_t EncodeRle4Row(const uint8_t* row, int32_t n, uint8_t* out);

}  // namespace k4i
