// TIFF reader (the page the input's first bytes choose, with orientation),
// then the TIFF writer in memory, and the adapter path to BMP.
#include "codecs/tiff/tiff_codec.h"
#include "fuzz_common.h"

using namespace k4i;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ReadAndWrite(
      data, size,
      [data, size](TStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& pr, std::unique_ptr<TIEMask>& mask) {
        p.TiffImageIndex = size > 8 ? data[size - 1] % 3 : 0;
        p.TiffApplyOrientation = size > 8 && (data[size - 2] & 1);
        int32_t pages = 0;
        ReadTiffStream(&b, s, pages, &p, pr, false, &mask, true, false, false);
      },
      [](TStream& s, TIEBitmap& b, TIOParamsVals& p, const TIEMask*, TProgressRec& pr) {
        WriteTiffStream(s, &b, p, pr);
      });
  fuzz::LoadThroughAdapter(data, size, ".tif", ".bmp");
  return 0;
}
