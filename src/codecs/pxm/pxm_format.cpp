// The portable pixmap (Netpbm) format object.
#include "codec_api/format.h"
#include "codecs/pxm/pxm_codec.h"

namespace k4i {

namespace {

bool Signature(std::span<const uint8_t> h) { return StreamTestOnBytes(h, &IsPxmStream); }
constexpr TSignature kSignatures[] = {{TSniffRank::WeakHeader, &Signature}};

void Header(TStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& r) { ReadPxmStream(s, b, p, true, r); }
void Read(TStream& s, TFormatRead& l) { ReadPxmStream(s, l.Bitmap, l.Params, false, l.Progress); }
void Write(TStream& s, TFormatWrite& w) { WritePxmStream(s, w.Bitmap, w.Params, w.Progress); }

}  // namespace

extern const TFormat kPxmFormat;
const TFormat kPxmFormat = {
    .Code = file_type::Pxm, .ListName = "Netpbm", .RecordName = "Portable Pixmap, GrayMap, BitMap",
    .Extensions = ".pxm .ppm .pgm .pbm", .RecordReads = true, .RecordWrites = true, .Signatures = kSignatures,
    .ReadHeader = &Header, .Read = &Read, .Write = &Write, .MessageName = "portable pixmap",
    .ViewResolution = false,
};

}  // namespace k4i
