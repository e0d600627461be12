// The PNG format object. The reader composites on PngBackground, which the
// load takes from the host's background colour and gives back (replaced by
// the file's bKGD); the writer gets the alpha channel as a mask.
#include "codec_api/format.h"
#include "codecs/png/png_codec.h"

namespace k4i {

namespace {

bool Signature(std::span<const uint8_t> h) { return h.size() > 8 && StreamTestOnBytes(h, &IsPngStream); }
constexpr TSignature kSignatures[] = {{TSniffRank::Magic, &Signature}};

void Header(TStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& r) {
  std::unique_ptr<TIEMask> mask;
  ReadPngStream(s, b, p, r, true, mask, true);
}
void Read(TStream& s, TFormatRead& l) {
  l.Params.PngBackground = HostColorToTriple(l.Background);
  ReadPngStream(s, l.Bitmap, l.Params, l.Progress, false, l.Mask, false);
  l.Background = TripleToHostColor(l.Params.PngBackground);
}
void Write(TStream& s, TFormatWrite& w) {
  std::unique_ptr<TIEMask> mask;
  if (w.Bitmap.HasAlpha()) {
    mask = std::make_unique<TIEMask>();
    w.Bitmap.AlphaChannel()->AlphaToMask(*mask);
  }
  WritePngStream(s, w.Bitmap, w.Params, mask.get(), w.Progress);
}

// A floating-point image is written from its 24-bit form, as a copy.
constexpr TIEPixelFormat kTakes[] = {ie1Bit, ie8Palette, ie8Gray, ie16Gray, ie24Rgb};

}  // namespace

extern const TFormat kPngFormat;
const TFormat kPngFormat = {
    .Code = file_type::Png, .ListName = "PNG", .RecordName = "Portable Network Graphics", .Extensions = ".png",
    .DialogPageBit = 7, .RecordReads = true, .RecordWrites = true, .Signatures = kSignatures,
    .ReadHeader = &Header, .Read = &Read, .Write = &Write, .MessageName = "PNG", .MaskToAlpha = true,
    .SetsBackground = true, .WriterTakes = kTakes, .ConvertInPlace = false,
};

}  // namespace k4i
