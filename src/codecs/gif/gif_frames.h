// Composition of a GIF animation's frames on the logical screen.
#pragma once
#include <cstdint>

#include "codec_api/params.h"
#include "codec_api/progress.h"
#include "image/bitmap.h"
#include "platform/stream.h"

namespace k4i {

// Reads and composes frames 0..GifImageIndex from the stream's position into
// target (its alpha channel made from the frames' transparency). Returns the
// number of images in the file; a file without one aborts.
int32_t ComposeGifFrames(TStream& stream, TIEBitmap& target, TIOParamsVals& params, TProgressRec& progress);

// The colour a viewer shows behind the image: the transparent colour when
// there is one, else the logical screen's background.
TRGB GifDisplayBackground(const TIOParamsVals& params);

}  // namespace k4i
