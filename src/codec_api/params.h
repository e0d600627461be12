// TIOParamsVals: the values that travel with an image between a reader and a
// writer. A load resets only the per-file information (ResetInfo); options
// set by the host stay in force.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image/bitmap.h"
#include "codec_api/coded_image.h"
#include "codec_api/lzw_functions.h"
#include "image/metadata.h"
#include "platform/sys_bitmap.h"

namespace k4i {

// What a parameter set asks of the component that owns it: the attached
// bitmap's size and the attached view's resolution become its defaults.
class TIEParamsOwner {
 public:
  // May return null, which leaves Width and Height at 0.
  virtual TSysBitmap* AttachedBitmap() const = 0;
  virtual bool HasAttachedView() const = 0;
  // The two resolutions are asked for only after HasAttachedView has returned true.
  virtual int32_t ViewDpiX() const = 0;
  virtual int32_t ViewDpiY() const = 0;

 protected:
  // Protected and not virtual: a parameter set only borrows its owner and cannot delete it through
  // this interface.
  ~TIEParamsOwner() = default;
};

// TIFF compression enumeration (TiffCompression).
enum TIOTiffCompression : uint8_t {
  // These are not the Compression tag values of a TIFF file, where uncompressed is 1 and PackBits
  // is 32773, so a codec has to map between the two.
  ioTIFF_UNCOMPRESSED = 0,
  ioTIFF_CCITT1D = 1,
  ioTIFF_G3FAX1D = 2,
  ioTIFF_G3FAX2D = 3,
  ioTIFF_G4FAX = 4,
  ioTIFF_LZW = 5,
  ioTIFF_OLDJPEG = 6,
  ioTIFF_JPEG = 7,
  ioTIFF_PACKBITS = 8,
};

// Process-wide default resolution (300 dpi, set at library start).
extern int32_t DefaultDpiX;
extern int32_t DefaultDpiY;

using TDateTime = double;  // days since 1899-12-30
// Today's local date as a whole number of days.
TDateTime CurrentDateAtMidnight();

struct TIcoSize {
  int32_t Width;
  int32_t Height;
};

class TIOParamsVals {
 public:
  explicit TIOParamsVals(TIEParamsOwner* owner = nullptr);
  TIOParamsVals(const TIOParamsVals&) = delete;
  // Every value of o, the owner kept: for a second component that writes
  // what this one reads.
  void CopyValuesFrom(const TIOParamsVals& o) {
    TIEParamsOwner* keep = OwnerIO;
    *this = o;
    OwnerIO = keep;
  }

  // Resets everything, host options included, and asks the owner again for size and resolution.
  void SetDefaultParams();
  // Meant for the start of a load: clears texts, markers and metadata but no options.
  void ResetInfo();
  // Clears the EXIF values alone, without changing DpiX, DpiY or TiffOrientation.
  void ResetExif();

  // Common.
  TIEParamsOwner* OwnerIO;
  // Counted per channel, not per pixel. The BMP reader reports a 24-bit file as 8 x 3, a 16-bit
  // one as 5 x 3 and a 2-bit one as 4 x 1.
  int32_t BitsPerSample = 8;
  int32_t SamplesPerPixel = 3;
  // The BMP reader fills the size even when only the parameters are asked for, before any pixel is
  // decoded.
  int32_t Width = 0;
  int32_t Height = 0;
  int32_t DpiX() const { return dpi_x_; }
  int32_t DpiY() const { return dpi_y_; }
  // Also replaces the EXIF resolution of the same axis.
  void SetDpiX(int32_t v);
  void SetDpiY(int32_t v);
  // One of the file_type codes, 0 when no format is recorded.
  int32_t FileType = 0;

  // TIFF.
  uint8_t TiffCompression = 0;
  int32_t TiffImageIndex = 0;
  uint8_t TiffPhotometric = 2;
  int32_t TiffPlanarConfig = 1;
  int32_t TiffXPosition = 0, TiffYPosition = 0;
  std::string TiffDocumentName, TiffImageDescription, TiffPageName;
  int32_t TiffPageNumber = 0, TiffPageCount = 0;
  int32_t TiffOrientation() const { return tiff_orientation_; }
  // Writes the EXIF orientation too, so whichever of the two setters runs last decides both.
  void SetTiffOrientation(int32_t v) { tiff_orientation_ = exif_orientation_ = v; }
  // Taken from LzwDefaults at each full reset; null if no coders had been installed by then.
  TTiffLzwDecoderFunc TiffLzwDecoder = nullptr;
  TTiffLzwEncoderFunc TiffLzwEncoder = nullptr;
  bool TiffApplyOrientation = false;
  int32_t TiffJpegQuality = 80;
  uint8_t TiffJpegColorSpace = 2;

