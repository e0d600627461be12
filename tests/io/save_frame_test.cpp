// The save frame hands each writer a pixel format it declares it takes.
#include <gtest/gtest.h>

#include "io/io_component.h"
#include "../support/test_support.h"

namespace k4i {
namespace {

struct TCase {
  const char* ext;
  TIEPixelFormat source;
  TIEPixelFormat afterSave;  // the component's bitmap once written
};

// In-place conversion stays what hosts have always seen; a 1-bit image and
// the writers that convert copies leave the component's bitmap alone.
const TCase kCases[] = {
    {".jpg", ie1Bit, ie1Bit},     {".jpg", ie8Gray, ie24Rgb},    {".jpg", ie24Rgb, ie24Rgb},
    {".pcx", ie8Palette, ie24Rgb}, {".pcx", ie1Bit, ie1Bit},     {".png", ie32f, ie32f},
    {".png", ie16Gray, ie16Gray}, {".bmp", ie8Palette, ie8Palette}, {".gif", ie8Gray, ie8Gray},
};

TEST(SaveFrame, WritersGetWhatTheyTake) {
  testsupport::TTempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  int n = 0;
  for (const TCase& c : kCases) {
    DOdereVaRO io;
    io.IEBitmap()->AllocImage(5, 3, c.source);
    std::string name = std::to_string(n++);
    name += c.ext;
    std::string path = dir.File(name);
    io.SaveFile(path);
    ASSERT_FALSE(io.Aborting) << c.ext << " from " << int(c.source);
    EXPECT_EQ(io.IEBitmap()->Format(), c.afterSave) << c.ext << " from " << int(c.source);
    DOdereVaRO back;
    back.LoadFile(path);
    EXPECT_FALSE(back.Aborting) << path;
    EXPECT_EQ(back.IEBitmap()->Width(), 5) << path;
  }
}

}  // namespace
}  // namespace k4i
