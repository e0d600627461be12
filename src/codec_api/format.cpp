/*
 * Adapts stream-based signature tests to byte spans; a test that throws counts as no match.
 */
#include "codec_api/format.h"

namespace k4i {

bool StreamTestOnBytes(std::span<const uint8_t> head, bool (*test)(TStream& stream)) {
  TSpanStream s(head.data(), head.size());
  try {
    return test(s);
  } catch (...) {
    return false;
  }
}

}  // namespace k4i
