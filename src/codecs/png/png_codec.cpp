// Placeholder until the PNG codec lands.
#include "codecs/png/png_codec.h"

#include <algorithm>

namespace k4i {

void ReadPngStream(TStream&, TIEBitmap&, TIOParamsVals&, TProgressRec& progress, bool, std::unique_ptr<TIEMask>&,
                   bool) {
  progress.Abort();
}
void WritePngStream(TStream&, TIEBitmap&, TIOParamsVals&, const TIEMask*, TProgressRec& progress) { progress.Abort(); }
bool IsPngStream(TStream& stream) {
  static const uint8_t kSig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  int64_t pos = stream.Position();
  uint8_t b[8];
  // Compares all eight signature bytes, so a stream with fewer than eight left gives false.
  bool ok = stream.Read(b, 8) == 8 && std::equal(b, b + 8, kSig);
  // Done before either result is returned, so a caller can test other formats or start decoding
  // from the same place.
  stream.SetPosition(pos);
  return ok;
}

}  // namespace k4i
