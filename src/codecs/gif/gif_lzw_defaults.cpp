/*
 * Plugs the GIF LZW decoder and encoder into the caller's TLzwDefaults.
 */
#include "codecs/gif/gif_lzw_defaults.h"

#include "codecs/gif/gif_lzw.h"

namespace k4i {

void InstallGifLzwDefaults(TLzwDefaults& d) {
  d.GifDecoder = &GifLzwDecode;
  d.GifEncoder = &GifLzwEncode;
}

}  // namespace k4i
