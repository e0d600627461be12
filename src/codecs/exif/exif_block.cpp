/*
 * Converts between an EXIF block and parameter fields by treating everything after its six-byte
 * prefix as a TIFF stream. Reading makes up to three passes over the same bytes, each with its own
 * stream: the fields, the resolution, then the thumbnail. Only failure of the first pass rejects
 * the block. Writing emits the prefix and lets the TIFF writer append the fields.
 */
#include "codecs/exif/exif_block.h"

#include <cmath>
#include <cstring>

#include "codecs/tiff/tiff_codec.h"
#include "codecs/tiff/tiff_directory.h"

namespace k4i {

bool ExifFromBlock(const uint8_t* data, int32_t length, TIOParamsVals& params) {
  if (!data || length < 6 || std::memcmp(data, "Exif", 4) != 0) return false;
  // TIFF offsets count from the byte-order mark, so the stream has to begin after the prefix. The
  // two bytes behind "Exif" are not checked.
  TSpanStream s(data + 6, size_t(length - 6));
  TIOParamsVals tmp;
  TLocalProgress progress;
  int32_t pages = 0;
  tmp.TiffImageIndex = 0;
  ReadTiffStream(nullptr, s, pages, &tmp, progress, true, nullptr, false, true, true);
  // Nothing has reached params yet, so a failed parse leaves it as it was. The error text is
  // cleared because the caller words its own warning.
  if (progress.aborting || pages == 0) {
    ClearLastErrorText();
    return false;
  }
  // Fields are copied one by one because params also holds data that is not EXIF, such as the
  // JpegMarkers that ExifFromJpegMarkers takes this block from.
  TIOParamsVals& p = params;
  p.ExifImageDescription = tmp.ExifImageDescription;
  p.ExifMake = tmp.ExifMake;
  p.ExifModel = tmp.ExifModel;
  p.SetExifOrientation(tmp.ExifOrientation());
  {
    // The block's own resolution in dots per inch, 0 when it holds none.
    TSpanStream rs(data + 6, size_t(length - 6));
    TTiffFile f(rs, 0);
    uint32_t first = 0;
    TTiffDirectory d0;
    double x = 0, y = 0;
    if (f.ReadHeader(&first) && d0.Load(f, first)) {
      // Unit 3 is the centimetre: 100 per cm becomes 254 dpi. A missing tag counts as 2, the inch,
      // and other values are not scaled.
      const double unit = d0.Int(296, 2) == 3 ? 2.54 : 1.0;
      x = d0.Real(282, 0) * unit, y = d0.Real(283, 0) * unit;
    }
    // NaN, infinity, zero, negative values and anything from 1e9 up become 0, meaning no
    // resolution.
    auto dpi = [](double v) { return std::isfinite(v) && v > 0 && v < 1e9 ? v : 0.0; };
    p.SetExifXResolution(dpi(x));
    p.SetExifYResolution(dpi(y));
  }
  p.ExifResolutionUnit = tmp.ExifResolutionUnit;
  p.ExifSoftware = tmp.ExifSoftware;
  p.ExifDateTime = tmp.ExifDateTime;
  p.ExifWhitePoint = tmp.ExifWhitePoint;
  p.ExifPrimaryChromaticities = tmp.ExifPrimaryChromaticities;
  p.ExifYCbCrCoefficients = tmp.ExifYCbCrCoefficients;
  p.ExifYCbCrPositioning = tmp.ExifYCbCrPositioning;
  p.ExifReferenceBlackWhite = tmp.ExifReferenceBlackWhite;
  p.ExifCopyright = tmp.ExifCopyright;
  p.ExifExposureTime = tmp.ExifExposureTime;
  p.ExifFNumber = tmp.ExifFNumber;
  p.ExifExposureProgram = tmp.ExifExposureProgram;
  p.ExifISOSpeedRatings = tmp.ExifISOSpeedRatings;
  p.ExifVersion = tmp.ExifVersion;
  p.ExifDateTimeOriginal = tmp.ExifDateTimeOriginal;
  p.ExifDateTimeDigitized = tmp.ExifDateTimeDigitized;
  p.ExifCompressedBitsPerPixel = tmp.ExifCompressedBitsPerPixel;
  p.ExifShutterSpeedValue = tmp.ExifShutterSpeedValue;
  p.ExifApertureValue = tmp.ExifApertureValue;
  p.ExifBrightnessValue = tmp.ExifBrightnessValue;
  p.ExifExposureBiasValue = tmp.ExifExposureBiasValue;
  p.ExifMaxApertureValue = tmp.ExifMaxApertureValue;
  p.ExifSubjectDistance = tmp.ExifSubjectDistance;
  p.ExifMeteringMode = tmp.ExifMeteringMode;
  p.ExifLightSource = tmp.ExifLightSource;
  p.ExifFlash = tmp.ExifFlash;
  p.ExifFocalLength = tmp.ExifFocalLength;
  p.ExifSubsecTime = tmp.ExifSubsecTime;
  p.ExifSubsecTimeOriginal = tmp.ExifSubsecTimeOriginal;
  p.ExifSubsecTimeDigitized = tmp.ExifSubsecTimeDigitized;
  p.ExifFlashpixVersion = tmp.ExifFlashpixVersion;
  p.ExifColorSpace = tmp.ExifColorSpace;
  p.ExifPixelXDimension = tmp.ExifPixelXDimension;
  p.ExifPixelYDimension = tmp.ExifPixelYDimension;
  p.ExifRelatedSoundFile = tmp.ExifRelatedSoundFile;
  p.ExifFocalPlaneXResolution = tmp.ExifFocalPlaneXResolution;
  p.ExifFocalPlaneYResolution = tmp.ExifFocalPlaneYResolution;
  p.ExifFocalPlaneResolutionUnit = tmp.ExifFocalPlaneResolutionUnit;
  p.ExifExposureIndex = tmp.ExifExposureIndex;
  p.ExifSensingMethod = tmp.ExifSensingMethod;
  p.ExifFileSource = tmp.ExifFileSource;
  p.ExifSceneType = tmp.ExifSceneType;
  p.ExifUserComment = tmp.ExifUserComment;
  p.ExifUserCommentCode = tmp.ExifUserCommentCode;
  // ExifToJpegMarkers writes nothing unless this is set.
  p.ExifHasData = true;
  // The thumbnail of the second directory, when it decodes.
  if (pages >= 2) {
    TSpanStream t(data + 6, size_t(length - 6));
    TIOParamsVals tp;
    tp.TiffImageIndex = 1;
    auto thumb = std::make_unique<TIEBitmap>();
    thumb->SetLocationField(ieMemory);
    TLocalProgress tpg;
    int32_t n = 0;
    ReadTiffStream(thumb.get(), t, n, &tp, tpg, false, nullptr, false, true, true);
    // A thumbnail that fails to decode leaves ExifThumbnail untouched, and the block still counts
    // as read.
    if (!tpg.aborting && !thumb->Empty()) p.ExifThumbnail = std::move(thumb);
    ClearLastErrorText();
  }
  return true;
}

std::vector<uint8_t> ExifToBlock(TIOParamsVals& params) {
  TMemoryStream s;
  const uint8_t head[6] = {'E', 'x', 'i', 'f', 0, 0};
  s.Write(head, 6);
  TLocalProgress progress;
  WriteTiffStream(s, nullptr, params, progress);
  // ExifToJpegMarkers takes an empty result as no marker to add; it also checks the size limit,
  // which is not enforced here.
  if (progress.aborting) return {};
  return s.Data();
}

}  // namespace k4i
