// PBM/PGM/PPM reader, then the pixmap writer in memory.
#include "codecs/pxm/pxm_codec.h"
#include "fuzz_common.h"

using namespace k4i;

// Runs both steps on one bitmap and one parameter object, so values the reader stores in p reach
// the writer; the progress record is a fresh one.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ReadAndWrite(
      data, size,
      [](TStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& pr, std::unique_ptr<TIEMask>&) {
        ReadPxmStream(s, b, p, false, pr);
      },
      [](TStream& s, TIEBitmap& b, TIOParamsVals& p, const TIEMask*, TProgressRec& pr) {
        WritePxmStream(s, b, p, pr);
      });
  return 0;
}
