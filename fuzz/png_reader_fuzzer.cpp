// PNG reader (alpha to a mask), then the PNG writer in memory, and the adapter path to GIF.
#include "codecs/png/png_codec.h"
#include "fuzz_common.h"

using namespace k4i;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ReadAndWrite(
      data, size,
      [](TStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& pr, std::unique_ptr<TIEMask>& m) {
        ReadPngStream(s, b, p, pr, false, m, false);
      },
      [](TStream& s, TIEBitmap& b, TIOParamsVals& p, const TIEMask* m, TProgressRec& pr) {
        WritePngStream(s, b, p, m, pr);
      });
  fuzz::LoadThroughAdapter(data, size, ".png", ".gif");
  return 0;
}
