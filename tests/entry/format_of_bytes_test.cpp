// Kelvra4ImageFormatOfBytes: the format the first bytes announce, by the
// formats' own signature tests in their ranks' order. Each row is a prefix
// small enough to show one decision, the order ones above all: bytes that
// two tests take go to the one tried first.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codec_api/file_types.h"
#include "kelvra4image.h"

namespace k4i {
namespace {

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}
std::string Pad(std::string s, size_t n, char fill = '\0') {
  s.resize(std::max(s.size(), n), fill);
  return s;
}
// A 12-byte stream header with the magic, then data.
std::string StreamHeader(const char* magic, const std::string& data) {
  std::string h(12, '\0');
  std::memcpy(h.data(), magic, std::strlen(magic));
  return h + data;
}
// An icon directory of one entry; its size field's third byte, 24, also
// reads as a Targa pixel depth, so the bytes pass the Targa test too.
std::string IconDirectory(int type) {
  return Pad(Bytes({0, 0, type, 0, 1, 0, 16, 16, 0, 0, 1, 0, 32, 0, 0x28, 0, 24, 0, 22, 0, 0, 0}), 40);
}
std::string Jp2Signature() { return Bytes({0, 0, 0, 12, 'j', 'P', ' ', ' ', 13, 10, 0x87, 10}); }

TEST(FormatOfBytes, PrefixesInDetectionOrder) {
  const std::string jpeg = Bytes({0xFF, 0xD8, 0xFF, 0xE0});
  const std::string pcx = Pad(Bytes({0x0A, 5, 1, 8}), 129);
  struct Case {
    const char* what;
    std::string bytes;
    int32_t code;
    const char* ext;
  } cases[] = {
      {"GIF", Pad("GIF89a", 14), file_type::Gif, "gif"},
      {"GIF of 13 bytes", Pad("GIF89a", 13), file_type::None, ""},
      {"PNG", Pad("\x89PNG\r\n\x1a\n", 9), file_type::Png, "png"},
      {"JPEG", jpeg, file_type::Jpeg, "jpg"},
      {"JPEG start 99 bytes in", Pad("", 99, ' ') + jpeg, file_type::Jpeg, "jpg"},
      {"JPEG start 100 bytes in", Pad("", 100, ' ') + jpeg, file_type::None, ""},
      {"BMP", Pad("BM", 15), file_type::Bmp, "bmp"},
      {"TIFF", Pad(std::string("II*\0", 4), 9), file_type::Tiff, "tif"},
      {"TIFF, big-endian", Pad(std::string("MM\0*", 4), 9), file_type::Tiff, "tif"},
      {"PCX", pcx, file_type::Pcx, "pcx"},
      {"PCX of 128 bytes", pcx.substr(0, 128), file_type::None, ""},
      {"pixmap", "P6\n1 1\n255\n...", file_type::Pxm, "pxm"},
      {"no pixmap kind 7", "P7\n1 1\n255\n", file_type::None, ""},
      {"Targa", Pad(Bytes({0, 0, 2}), 16) + Bytes({24, 0}), file_type::Tga, "tga"},
      {"18 zero bytes", std::string(18, '\0'), file_type::None, ""},
      {"JPEG 2000", Pad(Jp2Signature(), 40), file_type::Jp2, "jp2"},
      {"code stream", Pad(Bytes({0xFF, 0x4F, 0xFF, 0x51}), 40), file_type::J2k, "j2k"},
      {"AVI", Pad(std::string("RIFF\x10\0\0\0AVI LIST", 16), 32), file_type::AviFrame, "avi"},
      {"placeable metafile", Pad(Bytes({0xD7, 0xCD, 0xC6, 0x9A}), 40), file_type::Wmf, "wmf"},
      {"metafile", Pad(Bytes({1, 0, 9, 0, 0, 3}), 40), file_type::Wmf, "wmf"},
      {"enhanced metafile", Pad(Pad(Bytes({1, 0, 0, 0, 88}), 40) + " EMF", 88), file_type::Emf, "emf"},
      // The order: stream headers first, then magics, the weak header tests
      // (icon and cursor before Targa), the marker scan, the late ones.
      {"stream header before the data's own test", StreamHeader("JFIF", pcx), file_type::Jpeg, "jpg"},
      {"PCX stream header", StreamHeader("PCX2", jpeg + Pad("", 40)), file_type::Pcx, "pcx"},
      {"older PCX stream header", StreamHeader("PCX", jpeg), file_type::Pcx, "pcx"},
      {"TIFF stream header", StreamHeader("TIFF", Pad(jpeg, 20)), file_type::Tiff, "tif"},
      {"magic before the marker scan", Pad("BM" + jpeg, 20), file_type::Bmp, "bmp"},
      {"icon before Targa", IconDirectory(1), file_type::Ico, "ico"},
      {"cursor before Targa", IconDirectory(2), file_type::Cur, "cur"},
      {"marker scan before JPEG 2000", Jp2Signature() + jpeg + Pad("", 30), file_type::Jpeg, "jpg"},
      {"empty", "", file_type::None, ""},
  };
  for (const Case& c : cases) {
    char ext[16] = "x";
    const auto* p = reinterpret_cast<const uint8_t*>(c.bytes.data());
    EXPECT_EQ(Kelvra4ImageFormatOfBytes(p, c.bytes.size(), ext, sizeof ext), c.code) << c.what;
    EXPECT_STREQ(ext, c.ext) << c.what;
  }
}

// Only the first 4096 bytes count; a short or missing buffer for the
// extension still gets the code.
TEST(FormatOfBytes, ArgumentsAndTheWindow) {
  std::string gif = Pad("GIF89a", 14);
  const auto* p = reinterpret_cast<const uint8_t*>(gif.data());
  char ext[4] = "x";
  EXPECT_EQ(Kelvra4ImageFormatOfBytes(p, gif.size(), ext, 3), file_type::Gif);
  EXPECT_STREQ(ext, "");
  EXPECT_EQ(Kelvra4ImageFormatOfBytes(p, gif.size(), ext, 4), file_type::Gif);
  EXPECT_STREQ(ext, "gif");
  EXPECT_EQ(Kelvra4ImageFormatOfBytes(p, gif.size(), nullptr, 0), file_type::Gif);
  EXPECT_EQ(Kelvra4ImageFormatOfBytes(nullptr, 10, ext, sizeof ext), file_type::None);
  EXPECT_EQ(Kelvra4ImageFormatOfBytes(nullptr, 0, ext, sizeof ext), file_type::None);
  // A pixmap header longer than the window is not looked at to its end.
  const std::string pixmap = "P6\n" + std::string(5000, ' ') + "1 1\n255\n...";
  const std::string shorter = "P6\n" + std::string(100, ' ') + "1 1\n255\n...";
  EXPECT_EQ(Kelvra4ImageFormatOfBytes(reinterpret_cast<const uint8_t*>(shorter.data()), shorter.size(), nullptr, 0),
            file_type::Pxm);
  EXPECT_EQ(Kelvra4ImageFormatOfBytes(reinterpret_cast<const uint8_t*>(pixmap.data()), pixmap.size(), nullptr, 0),
            file_type::None);
}

}  // namespace
}  // namespace k4i
