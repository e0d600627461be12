// JPEG 2000 reader, then the writer in memory (both containers), and the
// adapter path to PNG. The pixel limit keeps one input's decode small.
#include "codecs/jp2/jp2_codec.h"
#include "fuzz_common.h"
#include "platform/limits.h"

using namespace k4i;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // 4 M pixels: OpenJPEG's decode of 16 M takes seconds in this build.
  static const bool limited = [] {
    fuzz::gFuzzMaxPixels = uint64_t{1} << 22;
    SetWorkerThreads(1);
    return true;
  }();
  (void)limited;
  fuzz::ReadAndWrite(
      data, size,
      [](TStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& pr, std::unique_ptr<TIEMask>&) {
        ReadJ2kStream(s, b, p, pr, false);
      },
      [size](TStream& s, TIEBitmap& b, TIOParamsVals& p, const TIEMask*, TProgressRec& pr) {
        WriteJ2kStream(s, b, p, size % 2 ? TJ2kContainer::Jp2 : TJ2kContainer::CodeStream, pr);
      });
  fuzz::LoadThroughAdapter(data, size, size % 2 ? ".jp2" : ".j2k", ".png");
  return 0;
}
