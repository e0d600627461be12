/*
 * Copies image and camera metadata between TIFF directories and the params record, in both
 * directions. Reading takes the main directory's fields first, then follows the offset stored
 * there to a second directory in the same file and takes the exposure, date and comment fields
 * from that one. Writing mirrors this: main tags go into the caller's list, a second list is
 * filled and written to the same stream, and its offset is then added to the caller's list. The
 * caller's directory therefore has to be written after this code has run.
 */
#include "codecs/tiff/tiff_exif.h"

#include <algorithm>
#include <cstring>

#include "codecs/tiff/tiff_codec.h"
#include "codecs/tiff/tiff_directory.h"
#include "codecs/tiff/tiff_tag_list.h"

namespace k4i {

namespace {

// Tag in the main directory whose value is the offset of the EXIF directory.
constexpr uint16_t kExifIfd = 34665;

// Zeroes all N values before reading, so a missing tag leaves only zeros and a short one leaves
// zeros at the end: one value read into two slots gives {v, 0}. Values past N are dropped.
template <size_t N>
void RealsInto(const TTiffDirectory& d, uint16_t tag, std::array<double, N>& out) {
  std::vector<double> v;
  out.fill(0);
  if (d.Reals(tag, v))
    for (size_t i = 0; i < N && i < v.size(); ++i) out[i] = v[i];
}

// 0 stands for a missing tag, and AddExifTags relies on that where it leaves out zero fields.
int32_t IntOf(const TTiffDirectory& d, uint16_t tag) { return int32_t(d.Int(tag, 0)); }

// ExifVersion and FlashpixVersion: four bytes kept as text.
std::string VersionOf(const TTiffDirectory& d, uint16_t tag) {
  const TTiffEntry* e = d.Find(tag);
  std::vector<uint8_t> b;
  if (!e || !d.Bytes(*e, b, 64)) return {};
  std::string s(b.begin(), b.end());
  // Cut to four bytes first, then at the first NUL: "0220" stays whole, while '0', '2', NUL, NUL
  // becomes "02". Without a NUL, find gives npos and substr keeps everything.
  if (s.size() > 4) s.resize(4);
  return s.substr(0, s.find('\0'));
}

}  // namespace

void ReadTiffExifFields(const TTiffDirectory& d0, TIOParamsVals& p) {
  p.ExifMake = d0.Text(271);
  p.ExifModel = d0.Text(272);
  p.ExifDateTime = d0.Text(306);
  p.ExifResolutionUnit = int32_t(d0.Int(296, 0));
  p.ExifSoftware = d0.Text(305);
  RealsInto(d0, 318, p.ExifWhitePoint);
  p.ExifYCbCrPositioning = IntOf(d0, 531);
  RealsInto(d0, 319, p.ExifPrimaryChromaticities);
  RealsInto(d0, 529, p.ExifYCbCrCoefficients);
  RealsInto(d0, 532, p.ExifReferenceBlackWhite);
  p.ExifCopyright = d0.Text(33432);
  p.ExifImageDescription = d0.Text(270);

  uint32_t off = d0.Int(kExifIfd, 0);
  TTiffDirectory e;
  // An offset of 0 means there is no pointer, and one of 0x80000000 or more is refused before Load
  // is tried. On this return the main fields are already set, while ExifHasData and the fields
  // below keep the values they came in with.
  if (off == 0 || int32_t(off) < 0 || !e.Load(d0.File(), off)) return;
  p.ExifHasData = true;
  p.ExifExposureTime = e.Real(33434, 0);
  p.ExifFNumber = e.Real(33437, 0);
  p.ExifExposureProgram = IntOf(e, 34850);
  {
    std::vector<uint32_t> iso;
    // Reset first, so a single value of 100 ends as {100, 0}; the zero in second place tells
    // AddExifTags to write just one value.
    p.ExifISOSpeedRatings = {0, 0};
    if (e.Ints(34855, iso))
      for (size_t i = 0; i < 2 && i < iso.size(); ++i) p.ExifISOSpeedRatings[i] = int32_t(iso[i]);
  }
  p.ExifVersion = VersionOf(e, 36864);
  p.ExifDateTimeOriginal = e.Text(36867);
  p.ExifDateTimeDigitized = e.Text(36868);
  p.ExifCompressedBitsPerPixel = e.Real(37122, 0);
  p.ExifShutterSpeedValue = e.Real(37377, 0);
  p.ExifApertureValue = e.Real(37378, 0);
  p.ExifBrightnessValue = e.Real(37379, 0);
  p.ExifExposureBiasValue = e.Real(37380, 0);
  p.ExifMaxApertureValue = e.Real(37381, 0);
  p.ExifSubjectDistance = e.Real(37382, 0);
  p.ExifMeteringMode = IntOf(e, 37383);
  p.ExifLightSource = IntOf(e, 37384);
  p.ExifFlash = IntOf(e, 37385);
  p.ExifFocalLength = e.Real(37386, 0);
  p.ExifSubsecTime = e.Text(37520);
  p.ExifSubsecTimeOriginal = e.Text(37521);
  p.ExifSubsecTimeDigitized = e.Text(37522);
  p.ExifFlashpixVersion = VersionOf(e, 40960);
  p.ExifColorSpace = IntOf(e, 40961);
  p.ExifPixelXDimension = IntOf(e, 40962);
  p.ExifPixelYDimension = IntOf(e, 40963);
  p.ExifRelatedSoundFile = e.Text(40964);
  p.ExifFocalPlaneXResolution = e.Real(41486, 0);
  p.ExifFocalPlaneYResolution = e.Real(41487, 0);
  p.ExifFocalPlaneResolutionUnit = IntOf(e, 41488);
  p.ExifExposureIndex = e.Real(41493, 0);
  p.ExifSensingMethod = IntOf(e, 41495);
  p.ExifFileSource = IntOf(e, 41728);
  p.ExifSceneType = IntOf(e, 41729);
  p.ExifUserCommentCode.clear();
  p.ExifUserComment.clear();
  if (const TTiffEntry* uc = e.Find(37510)) {
    std::vector<uint8_t> b;
    if (e.Bytes(*uc, b, 1 << 20)) {
      std::string s(b.begin(), b.end());
      // The first 8 bytes name the character code and keep their NUL padding. The text runs from
      // byte 8 to the next NUL, or to the end if there is none; with 8 bytes or fewer it stays
      // empty.
      p.ExifUserCommentCode = s.substr(0, std::min<size_t>(8, s.size()));
      if (s.size() > 8) p.ExifUserComment = s.substr(8, s.substr(8).find('\0'));
    }
  }
}

void AddExifTags(TTiffTagList& t, TIOParamsVals& p) {
  t.Ascii(270, p.ExifImageDescription);
  t.Rational(282, p.DpiX());
  t.Rational(283, p.DpiY());
  t.Short(274, uint16_t(p.ExifOrientation()));
  // Unit 2 is the inch, to match the DPI values written above; ExifResolutionUnit is not used
  // here.
  t.Short(296, 2);
  t.Ascii(305, p.ExifSoftware);
  t.Ascii(271, p.ExifMake);
  t.Ascii(272, p.ExifModel);
  t.Ascii(306, p.ExifDateTime);
  // Skips the tag when all values are 0, which is how RealsInto reports a missing one. A single
  // nonzero value is enough to write all n, zeros included.
  auto reals = [&](uint16_t tag, const double* v, size_t n) {
    bool any = false;
    for (size_t i = 0; i < n; ++i) any = any || v[i] != 0;
    if (any) t.Rationals(tag, std::vector<double>(v, v + n));
  };
  reals(318, p.ExifWhitePoint.data(), 2);
  if (p.ExifYCbCrPositioning) t.Short(531, uint16_t(p.ExifYCbCrPositioning));
  reals(319, p.ExifPrimaryChromaticities.data(), 6);
  reals(529, p.ExifYCbCrCoefficients.data(), 3);
  reals(532, p.ExifReferenceBlackWhite.data(), 6);
  t.Ascii(33432, p.ExifCopyright);

  TTiffTagList e(t.Stream(), t.Base(), t.Aborting());
  // Numbers are written even when 0: Flash 0 is "no flash", a bias of 0 is 0 EV.
  auto r = [&](uint16_t tag, double v) { e.Rational(tag, v); };
  // Keeps the low 16 bits only: 65535 survives, 65536 would become 0.
  auto s = [&](uint16_t tag, int32_t v) { e.Short(tag, uint16_t(v)); };
  auto version = [&](uint16_t tag, const std::string& v) {
    if (v.empty()) return;
    // Four bytes, as the format defines; longer texts are cut.
    uint8_t b[4] = {'0', '0', '0', '0'};
    // Copies over the '0' characters, so a short text is padded on the right: "02" is written as
    // "0200". No terminating NUL is added.
    std::memcpy(b, v.data(), std::min<size_t>(4, v.size()));
    e.Bytes(tag, ttUndefined, b, 4);
  };
  r(33434, p.ExifExposureTime);
  r(33437, p.ExifFNumber);
  s(34850, p.ExifExposureProgram);
  // Cameras write one ISO value; a second 0 would read as "100, 0".
  if (p.ExifISOSpeedRatings[1]) e.Shorts(34855, {uint16_t(p.ExifISOSpeedRatings[0]), uint16_t(p.ExifISOSpeedRatings[1])});
  else e.Short(34855, uint16_t(p.ExifISOSpeedRatings[0]));
  version(36864, p.ExifVersion);
  e.Ascii(36867, p.ExifDateTimeOriginal);
  e.Ascii(36868, p.ExifDateTimeDigitized);
  r(37122, p.ExifCompressedBitsPerPixel);
  // Signed, because this value and the brightness and bias below can be negative: an exposure of 2
  // s has a shutter speed value of -1.
  e.SRational(37377, p.ExifShutterSpeedValue);
  r(37378, p.ExifApertureValue);
  e.SRational(37379, p.ExifBrightnessValue);
  e.SRational(37380, p.ExifExposureBiasValue);
  r(37381, p.ExifMaxApertureValue);
  r(37382, p.ExifSubjectDistance);
  s(37383, p.ExifMeteringMode);
  s(37384, p.ExifLightSource);
  s(37385, p.ExifFlash);
  r(37386, p.ExifFocalLength);
  e.Ascii(37520, p.ExifSubsecTime);
  e.Ascii(37521, p.ExifSubsecTimeOriginal);
  e.Ascii(37522, p.ExifSubsecTimeDigitized);
  version(40960, p.ExifFlashpixVersion);
  s(40961, p.ExifColorSpace);
  // Written as 32 bits, since a side may exceed the 65535 that a short can hold.
  e.Long(40962, uint32_t(p.ExifPixelXDimension));
  e.Long(40963, uint32_t(p.ExifPixelYDimension));
  e.Ascii(40964, p.ExifRelatedSoundFile);
  r(41486, p.ExifFocalPlaneXResolution);
  r(41487, p.ExifFocalPlaneYResolution);
  s(41488, p.ExifFocalPlaneResolutionUnit);
  r(41493, p.ExifExposureIndex);
  s(41495, p.ExifSensingMethod);
  if (p.ExifFileSource) {
    uint8_t b = uint8_t(p.ExifFileSource);
    e.Bytes(41728, ttUndefined, &b, 1);
  }
  if (p.ExifSceneType) {
    uint8_t b = uint8_t(p.ExifSceneType);
    e.Bytes(41729, ttUndefined, &b, 1);
  }
  if (!p.ExifUserComment.empty() || !p.ExifUserCommentCode.empty()) {
    std::string code = p.ExifUserCommentCode;
    // Pads or cuts the code to exactly 8 bytes, the place where ReadTiffExifFields splits it from
    // the text. "ASCII" gains three NULs, so with the text "Hi" the tag holds 10 bytes.
    code.resize(8, '\0');
    std::string all = code + p.ExifUserComment;
    e.Bytes(37510, ttUndefined, reinterpret_cast<const uint8_t*>(all.data()), uint32_t(all.size()));
  }
  // The pointer must hold the directory's offset: write it now, in place.
  uint32_t at = e.WriteDirectory();
  // Comes last because the offset is known only once the EXIF directory has been written.
  t.Long(kExifIfd, at);
}

}  // namespace k4i
