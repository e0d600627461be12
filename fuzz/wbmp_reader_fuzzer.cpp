// WBMP reader, then the WBMP writer in memory.
#include "codecs/wbmp/wbmp_codec.h"
#include "fuzz_common.h"

using namespace k4i;

// Reads the input and writes the bitmap back out; ReadAndWrite swallows what either step throws,
// so malformed input also ends with 0.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ReadAndWrite(
      data, size,
      [](TStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& pr, std::unique_ptr<TIEMask>&) {
        ReadWbmpStream(s, b, p, false, pr);
      },
      [](TStream& s, TIEBitmap& b, TIOParamsVals&, const TIEMask*, TProgressRec& pr) { WriteWbmpStream(s, b, pr); });
  return 0;
}
