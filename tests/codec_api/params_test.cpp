/*
 * Checks how a TIOParamsVals set starts, what its resets clear, and how linked fields follow one
 * another. Some tests reach the set through the DOdereVaRO that owns it, others build it alone.
 * The reset tests first write values that differ from the defaults, so that a field left alone and
 * a field restored can be told apart.
 */
#include "codec_api/params.h"

#include <gtest/gtest.h>

#include "io/io_component.h"

namespace k4i {
namespace {

TEST(Params, DefaultsOfAFreshSet) {
  // With no view attached there is no source for size or resolution, so Width, Height and both DPI
  // values are 0, not the 300 of DefaultDpiX and DefaultDpiY.
  DOdereVaRO io;  // attached to nothing
  TIOParamsVals& p = io.Params();
  EXPECT_EQ(p.OwnerIO, &io);
  EXPECT_EQ(p.Width, 0);
  EXPECT_EQ(p.Height, 0);
  EXPECT_EQ(p.DpiX(), 0);
  EXPECT_EQ(p.DpiY(), 0);
  EXPECT_EQ(p.BitsPerSample, 8);
  EXPECT_EQ(p.SamplesPerPixel, 3);
  EXPECT_EQ(p.FileType, 0);
  EXPECT_TRUE(p.FileName.empty());
  EXPECT_EQ(p.ColorMapCount(), 0);
  EXPECT_FALSE(p.LoadPaletteIndexed);
  // TIFF
  EXPECT_EQ(p.TiffCompression, 0);
  EXPECT_EQ(p.TiffPhotometric, 2);
  EXPECT_EQ(p.TiffPlanarConfig, 1);
  EXPECT_EQ(p.TiffOrientation(), 1);
  EXPECT_EQ(p.TiffJpegQuality, 80);
  EXPECT_EQ(p.TiffJpegColorSpace, 2);
  EXPECT_FALSE(p.TiffApplyOrientation);
  // Compared with LzwDefaults() rather than named functions, so the check holds whichever codecs
  // are the defaults.
  EXPECT_EQ(p.TiffLzwDecoder, LzwDefaults().TiffDecoder);
  EXPECT_EQ(p.TiffLzwEncoder, LzwDefaults().TiffEncoder);
  // GIF
  EXPECT_EQ(p.GifVersion, "GIF89a");
  EXPECT_EQ(p.GifTransparentColor, MakeTriple(0, 0, 0));
  EXPECT_NE(p.GifLzwDecoder, nullptr);
  EXPECT_NE(p.GifLzwEncoder, nullptr);
  // JPEG
  EXPECT_EQ(p.JpegColorSpace, 2);
  EXPECT_EQ(p.JpegQuality, 80);
  EXPECT_EQ(p.JpegScale, 1);
  EXPECT_EQ(p.JpegScaleDenom, 1);
  EXPECT_EQ(p.JpegMarkers.Count(), 0);
  // JPEG 2000, PCX, BMP
  EXPECT_EQ(p.J2kColorSpace, 1);
  EXPECT_EQ(p.J2kRate, 1.0);
  EXPECT_EQ(p.PcxVersion, 5);
  EXPECT_TRUE(p.PcxCompressed);
  EXPECT_EQ(p.BmpVersion, 1);
  EXPECT_EQ(p.BmpCompression, 0);
  // Icons, PNG, Targa
  EXPECT_EQ(p.IcoBackground, MakeTriple(255, 255, 255));
  EXPECT_EQ(p.CurBackground, MakeTriple(255, 255, 255));
  EXPECT_EQ(p.PngCompression, 5);
  EXPECT_EQ(p.PngBackground, MakeTriple(0, 0, 0));
  EXPECT_TRUE(p.TgaCompressed);
  EXPECT_EQ(p.TgaAspectRatio, 1.0);
  EXPECT_EQ(p.TgaGamma, 2.2);
  EXPECT_EQ(p.TgaDate, CurrentDateAtMidnight());
  // The cast drops any fraction of a day, so equality shows a whole number of days.
  EXPECT_EQ(p.TgaDate, static_cast<double>(static_cast<int64_t>(p.TgaDate)));  // midnight
  EXPECT_GT(p.TgaDate, 45000.0);  // after 2023
  // PostScript, PDF
  EXPECT_EQ(p.PsPaperWidth, 595);
  EXPECT_EQ(p.PsPaperHeight, 842);
  EXPECT_EQ(p.PsCompression, 1);
  EXPECT_EQ(p.PsTitle, "No Title");
  EXPECT_EQ(p.PdfCompression, 2);
  EXPECT_EQ(p.PdfPaperWidth, 595);
  // Icon sizes and depths
  EXPECT_EQ(p.IcoSizes[0].Width, 64);
  EXPECT_EQ(p.IcoSizes[0].Height, 64);
  EXPECT_EQ(p.IcoSizes[15].Width, 0);
  EXPECT_EQ(p.IcoBitCount[0], 8);
  EXPECT_EQ(p.IcoBitCount[1], 0);
  EXPECT_FALSE(p.ExifHasData);
  EXPECT_EQ(DefaultDpiX, 300);
  EXPECT_EQ(DefaultDpiY, 300);
}

TEST(Params, OwnerBitmapAndViewGiveSizeAndResolution) {
  struct View : TIEViewLink {
    TSysBitmap sys;
    // Returning no TIEBitmap leaves the system bitmap as the source of the size.
    TIEBitmap* IEBitmap() override { return nullptr; }
    TSysBitmap* SysBitmap() override { return &sys; }
    TColor Background() const override { return 0; }
    void SetBackground(TColor) override {}
    int32_t DpiX() const override { return 96; }
    int32_t DpiY() const override { return 72; }
    void SetDpi(int32_t, int32_t) override {}
    void ImageChanged() override {}
    void PostImageChanged() override {}
  } view;
  // Width and height differ, as do 96 and 72, so swapped values would fail.
  view.sys.SetSize(13, 7);
  DOdereVaRO io;
  io.SetAttachedView(&view);
  // The defaults take size and resolution from the attached view, so this call comes after the
  // attach.
  io.Params().SetDefaultParams();
  EXPECT_EQ(io.Params().Width, 13);
  EXPECT_EQ(io.Params().Height, 7);
  EXPECT_EQ(io.Params().DpiX(), 96);
  EXPECT_EQ(io.Params().DpiY(), 72);
  // Detached first, so io holds no pointer to the view when it is destroyed.
  io.SetAttachedView(nullptr);
}

// ResetInfo divides the fields in two: codec options, resolution, file name and colour map
// survive, while comments, document and author names, markers, IPTC and EXIF data are cleared.
TEST(Params, ResetInfoKeepsOptions) {
  TIOParamsVals p;
  p.JpegQuality = 33;
  p.TiffCompression = ioTIFF_LZW;
  p.BmpCompression = 1;
  p.SetDpiX(150);
  p.FileName = "a.jpg";
  p.ColorMap.assign(4, MakeTriple(1, 2, 3));
  p.GifComments.push_back("c");
  p.PxmComments.push_back("p");
  p.TiffDocumentName = "doc";
  p.TgaAuthor = "me";
  p.JpegMarkers.AddMarker(0xE1, "x", 1);
  p.IptcInfo.AddRecord(2, 5, 1, "t");
  p.ExifHasData = true;
  p.ExifMake = "cam";
  // The set owns the thumbnail through a unique_ptr, so clearing it frees the bitmap and leaves
  // null.
  p.ExifThumbnail = std::make_unique<TIEBitmap>();
  p.ResetInfo();
  EXPECT_EQ(p.JpegQuality, 33);
  EXPECT_EQ(p.TiffCompression, ioTIFF_LZW);
  EXPECT_EQ(p.BmpCompression, 1);
  EXPECT_EQ(p.DpiX(), 150);
  EXPECT_EQ(p.FileName, "a.jpg");
  EXPECT_EQ(p.ColorMapCount(), 4);
  EXPECT_TRUE(p.GifComments.empty());
  EXPECT_TRUE(p.PxmComments.empty());
  EXPECT_TRUE(p.TiffDocumentName.empty());
  EXPECT_TRUE(p.TgaAuthor.empty());
  EXPECT_EQ(p.JpegMarkers.Count(), 0);
  EXPECT_EQ(p.IptcInfo.Count(), 0);
  EXPECT_FALSE(p.ExifHasData);
  EXPECT_TRUE(p.ExifMake.empty());
  EXPECT_EQ(p.ExifThumbnail, nullptr);
}

// Setting the EXIF or the plain side is seen on the other. EXIF resolutions pass through the
// integer DPI: 299.9 is stored as 299 and reads back as 299.0.
TEST(Params, ResolutionAndOrientationCoupling) {
  TIOParamsVals p;
  p.SetDpiX(72);
  EXPECT_EQ(p.ExifXResolution(), 72.0);
  p.SetExifXResolution(299.9);
  EXPECT_EQ(p.DpiX(), 299);
  EXPECT_EQ(p.ExifXResolution(), 299.0);
  // Rounding down would give -4 here.
  p.SetExifYResolution(-3.7);  // toward zero
  EXPECT_EQ(p.DpiY(), -3);
  EXPECT_EQ(p.ExifYResolution(), -3.0);
  p.SetTiffOrientation(6);
  EXPECT_EQ(p.ExifOrientation(), 6);
  p.SetExifOrientation(3);
  EXPECT_EQ(p.TiffOrientation(), 3);
  // The reset zeroes what the EXIF getters report while the DPI keeps 299, so the two sides can
  // differ afterwards.
  p.ResetExif();
  EXPECT_EQ(p.ExifOrientation(), 0);
  EXPECT_EQ(p.ExifXResolution(), 0.0);
  EXPECT_EQ(p.DpiX(), 299);  // the integer field is not EXIF
}

// Unlike ResetInfo, SetDefaultParams also restores options: JpegQuality goes from 10 back to 80,
// and the colour map, which ResetInfo keeps, is emptied.
TEST(Params, SetDefaultParamsRestoresEverything) {
  TIOParamsVals p;
  // What a cursor read leaves behind, and more.
  p.CurXHotSpot = 5;
  p.CurYHotSpot = 9;
  p.FileType = 7;
  p.JpegQuality = 10;
  p.IcoBitCount[0] = 32;
  p.IcoSizes[1] = TIcoSize{16, 16};
  p.LoadPaletteIndexed = true;
  p.ColorMap.resize(2);
  p.TgaCompressed = false;
  p.SetDefaultParams();
  EXPECT_EQ(p.CurXHotSpot, 0);
  EXPECT_EQ(p.CurYHotSpot, 0);
  EXPECT_EQ(p.FileType, 0);
  EXPECT_EQ(p.JpegQuality, 80);
  EXPECT_EQ(p.IcoBitCount[0], 8);
  EXPECT_EQ(p.IcoSizes[1].Width, 0);
  EXPECT_FALSE(p.LoadPaletteIndexed);
  EXPECT_EQ(p.ColorMapCount(), 0);
  EXPECT_TRUE(p.TgaCompressed);
}

}  // namespace
}  // namespace k4i
