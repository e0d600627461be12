/*
 * Recognises, skips and writes the 12-byte header in front of image data. A saver calls
 * BeginStreamHeader, writes its data, then passes the returned start to EndStreamHeader, which
 * measures the data by the stream position and overwrites the placeholder. Readers compare the
 * magic through one shared helper, so probing and skipping agree on a match.
 */
#include "codec_api/stream_header.h"

#include <algorithm>
#include <cstring>

#include "image/bitmap.h"

namespace k4i {

namespace {

// The magic up to the first zero byte of the first five bytes.
bool MagicMatches(const uint8_t* h, std::string_view magic) {
  // With no zero in the five bytes, all five are compared, so a four-letter magic fails; "PCX"
  // likewise doesn't match "PCX2".
  const uint8_t* end = std::find(h, h + 5, uint8_t{0});
  return std::string_view(reinterpret_cast<const char*>(h), static_cast<size_t>(end - h)) == magic;
}

}  // namespace

bool StreamHeaderMagicIs(TStream& stream, std::string_view magic, int64_t need) {
  const int64_t start = stream.Position();
  if (stream.Size() - start <= need) return false;
  uint8_t h[5] = {};
  const bool ok = stream.Read(h, 5) == 5 && MagicMatches(h, magic);
  stream.SetPosition(start);
  return ok;
}

bool StreamHeaderMagicIs(std::span<const uint8_t> head, std::string_view magic, int64_t need) {
  // The separate check for 5 bytes matters when need is below 4, since MagicMatches reads five.
  return static_cast<int64_t>(head.size()) > need && head.size() >= 5 && MagicMatches(head.data(), magic);
}

bool SkipStreamHeader(TStream& stream, std::initializer_list<std::string_view> magics, uint32_t* length) {
  const int64_t start = stream.Position();
  uint8_t h[kStreamHeaderSize] = {};
  if (stream.Read(h, kStreamHeaderSize) == kStreamHeaderSize) {
    for (std::string_view m : magics) {
      if (MagicMatches(h, m)) {
        *length = static_cast<uint32_t>(h[8]) | (static_cast<uint32_t>(h[9]) << 8) |
                  (static_cast<uint32_t>(h[10]) << 16) | (static_cast<uint32_t>(h[11]) << 24);
        return true;
      }
    }
  }
  // A short read or unknown magic rewinds and leaves *length unwritten.
  stream.SetPosition(start);
  return false;
}

int64_t BeginStreamHeader(TStream& stream, bool& aborting) {
  const int64_t start = stream.Position();
  const uint8_t placeholder[kStreamHeaderSize] = {};
  if (!SafeWrite(stream, aborting, placeholder, kStreamHeaderSize)) return -1;
  return start;
}

void EndStreamHeader(TStream& stream, int64_t start, std::string_view magic, bool& aborting) {
  const int64_t end = stream.Position();
  // The length field holds 32 bits; longer data cannot be described.
  const int64_t data = end - start - kStreamHeaderSize;
  if (data < 0 || data > UINT32_MAX) {
    aborting = true;
    return;
  }
  const auto length = static_cast<uint32_t>(data);
  uint8_t h[kStreamHeaderSize] = {};
  // At most four letters are copied, so h[4] stays zero and ends the magic for MagicMatches.
  std::memcpy(h, magic.data(), std::min<size_t>(magic.size(), 4));
  h[8] = static_cast<uint8_t>(length);
  h[9] = static_cast<uint8_t>(length >> 8);
  h[10] = static_cast<uint8_t>(length >> 16);
  h[11] = static_cast<uint8_t>(length >> 24);
  stream.SetPosition(start);
  SafeWrite(stream, aborting, h, kStreamHeaderSize);
  stream.SetPosition(end);
}

}  // namespace k4i
