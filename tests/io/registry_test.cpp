#include "io/registry.h"

#include <gtest/gtest.h>

#include "io/io_component.h"
#include "platform/last_error.h"
#include "../support/test_formats.h"

namespace k4i {
namespace {

TEST(Registry, BuiltInRecordsInOrder) {
  struct Row {
    int32_t code;
    const char* name;
    const char* ext;
    uint16_t page;
    bool read, write;
  } rows[] = {
      {1, "TIFF Bitmap", "TIF;TIFF;FAX;G3N;G3F", 1 << 3, true, true},
      {2, "CompuServe Bitmap", "GIF", 1 << 4, true, true},
      {3, "JPEG Bitmap", "JPG;JPEG;JPE", 1 << 2, true, true},
      {4, "PaintBrush", "PCX", 1 << 6, true, true},
      {5, "Windows Bitmap", "BMP;DIB;RLE", 1 << 5, true, true},
      {6, "Windows Icon", "ICO", 0, true, true},
      {7, "Windows Cursor", "CUR", 0, true, false},
      {8, "Portable Network Graphics", "PNG", 1 << 7, true, true},
      {9, "Windows Metafile", "WMF", 0, true, false},
      {10, "Enhanced Windows Metafile", "EMF", 0, true, false},
      {11, "Targa Bitmap", "TGA;TARGA;VDA;ICB;VST;PIX", 1 << 8, true, true},
      {12, "Portable Pixmap, GrayMap, BitMap", "PXM;PPM;PGM;PBM", 0, true, true},
      {16, "Wireless Bitmap", "WBMP", 0, true, true},
      {13, "JPEG2000", "JP2", 1 << 9, true, true},
      {14, "JPEG2000 Code Stream", "J2K;JPC;J2C", 1 << 9, true, true},
      {17, "PostScript Level 2", "PS;EPS", 0, false, true},
      {18, "Adobe PDF", "PDF", 0, false, true},
  };
  auto all = RegisteredFormats();
  ASSERT_GE(all.size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    const auto& r = all[i];
    EXPECT_EQ(r.FileType, rows[i].code) << i;
    EXPECT_EQ(r.FullName, rows[i].name);
    EXPECT_EQ(r.Extensions, rows[i].ext);
    EXPECT_EQ(r.DialogPage, rows[i].page) << r.FullName;
    EXPECT_EQ(r.ReadFunction != nullptr, rows[i].read) << r.FullName;
    EXPECT_EQ(r.WriteFunction != nullptr, rows[i].write) << r.FullName;
    ASSERT_NE(r.TryFunction, nullptr);
    TMemoryStream s(std::vector<uint8_t>{'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_FALSE(r.TryFunction(s));
  }
  TIEFileFormatInfo i;
  EXPECT_FALSE(FindFormatByType(15, &i));  // an AVI frame has no record
}

TEST(Registry, FindByExtension) {
  TIEFileFormatInfo i;
  for (const char* e : {"TIFF", "tiff", "Tiff", "g3f"}) {
    ASSERT_TRUE(FindFormatByExt(e, &i)) << e;
    EXPECT_EQ(i.FileType, 1) << e;
  }
  ASSERT_TRUE(FindFormatByExt("jpe", &i));
  EXPECT_EQ(i.FileType, 3);
  ASSERT_TRUE(FindFormatByExt("pix", &i));
  EXPECT_EQ(i.FileType, 11);
  EXPECT_FALSE(FindFormatByExt("avi", &i));
  EXPECT_FALSE(FindFormatByExt("", &i));
  EXPECT_FALSE(FindFormatByExt("tif;tiff", &i));
  EXPECT_FALSE(FindFormatByExt("TİF", &i));  // only A-Z fold
}

TEST(Registry, ExtensionEnumeration) {
  EXPECT_EQ(GetFileExtensionCount(1), 5);
  EXPECT_EQ(GetFileExtensionByType(1, 0), "TIF");
  EXPECT_EQ(GetFileExtensionByType(1, 4), "G3F");
  EXPECT_EQ(GetFileExtensionByType(1, 5), "");
  EXPECT_EQ(GetFileExtensionByType(1, -1), "");
  EXPECT_EQ(GetFileExtensionCount(16), 1);
  EXPECT_EQ(GetFileExtensionCount(15), 0);
  // The count stops at the first empty item.
  TIEFileFormatInfo odd;
  odd.FileType = 9100;
  odd.Extensions = "AAA;;BBB";
  static bool once = (RegisterFormat(odd), true);
  (void)once;
  EXPECT_EQ(GetFileExtensionCount(9100), 1);
  EXPECT_EQ(GetFileExtensionByType(9100, 2), "");
}

TEST(Registry, RegisteredRecordsAreAppendedCopies) {
  testing_formats::Register();
  TIEFileFormatInfo i;
  ASSERT_TRUE(FindFormatByExt("k4it", &i));
  EXPECT_EQ(i.FileType, testing_formats::kCode);
  ASSERT_TRUE(FindFormatByType(testing_formats::kCode + 1, &i));
  EXPECT_EQ(i.Extensions, "K4IFAIL");
  // Built-in records come first: a host record cannot take over "tif".
  auto all = RegisteredFormats();
  EXPECT_EQ(all.front().FileType, 1);
}

TEST(Registry, PlaceholdersRefuse) {
  TIEFileFormatInfo i;
  ASSERT_TRUE(FindFormatByExt("pix", &i));
  TIEBitmap b;
  TIOParamsVals p;
  p.FileName = "x.pix";
  TLocalProgress lp;
  TMemoryStream s;
  ClearLastErrorText();
  i.ReadFunction(s, b, p, lp, false);
  EXPECT_TRUE(lp.aborting);
  EXPECT_NE(LastErrorText().find("x.pix"), std::string::npos);
  TLocalProgress lp2;
  i.WriteFunction(s, b, p, lp2);
  EXPECT_TRUE(lp2.aborting);
  EXPECT_EQ(s.Size(), 0);
  ClearLastErrorText();
}

}  // namespace
}  // namespace k4i
