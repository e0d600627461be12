// A palette AVI file written by hand for the AVI tests.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace k4i::avitest {

// A palette AVI written by hand: one stream, strh length 3, scale 1 / rate
// 15, frame i has pixel (x, y) = palette index (x + y + i) % n; uncompressed,
// or run-length coded (BI_RLE8 / BI_RLE4) with one run per pixel.
inline std::vector<uint8_t> HandMadeAvi(int bits, int w, int h, bool rle = false) {
  // Bytes are only ever appended here. The four size fields are first written as 0 and filled in
  // by patch once what they cover has been written.
  std::vector<uint8_t> out;
  // Writes the low byte first, as RIFF wants, whatever the byte order of the host: 0x10 becomes 10
  // 00 00 00.
  auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i))); };
  auto u16 = [&](uint16_t v) { out.push_back(static_cast<uint8_t>(v)); out.push_back(static_cast<uint8_t>(v >> 8)); };
  auto tag = [&](const char* t) { out.insert(out.end(), t, t + 4); };
  // Sets the size field at offset at to the number of bytes that now follow it. The field's own 4
  // bytes and the tag before it are not counted, so patch must run right after the last byte of
  // its list and before the next chunk starts.
  auto patch = [&](size_t at) {
    const uint32_t n = static_cast<uint32_t>(out.size() - at - 4);
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(n >> (8 * i));
  };
  // Works for 1, 2, 4 or 8 bits, where a byte holds a whole number of pixels.
  const int colours = 1 << bits;
  // Rows are padded to a multiple of 4 bytes. With w = 9 and 4 bits, 36 bits need 5 bytes and (36
  // + 31) / 32 * 4 gives 8.
  const uint32_t rowBytes = ((w * bits + 31) / 32) * 4;
  // A coded row takes 2 bytes per pixel and 2 for its end, and the frame 2 more for the end of the
  // bitmap: 4 x 3 pixels give 3 * 10 + 2 = 32. Both forms come out even, so no chunk needs a pad
  // byte.
  const uint32_t frameBytes = rle ? static_cast<uint32_t>(h * (2 * w + 2) + 2) : rowBytes * h;
  const uint32_t compression = rle ? (bits == 8 ? 1 : 2) : 0;
  const int frames = 3;
  tag("RIFF"); size_t riff = out.size(); u32(0); tag("AVI ");
  tag("LIST"); size_t hdrl = out.size(); u32(0); tag("hdrl");
  // The 56 bytes are fourteen 32-bit fields, up to the end of the next line. 66666 microseconds is
  // one frame at 15 per second, and flag 0x10 announces the index written at the end.
  tag("avih"); u32(56); u32(66666); u32(0); u32(0); u32(0x10); u32(frames); u32(0); u32(1); u32(frameBytes);
  u32(w); u32(h); u32(0); u32(0); u32(0); u32(0);
  tag("LIST"); size_t strl = out.size(); u32(0); tag("strl");
  // The rate over the scale, 15 / 1, gives the frames per second, and the length is counted in
  // frames. These fields and those of the next line must add up to 56 bytes.
  tag("strh"); u32(56); tag("vids"); u32(0); u32(0); u16(0); u16(0); u32(0); u32(1); u32(15); u32(0); u32(frames);
  u32(frameBytes); u32(0xFFFFFFFF); u32(0); u16(0); u16(0); u16(static_cast<uint16_t>(w)); u16(static_cast<uint16_t>(h));
  // The chunk holds the 40-byte bitmap header and then 4 bytes per palette entry. The positive
  // height declares bottom-up rows, which the frame loop has to follow.
  tag("strf"); u32(40 + 4 * colours); u32(40); u32(w); u32(h); u16(1); u16(static_cast<uint16_t>(bits)); u32(compression);
  u32(frameBytes); u32(0); u32(0); u32(colours); u32(0);
  // Each entry is stored as blue, green, red, 0. Entry 1 has red 37, green 91 and blue 242, so its
  // bytes are F2 5B 25 00. The mask wraps values that leave 0..255, such as 255 - 20 * 13 = -5,
  // which becomes 251.
  for (int i = 0; i < colours; ++i) u32(static_cast<uint32_t>(((i * 37) & 255) << 16 | ((i * 91) & 255) << 8 | ((255 - i * 13) & 255)));
  // Both lists end here, so both sizes are taken before the movi list adds more bytes.
  patch(strl); patch(hdrl);
  tag("LIST"); size_t movi = out.size(); u32(0); tag("movi");
  std::vector<uint32_t> offsets;
  for (int f = 0; f < frames; ++f) {
    // Index offsets count from the "movi" tag, which stands at movi + 4, so the first frame has
    // offset 4.
    offsets.push_back(static_cast<uint32_t>(out.size() - (movi + 4)));
    tag("00db"); u32(frameBytes);
    for (int row = h - 1; row >= 0; --row) {  // bottom-up
      if (rle) {
        for (int x = 0; x < w; ++x) {
          const int v = (x + row + f) % colours;
          out.push_back(1);
          // A 4-bit run takes its first pixel from the high half of the byte: index 5 is written
          // as 0x50.
          out.push_back(static_cast<uint8_t>(bits == 8 ? v : v << 4));
        }
        out.push_back(0);
        out.push_back(0);  // end of line
        continue;
      }
      std::vector<uint8_t> bytes(rowBytes, 0);
      for (int x = 0; x < w; ++x) {
        const int v = (x + row + f) % colours, perByte = 8 / bits;
        // The leftmost pixel goes into the highest bits. With 4 bits, x = 0 is shifted by 4 and x
        // = 1 by 0; with 1 bit, x = 0 is shifted by 7.
        bytes[x / perByte] |= static_cast<uint8_t>(v << ((perByte - 1 - x % perByte) * bits));
      }
      out.insert(out.end(), bytes.begin(), bytes.end());
    }
    if (rle) {
      out.push_back(0);
      out.push_back(1);  // end of bitmap
    }
  }
  // Closed before the index is written, because idx1 is a sibling of the movi list and not part of
  // it.
  patch(movi);
  tag("idx1"); u32(16 * frames);
  for (int f = 0; f < frames; ++f) { tag("00db"); u32(0x10); u32(offsets[f]); u32(frameBytes); }
  patch(riff);
  return out;
}

