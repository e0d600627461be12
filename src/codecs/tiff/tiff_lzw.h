// TIFF LZW (compression 5): codes are packed most significant bit first,
// 256 clears the table, 257 ends the information, and the code width grows
// one code early (after codes 510, 1022 and 2046 are assigned).
//
// Both coders work one row at a time on one strip and keep their state
// between calls in a reference the caller holds.
#pragma once
#include <cstddef>
#include <cstdint>

#include "codec_api/lzw_functions.h"
#include "platform/stream.h"

namespace k4i {

// Decodes the next row of a strip. The first call (state empty) takes the
// strip's compressed bytes and their count and allocates the state; later
// calls continue from the stored position (data and dataLength are not used
// again, nor is a different rowLength). Returns the row (valid until the next
// call), or nullptr on a corrupt code or table overflow. An end of
// information, or data that ends, ends the strip: the rest of the row and
// every later row are 0. A call with data == nullptr releases the state.
uint8_t* TiffLzwDecode(const uint8_t* data, int64_t dataLength, int32_t rowLength, void*& state);

// Decodes a whole strip into out (outLength bytes), as one call of the row
// decoder with a row of outLength bytes would: it stops when out is full, at
// an end-of-information code, or where the data ends, and sets the rest of
// out to 0. Returns the number of bytes decoded, or -1 on a corrupt code or
// table overflow (out then holds no defined bytes).
// Never reads past data + dataLength nor writes past out + outLength.
int64_t TiffLzwDecodeStrip(const uint8_t* data, int64_t dataLength, uint8_t* out, size_t outLength);

// Encodes one row into the strip's code stream. The first call (state empty)
// starts the stream with a clear code; a call with row == nullptr emits the
// pending code and the end-of-information code, flushes and releases the
// state. Output goes to the stream 254 bytes at a time; a short write sets
// aborting.
void TiffLzwEncode(const uint8_t* row, int32_t length, TStream& stream, bool& aborting, void*& state);

}  // namespace k4i
