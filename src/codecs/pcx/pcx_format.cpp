// The PCX format object. Streams may carry a 12-byte stream header ("PCX2",
// or the older "PCX") that gives the data length.
#include <algorithm>
#include <climits>

#include "codec_api/format.h"
#include "codec_api/stream_header.h"
#include "codecs/pcx/pcx_codec.h"
#include "platform/last_error.h"

namespace k4i {

namespace {

// Connects the PCX codec to the format table: the signature tests recognise a file, and the three
// handlers wrap the codec's read and write calls with stream-header handling. Reading settles
// where the data starts and how long it is before decoding. Writing opens the header first and
// closes it only once the image data is out.
bool HeaderSignature(std::span<const uint8_t> h) { return StreamHeaderMagicIs(h, "PCX2"); }
bool OldHeaderSignature(std::span<const uint8_t> h) { return StreamHeaderMagicIs(h, "PCX", 4); }
bool Signature(std::span<const uint8_t> h) { return h.size() > 128 && h[0] == 0x0A && h[1] <= 5; }
constexpr TSignature kSignatures[] = {{TSniffRank::StreamHeader, &HeaderSignature},
                                      {TSniffRank::StreamHeader, &OldHeaderSignature},
                                      {TSniffRank::Magic, &Signature}};

// The codec takes a 32-bit length, so a larger count is capped, not wrapped: 3,000,000,000 becomes
// 2,147,483,647 where a plain cast would go negative.
int32_t Clamp(int64_t n) { return static_cast<int32_t>(std::min<int64_t>(n, INT32_MAX)); }

void Header(TStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& r) {
  uint32_t headerLength = 0;
  SkipStreamHeader(s, {"PCX2", "PCX"}, &headerLength);
  // The length in the stream header is not used here; the codec may look as far as the end of the
  // stream.
  ReadPcxStream(s, b, p, Clamp(s.Size() - s.Position()), r, true);
}

// A stream header is skipped when present; with StreamHeaders set one is
// required.
void Read(TStream& s, TFormatRead& l) {
  if (!l.FromStream) {
    // The reader knows no name; the frame sets it after the read.
    l.Params.FileName.clear();
    ReadPcxStream(s, l.Bitmap, l.Params, Clamp(s.Size() - s.Position()), l.Progress, false);
    return;
  }
  uint32_t headerLength = 0;
  const bool header = SkipStreamHeader(s, {"PCX2", "PCX"}, &headerLength);
  if (!header && l.StreamHeaders) {
    l.Progress.Abort();
    SetLastErrorText("the PCX stream has no stream header");
    return;
  }
  const int64_t dataStart = s.Position();
  const int64_t remaining = s.Size() - dataStart;
  // A header claiming 5000 bytes when 3000 remain yields 3000, which also keeps the final seek
  // inside the stream.
  const int64_t length = header ? std::min<int64_t>(headerLength, remaining) : remaining;
  ReadPcxStream(s, l.Bitmap, l.Params, Clamp(length), l.Progress, false);
  // Wherever decoding stopped, the caller resumes just past this image's data.
  if (header) s.SetPosition(dataStart + length);
}

void Write(TStream& s, TFormatWrite& w) {
  const bool header = w.ToStream && w.StreamHeaders;
  const int64_t start = header ? BeginStreamHeader(s, w.Aborting) : -1;
  // A negative start means failure only when a header was wanted; otherwise -1 is just the
  // placeholder.
  if (header && start < 0) return;
  WritePcxStream(s, w.Bitmap, w.Params, w.Progress);
  if (header && !w.Aborting) EndStreamHeader(s, start, "PCX2", w.Aborting);
}

}  // namespace

extern const TFormat kPcxFormat;
const TFormat kPcxFormat = {
    .Code = file_type::Pcx, .ListName = "PCX", .RecordName = "PaintBrush", .Extensions = ".pcx",
    .DialogPageBit = 6, .RecordReads = true, .RecordWrites = true, .Signatures = kSignatures,
    .ReadHeader = &Header, .Read = &Read, .Write = &Write, .MessageName = "PCX",
};

}  // namespace k4i
