// The BMP format object.
#include <algorithm>

#include "codec_api/format.h"
#include "codecs/bmp/bmp_codec.h"

namespace k4i {

namespace {

int32_t Remaining(TStream& s) { return static_cast<int32_t>(std::min<int64_t>(s.Size() - s.Position(), INT32_MAX)); }

bool Signature(std::span<const uint8_t> h) { return h.size() > 14 && h[0] == 'B' && h[1] == 'M'; }
constexpr TSignature kSignatures[] = {{TSniffRank::Magic, &Signature}};

void Header(TStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& r) { ReadBmpStream(s, b, Remaining(s), p, r, true); }
void Read(TStream& s, TFormatRead& l) { ReadBmpStream(s, l.Bitmap, Remaining(s), l.Params, l.Progress, false); }
// The writer takes ie1Bit, ie8Palette and ie24Rgb as they are (a palette
// image keeps its palette) and converts the others itself.
void Write(TStream& s, TFormatWrite& w) { WriteBmpStream(s, w.Bitmap, w.Params, w.Progress); }

}  // namespace

extern const TFormat kBmpFormat;
const TFormat kBmpFormat = {
    .Code = file_type::Bmp, .ListName = "BMP", .RecordName = "Windows Bitmap", .Extensions = ".bmp .dib .rle",
    .DialogPageBit = 5, .RecordReads = true, .RecordWrites = true, .Signatures = kSignatures,
    .ReadHeader = &Header, .Read = &Read, .Write = &Write, .MessageName = "BMP", .WriterTakesAll = true,
};

}  // namespace k4i
