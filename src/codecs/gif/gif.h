// GIF87a/89a reader (one image of the file, chosen by GifImageIndex) and
// single-image writer. The LZW coding goes through the functions hung on the
// parameter set (GifLzwDecoder, GifLzwEncoder).
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "image/bitmap.h"
#include "image/mask.h"
#include "codec_api/params.h"
#include "codec_api/progress.h"
#include "platform/stream.h"

namespace k4i {

// Reads image GifImageIndex into bitmap and the GIF fields into params; counts
// every image of the file into numImages (and GifImageCount) and collects the
// comments of the whole file. With paramsOnly the bitmap is not touched and no
// image data is decoded. Unless noMask, mask is created when empty and marks
// the transparent pixels with 0.
void ReadGifStream(TStream& stream, TIEBitmap& bitmap, int32_t& numImages, TIOParamsVals& params,
                   TProgressRec& progress, bool paramsOnly, std::unique_ptr<TIEMask>& mask, bool noMask);

// Writes bitmap as a GIF with one image, a graphic control extension, a
// comment extension and the trailer.
void WriteGifStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress);
void WriteGifFile(const std::string& fileName, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress);

}  // namespace k4i
