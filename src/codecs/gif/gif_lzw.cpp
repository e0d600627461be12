// Placeholder until the GIF coder lands.
#include "codecs/gif/gif_lzw.h"

namespace k4i {

void GifLzwDecode(TStream&, int32_t, int32_t, bool, uint8_t*) {}
void GifLzwEncode(TStream&, int32_t, int32_t, bool, const uint8_t*, int32_t) {}

}  // namespace k4i
