// Variable-width LZW coding of GIF image data (codes least significant bit first).
#pragma once
#include <cstdint>
#include <vector>

#include "platform/stream.h"

namespace k4i {

// Decodes the code-size byte and the data sub-blocks at the stream position
// into width x height index bytes, rows top to bottom in display order. On
// failure the stream is put back where it was on entry.
void GifLzwDecode(TStream& stream, int32_t height, int32_t width, bool interlaced, uint8_t* pixels);
// Writes the code-size byte, the data sub-blocks and the terminator block.
void GifLzwEncode(TStream& stream, int32_t height, int32_t width, bool interlaced, const uint8_t* pixels,
                  int32_t bitsPerPixel);

// The most pixels dataBytes of LZW data (sub-block lengths included) can
// decode to at the given code size: between clear codes the n-th code gives
// at most n pixels, no code more than 4096, and every code has at least
// codeSize + 1 bits.
int64_t GifLzwMaxPixels(int64_t dataBytes, int32_t codeSize);

// Reads length-prefixed sub-blocks up to a zero-length block or the end of
// the stream, appending their bytes to out (when given). Leaves the stream
// just after the terminator. Returns the number of bytes the blocks held.
int64_t GatherGifSubBlocks(TStream& stream, std::vector<uint8_t>* out);

}  // namespace k4i
