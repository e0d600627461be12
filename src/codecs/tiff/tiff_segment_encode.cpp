#include "codecs/tiff/tiff_segment_encode.h"

#include "platform/stream.h"

namespace k4i {

bool TiffPackBitsAvailable() { return false; }
bool TiffFaxAvailable() { return false; }
bool TiffLzwAvailable() { return true; }

std::vector<uint8_t> EncodeTiffSegment(const TTiffSegmentEncoder& enc, const std::vector<uint8_t>& raw, int32_t rows,
                                       int64_t rowBytes) {
  switch (enc.compression) {
    case 5: {
      TMemoryStream out;
      void* state = nullptr;
      for (int32_t y = 0; y < rows; ++y) enc.lzw(raw.data() + y * rowBytes, int32_t(rowBytes), out, state);
      enc.lzw(nullptr, 0, out, state);
      return std::move(out.Data());
    }
    default:
      return raw;
  }
}

}  // namespace k4i
