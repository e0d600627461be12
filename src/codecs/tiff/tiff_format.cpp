// The TIFF format object. Offsets count from the stream's position; streams
// may carry a 12-byte stream header ("TIFF") before the data.
#include <algorithm>

#include "codec_api/format.h"
#include "codec_api/stream_header.h"
#include "codecs/tiff/tiff_codec.h"
#include "platform/last_error.h"

namespace k4i {

namespace {

bool HeaderSignature(std::span<const uint8_t> h) { return StreamHeaderMagicIs(h, "TIFF"); }
bool Signature(std::span<const uint8_t> h) { return h.size() > 8 && h[0] == h[1] && (h[0] == 'I' || h[0] == 'M'); }
constexpr TSignature kSignatures[] = {{TSniffRank::StreamHeader, &HeaderSignature}, {TSniffRank::Magic, &Signature}};

void Header(TStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& r) {
  uint32_t headerLength = 0;
  SkipStreamHeader(s, {"TIFF"}, &headerLength);
  int32_t pages = 0;
  ReadTiffStream(&b, s, pages, &p, r, true, nullptr, true, true, false);
}

// A page past the last one loads nothing and is no failure: callers count
// pages that way (TiffImageCount).
void Read(TStream& s, TFormatRead& l) {
  int32_t pages = 0;
  if (!l.FromStream) {
    ReadTiffStream(&l.Bitmap, s, pages, &l.Params, l.Progress, false, &l.Mask, true, false, false);
    return;
  }
  // A stream header is skipped when present, required when asked for; its
  // length leaves the stream after the data.
  uint32_t headerLength = 0;
  const bool header = SkipStreamHeader(s, {"TIFF"}, &headerLength);
  if (!header && l.HeaderRequired) {
    Fail(l.Progress, "the stream has no TIFF stream header");
    return;
  }
  const int64_t dataStart = s.Position();
  ReadTiffStream(&l.Bitmap, s, pages, &l.Params, l.Progress, false, &l.Mask, true, false, false);
  if (header) s.SetPosition(std::min<int64_t>(dataStart + headerLength, s.Size()));
}

void Write(TStream& s, TFormatWrite& w) {
  const bool header = w.ToStream && w.StreamHeaders;
  const int64_t start = header ? BeginStreamHeader(s, w.Aborting) : -1;
  if (header && start < 0) {
    SetLastErrorText("cannot write the TIFF stream header");
    return;
  }
  WriteTiffStream(s, &w.Bitmap, w.Params, w.Progress);
  if (header && !w.Aborting) EndStreamHeader(s, start, "TIFF", w.Aborting);
}

}  // namespace

extern const TFormat kTiffFormat;
const TFormat kTiffFormat = {
    .Code = file_type::Tiff, .ListName = "TIFF", .RecordName = "TIFF Bitmap",
    .Extensions = ".tif .tiff .fax .g3n .g3f", .DialogPageBit = 3, .RecordReads = true, .RecordWrites = true,
    .Signatures = kSignatures, .ReadHeader = &Header, .Read = &Read, .Write = &Write, .MessageName = "TIFF",
    .MaskToAlpha = true, .WriterTakesAll = true, .MultiPage = true,
};

}  // namespace k4i
