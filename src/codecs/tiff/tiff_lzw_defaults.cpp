// The TIFF LZW coders are not built yet: no default is installed, so the
// TIFF writer falls back to uncompressed strips.
#include "codecs/tiff/tiff_lzw_defaults.h"

namespace k4i {

void InstallTiffLzwDefaults(TLzwDefaults& d) {
  d.TiffDecoder = nullptr;
  d.TiffEncoder = nullptr;
}

}  // namespace k4i