  // GIF.
  std::string GifVersion = "GIF89a";
  int32_t GifImageIndex = 0;
  int32_t GifLeft = 0, GifTop = 0;
  int32_t GifDelay = 0;
  bool GifHasTransparency = false;
  TRGB GifTransparentColor{0, 0, 0};
  bool GifInterlaced = false;
  int32_t GifScreenWidth = 0, GifScreenHeight = 0;
  TRGB GifBackgroundColor{0, 0, 0};
  int32_t GifAspectRatio = 0;
  std::vector<std::string> GifComments;
  uint8_t GifDisposal = 0;
  TGifLzwDecoderFunc GifLzwDecoder = nullptr;
  TGifLzwEncoderFunc GifLzwEncoder = nullptr;

  // JPEG.
  uint8_t JpegColorSpace = 2;  // 0 RGB, 1 gray, 2 YCbCr, 3 CMYK, 4 YCbCrK
  int32_t JpegQuality = 80;
  uint8_t JpegDctMethod = 0;
  bool JpegOptimalHuffman = false;
  int32_t JpegSmoothing = 0;
  bool JpegProgressive = false;
  uint8_t JpegScale = 1;
  TIEMarkerList JpegMarkers;
  int32_t JpegScaleDenom = 1;
  int32_t JpegWarningCount = 0;
  int32_t JpegWarningCode = 0;
  int32_t JpegOriginalWidth = 0, JpegOriginalHeight = 0;

  // JPEG 2000.
  uint8_t J2kColorSpace = 1;
  double J2kRate = 1.0;
  uint8_t J2kProgression = 0;

  // PCX.
  int32_t PcxVersion = 5;
  bool PcxCompressed = true;

  // BMP.
  uint8_t BmpVersion = 1;
  // Not the code stored in the file: the reader turns RLE8 (1) and RLE4 (2) both into 1, and plain
  // or bit-field data (0 and 3) into 0. The writer picks the run-length kind by depth.
  uint8_t BmpCompression = 0;

  // Icons and cursors.
  int32_t IcoImageIndex = 0;
  TRGB IcoBackground{255, 255, 255};
  int32_t CurImageIndex = 0;
  int32_t CurXHotSpot = 0, CurYHotSpot = 0;
  TRGB CurBackground{255, 255, 255};

  // PNG.
  bool PngInterlaced = false;
  TRGB PngBackground{0, 0, 0};
  uint8_t PngFilter = 0;
  int32_t PngCompression = 5;
  // Non-interlaced image data deflated in pieces on the worker threads
  // (set by the newer conversion paths; off: libpng's row by row).
  bool PngDeflatePieces = false;

  // Targa.
  int32_t TgaXOrigin = 0, TgaYOrigin = 0;
  bool TgaCompressed = true;
  std::string TgaImageId, TgaAuthor;
  // The 0 is only momentary; SetDefaultParams puts today's date here.
  TDateTime TgaDate = 0;
  std::string TgaJobName;
  TRGB TgaKeyColor{0, 0, 0};
  double TgaAspectRatio = 1.0;
  double TgaGamma = 2.2;
  bool TgaGrayLevel = false;

  // Metadata objects.
  TIEIPTCInfoList IptcInfo;
  TIEImagingAnnot ImagingAnnot;
  std::vector<std::string> PxmComments;

