// GIF reader (image 0, and image 1 when there is one), then the GIF writer in memory, and the adapter path that composes
// the frames up to image 2, then saves as BMP.
#include "codecs/gif/gif.h"
#include "fuzz_common.h"

using namespace k4i;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Image 1 only when there is one: a single image would be read twice.
  int32_t images = 0;
  for (int32_t index : {0, 1}) {
    if (index == 1 && images < 2) break;
    fuzz::ReadAndWrite(
        data, size,
        [index, &images](TStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& pr, std::unique_ptr<TIEMask>& m) {
          p.GifImageIndex = index;
          ReadGifStream(s, b, images, p, pr, false, m, false);
        },
        [](TStream& s, TIEBitmap& b, TIOParamsVals& p, const TIEMask*, TProgressRec& pr) {
          WriteGifStream(s, b, p, pr);
        });
  }
  fuzz::LoadThroughAdapter(data, size, ".gif", ".bmp", [](TIOParamsVals& p) { p.GifImageIndex = 2; });
  return 0;
}
