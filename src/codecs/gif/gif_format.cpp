// The GIF format object: the frame composition runs in the codec; the load
// gives the host the background colour a viewer shows.
#include <memory>

#include "codec_api/format.h"
#include "codecs/gif/gif.h"
#include "codecs/gif/gif_frames.h"

namespace k4i {

namespace {

bool Signature(std::span<const uint8_t> h) { return h.size() > 13 && h[0] == 'G' && h[1] == 'I' && h[2] == 'F'; }
constexpr TSignature kSignatures[] = {{TSniffRank::Magic, &Signature}};

void Header(TStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& r) {
  int32_t n = 0;
  std::unique_ptr<TIEMask> mask;
  ReadGifStream(s, b, n, p, r, true, mask, true);
}
// The composition makes the alpha channel itself: no mask.
void Read(TStream& s, TFormatRead& l) {
  l.ImageCount = ComposeGifFrames(s, l.Bitmap, l.Params, l.Progress);
  l.Background = TripleToHostColor(GifDisplayBackground(l.Params));
}
void Write(TStream& s, TFormatWrite& w) { WriteGifStream(s, w.Bitmap, w.Params, w.Progress); }
}  // namespace

extern const TFormat kGifFormat;
const TFormat kGifFormat = {
    .Code = file_type::Gif, .ListName = "GIF", .RecordName = "CompuServe Bitmap", .Extensions = ".gif",
    .DialogPageBit = 4, .RecordReads = true, .RecordWrites = true, .Signatures = kSignatures,
    .ReadHeader = &Header, .Read = &Read, .Write = &Write, .MessageName = "GIF", .SetsBackground = true,
    .WriterTakesAll = true, .MultiPage = true,
};

}  // namespace k4i