  // EXIF.
  bool ExifHasData = false;
  // Copied whole with the values (CopyValuesFrom).
  struct TThumbnail : std::unique_ptr<TIEBitmap> {
    using std::unique_ptr<TIEBitmap>::unique_ptr;
    using std::unique_ptr<TIEBitmap>::operator=;
    TThumbnail() = default;
    TThumbnail(TThumbnail&&) = default;
    TThumbnail& operator=(TThumbnail&&) = default;
    TThumbnail(const TThumbnail& o) : std::unique_ptr<TIEBitmap>() { *this = o; }
    TThumbnail& operator=(const TThumbnail& o) {
      if (this == &o) return *this;
      reset();
      if (o) {
        auto copy = std::make_unique<TIEBitmap>();
        copy->CopyImageFrom(*o);
        std::unique_ptr<TIEBitmap>::operator=(std::move(copy));
      }
      return *this;
    }
  };
  TThumbnail ExifThumbnail;
  std::string ExifImageDescription, ExifMake, ExifModel;
  int32_t ExifOrientation() const { return exif_orientation_; }
  void SetExifOrientation(int32_t v) { tiff_orientation_ = exif_orientation_ = v; }
  // Held as a double but always whole, because each setter stores an integer or a truncated value.
  double ExifXResolution() const { return exif_x_res_; }
  double ExifYResolution() const { return exif_y_res_; }
  void SetExifXResolution(double v);
  void SetExifYResolution(double v);
  int32_t ExifResolutionUnit = 0;
  std::string ExifSoftware, ExifDateTime;
  std::array<double, 2> ExifWhitePoint{};
  std::array<double, 6> ExifPrimaryChromaticities{};
  std::array<double, 3> ExifYCbCrCoefficients{};
  int32_t ExifYCbCrPositioning = 0;
  std::array<double, 6> ExifReferenceBlackWhite{};
  std::string ExifCopyright;
  double ExifExposureTime = 0, ExifFNumber = 0;
  int32_t ExifExposureProgram = 0;
  std::array<int32_t, 2> ExifISOSpeedRatings{};
  std::string ExifVersion, ExifDateTimeOriginal, ExifDateTimeDigitized;
  double ExifCompressedBitsPerPixel = 0, ExifShutterSpeedValue = 0, ExifApertureValue = 0, ExifBrightnessValue = 0,
         ExifExposureBiasValue = 0, ExifMaxApertureValue = 0, ExifSubjectDistance = 0;
  int32_t ExifMeteringMode = 0, ExifLightSource = 0, ExifFlash = 0;
  double ExifFocalLength = 0;
  std::string ExifSubsecTime, ExifSubsecTimeOriginal, ExifSubsecTimeDigitized, ExifFlashpixVersion;
  int32_t ExifColorSpace = 0, ExifPixelXDimension = 0, ExifPixelYDimension = 0;
  std::string ExifRelatedSoundFile;
  double ExifFocalPlaneXResolution = 0, ExifFocalPlaneYResolution = 0;
  int32_t ExifFocalPlaneResolutionUnit = 0;
  double ExifExposureIndex = 0;
  int32_t ExifSensingMethod = 0, ExifFileSource = 0, ExifSceneType = 0;
  std::string ExifUserComment, ExifUserCommentCode;

  // AVI.
  int32_t AviFrameCount = 0, AviFrameDelay = 0;

  // PostScript.
  int32_t PsPaperWidth = 595, PsPaperHeight = 842;
  uint8_t PsCompression = 1;
  std::string PsTitle = "No Title";

  // PDF.
  int32_t PdfPaperWidth = 595, PdfPaperHeight = 842;
  uint8_t PdfCompression = 2;
  // Flate pages coded with string matching where Huffman coding alone falls
  // short (flat drawings, flat areas); set by the newer conversion paths.
  bool PdfFlateMatching = false;
  std::string PdfTitle, PdfAuthor, PdfSubject, PdfKeywords, PdfCreator, PdfProducer;

  // Remaining common fields.
  bool LoadPaletteIndexed = false;
  std::string FileName;
  // Palette of the file read, or to write.
  std::vector<TRGB> ColorMap;
  int32_t ColorMapCount() const { return static_cast<int32_t>(ColorMap.size()); }
  void FreeColorMap() { ColorMap.clear(); }
  int32_t GifImageCount = 0;
  int32_t TiffImageCount = 0;
  // The loop count of a GIF animation's NETSCAPE2.0 block (0: for ever);
  // -1 when the file has none.
  int32_t GifLoopCount = -1;
  // Entries in an icon's or cursor's directory.
  int32_t IcoImageCount = 0;
  // The ICC profile and the XMP packet of the image read, as the file holds
  // them (the profile whole, the packet as its XML text). Writers store them
  // only when WriteMetadataBlocks is set, which the newer conversion exports
  // do: the older ones write what they always wrote.
  std::vector<uint8_t> IccProfile;
  std::vector<uint8_t> XmpPacket;
  // An EXIF block as a JPEG APP1 marker holds it ("Exif", 0, 0, then a
  // TIFF stream): read from a PNG eXIf chunk, and written to one.
  std::vector<uint8_t> ExifBlock;
  bool WriteMetadataBlocks = false;
  // Asked by the conversion: readers that can hand over their coded data
  // unchanged (fax pages, JPEG streams) do so in CodedImage and skip
  // decoding the pixels. Reset with every load.
  bool CodedPassThrough = false;
  TCodedImage CodedImage;
  std::array<TIcoSize, 16> IcoSizes{};
  std::array<int32_t, 16> IcoBitCount{};
  // Icon entries of 256 pixels or more are written as PNG data (32 bits with
  // alpha) instead of bitmaps, as icon makers write them.
  bool IcoLargeAsPng = false;

 private:
  int32_t dpi_x_ = 0, dpi_y_ = 0;
  // Both start at 1, but the constructor's ResetExif takes the EXIF one to 0. They differ until
  // one of the orientation setters is called, and again after each ResetInfo.
  int32_t tiff_orientation_ = 1, exif_orientation_ = 1;
  double exif_x_res_ = 0, exif_y_res_ = 0;

 private:
  TIOParamsVals& operator=(const TIOParamsVals&) = default;
};

}  // namespace k4i
