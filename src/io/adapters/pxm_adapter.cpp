// Portable pixmap load and save adapters.
#include "codecs/pxm/pxm_codec.h"
#include "codec_api/file_types.h"
#include "io/io_component.h"

namespace k4i {

void DOdereVaRO::LoadPxmFile(const std::string& fileName) {
  TLoadFrameOptions opt;
  opt.FileType = file_type::Pxm;
  opt.FormatName = "portable pixmap";
  // Netpbm files store no resolution, so this step of the frame is switched off.
  opt.ViewResolution = false;
  RunLoadFrame(fileName, opt, [this](TStream& stream, TProgressRec& progress, std::unique_ptr<TIEMask>&) {
    // The false asks for the whole image; PxmHeader in the format table passes true here to read
    // only the parameters.
    ReadPxmStream(stream, *IEBitmap(), Params(), false, progress);
  });
}

void DOdereVaRO::SavePxmFile(const std::string& fileName) {
  TSaveFrameOptions opt;
  opt.FormatName = "portable pixmap";
  RunSaveFrame(fileName, opt, [this](TStream& stream, TProgressRec& progress) {
    WritePxmStream(stream, *IEBitmap(), Params(), progress);
  });
}

// Uses the same options as the file load, so keep the two in step. No stream header is looked for,
// unlike in the PCX stream load.
void DOdereVaRO::LoadPxmStream(TStream& stream) {
  TLoadFrameOptions opt;
  opt.FileType = file_type::Pxm;
  opt.FormatName = "portable pixmap";
  opt.ViewResolution = false;
  RunLoadStreamFrame(stream, opt, [this](TStream& s, TProgressRec& progress, std::unique_ptr<TIEMask>&) {
    ReadPxmStream(s, *IEBitmap(), Params(), false, progress);
  });
}

// StreamHeaders is not consulted here: the pixmap is written bare, which matches what
// LoadPxmStream expects.
void DOdereVaRO::SavePxmStream(TStream& stream) {
  TSaveFrameOptions opt;
  opt.FormatName = "portable pixmap";
  RunSaveStreamFrame(stream, opt,
                     [this](TStream& s, TProgressRec& progress) { WritePxmStream(s, *IEBitmap(), Params(), progress); });
}

}  // namespace k4i
