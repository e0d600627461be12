// BMP/DIB/RLE reader, then the RLE8 BMP writer in memory, and the adapter path to PCX.
#include "codecs/bmp/bmp_codec.h"
#include "fuzz_common.h"

using namespace k4i;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ReadAndWrite(
      data, size,
      [size](TStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& pr, std::unique_ptr<TIEMask>&) {
        ReadBmpStream(s, b, static_cast<int32_t>(size), p, pr, false);
      },
      [](TStream& s, TIEBitmap& b, TIOParamsVals& p, const TIEMask*, TProgressRec& pr) {
        p.BmpCompression = 1;
        WriteBmpStream(s, b, p, pr);
      });
  fuzz::LoadThroughAdapter(data, size, ".bmp", ".pcx");
  return 0;
}
