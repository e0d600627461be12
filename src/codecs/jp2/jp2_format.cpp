// The JPEG 2000 format objects: JP2 files and bare code streams share one
// reader, which tells them apart by content.
#include "codec_api/format.h"
#include "codecs/jp2/jp2_codec.h"

namespace k4i {

namespace {

bool Jp2Signature(std::span<const uint8_t> h) { return StreamTestOnBytes(h, &IsJp2Stream); }
bool J2kSignature(std::span<const uint8_t> h) { return StreamTestOnBytes(h, &IsJ2kStream); }
constexpr TSignature kJp2Signatures[] = {{TSniffRank::Late, &Jp2Signature}};
constexpr TSignature kJ2kSignatures[] = {{TSniffRank::Late, &J2kSignature}};

void Header(TStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& r) { ReadJ2kStream(s, b, p, r, true); }
// A stream load records what the content is; a file load what its name says.
void Read(TStream& s, TFormatRead& l) {
  if (l.FromStream) l.FileType = IsJp2Stream(s) ? file_type::Jp2 : file_type::J2k;
  ReadJ2kStream(s, l.Bitmap, l.Params, l.Progress, false);
}
void Jp2Write(TStream& s, TFormatWrite& w) { WriteJ2kStream(s, w.Bitmap, w.Params, TJ2kContainer::Jp2, w.Progress); }
void J2kWrite(TStream& s, TFormatWrite& w) {
  WriteJ2kStream(s, w.Bitmap, w.Params, TJ2kContainer::CodeStream, w.Progress);
}

}  // namespace

extern const TFormat kJp2Format, kJ2kFormat;
const TFormat kJp2Format = {
    .Code = file_type::Jp2, .ListName = "JPEG 2000", .RecordName = "JPEG2000", .Extensions = ".jp2",
    .DialogPageBit = 9, .RecordReads = true, .RecordWrites = true, .Signatures = kJp2Signatures,
    .ReadHeader = &Header, .Read = &Read, .Write = &Jp2Write, .MessageName = "JPEG 2000",
};
const TFormat kJ2kFormat = {
    .Code = file_type::J2k, .ListName = "JPEG 2000 code stream", .RecordName = "JPEG2000 Code Stream",
    .Extensions = ".j2k .jpc .j2c", .DialogPageBit = 9, .RecordReads = true, .RecordWrites = true,
    .Signatures = kJ2kSignatures, .ReadHeader = &Header, .Read = &Read, .Write = &J2kWrite,
    .MessageName = "JPEG 2000",
};

}  // namespace k4i
