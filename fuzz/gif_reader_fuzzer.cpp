// GIF reader (images 0 and 1), then the GIF writer in memory, and the adapter path that composes
// the frames up to image 2, then saves as BMP.
#include "codecs/gif/gif.h"
#include "fuzz_common.h"

using namespace k4i;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (int32_t index : {0, 1}) {
    fuzz::ReadAndWrite(
        data, size,
        [index](TStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& pr, std::unique_ptr<TIEMask>& m) {
          p.GifImageIndex = index;
          int32_t n = 0;
          ReadGifStream(s, b, n, p, pr, false, m, false);
        },
        [](TStream& s, TIEBitmap& b, TIOParamsVals& p, const TIEMask*, TProgressRec& pr) {
          WriteGifStream(s, b, p, pr);
        });
  }
  fuzz::LoadThroughAdapter(data, size, ".gif", ".bmp", [](TIOParamsVals& p) { p.GifImageIndex = 2; });
  return 0;
}
