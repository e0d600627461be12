// BMP load and save adapters.
#include <algorithm>

#include "codecs/bmp/bmp_codec.h"
#include "codec_api/file_types.h"
#include "io/io_component.h"

namespace k4i {

void DOdereVaRO::LoadBmpFile(const std::string& fileName) {
  TLoadFrameOptions opt;
  opt.FileType = file_type::Bmp;
  opt.FormatName = "BMP";
  RunLoadFrame(fileName, opt, [this](TStream& stream, TProgressRec& progress, std::unique_ptr<TIEMask>&) {
    const auto length = static_cast<int32_t>(std::min<int64_t>(stream.Size(), 0x7FFFFFFF));
    ReadBmpStream(stream, *IEBitmap(), length, Params(), progress, false);
  });
}

// The writer takes ie1Bit, ie8Palette and ie24Rgb as they are (a palette
// image keeps its palette) and converts the others itself.
void DOdereVaRO::SaveBmpFile(const std::string& fileName) {
  TSaveFrameOptions opt;
  opt.FormatName = "BMP";
  opt.Accepts = {};  // the writer takes every format
  RunSaveFrame(fileName, opt, [this](TStream& stream, TProgressRec& progress) {
    WriteBmpStream(stream, *IEBitmap(), Params(), progress);
  });
}

void DOdereVaRO::LoadBmpStream(TStream& stream) {
  TLoadFrameOptions opt;
  opt.FileType = file_type::Bmp;
  opt.FormatName = "BMP";
  RunLoadStreamFrame(stream, opt, [this](TStream& s, TProgressRec& progress, std::unique_ptr<TIEMask>&) {
    const auto length = static_cast<int32_t>(std::min<int64_t>(s.Size() - s.Position(), 0x7FFFFFFF));
    ReadBmpStream(s, *IEBitmap(), length, Params(), progress, false);
  });
}

void DOdereVaRO::SaveBmpStream(TStream& stream) {
  TSaveFrameOptions opt;
  opt.FormatName = "BMP";
  opt.Accepts = {};
  RunSaveStreamFrame(stream, opt,
                     [this](TStream& s, TProgressRec& progress) { WriteBmpStream(s, *IEBitmap(), Params(), progress); });
}

}  // namespace k4i
