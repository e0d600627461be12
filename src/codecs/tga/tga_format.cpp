// The Targa format object.
#include "codec_api/format.h"
#include "codecs/tga/tga_codec.h"

namespace k4i {

namespace {

bool Signature(std::span<const uint8_t> h) { return StreamTestOnBytes(h, &IsTgaStream); }
constexpr TSignature kSignatures[] = {{TSniffRank::WeakHeader, &Signature}};

void Header(TStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& r) {
  std::unique_ptr<TIEMask> mask;
  ReadTgaStream(s, b, p, r, true, mask, true);
}
void Read(TStream& s, TFormatRead& l) { ReadTgaStream(s, l.Bitmap, l.Params, l.Progress, false, l.Mask, false); }
// Transparency travels to the writer as a mask made from the alpha channel.
void Write(TStream& s, TFormatWrite& w) {
  std::unique_ptr<TIEMask> mask;
  if (TIEBitmap* alpha = w.Bitmap.AlphaChannel()) {
    alpha->RecheckAllMax();
    mask = std::make_unique<TIEMask>();
    alpha->AlphaToMask(*mask);
  }
  WriteTgaStream(s, w.Bitmap, w.Params, mask.get(), w.Progress);
}

}  // namespace

// ".win" is the component's only; ".pix", listed by the record, is read and
// written as Targa too rather than reaching the record's placeholders.
extern const TFormat kTgaFormat;
const TFormat kTgaFormat = {
    .Code = file_type::Tga, .ListName = "Targa", .RecordName = "Targa Bitmap",
    .Extensions = ".tga .targa .vda .icb .vst .win .pix", .RecordExtensions = "TGA;TARGA;VDA;ICB;VST;PIX",
    .DialogPageBit = 8, .RecordReads = true, .RecordWrites = true, .Signatures = kSignatures,
    .ReadHeader = &Header, .Read = &Read, .Write = &Write, .MessageName = "Targa", .MaskToAlpha = true,
};

}  // namespace k4i