// An AVI of one video stream of the given compression (a fourcc) and bit
// count whose stream header says w x h, holding the given frames as they
// stand (chunks "00dc", with an index); scale 1 / rate 15.
inline std::vector<uint8_t> CompressedAvi(const char* fourcc, int bits, int w, int h,
                                          const std::vector<std::vector<uint8_t>>& frames) {
  std::vector<uint8_t> out;
  auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i))); };
  auto u16 = [&](uint16_t v) { out.push_back(static_cast<uint8_t>(v)); out.push_back(static_cast<uint8_t>(v >> 8)); };
  auto tag = [&](const char* t) { out.insert(out.end(), t, t + 4); };
  auto patch = [&](size_t at) {
    const uint32_t n = static_cast<uint32_t>(out.size() - at - 4);
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(n >> (8 * i));
  };
  const uint32_t count = static_cast<uint32_t>(frames.size());
  uint32_t largest = 0;
  // Stays 0 when there are no frames; the file then has headers, an empty movi list and an empty
  // index.
  for (const auto& f : frames) largest = std::max(largest, static_cast<uint32_t>(f.size()));
  uint32_t compression = 0;
  // Reads exactly four characters, so a shorter fourcc is not allowed. On a little-endian host u32
  // writes them back in the same order.
  std::memcpy(&compression, fourcc, 4);
  tag("RIFF"); size_t riff = out.size(); u32(0); tag("AVI ");
  tag("LIST"); size_t hdrl = out.size(); u32(0); tag("hdrl");
  tag("avih"); u32(56); u32(66666); u32(0); u32(0); u32(0x10); u32(count); u32(0); u32(1); u32(largest);
  u32(w); u32(h); u32(0); u32(0); u32(0); u32(0);
  tag("LIST"); size_t strl = out.size(); u32(0); tag("strl");
  tag("strh"); u32(56); tag("vids"); tag(fourcc); u32(0); u16(0); u16(0); u32(0); u32(1); u32(15); u32(0); u32(count);
  u32(largest); u32(0xFFFFFFFF); u32(0); u16(0); u16(0); u16(static_cast<uint16_t>(w)); u16(static_cast<uint16_t>(h));
  // No palette follows the bitmap header here, so the chunk is 40 bytes for any bit count.
  tag("strf"); u32(40); u32(40); u32(w); u32(h); u16(1); u16(static_cast<uint16_t>(bits)); u32(compression);
  u32(static_cast<uint32_t>(w * h * 3)); u32(0); u32(0); u32(0); u32(0);
  patch(strl); patch(hdrl);
  tag("LIST"); size_t movi = out.size(); u32(0); tag("movi");
  std::vector<uint32_t> offsets;
  for (const auto& f : frames) {
    offsets.push_back(static_cast<uint32_t>(out.size() - (movi + 4)));
    tag("00dc"); u32(static_cast<uint32_t>(f.size()));
    out.insert(out.end(), f.begin(), f.end());
    // Chunks start at even offsets, but the pad byte is not part of the chunk's size. A first
    // frame of 5 bytes says 5 and takes 6, which puts the second at offset 4 + 8 + 6 = 18.
    if (f.size() % 2) out.push_back(0);
  }
  patch(movi);
  tag("idx1"); u32(16 * count);
  // The index repeats the unpadded sizes, in step with the chunk headers.
  for (uint32_t i = 0; i < count; ++i) { tag("00dc"); u32(0x10); u32(offsets[i]); u32(static_cast<uint32_t>(frames[i].size())); }
  patch(riff);
  return out;
}

}  // namespace k4i::avitest
