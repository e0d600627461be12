// TIFF load and save adapters and the TIFF stream loader and saver.
#include <algorithm>

#include "codec_api/file_types.h"
#include "codecs/tiff/tiff_codec.h"
#include "io/io_component.h"
#include "io/stream_header.h"
#include "platform/last_error.h"

namespace k4i {

namespace {

DOdereVaRO::TLoadFrameOptions LoadOptions() {
  DOdereVaRO::TLoadFrameOptions opt;
  opt.FileType = file_type::Tiff;
  opt.FormatName = "TIFF";
  opt.MaskToAlpha = true;
  return opt;
}

}  // namespace

void DOdereVaRO::LoadTiffFile(const std::string& fileName) {
  RunLoadFrame(fileName, LoadOptions(), [this](TStream& stream, TProgressRec& progress, std::unique_ptr<TIEMask>& mask) {
    int32_t pages = 0;
    // A page past the last one loads nothing and is no failure: callers
    // count pages that way (TiffImageCount).
    ReadTiffStream(IEBitmap(), stream, pages, &Params(), progress, false, &mask, true, false, false);
  });
}

void DOdereVaRO::LoadTiffStream(TStream& stream, bool expectHeader) {
  RunLoadStreamFrame(stream, LoadOptions(),
                     [this, expectHeader](TStream& s, TProgressRec& progress, std::unique_ptr<TIEMask>& mask) {
                       // A stream header is skipped when present, required when expected.
                       // The header's length leaves the stream after the data.
                       uint32_t headerLength = 0;
                       const bool header = SkipStreamHeader(s, {"TIFF"}, &headerLength);
                       if (!header && expectHeader) {
                         Fail(progress, "the stream has no TIFF stream header");
                         return;
                       }
                       const int64_t dataStart = s.Position();
                       int32_t pages = 0;
                       ReadTiffStream(IEBitmap(), s, pages, &Params(), progress, false, &mask, true, false, false);
                       if (header) s.SetPosition(std::min<int64_t>(dataStart + headerLength, s.Size()));
                     });
}

void DOdereVaRO::SaveTiffFile(const std::string& fileName) {
  TSaveFrameOptions opt;
  opt.FormatName = "TIFF";
  opt.Accepts = {};  // the writer takes every format
  RunSaveFrame(fileName, opt,
               [this](TStream& stream, TProgressRec& progress) { WriteTiffStream(stream, IEBitmap(), Params(), progress); });
}

void DOdereVaRO::SaveTiffStream(TStream& stream) {
  TSaveFrameOptions opt;
  opt.FormatName = "TIFF";
  opt.Accepts = {};  // the writer takes every format
  RunSaveStreamFrame(stream, opt, [this](TStream& s, TProgressRec& progress) {
    const int64_t start = StreamHeaders ? BeginStreamHeader(s, Aborting) : -1;
    if (StreamHeaders && start < 0) {
      SetLastErrorText("cannot write the TIFF stream header");
      return;
    }
    WriteTiffStream(s, IEBitmap(), Params(), progress);
    if (StreamHeaders && !Aborting) EndStreamHeader(s, start, "TIFF", Aborting);
  });
}

}  // namespace k4i
