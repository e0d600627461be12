// The code stream's main header (SIZ, COD, COC) and tile-part headers, read
// before OpenJPEG sees the stream.
//
// OpenJPEG's header read already allocates a few KiB per tile (its coding
// parameters, per component), so a 13 KB stream declaring 63,489 tiles of a
// 1 G pixel image held 750 MB before the declared size could be refused.
// Every tile has at least one tile-part (SOT, 12 bytes, then SOD, 2 bytes),
// which bounds the tile count by the stream's length.
//
// Decoding a tile, OpenJPEG allocates a structure for every precinct of
// every sub-band and for every code block, whether the stream holds data for
// it or not: a 108-byte 4096 x 4096 stream of 2 x 2 precincts (which cut its
// code blocks to one coefficient) asks for about 550 bytes per pixel and
// component. Those counts follow from SIZ, COD and COC alone, so they are
// estimated here and refused past a budget.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "codecs/jp2/jp2_codec.h"
#include "platform/bounded_reader.h"
#include "platform/limits.h"

namespace k4i {

namespace {

constexpr uint32_t kBoxJp2c = 0x6A703263;  // "jp2c": the contiguous code stream
constexpr int64_t kLeastTilePartBytes = 14;
constexpr uint16_t kSot = 0xFF90, kSod = 0xFF93, kCod = 0xFF52, kCoc = 0xFF53;

// What OpenJPEG 2.5 allocates per code block (its decoder state and first
// segment list) and per precinct of a sub-band (with its two tag trees),
// measured on streams of 1 x 1 to 64 x 64 blocks and rounded up.
constexpr double kCodeBlockBytes = 480;
constexpr double kPrecinctBytes = 300;
// The decoder's structures may take as much as its own sample planes
// (4 bytes per sample) plus this; the planes are bounded by the pixel limit.
constexpr double kStructureBaseBytes = 64.0 * 1024 * 1024;
constexpr double kStructureBytesPerSample = 4;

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

constexpr uint32_t kMaxLevels = 32;

// The finest coding any COD or COC asks for: most decomposition levels,
// smallest code blocks, and at each resolution the smallest precincts
// (exponents; resolutions counted from the full one, which has the same
// size whatever the number of levels). The smaller each is, the more
// structures the decoder allocates, so this bounds every tile's cost.
struct TCoding {
  bool seen = false;
  uint32_t levels = 0, cbx = 15, cby = 15;
  std::array<uint8_t, kMaxLevels + 1> ppx, ppy;  // [t]: resolution at 1 / 2^t
  TCoding() { ppx.fill(15), ppy.fill(15); }
  void Merge(const TCoding& o) {
    if (!o.seen) return;
    seen = true;
    levels = std::max(levels, o.levels);
    cbx = std::min(cbx, o.cbx);
    cby = std::min(cby, o.cby);
    for (uint32_t t = 0; t <= o.levels; ++t) {
      ppx[t] = std::min(ppx[t], o.ppx[t]);
      ppy[t] = std::min(ppy[t], o.ppy[t]);
    }
  }
};

// Reads SPcod / SPcoc (after Scod / Scoc); false when it cannot be read.
bool ReadCodingStyle(TBoundedReader& r, bool precincts, int64_t end, TCoding& c) {
  c.levels = r.U8("decomposition levels");
  c.cbx = r.U8("code-block width") + 2u;
  c.cby = r.U8("code-block height") + 2u;
  r.Skip(2, "code-block style and transform");
  if (!r.Ok() || c.levels > kMaxLevels || c.cbx > 10 || c.cby > 10) return false;
  c.ppx.fill(15), c.ppy.fill(15);
  if (precincts) {
    // Stored from the lowest resolution up.
    if (r.Position() + c.levels + 1 > end) return false;
    for (uint32_t i = 0; i <= c.levels; ++i) {
      const uint8_t pp = r.U8("precinct size");
      c.ppx[c.levels - i] = pp & 15;
      c.ppy[c.levels - i] = pp >> 4;
    }
  }
  c.seen = r.Ok();
  return c.seen;
}

// Reads the marker segments up to SOT (main header) or SOD (tile-part
// header), merging COD into all and COC into its component; false when the
// markers break (OpenJPEG then words the refusal).
bool ReadCodingMarkers(TBoundedReader& r, uint16_t stop, int64_t end, uint32_t components, TCoding& all,
                       std::vector<TCoding>& perComponent) {
  while (r.Ok() && r.Position() + 2 <= end) {
    const uint16_t marker = r.Be16("marker");
    if (marker == stop) return true;
    if (marker < 0xFF00) return false;
    const uint16_t length = r.Be16("marker length");
    const int64_t segmentEnd = r.Position() - 2 + length;
    if (!r.Ok() || length < 2 || segmentEnd > end) return false;
    TCoding c;
    if (marker == kCod) {
      const uint8_t scod = r.U8("Scod");
      r.Skip(4, "progression, layers, transform");
      if (!ReadCodingStyle(r, scod & 1, segmentEnd, c)) return false;
      all.Merge(c);
    } else if (marker == kCoc) {
      const uint32_t comp = components < 257 ? r.U8("Ccoc") : r.Be16("Ccoc");
      const uint8_t scoc = r.U8("Scoc");
      if (!r.Ok() || comp >= components || !ReadCodingStyle(r, scoc & 1, segmentEnd, c)) return false;
      perComponent[comp].Merge(c);
    }
    if (!r.Seek(segmentEnd, "marker segment")) return false;
  }
  return false;
}

// Bytes of precinct and code-block structures for one tile-component of
// w x h samples.
double TileComponentCost(const TCoding& c, double w, double h) {
  double bytes = 0;
  for (uint32_t t = 0; t <= c.levels; ++t) {
    const double scale = std::ldexp(1.0, static_cast<int>(t));
    const double rw = std::ceil(w / scale), rh = std::ceil(h / scale);
    const uint32_t ppx = c.ppx[t], ppy = c.ppy[t];
    const double px = std::ceil(rw / std::ldexp(1.0, static_cast<int>(ppx))) + 1;
    const double py = std::ceil(rh / std::ldexp(1.0, static_cast<int>(ppy))) + 1;
    // Above the lowest resolution a sub-band's code blocks stay within its
    // precincts, which there span half the resolution's grid.
    const bool lowest = t == c.levels;
    const uint32_t down = lowest ? 0 : 1;
    const uint32_t cbx = std::min(c.cbx, ppx > down ? ppx - down : 0);
    const uint32_t cby = std::min(c.cby, ppy > down ? ppy - down : 0);
    const double bw = lowest ? rw : std::ceil(rw / 2), bh = lowest ? rh : std::ceil(rh / 2);
    const double bands = lowest ? 1 : 3;
    const double blocks = (std::ceil(bw / std::ldexp(1.0, static_cast<int>(cbx))) + 1) *
                          (std::ceil(bh / std::ldexp(1.0, static_cast<int>(cby))) + 1);
    bytes += bands * (px * py * kPrecinctBytes + blocks * kCodeBlockBytes);
  }
  return bytes;
}

struct TSize {
  uint32_t xsiz = 0, ysiz = 0, xo = 0, yo = 0, xt = 0, yt = 0, xto = 0, yto = 0;
  std::vector<uint32_t> dx, dy;
};

// The refusal when the structures of all tiles pass the budget; the
// reader stands at the first marker after SIZ.
std::string CheckStructures(TBoundedReader& r, const TSize& s, uint64_t tiles, int64_t end) {
  const uint32_t components = static_cast<uint32_t>(s.dx.size());
  TCoding all;
  std::vector<TCoding> perComponent(components);
  if (!ReadCodingMarkers(r, kSot, end, components, all, perComponent)) return {};
  // Tile-part headers may override the coding of their tile.
  for (int64_t sot = r.Position() - 2; sot + kLeastTilePartBytes <= end;) {
    r.Skip(4, "SOT length and tile index");
    const uint32_t psot = r.Be32("tile-part length");
    r.Skip(2, "tile-part numbers");
    if (!r.Ok() || !ReadCodingMarkers(r, kSod, end, components, all, perComponent)) break;
    if (psot < kLeastTilePartBytes || sot + psot + 2 > end) break;
    sot += psot;
    if (!r.Seek(sot, "tile-part") || r.Be16("SOT marker") != kSot) break;
  }
  if (!all.seen) return {};  // no COD: OpenJPEG refuses the stream
  // One tile as large as any; edge tiles are smaller.
  const double tw = std::min<double>(s.xt, s.xsiz - s.xo), th = std::min<double>(s.yt, s.ysiz - s.yo);
  double bytes = 0, samples = 0;
  for (uint32_t k = 0; k < components; ++k) {
    TCoding c = all;
    c.Merge(perComponent[k]);
    bytes += TileComponentCost(c, std::ceil(tw / s.dx[k]) + 1, std::ceil(th / s.dy[k]) + 1);
    samples += std::ceil(double(s.xsiz - s.xo) / s.dx[k]) * std::ceil(double(s.ysiz - s.yo) / s.dy[k]);
  }
  bytes *= static_cast<double>(tiles);
  const double budget = kStructureBaseBytes + kStructureBytesPerSample * samples;
  if (bytes <= budget) return {};
  const auto mib = [](double b) { return std::to_string(static_cast<uint64_t>(b / (1024 * 1024))) + " MiB"; };
  return "JPEG 2000 image of " + std::to_string(s.xsiz - s.xo) + " x " + std::to_string(s.ysiz - s.yo) +
         " pixels has too many precincts and code blocks for its size (their decoding structures would take about " +
         mib(bytes) + ", more than " + mib(budget) + ")";
}

}  // namespace

std::string CheckJ2kSizeMarker(TStream& stream, bool jp2, bool forDecoding) {
  const int64_t origin = stream.Position();
  std::string why;
  {
    TBoundedReader r(stream, "JPEG 2000");
    const int64_t streamBytes = jp2 ? FindCodeStream(r) : r.Remaining();
    const int64_t streamStart = r.Position();
    const int64_t streamEnd = streamStart + streamBytes;
    // Anything unexpected is left to OpenJPEG, which words its own refusal.
    if (streamBytes >= 4 + 38 && r.Be16("SOC marker") == 0xFF4F && r.Be16("SIZ marker") == 0xFF51) {
      const uint16_t lsiz = r.Be16("SIZ length");
      r.Skip(2, "SIZ capabilities");
      TSize s;
      s.xsiz = r.Be32("SIZ image width"), s.ysiz = r.Be32("SIZ image height");
      s.xo = r.Be32("SIZ image offset"), s.yo = r.Be32("SIZ image offset");
      s.xt = r.Be32("SIZ tile width"), s.yt = r.Be32("SIZ tile height");
      s.xto = r.Be32("SIZ tile offset"), s.yto = r.Be32("SIZ tile offset");
      if (r.Ok() && s.xsiz > s.xo && s.ysiz > s.yo && s.xt && s.yt && s.xsiz > s.xto && s.ysiz > s.yto) {
        if (forDecoding) why = PixelLimitRefusal("JPEG 2000", s.xsiz - s.xo, s.ysiz - s.yo);
        const uint64_t tiles = CeilDiv(s.xsiz - s.xto, s.xt) * CeilDiv(s.ysiz - s.yto, s.yt);
        const int64_t tileBytes = static_cast<int64_t>(std::min<uint64_t>(tiles, uint64_t{1} << 40)) * kLeastTilePartBytes;
        if (why.empty() && r.Position() - streamStart + tileBytes > streamBytes)
          why = TruncatedMessage("JPEG 2000", "tile-parts", streamEnd, r.Position() + tileBytes);
        const uint16_t csiz = r.Be16("SIZ components");
        if (why.empty() && forDecoding && r.Ok() && csiz > 0 && lsiz == 38 + 3 * uint32_t{csiz} &&
            streamStart + 4 + lsiz <= streamEnd) {
          bool valid = true;
          for (uint16_t k = 0; k < csiz && valid; ++k) {
            r.Skip(1, "SIZ sample precision");
            s.dx.push_back(r.U8("SIZ subsampling"));
            s.dy.push_back(r.U8("SIZ subsampling"));
            valid = r.Ok() && s.dx.back() && s.dy.back();
          }
          if (valid) why = CheckStructures(r, s, tiles, streamEnd);
        }
      }
    }
  }
  stream.SetPosition(origin);
  return why;
}

}  // namespace k4i
