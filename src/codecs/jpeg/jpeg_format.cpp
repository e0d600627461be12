// The JPEG format object: the codec's reader and writer, and the 12-byte
// stream header ("JFIF") of streams. The frames exchange the IPTC and EXIF
// markers (JpegMarkerMetadata).
#include "codec_api/format.h"
#include "codec_api/stream_header.h"
#include "codecs/jpeg/jpeg_codec.h"
#include "platform/last_error.h"

namespace k4i {

namespace {

bool HeaderSignature(std::span<const uint8_t> h) { return StreamHeaderMagicIs(h, "JFIF"); }
bool MarkerSignature(std::span<const uint8_t> h) { return StreamTestOnBytes(h, &IsJpegStream); }
constexpr TSignature kSignatures[] = {{TSniffRank::StreamHeader, &HeaderSignature},
                                      {TSniffRank::MarkerScan, &MarkerSignature}};

void Header(TStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& r) {
  ReadJpegStream(s, nullptr, b, false, true, r, p);
}

void Read(TStream& s, TFormatRead& l) {
  uint32_t length = 0;
  const bool header = l.FromStream && SkipStreamHeader(s, {"JFIF"}, &length);
  const int64_t dataStart = s.Position();
  if (!header && l.Params.CodedPassThrough && ReadJpegCoded(s, l.Bitmap, l.Progress, l.Params)) return;
  ReadJpegStream(s, nullptr, l.Bitmap, false, false, l.Progress, l.Params);
  // A stream header names the data's length: leave the stream after it.
  if (header) s.SetPosition(dataStart + length);
}

void Write(TStream& s, TFormatWrite& w) {
  const bool header = w.ToStream && w.StreamHeaders;
  const int64_t start = header ? BeginStreamHeader(s, w.Aborting) : -1;
  if (header && start < 0) {
    SetLastErrorText("cannot write the JPEG stream header");
    return;
  }
  WriteJpegStream(s, w.Bitmap, w.Params, w.Progress);
  if (header && !w.Aborting) EndStreamHeader(s, start, "JFIF", w.Aborting);
}

constexpr TIEPixelFormat kTakes[] = {ie24Rgb};

}  // namespace

extern const TFormat kJpegFormat;
const TFormat kJpegFormat = {
    .Code = file_type::Jpeg, .ListName = "JPEG", .RecordName = "JPEG Bitmap", .Extensions = ".jpg .jpeg .jpe",
    .DialogPageBit = 2, .RecordReads = true, .RecordWrites = true, .Signatures = kSignatures,
    .ReadHeader = &Header, .Read = &Read, .Write = &Write, .MessageName = "JPEG", .WriterTakes = kTakes,
    .JpegMarkerMetadata = true,
};

}  // namespace k4i
