// Device-independent bitmaps inside metafile records: BITMAPINFO and bits
// decoded into pixels for the canvas.
#pragma once
#include <cstdint>
#include <vector>

#include "platform/metafile_canvas.h"

namespace k4i::metafile {

// Decodes a BITMAPINFO at info (infoSize bytes) with bits (bitsSize bytes):
// 1/4/8 bits with a colour table (usage 0: RGBQUADs; usage 1: 16-bit indices
// into palette, or into the default palette when palette is null), BI_RLE8,
// BI_RLE4, 16/24/32 bits (BI_BITFIELDS too), bottom-up or top-down. Empty on
// damage and for sides past kMaxDibSide.
TDib DecodeDib(const uint8_t* info, uint64_t infoSize, const uint8_t* bits, uint64_t bitsSize, uint32_t usage = 0,
               const std::vector<uint32_t>* palette = nullptr);
// The bytes of the BITMAPINFO (header, masks, colour table) at the start of
// a packed DIB of avail bytes; 0 when the header does not fit.
uint64_t PackedDibInfoSize(const uint8_t* dib, uint64_t avail, uint32_t usage);
// The system's default logical palette (20 static colours, COLORREFs).
const std::vector<uint32_t>& DefaultPalette();

}  // namespace k4i::metafile
