// WBMP load and save adapters.
#include "codecs/wbmp/wbmp_codec.h"
#include "codec_api/file_types.h"
#include "io/io_component.h"

namespace k4i {

void DOdereVaRO::LoadWbmpFile(const std::string& fileName) {
  TLoadFrameOptions opt;
  opt.FileType = file_type::Wbmp;
  opt.FormatName = "WBMP";
  // A WBMP header holds the type and the size but no resolution, so both resolution options are
  // switched off, here and in the stream load.
  opt.AdjustDpiAfter = false;
  opt.ViewResolution = false;
  RunLoadFrame(fileName, opt, [this](TStream& stream, TProgressRec& progress, std::unique_ptr<TIEMask>&) {
    // The false asks for the pixels as well; WbmpHeader in the format table passes true to stop at
    // the parameters.
    ReadWbmpStream(stream, *IEBitmap(), Params(), false, progress);
  });
}

// The writer takes no parameters: the image alone decides the file.
void DOdereVaRO::SaveWbmpFile(const std::string& fileName) {
  // Accepts is left at the frame's default, unlike in the PNG and TIFF saves, which set their own
  // list.
  TSaveFrameOptions opt;
  opt.FormatName = "WBMP";
  RunSaveFrame(fileName, opt, [this](TStream& stream, TProgressRec& progress) {
    WriteWbmpStream(stream, *IEBitmap(), progress);
  });
}

// Must keep the same options as LoadWbmpFile, or a file and a stream would load differently.
void DOdereVaRO::LoadWbmpStream(TStream& stream) {
  TLoadFrameOptions opt;
  opt.FileType = file_type::Wbmp;
  opt.FormatName = "WBMP";
  opt.AdjustDpiAfter = false;
  opt.ViewResolution = false;
  RunLoadStreamFrame(stream, opt, [this](TStream& s, TProgressRec& progress, std::unique_ptr<TIEMask>&) {
    ReadWbmpStream(s, *IEBitmap(), Params(), false, progress);
  });
}

void DOdereVaRO::SaveWbmpStream(TStream& stream) {
  TSaveFrameOptions opt;
  opt.FormatName = "WBMP";
  // The image goes out without a stream header.
  RunSaveStreamFrame(stream, opt, [this](TStream& s, TProgressRec& progress) { WriteWbmpStream(s, *IEBitmap(), progress); });
}

}  // namespace k4i
