// PackBits (TIFF compression 32773): a signed control byte n, then n + 1
// literal bytes (0..127) or one byte repeated 1 - n times (-127..-1);
// -128 is no operation.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/stream.h"

namespace k4i {

struct TPackBitsDecodeResult {
  size_t consumed = 0;  // input bytes used
  size_t produced = 0;  // row bytes written (rowLength unless the data ran out)
};

// Decodes one row from at most srcLength bytes. Output beyond rowLength is
// dropped; decoding stops as soon as the row is full or the input ends.
TPackBitsDecodeResult PackBitsDecodeRow(const uint8_t* src, size_t srcLength, uint8_t* row, size_t rowLength);

// The most bytes PackBitsEncodeRow can write for a row of length bytes.
constexpr size_t PackBitsMaxEncodedSize(size_t length) { return length + (length + 127) / 128; }

// Encodes one row into out (room for PackBitsMaxEncodedSize(length) bytes);
// returns the count written. Runs of 4 or more equal bytes become runs,
// shorter ones stay literals.
size_t PackBitsEncodeRow(const uint8_t* row, size_t length, uint8_t* out);

// Encodes one row to the stream; a short write sets aborting.
void PackBitsEncodeRow(const uint8_t* row, int32_t length, TStream& stream, bool& aborting);

}  // namespace k4i
