// Icon and cursor reader (first and second entry; PNG entries go to the PNG reader), then the Targa
// writer in memory, and the adapter paths to BMP.
#include "codecs/ico/ico_codec.h"
#include "codecs/tga/tga_codec.h"
#include "fuzz_common.h"

using namespace k4i;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (int32_t index : {0, 1}) {
    fuzz::ReadAndWrite(
        data, size,
        [index](TStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& pr, std::unique_ptr<TIEMask>& m) {
          p.IcoImageIndex = index;
          IsIcoStream(s);
          ReadIcoStream(s, b, p, false, pr, m, false);
        },
        [](TStream& s, TIEBitmap& b, TIOParamsVals& p, const TIEMask* m, TProgressRec& pr) {
          WriteTgaStream(s, b, p, m, pr);
        });
  }
  fuzz::LoadThroughAdapter(data, size, ".ico", ".bmp");
  fuzz::LoadThroughAdapter(data, size, ".cur");
  return 0;
}
