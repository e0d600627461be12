// JPEG load and save adapters: the common frames around ReadJpegStream and
// WriteJpegStream, the IPTC and EXIF exchanges of the codec and the stream
// header.
#include <cstring>

#include "codecs/jpeg/jpeg_codec.h"
#include "codecs/jpeg/jpeg_iptc.h"
#include "codec_api/file_types.h"
#include "codecs/exif/exif_markers.h"
#include "io/io_component.h"
#include "io/stream_header.h"
#include "platform/last_error.h"

namespace k4i {

void DOdereVaRO::LoadJpegFile(const std::string& fileName) {
  TLoadFrameOptions opt;
  opt.FileType = file_type::Jpeg;
  opt.FormatName = "JPEG";
  RunLoadFrame(fileName, opt, [this](TStream& stream, TProgressRec& progress, std::unique_ptr<TIEMask>&) {
    ReadJpegStream(stream, nullptr, *IEBitmap(), false, false, progress, Params());
    // Both exchanges work on Params() alone, so they must follow the decoder, which is handed the
    // same Params().
    IptcFromJpegMarkers(Params());
    ExifFromJpegMarkers(Params());
  });
}

void DOdereVaRO::SaveJpegFile(const std::string& fileName) {
  TSaveFrameOptions opt;
  opt.FormatName = "JPEG";
  // The one format the writer is given; an empty set would mean that it takes every format.
  opt.Accepts = {ie24Rgb};
  RunSaveFrame(fileName, opt, [this](TStream& stream, TProgressRec& progress) {
    // The markers must be in Params() before WriteJpegStream is handed it.
    IptcToJpegMarkers(Params());
    ExifToJpegMarkers(Params());
    WriteJpegStream(stream, *IEBitmap(), Params(), progress);
  });
}

void DOdereVaRO::LoadJpegStream(TStream& stream) {
  TLoadFrameOptions opt;
  opt.FileType = file_type::Jpeg;
  opt.FormatName = "JPEG";
  RunLoadStreamFrame(stream, opt, [this](TStream& s, TProgressRec& progress, std::unique_ptr<TIEMask>&) {
    uint32_t length = 0;
    const bool header = SkipStreamHeader(s, {"JFIF"}, &length);
    // Taken after the header is skipped and before decoding moves the stream: with dataStart 12
    // and length 500 the stream is left at 512, however far the decoder read. Without a header it
    // stays where the decoder stopped.
    int64_t dataStart = s.Position();
    ReadJpegStream(s, nullptr, *IEBitmap(), false, false, progress, Params());
    // A stream header names the data's length: leave the stream after it.
    if (header) s.SetPosition(dataStart + length);
    IptcFromJpegMarkers(Params());
    ExifFromJpegMarkers(Params());
  });
}

void DOdereVaRO::SaveJpegStream(TStream& stream) {
  TSaveFrameOptions opt;
  opt.FormatName = "JPEG";
  opt.Accepts = {ie24Rgb};
  RunSaveStreamFrame(stream, opt, [this](TStream& s, TProgressRec& progress) {
    IptcToJpegMarkers(Params());
    ExifToJpegMarkers(Params());
    // The start position is kept for EndStreamHeader. Without StreamHeaders it is -1 and unused;
    // with them a negative value means failure, and the save ends before any JPEG data is written.
    const int64_t start = StreamHeaders ? BeginStreamHeader(s, Aborting) : -1;
    if (StreamHeaders && start < 0) {
      SetLastErrorText("cannot write the JPEG stream header");
      return;
    }
    WriteJpegStream(s, *IEBitmap(), Params(), progress);
    // Runs last, once the data is in the stream, and is skipped when the save was aborted. The tag
    // is the one LoadJpegStream looks for.
    if (StreamHeaders && !Aborting) EndStreamHeader(s, start, "JFIF", Aborting);
  });
}

}  // namespace k4i
