// The icon and cursor format objects: one directory layout, told apart by
// its type field; the cursor is read only.
#include <vector>

#include "codec_api/format.h"
#include "codecs/ico/ico_codec.h"
#include "platform/last_error.h"

namespace k4i {

namespace {

bool IcoSignature(std::span<const uint8_t> h) { return StreamTestOnBytes(h, &IsIcoStream); }
bool CurSignature(std::span<const uint8_t> h) { return StreamTestOnBytes(h, &IsCurStream); }
constexpr TSignature kIcoSignatures[] = {{TSniffRank::WeakHeader, &IcoSignature}};
constexpr TSignature kCurSignatures[] = {{TSniffRank::WeakHeader, &CurSignature}};

void IcoHeader(TStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& r) {
  std::unique_ptr<TIEMask> mask;
  ReadIcoStream(s, b, p, true, r, mask, true);
}
void CurHeader(TStream& s, TIEBitmap& b, TIOParamsVals& p, TProgressRec& r) {
  std::unique_ptr<TIEMask> mask;
  ReadCurStream(s, b, p, true, r, mask, true);
}
void IcoRead(TStream& s, TFormatRead& l) { ReadIcoStream(s, l.Bitmap, l.Params, false, l.Progress, l.Mask, false); }
void CurRead(TStream& s, TFormatRead& l) { ReadCurStream(s, l.Bitmap, l.Params, false, l.Progress, l.Mask, false); }

// The leading sizes with a width of at least 1, each with its bit count.
void IcoWrite(TStream& s, TFormatWrite& w) {
  std::vector<TIcoSize> sizes;
  std::vector<int32_t> bitCounts;
  for (size_t i = 0; i < w.Params.IcoSizes.size() && w.Params.IcoSizes[i].Width >= 1; ++i) {
    sizes.push_back(w.Params.IcoSizes[i]);
    bitCounts.push_back(w.Params.IcoBitCount[i]);
  }
  if (sizes.empty()) {
    // An icon without images is not a usable file.
    w.Progress.Abort();
    SetLastErrorText("no icon sizes were requested (IcoSizes is empty)");
    return;
  }
  WriteIcoStream(s, w.Bitmap, w.Params, bitCounts, sizes, w.Progress);
}

}  // namespace

extern const TFormat kIcoFormat, kCurFormat;
const TFormat kIcoFormat = {
    .Code = file_type::Ico, .ListName = "Icon", .RecordName = "Windows Icon", .Extensions = ".ico",
    .RecordReads = true, .RecordWrites = true, .Signatures = kIcoSignatures, .ReadHeader = &IcoHeader,
    .Read = &IcoRead, .Write = &IcoWrite, .MessageName = "icon", .MaskToAlpha = true, .MultiPage = true,
};
const TFormat kCurFormat = {
    .Code = file_type::Cur, .ListName = "Cursor", .RecordName = "Windows Cursor", .Extensions = ".cur",
    .RecordReads = true, .Signatures = kCurSignatures, .ReadHeader = &CurHeader, .Read = &CurRead,
    .MessageName = "cursor", .MaskToAlpha = true, .MultiPage = true,
};

}  // namespace k4i
