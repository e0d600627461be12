// Function references for the exchangeable LZW coders of GIF and TIFF.
#pragma once
#include <cstdint>

#include "platform/stream.h"

namespace k4i {

// Fills pixels (width x height index bytes, display order). On failure the
// stream is put back where it was on entry.
using TGifLzwDecoderFunc = void (*)(TStream& stream, int32_t height, int32_t width, bool interlaced, uint8_t* pixels);
// Writes the code-size byte, the sub-blocks and the terminator.
using TGifLzwEncoderFunc = void (*)(TStream& stream, int32_t height, int32_t width, bool interlaced,
                                    const uint8_t* pixels, int32_t bitsPerPixel);
// Decodes one row of a strip of dataLength compressed bytes (never read past);
// state is created on the first call and released by a call with no data.
using TTiffLzwDecoderFunc = uint8_t* (*)(const uint8_t* data, int64_t dataLength, int32_t rowLength, void*& state);
// Encodes one row; a call with no row ends the code stream. A short write
// sets aborting.
using TTiffLzwEncoderFunc = void (*)(const uint8_t* row, int32_t length, TStream& stream, bool& aborting,
                                     void*& state);

struct TLzwDefaults {
  TGifLzwDecoderFunc GifDecoder = nullptr;
  TGifLzwEncoderFunc GifEncoder = nullptr;
  TTiffLzwDecoderFunc TiffDecoder = nullptr;
  TTiffLzwEncoderFunc TiffEncoder = nullptr;
};

// Process-wide defaults, installed once at library start.
const TLzwDefaults& LzwDefaults();
void SetLzwDefaults(const TLzwDefaults& d);

}  // namespace k4i
