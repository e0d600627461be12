// PCX load and save adapters.
#include <algorithm>
#include <climits>

#include "codecs/pcx/pcx_codec.h"
#include "codec_api/file_types.h"
#include "io/io_component.h"

namespace k4i {

void DOdereVaRO::LoadPcxFile(const std::string& fileName) {
  TLoadFrameOptions opt;
  opt.FileType = file_type::Pcx;
  opt.FormatName = "PCX";
  RunLoadFrame(fileName, opt, [this](TStream& stream, TProgressRec& progress, std::unique_ptr<TIEMask>&) {
    // The stream loader knows no name; the frame sets it after the read.
    Params().FileName.clear();
    const int32_t length = static_cast<int32_t>(std::min<int64_t>(stream.Size(), INT32_MAX));
    ReadPcxStream(stream, *IEBitmap(), Params(), length, progress, false);
  });
}

void DOdereVaRO::SavePcxFile(const std::string& fileName) {
  TSaveFrameOptions opt;
  opt.FormatName = "PCX";
  RunSaveFrame(fileName, opt,
               [this](TStream& stream, TProgressRec& progress) { WritePcxStream(stream, *IEBitmap(), Params(), progress); });
}

}  // namespace k4i
