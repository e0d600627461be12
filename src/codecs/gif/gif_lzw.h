// Variable-width LZW coding of GIF image data (codes least significant bit first).
#pragma once
#include <cstdint>

#include "platform/stream.h"

namespace k4i {

void GifLzwDecode(TStream& stream, int32_t height, int32_t width, bool interlaced, uint8_t* pixels);
void GifLzwEncode(TStream& stream, int32_t height, int32_t width, bool interlaced, const uint8_t* pixels,
                  int32_t bitsPerPixel);

}  // namespace k4i
