/*
 * Turns the bitmaps stored in metafile records into rows of 0x00RRGGBB pixels, top row first. A
 * caller holding a packed DIB asks PackedDibInfoSize where the bits begin and passes both parts to
 * DecodeDib; a record that names its offsets goes to DecodeDib directly. DecodeDib checks the
 * header, builds the colour table and channel masks, expands run-length data into palette indices
 * and then converts row by row. Refused input gives a default TDib, with no reason attached.
 */
#include "codecs/metafile/metafile_dib.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "codecs/metafile/metafile_record.h"

namespace k4i::metafile {

// Entries keep red in the low byte, so 0x000080 is a dark red; DecodeDib swaps red and blue when
// it resolves an index. Entry 0 also serves indices past the end, so the table must not be empty.
const std::vector<uint32_t>& DefaultPalette() {
  static const std::vector<uint32_t> kPalette = {
      0x000000, 0x000080, 0x008000, 0x008080, 0x800000, 0x800080, 0x808000, 0xC0C0C0, 0xC0DCC0, 0xF0CAA6,
      0xF0FBFF, 0xA4A0A0, 0x808080, 0x0000FF, 0x00FF00, 0x00FFFF, 0xFF0000, 0xFF00FF, 0xFFFF00, 0xFFFFFF};
  return kPalette;
}


namespace {

// Zero entries used means a full table, and larger counts are cut to what the depth can address:
// at 4 bits, 0 and 300 both give 16 while 5 stays 5. The cut keeps a table within 256 entries.
uint32_t ColorCount(const TRecord& h) {
  const uint16_t bitCount = h.U16(14);
  const uint32_t used = h.U32(32);
  if (bitCount > 8) return 0;
  return used ? std::min<uint32_t>(used, 1u << bitCount) : (1u << bitCount);
}

// BI_RLE8 / BI_RLE4 into palette indices, bottom row first; pixels the
// stream skips keep index 0. Each pair of bytes writes at most one row's
// worth of pixels, so the work is bounded by the stream's length.
bool DecodeRle(const uint8_t* bits, uint64_t size, int32_t w, int64_t h, bool four, std::vector<uint8_t>& out) {
  out.assign(static_cast<size_t>(w) * static_cast<size_t>(h), 0);
  int64_t x = 0, y = 0;
  uint64_t pos = 0;
  auto put = [&](uint8_t v) {
    if (x < w && y < h) out[static_cast<size_t>(y * w + x)] = v;
    ++x;
  };
  while (pos + 2 <= size && y < h) {
    const uint8_t n = bits[pos], c = bits[pos + 1];
    pos += 2;
    if (n > 0) {
      // The run is cut at the row's edge, yet x still moves by the full count. With w = 10, x = 8
      // and n = 5, two pixels are written and x ends at 13.
      const int64_t run = std::min<int64_t>(n, std::max<int64_t>(0, w - x));
      for (int64_t k = 0; k < run; ++k) put(four ? ((k & 1) ? (c & 15) : (c >> 4)) : c);
      x += n - run;
    } else if (c == 0) {
      x = 0, ++y;
    } else if (c == 1) {
      break;
    } else if (c == 2) {
      if (pos + 2 > size) break;
      // Rows count from the bottom here, so a positive y step moves up the picture.
      x += bits[pos], y += bits[pos + 1];
      pos += 2;
    } else {
      // For 4 bits, c = 5 takes 3 data bytes and one byte of padding, so pos moves by 4.
      const uint64_t bytes = four ? (c + 1u) / 2 : c;
      if (pos + bytes > size) return false;
      for (int k = 0; k < c && x < w; ++k)
        put(four ? ((k & 1) ? (bits[pos + k / 2] & 15) : (bits[pos + k / 2] >> 4)) : bits[pos + k]);
      pos += bytes + (bytes & 1);  // absolute runs end on a 16-bit boundary
    }
  }
  return true;
}

}  // namespace

// An 8-bit bitmap with a 40-byte header and no count of used colours gives 40 + 256 * 4 = 1064, or
// 552 with 16-bit indices. The sum is not held against avail, so the caller must check that it
// fits before reading that far.
uint64_t PackedDibInfoSize(const uint8_t* dib, uint64_t avail, uint32_t usage) {
  TRecord h{dib, static_cast<size_t>(std::min<uint64_t>(avail, 1u << 30))};
  const uint32_t headerSize = h.U32(0);
  if (headerSize < 40 || !h.Has(0, headerSize)) return 0;
  uint64_t size = headerSize;
  if (headerSize == 40 && h.U32(16) == 3) size += 12;  // BI_BITFIELDS masks after a plain header
  // Above 8 bits a colour table is optional (biClrUsed entries) but still
  // sits between the header and the bits.
  const uint64_t colours = h.U16(14) > 8 ? h.U32(32) : ColorCount(h);
  size += colours * (usage == 1 ? 2 : 4);
  return size;
}

TDib DecodeDib(const uint8_t* info, uint64_t infoSize, const uint8_t* bits, uint64_t bitsSize, uint32_t usage,
               const std::vector<uint32_t>* palette) {
  TDib out;
  TRecord h{info, static_cast<size_t>(infoSize)};
  if (!info || infoSize < 40) return out;
  const uint32_t headerSize = h.U32(0);
  if (headerSize < 40 || headerSize > infoSize) return out;
  const int32_t w = h.I32(4), rawH = h.I32(8);
  const uint16_t bitCount = h.U16(14);
  const uint32_t compression = h.U32(16);
  if (w <= 0 || rawH == 0 || rawH == INT32_MIN) return out;
  const int64_t hh = std::abs(static_cast<int64_t>(rawH));
  if (static_cast<int64_t>(w) * hh > (int64_t{1} << 26)) return out;  // 64 Mpixel per bitmap
  const bool rle = compression == 1 || compression == 2;
  if (compression > 3) return out;                                     // JPEG and PNG DIBs are not drawn
  if (rle && (rawH < 0 || bitCount != (compression == 1 ? 8 : 4))) return out;  // RLE is bottom-up only
  if (bitCount != 1 && bitCount != 4 && bitCount != 8 && bitCount != 16 && bitCount != 24 && bitCount != 32) return out;
  const uint64_t colours = ColorCount(h);
  uint32_t masks[3] = {0x7C00, 0x03E0, 0x001F};
  if (bitCount == 32) masks[0] = 0xFF0000, masks[1] = 0xFF00, masks[2] = 0xFF;
  uint64_t paletteAt = headerSize;
  if (compression == 3) {
    if (bitCount != 16 && bitCount != 32) return out;
    // The masks are read at offset 40 for every header size. They push the colour table back only
    // after a 40-byte header, since a longer one already contains them.
    if (!h.Has(40, 12)) return out;
    for (int i = 0; i < 3; ++i) masks[i] = h.U32(40 + 4 * i);
    if (headerSize == 40) paletteAt += 12;
  }
  // The colour table as 0x00RRGGBB.
  std::vector<uint32_t> table(static_cast<size_t>(colours), 0);
  if (usage == 1) {
    if (!h.Has(paletteAt, colours * 2)) return out;
    const std::vector<uint32_t>& pal = palette && !palette->empty() ? *palette : DefaultPalette();
    for (size_t i = 0; i < table.size(); ++i) {
      const uint32_t idx = h.U16(static_cast<size_t>(paletteAt + 2 * i));
      const uint32_t ref = idx < pal.size() ? pal[idx] : pal[0];
      table[i] = ((ref & 0xFF) << 16) | (ref & 0xFF00) | ((ref >> 16) & 0xFF);
    }
  } else {
    if (!h.Has(paletteAt, colours * 4)) return out;
    for (size_t i = 0; i < table.size(); ++i) table[i] = h.U32(static_cast<size_t>(paletteAt + 4 * i)) & 0xFFFFFF;
  }
  // Rows are padded to 4 bytes: 3 pixels of 24 bits are 72 bits, which rounds up to 12 bytes.
  const uint64_t rowBytes = ((static_cast<uint64_t>(w) * bitCount + 31) / 32) * 4;
  std::vector<uint8_t> indices;
  if (!bits) return out;
  if (rle) {
    if (!DecodeRle(bits, bitsSize, w, hh, compression == 2, indices)) return out;
  } else if (rowBytes * static_cast<uint64_t>(hh) > bitsSize) {
    return out;
  }
  if (w > kMaxDibSide || hh > kMaxDibSide) return out;
  try {
    out.Pixels.assign(static_cast<size_t>(w) * static_cast<size_t>(hh), 0);
  } catch (const std::bad_alloc&) {
    return TDib{};  // a bitmap that does not fit in memory is not drawn
  }
  // Scales a masked field to 0..255. Mask 0x7C00 gives shift 10 and max 31, so a field of 16
  // becomes 16 * 255 / 31 = 131.
  auto channel = [](uint32_t v, uint32_t mask) -> uint32_t {
    if (!mask) return 0;
    int shift = 0;
    while (!((mask >> shift) & 1)) ++shift;
    const uint32_t max = mask >> shift;
    return max ? ((v & mask) >> shift) * 255 / max : 0;
  };
  auto colour = [&](uint32_t idx) { return idx < table.size() ? table[idx] : 0u; };
  for (int64_t y = 0; y < hh; ++y) {
    const int64_t srcRow = rawH > 0 ? hh - 1 - y : y;
    uint32_t* row = out.Pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(w);
    if (rle) {
      const uint8_t* src = indices.data() + static_cast<size_t>(srcRow) * static_cast<size_t>(w);
      for (int32_t x = 0; x < w; ++x) row[x] = colour(src[x]);
      continue;
    }
    const uint8_t* src = bits + rowBytes * static_cast<uint64_t>(srcRow);
    for (int32_t x = 0; x < w; ++x) {
      uint32_t rgb = 0;
      if (bitCount <= 8) {
        const int perByte = 8 / bitCount;
        // The leftmost pixel sits in the highest bits: at 4 bits, x = 0 shifts by 4 and x = 1 by
        // 0.
        rgb = colour((src[x / perByte] >> ((perByte - 1 - x % perByte) * bitCount)) & ((1u << bitCount) - 1));
      } else if (bitCount == 24) {
        rgb = src[3 * x] | (src[3 * x + 1] << 8) | (src[3 * x + 2] << 16);
      } else {
        const uint32_t v = bitCount == 16 ? (src[2 * x] | (src[2 * x + 1] << 8))
                                          : (src[4 * x] | (src[4 * x + 1] << 8) | (src[4 * x + 2] << 16) |
                                             (static_cast<uint32_t>(src[4 * x + 3]) << 24));
        rgb = (channel(v, masks[0]) << 16) | (channel(v, masks[1]) << 8) | channel(v, masks[2]);
      }
      row[x] = rgb;
    }
  }
  // The sides are set last, so the early returns above leave them at their defaults.
  out.Width = w;
  out.Height = static_cast<int32_t>(hh);
  return out;
}

}  // namespace k4i::metafile
