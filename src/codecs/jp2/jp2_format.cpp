// The JPEG 2000 format objects: JP2 files and bare code streams share one
// reader, which tells them apart by content.
#include <algorithm>
#include <cstring>
#include <vector>

#include "codec_api/format.h"
#include "codecs/jp2/jp2_codec.h"
#include "platform/last_error.h"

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
  ReadJ2kStream(s, l.Bitmap, l.Params, l.Progress, false, &l.Mask);
}
// The alpha channel to write. The older conversion export always wrote
// colour only, and keeps doing so; the newer ones (which set
// WriteMetadataBlocks) keep the alpha.
TIEBitmap* AlphaOf(TFormatWrite& w) {
  return w.Params.WriteMetadataBlocks && w.Bitmap.HasAlpha() ? w.Bitmap.AlphaChannel() : nullptr;
}
uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void PutBe32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  for (int k = 0; k < 4; ++k) v[at + size_t(k)] = uint8_t(x >> (24 - 8 * k));
}

// Replaces the enumerated colr box of the header box by one of method 2
// holding the profile. False when the file is not laid out as the encoder
// writes it (then it is written as it is).
bool PutProfile(std::vector<uint8_t>& f, const std::vector<uint8_t>& icc) {
  size_t at = 0;
  while (at + 8 <= f.size()) {
    const uint32_t len = Be32(&f[at]);
    if (len < 8 || len > f.size() - at) return false;
    if (std::memcmp(&f[at + 4], "jp2h", 4) == 0) {
      for (size_t in = at + 8; in + 8 <= at + len;) {
        const uint32_t blen = Be32(&f[in]);
        if (blen < 8 || blen > at + len - in) return false;
        if (std::memcmp(&f[in + 4], "colr", 4) == 0) {
          std::vector<uint8_t> colr(8, 0);
          PutBe32(colr, 0, uint32_t(11 + icc.size()));
          std::memcpy(&colr[4], "colr", 4);
          colr.push_back(2);  // method: restricted ICC profile
          colr.push_back(0);  // precedence
          colr.push_back(0);  // approximation
          colr.insert(colr.end(), icc.begin(), icc.end());
          f.erase(f.begin() + std::ptrdiff_t(in), f.begin() + std::ptrdiff_t(in + blen));
          f.insert(f.begin() + std::ptrdiff_t(in), colr.begin(), colr.end());
          PutBe32(f, at, uint32_t(len - blen + colr.size()));
          return true;
        }
        in += blen;
      }
      return false;
    }
    at += len;
  }
  return false;
}

void Jp2Write(TStream& s, TFormatWrite& w) {
  const std::vector<uint8_t>& icc = w.Params.IccProfile;
  // OpenJPEG's encoder writes no profile: the file is made in memory and
  // its colr box replaced.
  if (!w.Params.WriteMetadataBlocks || icc.size() < 128 || icc.size() > (64u << 20)) {
    WriteJ2kStream(s, w.Bitmap, w.Params, TJ2kContainer::Jp2, w.Progress, AlphaOf(w));
    return;
  }
  TMemoryStream m;
  WriteJ2kStream(m, w.Bitmap, w.Params, TJ2kContainer::Jp2, w.Progress, AlphaOf(w));
  if (w.Aborting) return;
  std::vector<uint8_t>& f = m.Data();
  PutProfile(f, icc);
  for (size_t at = 0; at < f.size() && !w.Aborting;) {
    const int32_t n = int32_t(std::min<size_t>(f.size() - at, size_t{1} << 20));
    if (s.Write(f.data() + at, n) != n) {
      w.Aborting = true;
      SetLastErrorText("cannot write the JPEG 2000 data");
    }
    at += size_t(n);
  }
}
void J2kWrite(TStream& s, TFormatWrite& w) {
  WriteJ2kStream(s, w.Bitmap, w.Params, TJ2kContainer::CodeStream, w.Progress, AlphaOf(w));
}

}  // namespace

extern const TFormat kJp2Format, kJ2kFormat;
const TFormat kJp2Format = {
    .Code = file_type::Jp2, .ListName = "JPEG 2000", .RecordName = "JPEG2000", .Extensions = ".jp2",
    .DialogPageBit = 9, .RecordReads = true, .RecordWrites = true, .Signatures = kJp2Signatures,
    .ReadHeader = &Header, .Read = &Read, .Write = &Jp2Write, .MessageName = "JPEG 2000", .MaskToAlpha = true,
};
const TFormat kJ2kFormat = {
    .Code = file_type::J2k, .ListName = "JPEG 2000 code stream", .RecordName = "JPEG2000 Code Stream",
    .Extensions = ".j2k .jpc .j2c", .DialogPageBit = 9, .RecordReads = true, .RecordWrites = true,
    .Signatures = kJ2kSignatures, .ReadHeader = &Header, .Read = &Read, .Write = &J2kWrite,
    .MessageName = "JPEG 2000", .MaskToAlpha = true,
};

}  // namespace k4i
