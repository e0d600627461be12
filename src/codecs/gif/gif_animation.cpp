/*
 * Builds an animated GIF in memory by cutting each frame's file into parts and splicing them
 * together, without decoding pixels. Split checks every frame before anything is written, so a
 * failure leaves out empty and the reason in why. The parts are spans into the frames' File
 * buffers, which must stay unchanged until the assembly ends. The first frame supplies the header
 * fields and the global table.
 */
#include "codecs/gif/gif_animation.h"

#include <algorithm>
#include <cstring>

namespace k4i {
namespace {

// The parts of a single-image GIF; every length is checked against the file.
struct TGifParts {
  uint16_t width = 0, height = 0;
  uint8_t packed = 0, background = 0, aspect = 0;
  std::span<const uint8_t> table;    // the global colour table
  uint8_t gceFlags = 0;              // transparency bit
  uint8_t transparent = 0;
  std::span<const uint8_t> descriptor;  // 9 bytes after 0x2C
  std::span<const uint8_t> image;       // code size and sub-blocks, terminator included
  std::span<const uint8_t> comment;     // whole comment extension, or empty
};

// The sub-blocks from at, through their terminator; 0 when cut short.
size_t SubBlocksEnd(std::span<const uint8_t> f, size_t at) {
  while (at < f.size()) {
    const size_t len = f[at];
    if (len == 0) return at + 1;
    // A length that runs past the end moves at beyond the file, which ends the loop with 0.
    at += 1 + len;
  }
  return 0;
}

// Succeeds only on reaching the trailer after exactly one image; bytes behind the trailer are
// ignored.
bool Split(std::span<const uint8_t> f, TGifParts& p) {
  if (f.size() < 13 || std::memcmp(f.data(), "GIF", 3) != 0) return false;
  p.width = uint16_t(f[6] | f[7] << 8);
  p.height = uint16_t(f[8] | f[9] << 8);
  p.packed = f[10];
  p.background = f[11];
  p.aspect = f[12];
  size_t at = 13;
  if (p.packed & 0x80) {
    // Three bytes per entry: size bits 7 give 3 << 8 = 768 bytes, 256 colours.
    const size_t n = size_t{3} << ((p.packed & 7) + 1);
    if (f.size() - at < n) return false;
    p.table = f.subspan(at, n);
    at += n;
  }
  bool haveImage = false;
  while (at < f.size()) {
    const uint8_t b = f[at++];
    if (b == 0x3B) return haveImage;
    if (b == 0x21) {
      if (at >= f.size()) return false;
      const size_t start = at - 1;
      const uint8_t label = f[at++];
      // at stays on the size byte, because SubBlocksEnd walks the same block next. The six bytes
      // are size, flags, two of delay, index and terminator.
      if (label == 0xF9 && f.size() - at >= 6 && f[at] == 4) {
        p.gceFlags = f[at + 1];
        p.transparent = f[at + 4];
      }
      const size_t end = SubBlocksEnd(f, at);
      if (!end) return false;
      if (label == 0xFE) p.comment = f.subspan(start, end - start);
      at = end;
      continue;
    }
    if (b != 0x2C || haveImage || f.size() - at < 10) return false;
    p.descriptor = f.subspan(at, 9);
    at += 9;
    if (p.descriptor[8] & 0x80) return false;  // our writer uses the global table
    // The code size byte comes before the first sub-block and must not be read as a length.
    const size_t end = SubBlocksEnd(f, at + 1);
    if (!end) return false;
    p.image = f.subspan(at, end - at);
    at = end;
    haveImage = true;
  }
  return false;
}

void Put16(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(uint8_t(x));
  v.push_back(uint8_t(x >> 8));
}

}  // namespace

bool AssembleGifAnimation(std::span<const TGifAnimationFrame> frames, int32_t loop, std::vector<uint8_t>& out,
                          std::string& why) {
  out.clear();
  std::vector<TGifParts> parts(frames.size());
  for (size_t i = 0; i < frames.size(); ++i)
    if (!Split(frames[i].File, parts[i])) {
      why = "frame " + std::to_string(i + 1) + " is not a single-image GIF";
      return false;
    }
  if (parts.empty()) {
    why = "an animation needs a frame";
    return false;
  }
  const TGifParts& first = parts[0];
  // The screen holds the largest frame.
  uint16_t screenW = 0, screenH = 0;
  // Width and height grow separately: screens of 100 x 20 and 30 x 80 give 100 x 80.
  for (const TGifParts& p : parts) screenW = std::max(screenW, p.width), screenH = std::max(screenH, p.height);
  const char version[] = "GIF89a";  // graphic control and application blocks
  out.insert(out.end(), version, version + 6);
  Put16(out, screenW);
  Put16(out, screenH);
  out.push_back(first.packed);
  out.push_back(first.background);
  out.push_back(first.aspect);
  out.insert(out.end(), first.table.begin(), first.table.end());
  if (loop >= 0) {
    static const uint8_t kApp[] = {0x21, 0xFF, 11, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 3, 1};
    out.insert(out.end(), kApp, kApp + sizeof kApp);
    Put16(out, uint32_t(loop > 65535 ? 65535 : loop));
    out.push_back(0);
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    const TGifParts& p = parts[i];
    const TGifAnimationFrame& f = frames[i];
    // Disposal goes to bits 2 to 4: disposal 2 with transparency gives 0x09.
    const uint8_t gce[] = {0x21, 0xF9, 4, uint8_t(((f.Disposal & 7) << 2) | (p.gceFlags & 1)),
                           uint8_t(f.Delay & 0xFF), uint8_t((f.Delay >> 8) & 0xFF), p.transparent, 0};
    out.insert(out.end(), gce, gce + sizeof gce);
    out.push_back(0x2C);
    // The ninth byte, the flags, is rebuilt below to suit the table choice.
    out.insert(out.end(), p.descriptor.begin(), p.descriptor.begin() + 8);
    // The sizes are compared first so that memcmp stays inside both tables.
    const bool sameTable = i == 0 || (p.table.size() == first.table.size() &&
                                      std::memcmp(p.table.data(), first.table.data(), p.table.size()) == 0);
    if (sameTable || p.table.empty()) {
      // The interlace bit must survive, since the image data keeps its stored row order.
      out.push_back(uint8_t(p.descriptor[8] & 0x40));
    } else {
      // 0x80 announces the local table, and the low three bits carry its size code.
      out.push_back(uint8_t((p.descriptor[8] & 0x40) | 0x80 | (p.packed & 7)));
      out.insert(out.end(), p.table.begin(), p.table.end());
    }
    out.insert(out.end(), p.image.begin(), p.image.end());
  }
  out.insert(out.end(), first.comment.begin(), first.comment.end());
  out.push_back(0x3B);
  return true;
}

}  // namespace k4i
