// EXIF block of a JPEG APP1 marker: parsed into a parameter set (thumbnail
// included), then written back as a block and parsed again.
#include <vector>

#include "codecs/exif/exif_block.h"
#include "io/io_component.h"
#include "platform/last_error.h"

using namespace k4i;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  EnsureLibraryInitialized();
  std::vector<uint8_t> block = {'E', 'x', 'i', 'f', 0, 0};
  block.insert(block.end(), data, data + size);
  TIOParamsVals p;
  if (ExifFromBlock(block.data(), static_cast<int32_t>(block.size()), p)) {
    std::vector<uint8_t> again = ExifToBlock(p);
    TIOParamsVals q;
    if (!again.empty()) ExifFromBlock(again.data(), static_cast<int32_t>(again.size()), q);
  }
  ClearLastErrorText();
  return 0;
}
