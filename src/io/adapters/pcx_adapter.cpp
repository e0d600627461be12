// PCX load and save adapters.
#include <algorithm>
#include <climits>

#include "codecs/pcx/pcx_codec.h"
#include "codec_api/file_types.h"
#include "io/io_component.h"
#include "io/stream_header.h"
#include "platform/last_error.h"

namespace k4i {

// Reads the file inside the frame given by RunLoadFrame, which opens the stream and hands over the
// progress record. The mask parameter is left unnamed because ReadPcxStream returns no
// transparency.
void DOdereVaRO::LoadPcxFile(const std::string& fileName) {
  TLoadFrameOptions opt;
  opt.FileType = file_type::Pcx;
  opt.FormatName = "PCX";
  RunLoadFrame(fileName, opt, [this](TStream& stream, TProgressRec& progress, std::unique_ptr<TIEMask>&) {
    // The stream loader knows no name; the frame sets it after the read.
    Params().FileName.clear();
    // The reader takes a 32-bit length, so a stream of 3,000,000,000 bytes is passed as
    // 2,147,483,647 instead of wrapping to a negative number.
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

// A 12-byte stream header ("PCX2", or the older "PCX") is skipped when
// present and gives the data length; with StreamHeaders set one is required.
void DOdereVaRO::LoadPcxStream(TStream& stream) {
  TLoadFrameOptions opt;
  opt.FileType = file_type::Pcx;
  opt.FormatName = "PCX";
  RunLoadStreamFrame(stream, opt, [this](TStream& s, TProgressRec& progress, std::unique_ptr<TIEMask>&) {
    uint32_t headerLength = 0;
    const bool header = SkipStreamHeader(s, {"PCX2", "PCX"}, &headerLength);
    // Without StreamHeaders a missing header is fine and the data is taken to run to the end of
    // the stream.
    if (!header && StreamHeaders) {
      progress.Abort();
      SetLastErrorText("the PCX stream has no stream header");
      return;
    }
    const int64_t dataStart = s.Position();
    const int64_t remaining = s.Size() - dataStart;
    // A header length beyond the end is cut to what is left: 500 announced with 300 remaining
    // gives 300.
    const int64_t length = header ? std::min<int64_t>(headerLength, remaining) : remaining;
    ReadPcxStream(s, *IEBitmap(), Params(), static_cast<int32_t>(std::min<int64_t>(length, INT32_MAX)), progress,
                  false);
    // The reader may stop early or late, so the position is set from the length, ready for
    // whatever follows the image.
    if (header) s.SetPosition(dataStart + length);
  });
}

void DOdereVaRO::SavePcxStream(TStream& stream) {
  TSaveFrameOptions opt;
  opt.FormatName = "PCX";
  RunSaveStreamFrame(stream, opt, [this](TStream& s, TProgressRec& progress) {
    const int64_t start = StreamHeaders ? BeginStreamHeader(s, Aborting) : -1;
    // A negative start means the header could not be begun, so no image data is written either.
    if (StreamHeaders && start < 0) return;
    WritePcxStream(s, *IEBitmap(), Params(), progress);
    // The header is completed only after the data, and not after an abort.
    if (StreamHeaders && !Aborting) EndStreamHeader(s, start, "PCX2", Aborting);
  });
}

}  // namespace k4i
