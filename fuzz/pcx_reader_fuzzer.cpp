// PCX reader, then the Targa writer in memory, and the adapter path to BMP.
#include "codecs/pcx/pcx_codec.h"
#include "codecs/tga/tga_codec.h"
#include "fuzz_common.h"

using namespace k4i;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ReadAndWrite(
      data, size,
      [size](TStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& pr, std::unique_ptr<TIEMask>&) {
        ReadPcxStream(s, b, p, static_cast<int32_t>(size), pr, false);
      },
      [](TStream& s, TIEBitmap& b, TIOParamsVals& p, const TIEMask* m, TProgressRec& pr) {
        WriteTgaStream(s, b, p, m, pr);
      });
  fuzz::LoadThroughAdapter(data, size, ".pcx", ".bmp");
  return 0;
}
