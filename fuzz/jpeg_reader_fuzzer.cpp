// JPEG reader, then the JPEG writer in memory.
#include "codecs/jpeg/jpeg_codec.h"
#include "fuzz_common.h"

using namespace k4i;

// Hands the decoded bitmap to the writer only when the read neither threw nor aborted and left a
// non-empty image of at most 1 << 20 pixels.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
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
