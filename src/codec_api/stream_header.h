// The 12-byte stream header that stream savers may put before JPEG, PCX and
// TIFF data: bytes 0-4 a zero-terminated magic ("JFIF", "PCX2", "TIFF"),
// bytes 5-7 padding, bytes 8-11 the length of the data that follows
// (little-endian). Older PCX streams carry the magic "PCX".
#pragma once
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/stream.h"

namespace k4i {

inline constexpr int32_t kStreamHeaderSize = 12;

// The magic of the header at the stream's position, compared up to its zero
// byte within the first five bytes; the position is kept. Needs size > need.
bool StreamHeaderMagicIs(TStream& stream, std::string_view magic, int64_t need = kStreamHeaderSize);
// The same test on the first bytes of the data.
bool StreamHeaderMagicIs(std::span<const uint8_t> head, std::string_view magic, int64_t need = kStreamHeaderSize);

// When the stream holds a header with one of the magics at its position,
// moves past it, stores the data length and returns true; otherwise the
// position is kept.
bool SkipStreamHeader(TStream& stream, std::initializer_list<std::string_view> magics, uint32_t* length);

// Writes a placeholder at the position and returns where it starts (-1 and
// Aborting set when the write falls short).
int64_t BeginStreamHeader(TStream& stream, bool& aborting);
// Fills in the header at start with the magic and the length of the data
// written since, and leaves the stream after the data.
void EndStreamHeader(TStream& stream, int64_t start, std::string_view magic, bool& aborting);

}  // namespace k4i
