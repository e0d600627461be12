// JPEG reader, then the JPEG writer in memory; first the check a PDF or
// PostScript page makes before it carries the stream unchanged (an accepted
// stream has a frame and bytes).
#include "codecs/jpeg/jpeg_codec.h"
#include "fuzz_common.h"

using namespace k4i;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TJpegPageStream page;
  if (TrimJpegForPage(data, size, page)) {
    if (page.data.empty() || page.width <= 0 || page.height <= 0) __builtin_trap();
    MarkRgbForPage(page);
  }
  fuzz::ReadAndWrite(
      data, size,
      [](TStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& pr, std::unique_ptr<TIEMask>&) {
        ReadJpegStream(s, nullptr, b, false, false, pr, p);
      },
      [](TStream& s, TIEBitmap& b, TIOParamsVals& p, const TIEMask*, TProgressRec& pr) {
        WriteJpegStream(s, b, p, pr);
      });
  return 0;
}
