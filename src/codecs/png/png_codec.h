// PNG reading and writing over libpng.
#pragma once
#include <memory>

#include "image/bitmap.h"
#include "image/mask.h"
#include "codec_api/params.h"
#include "codec_api/progress.h"
#include "platform/stream.h"

namespace k4i {

// Reads one PNG image from the stream's position and leaves the stream after
// its IEND chunk. With noMask false the alpha goes to an 8-bit mask (created
// when the caller passes none); with noMask true alpha is composited on the
// file's bKGD colour or PngBackground. Bad data sets Aborting.
void ReadPngStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
                   bool paramsOnly, std::unique_ptr<TIEMask>& mask, bool noMask);
// Writes bitmap (ie1Bit, ie8Palette, ie8Gray, ie16Gray or ie24Rgb; the save
// frame converts others) as one PNG image; a mask that is not Full becomes alpha.
// Raises EInvalidGraphic("Error on creating PNG") when libpng fails; a short
// write sets Aborting.
void WritePngStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, const TIEMask* mask,
                    TProgressRec& progress);
// Whether the reader inflates and unfilters plain 8-bit RGB image data
// itself (the default) or leaves it to libpng: the tests compare the two.
void SetPngOwnImageData(bool on);
// The first four bytes of the PNG signature at the stream's position
// (position restored).
bool IsPngStream(TStream& stream);

}  // namespace k4i
