// The code stream's SIZ marker, read before OpenJPEG sees the header.
//
// OpenJPEG's header read already allocates a few KiB per tile (its coding
// parameters, per component), so a 13 KB stream declaring 63,489 tiles of a
// 1 G pixel image held 750 MB before the declared size could be refused.
// Every tile has at least one tile-part (SOT, 12 bytes, then SOD, 2 bytes),
// which bounds the tile count by the stream's length.
#include <algorithm>
#include <cstdint>
#include <string>

#include "codecs/jp2/jp2_codec.h"
#include "platform/bounded_reader.h"
#include "platform/limits.h"

namespace k4i {

namespace {

constexpr uint32_t kBoxJp2c = 0x6A703263;  // "jp2c": the contiguous code stream
constexpr int64_t kLeastTilePartBytes = 14;

// Moves the reader to the start of the first "jp2c" box's contents and
// returns its length (to the end of the data for a box of length 0); -1
// when the boxes end or break first.
int64_t FindCodeStream(TBoundedReader& r) {
  while (r.Ok() && r.Remaining() >= 8) {
    const int64_t start = r.Position();
    uint64_t length = r.Be32("box length");
    const uint32_t type = r.Be32("box type");
    int64_t header = 8;
    if (length == 1) {
      length = uint64_t{r.Be32("box length")} << 32;
      length |= r.Be32("box length");
      header = 16;
    }
    if (r.Failed()) return -1;
    const int64_t left = r.Size() - start;
    if (length == 0) length = static_cast<uint64_t>(left);
    if (length < static_cast<uint64_t>(header) || length > static_cast<uint64_t>(left)) return -1;
    if (type == kBoxJp2c) return static_cast<int64_t>(length) - header;
    if (!r.Seek(start + static_cast<int64_t>(length), "box")) return -1;
  }
  return -1;
}

uint64_t CeilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

}  // namespace

std::string CheckJ2kSizeMarker(TStream& stream, bool jp2, bool checkPixelLimit) {
  const int64_t origin = stream.Position();
  std::string why;
  {
    TBoundedReader r(stream, "JPEG 2000");
    const int64_t streamBytes = jp2 ? FindCodeStream(r) : r.Remaining();
    const int64_t streamStart = r.Position();
    // Anything unexpected is left to OpenJPEG, which words its own refusal.
    if (streamBytes >= 4 + 38 && r.Be16("SOC marker") == 0xFF4F && r.Be16("SIZ marker") == 0xFF51) {
      r.Skip(4, "SIZ length and capabilities");
      const uint32_t xsiz = r.Be32("SIZ image width"), ysiz = r.Be32("SIZ image height");
      const uint32_t xo = r.Be32("SIZ image offset"), yo = r.Be32("SIZ image offset");
      const uint32_t xt = r.Be32("SIZ tile width"), yt = r.Be32("SIZ tile height");
      const uint32_t xto = r.Be32("SIZ tile offset"), yto = r.Be32("SIZ tile offset");
      if (r.Ok() && xsiz > xo && ysiz > yo && xt && yt && xsiz > xto && ysiz > yto) {
        if (checkPixelLimit) why = PixelLimitRefusal("JPEG 2000", xsiz - xo, ysiz - yo);
        const uint64_t tiles = CeilDiv(xsiz - xto, xt) * CeilDiv(ysiz - yto, yt);
        const int64_t tileBytes = static_cast<int64_t>(std::min<uint64_t>(tiles, uint64_t{1} << 40)) * kLeastTilePartBytes;
        if (why.empty() && r.Position() - streamStart + tileBytes > streamBytes)
          why = TruncatedMessage("JPEG 2000", "tile-parts", streamStart + streamBytes, r.Position() + tileBytes);
      }
    }
  }
  stream.SetPosition(origin);
  return why;
}

}  // namespace k4i
