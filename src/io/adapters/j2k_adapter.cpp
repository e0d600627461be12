// JPEG 2000 load and save adapters: JP2 files and code streams, for files
// and caller-supplied streams. No mask; the save frame converts to ie24Rgb
// unless the bitmap is ie1Bit.
#include "codec_api/file_types.h"
#include "codecs/jp2/jp2_codec.h"
#include "io/io_component.h"

namespace k4i {

namespace {

// The type is the only thing that varies between the loaders. MaskToAlpha stays at its default, as
// the readers' closures ignore the mask argument.
DOdereVaRO::TLoadFrameOptions J2kLoadOptions(int32_t fileType) {
  DOdereVaRO::TLoadFrameOptions opt;
  opt.FileType = fileType;
  opt.FormatName = "JPEG 2000";
  return opt;
}

// Accepts is left at its default, unlike in the BMP savers, which empty it to receive each format
// unconverted.
DOdereVaRO::TSaveFrameOptions J2kSaveOptions() {
  DOdereVaRO::TSaveFrameOptions opt;
  opt.FormatName = "JPEG 2000";
  return opt;
}

}  // namespace

void DOdereVaRO::LoadJp2File(const std::string& fileName) {
  // The type goes only into the frame's options. ReadJ2kStream is not told it, so both file
  // loaders read either kind of data in the same way.
  RunLoadFrame(fileName, J2kLoadOptions(file_type::Jp2), [this](TStream& s, TProgressRec& progress, std::unique_ptr<TIEMask>&) {
    ReadJ2kStream(s, *IEBitmap(), Params(), progress, false);
  });
}

void DOdereVaRO::LoadJ2kFile(const std::string& fileName) {
  RunLoadFrame(fileName, J2kLoadOptions(file_type::J2k), [this](TStream& s, TProgressRec& progress, std::unique_ptr<TIEMask>&) {
    ReadJ2kStream(s, *IEBitmap(), Params(), progress, false);
  });
}

void DOdereVaRO::LoadJ2kStream(TStream& stream) {
  // A stream has no file name to go by, so its content decides the type. The test runs in the
  // calling thread, before the frame is given the stream.
  const int32_t fileType = IsJp2Stream(stream) ? file_type::Jp2 : file_type::J2k;
  RunLoadStreamFrame(stream, J2kLoadOptions(fileType),
                     [this](TStream& s, TProgressRec& progress, std::unique_ptr<TIEMask>&) {
                       ReadJ2kStream(s, *IEBitmap(), Params(), progress, false);
                     });
}

void DOdereVaRO::SaveJp2File(const std::string& fileName) {
  RunSaveFrame(fileName, J2kSaveOptions(), [this](TStream& s, TProgressRec& progress) {
    // The container follows from the method called, not from the extension of fileName.
    WriteJ2kStream(s, *IEBitmap(), Params(), TJ2kContainer::Jp2, progress);
  });
}

void DOdereVaRO::SaveJ2kFile(const std::string& fileName) {
  RunSaveFrame(fileName, J2kSaveOptions(), [this](TStream& s, TProgressRec& progress) {
    WriteJ2kStream(s, *IEBitmap(), Params(), TJ2kContainer::CodeStream, progress);
  });
}

void DOdereVaRO::SaveJ2kStream(TStream& stream, uint8_t container) {
  // Only 0 selects JP2; 1, 7 or another value gives a bare code stream. The closure takes c by
  // value, so it does not depend on this call's locals.
  const TJ2kContainer c = container == 0 ? TJ2kContainer::Jp2 : TJ2kContainer::CodeStream;
  RunSaveStreamFrame(stream, J2kSaveOptions(), [this, c](TStream& s, TProgressRec& progress) {
    WriteJ2kStream(s, *IEBitmap(), Params(), c, progress);
  });
}

}  // namespace k4i
