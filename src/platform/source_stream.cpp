/*
 * Drains a source of unknown length into one growing vector and hands it on as a memory stream, or
 * raises EFileError once it passes a ceiling derived from the pixel limit.
 */
#include "platform/source_stream.h"

#include <algorithm>
#include <vector>

#include "platform/errors.h"
#include "platform/limits.h"

namespace k4i {

uint64_t MaxStreamedSourceBytes() {
  constexpr uint64_t kSlack = 16u << 20;
  constexpr uint64_t kCap = uint64_t{1} << 30;
  uint64_t pixels = MaxPixels();
  // Tested before multiplying, so pixels * 8 cannot overflow; the cap applies from 132120576
  // pixels on.
  if (pixels >= (kCap - kSlack) / 8) return kCap;
  return pixels * 8 + kSlack;
}

std::unique_ptr<TStream> ReadWholeSource(const std::string& path,
                                         const std::function<size_t(uint8_t* buffer, size_t count)>& readSome) {
  const uint64_t limit = MaxStreamedSourceBytes();
  std::vector<uint8_t> data;
  // Grows with what arrives, so a short pipe costs little.
  size_t chunk = 64u << 10;
  for (;;) {
    const size_t have = data.size();
    // The extra byte tells a source ending exactly at limit from a longer one. Since have never
    // exceeds limit here, want is at least 1.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(chunk, limit + 1 - have));
    data.resize(have + want);
    const size_t got = readSome(data.data() + have, want);
    data.resize(have + got);
    if (got == 0) break;
    if (data.size() > limit)
      throw EFileError("cannot read \"" + path + "\": it is not a regular file and holds more than " +
                       std::to_string(limit) + " bytes, the limit for such sources (KELVRA4IMAGE_MAX_PIXELS)");
    chunk = std::min<size_t>(chunk * 2, 16u << 20);
  }
  return std::make_unique<TMemoryStream>(std::move(data));
}

}  // namespace k4i
