/*
 * Sets and clears the values that accompany an image through a load or save. Construction runs the
 * full defaults, which take size and resolution from the owner where it has a bitmap or a view,
 * and which finish with the EXIF reset. The per-load reset clears texts, metadata and coded data
 * and shares that EXIF reset. Resolution and orientation are held twice, as general and as EXIF
 * values: the setters write both copies, the EXIF reset only the EXIF one, so the two can differ
 * afterwards.
 */
#include "codec_api/params.h"

#include <cmath>

#include "platform/system.h"

namespace k4i {

// Not consulted by SetDefaultParams: a set without an attached view starts at 0 dpi, not 300.
int32_t DefaultDpiX = 300;
int32_t DefaultDpiY = 300;

TDateTime CurrentDateAtMidnight() {
  // Days from 1899-12-30 to 1970-01-01.
  constexpr double kUnixEpoch = 25569.0;
  // A whole number of days has no time part, hence midnight; 1970-01-02 gives 25569 + 1 = 25570.0.
  return kUnixEpoch + static_cast<double>(LocalDateDaysSince1970());
}

// The owner is queried during construction, so it must already be able to answer its virtual
// calls.
TIOParamsVals::TIOParamsVals(TIEParamsOwner* owner) : OwnerIO(owner) { SetDefaultParams(); }

void TIOParamsVals::SetDpiX(int32_t v) {
  dpi_x_ = v;
  exif_x_res_ = v;
}

void TIOParamsVals::SetDpiY(int32_t v) {
  dpi_y_ = v;
  exif_y_res_ = v;
}

// The fraction is lost in the EXIF copy too, since SetDpiX stores the truncated value in both:
// 72.9 reads back as 72. The truncated value must fit an int32_t.
void TIOParamsVals::SetExifXResolution(double v) { SetDpiX(static_cast<int32_t>(std::trunc(v))); }
void TIOParamsVals::SetExifYResolution(double v) { SetDpiY(static_cast<int32_t>(std::trunc(v))); }

void TIOParamsVals::SetDefaultParams() {
  ColorMap.clear();
  FileName.clear();
  FileType = 0;
  BitsPerSample = 8;
  SamplesPerPixel = 3;
  LoadPaletteIndexed = false;
  Width = Height = 0;
  SetDpiX(0);
  SetDpiY(0);
  // Bitmap and view are asked separately, so either may be absent; what is absent leaves the zeros
  // set above.
  if (OwnerIO) {
    if (TSysBitmap* b = OwnerIO->AttachedBitmap()) {
      Width = b->Width();
      Height = b->Height();
    }
    if (OwnerIO->HasAttachedView()) {
      SetDpiX(OwnerIO->ViewDpiX());
      SetDpiY(OwnerIO->ViewDpiY());
    }
  }
  // The coder pointers are copied, so a later SetLzwDefaults reaches this set only when the
  // defaults are applied again.
  const TLzwDefaults& lzw = LzwDefaults();
  TiffCompression = 0;
  TiffImageIndex = 0;
  TiffPhotometric = 2;
  TiffPlanarConfig = 1;
  TiffXPosition = TiffYPosition = 0;
  TiffDocumentName.clear();
  TiffImageDescription.clear();
  TiffPageName.clear();
  TiffPageNumber = TiffPageCount = 0;
  SetTiffOrientation(1);
  TiffLzwDecoder = lzw.TiffDecoder;
  TiffLzwEncoder = lzw.TiffEncoder;
  TiffApplyOrientation = false;
  TiffJpegQuality = 80;
  TiffJpegColorSpace = 2;

  GifVersion = "GIF89a";
  GifImageIndex = 0;
  GifLeft = GifTop = 0;
  GifDelay = 0;
  GifHasTransparency = false;
  GifTransparentColor = TRGB{0, 0, 0};
  GifInterlaced = false;
  GifScreenWidth = GifScreenHeight = 0;
  GifBackgroundColor = TRGB{0, 0, 0};
  GifAspectRatio = 0;
  GifComments.clear();
  GifDisposal = 0;
  GifLzwDecoder = lzw.GifDecoder;
  GifLzwEncoder = lzw.GifEncoder;

  JpegColorSpace = 2;
  JpegQuality = 80;
  JpegDctMethod = 0;
  JpegOptimalHuffman = false;
  JpegSmoothing = 0;
  JpegProgressive = false;
  JpegScale = 1;
  JpegMarkers.ClearMarkers();
  JpegScaleDenom = 1;
  JpegWarningCount = JpegWarningCode = 0;
  JpegOriginalWidth = JpegOriginalHeight = 0;

  J2kColorSpace = 1;
  J2kRate = 1.0;
  J2kProgression = 0;

  PcxVersion = 5;
  PcxCompressed = true;
  BmpVersion = 1;
  BmpCompression = 0;

  IcoImageIndex = 0;
  IcoBackground = TRGB{255, 255, 255};
  CurImageIndex = 0;
  CurXHotSpot = CurYHotSpot = 0;
  CurBackground = TRGB{255, 255, 255};

  PngInterlaced = false;
  PngBackground = TRGB{0, 0, 0};
  PngFilter = 0;
  PngCompression = 5;
  PngDeflatePieces = false;

  TgaXOrigin = TgaYOrigin = 0;
  TgaCompressed = true;
  TgaImageId.clear();
  TgaAuthor.clear();
  // Read from the clock on each call, so the date is that of the last defaulting, not of a save.
  TgaDate = CurrentDateAtMidnight();
  TgaJobName.clear();
  TgaKeyColor = TRGB{0, 0, 0};
  TgaAspectRatio = 1.0;
  TgaGamma = 2.2;
  TgaGrayLevel = false;

  PxmComments.clear();
  AviFrameCount = AviFrameDelay = 0;
  PsPaperWidth = 595;
  PsPaperHeight = 842;
  PsCompression = 1;
  PsTitle = "No Title";
  PdfPaperWidth = 595;
  PdfPaperHeight = 842;
  PdfCompression = 2;
  PdfFlateMatching = false;
  PdfTitle.clear();
  PdfAuthor.clear();
  PdfSubject.clear();
  PdfKeywords.clear();
  PdfCreator.clear();
  PdfProducer.clear();

  GifImageCount = 0;
  TiffImageCount = 0;
  IcoSizes.fill(TIcoSize{0, 0});
  // Only the first entry is filled, 64 x 64 at 8 bits; the other fifteen stay zero.
  IcoSizes[0] = TIcoSize{64, 64};
  IcoBitCount.fill(0);
  IcoBitCount[0] = 8;

  // Runs after the resolution and orientation setters and undoes their EXIF half: with a 96 dpi
  // view, DpiX() stays 96 while ExifXResolution() is 0, and TiffOrientation() stays 1 while
  // ExifOrientation() is 0.
  ResetExif();
  IptcInfo.ClearRecords();
  ImagingAnnot.Clear();
}

// Also clears what SetDefaultParams leaves alone, such as the coded image, the ICC profile and the
// XMP packet. Compression choices, resolution, TIFF orientation and the palette survive.
void TIOParamsVals::ResetInfo() {
  CodedImage.Reset();
  GifLoopCount = -1;
  IcoImageCount = 0;
  IccProfile.clear();
  XmpPacket.clear();
  ExifBlock.clear();
  IptcInfo.ClearRecords();
  ImagingAnnot.Clear();
  JpegMarkers.ClearMarkers();
  ResetExif();
  GifComments.clear();
  TiffDocumentName.clear();
  TiffImageDescription.clear();
  TiffPageName.clear();
  TgaImageId.clear();
  TgaAuthor.clear();
  TgaJobName.clear();
  PxmComments.clear();
}

void TIOParamsVals::ResetExif() {
  ExifHasData = false;
  ExifThumbnail.reset();
  ExifImageDescription.clear();
  ExifMake.clear();
  ExifModel.clear();
  // Written directly, as are the resolutions below: going through the setters would also overwrite
  // the TIFF orientation and the DPI, which must outlast a reset.
  exif_orientation_ = 0;
  exif_x_res_ = exif_y_res_ = 0;
  ExifResolutionUnit = 0;
  ExifSoftware.clear();
  ExifDateTime.clear();
  ExifWhitePoint.fill(0);
  ExifPrimaryChromaticities.fill(0);
  ExifYCbCrCoefficients.fill(0);
  ExifYCbCrPositioning = 0;
  ExifReferenceBlackWhite.fill(0);
  ExifCopyright.clear();
  ExifExposureTime = ExifFNumber = 0;
  ExifExposureProgram = 0;
  ExifISOSpeedRatings.fill(0);
  ExifVersion.clear();
  ExifDateTimeOriginal.clear();
  ExifDateTimeDigitized.clear();
  ExifCompressedBitsPerPixel = ExifShutterSpeedValue = ExifApertureValue = ExifBrightnessValue = 0;
  ExifExposureBiasValue = ExifMaxApertureValue = ExifSubjectDistance = 0;
  ExifMeteringMode = ExifLightSource = ExifFlash = 0;
  ExifFocalLength = 0;
  ExifSubsecTime.clear();
  ExifSubsecTimeOriginal.clear();
  ExifSubsecTimeDigitized.clear();
  ExifFlashpixVersion.clear();
  ExifColorSpace = ExifPixelXDimension = ExifPixelYDimension = 0;
  ExifRelatedSoundFile.clear();
  ExifFocalPlaneXResolution = ExifFocalPlaneYResolution = 0;
  ExifFocalPlaneResolutionUnit = 0;
  ExifExposureIndex = 0;
  ExifSensingMethod = ExifFileSource = ExifSceneType = 0;
  ExifUserComment.clear();
  ExifUserCommentCode.clear();
}

}  // namespace k4i
