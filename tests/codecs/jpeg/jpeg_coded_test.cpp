// The JPEG stream a page carries: the markers a decoder needs kept, the rest
// left out, the scan data unchanged, and every stream refused that a page's
// DCT filter could not take or whose markers are not well formed.
#include "codecs/jpeg/jpeg_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../../support/codec_test_util.h"

namespace k4i::test {
namespace {

// The marker codes before the first scan.
std::vector<uint8_t> MarkersOf(const std::vector<uint8_t>& d) {
  std::vector<uint8_t> out;
  for (size_t at = 2; at + 4 <= d.size();) {
    out.push_back(d[at + 1]);
    if (d[at + 1] == 0xDA) break;
    at += 2 + (size_t(d[at + 2]) << 8 | d[at + 3]);
  }
  return out;
}

size_t ScanStart(const std::vector<uint8_t>& d) {
  for (size_t at = 2; at + 4 <= d.size(); at += 2 + (size_t(d[at + 2]) << 8 | d[at + 3]))
    if (d[at + 1] == 0xDA) return at;
  return d.size();
}

TEST(JpegPageStream, KeepsTablesFrameAndTransformAndLeavesOutTheRest) {
  // EXIF with a thumbnail, XMP, ICC, Photoshop resources and Adobe's marker.
  const std::vector<uint8_t> src = ReadFileBytes(CorpusDir() + "/jpeg/flower2.jpg");
  ASSERT_FALSE(src.empty());
  TJpegPageStream page;
  ASSERT_TRUE(TrimJpegForPage(src.data(), src.size(), page));
  EXPECT_EQ(page.width, 300);
  EXPECT_EQ(page.height, 225);
  EXPECT_EQ(page.components, 3);
  EXPECT_TRUE(page.adobe);
  const std::vector<uint8_t> kept = MarkersOf(page.data);
  for (uint8_t m : kept) EXPECT_TRUE(m == 0xDB || m == 0xC4 || m == 0xC0 || m == 0xDD || m == 0xEE || m == 0xDA) << int(m);
  for (uint8_t m : {0xDB, 0xC4, 0xC0, 0xEE, 0xDA}) EXPECT_NE(std::find(kept.begin(), kept.end(), m), kept.end()) << int(m);
  // From the scan on, byte for byte, ending at the end of image.
  const size_t a = ScanStart(page.data), b = ScanStart(src);
  ASSERT_LE(page.data.size() - a, src.size() - b);
  EXPECT_TRUE(std::equal(page.data.begin() + std::ptrdiff_t(a), page.data.end(), src.begin() + std::ptrdiff_t(b)));
  EXPECT_EQ(page.data.end()[-1], 0xD9);
  EXPECT_LT(page.data.size(), src.size());
}

TEST(JpegPageStream, RgbComponentsGetAnAdobeMarkerSayingSo) {
  const std::vector<uint8_t> src = ReadFileBytes(CorpusDir() + "/jpeg/pil_sample_rgb.jpg");
  TJpegPageStream page;
  ASSERT_TRUE(TrimJpegForPage(src.data(), src.size(), page));
  page.adobe = false;  // as a stream without one
  const size_t before = page.data.size();
  MarkRgbForPage(page);
  EXPECT_EQ(page.data.size(), before + 16);
  EXPECT_TRUE(page.adobe);
  TJpegPageStream again;
  ASSERT_TRUE(TrimJpegForPage(page.data.data(), page.data.size(), again));
}

TEST(JpegPageStream, RefusesWhatAPageCannotCarry) {
  const std::vector<uint8_t> src = ReadFileBytes(CorpusDir() + "/jpeg/flower2.jpg");
  ASSERT_FALSE(src.empty());
  TJpegPageStream page;
  ASSERT_TRUE(TrimJpegForPage(src.data(), src.size(), page));
  const size_t sof = [&] {
    for (size_t at = 2; at + 4 <= page.data.size(); at += 2 + (size_t(page.data[at + 2]) << 8 | page.data[at + 3]))
      if (page.data[at + 1] == 0xC0) return at;
    return size_t(0);
  }();
  ASSERT_GT(sof, 0u);
  const std::vector<uint8_t>& good = page.data;
  auto refused = [](std::vector<uint8_t> d) {
    TJpegPageStream p;
    return !TrimJpegForPage(d.data(), d.size(), p);
  };
  auto with = [&](size_t at, uint8_t v) {
    std::vector<uint8_t> d = good;
    d[at] = v;
    return d;
  };
  EXPECT_TRUE(refused(with(sof + 1, 0xC9))) << "arithmetic coding";
  EXPECT_TRUE(refused(with(sof + 1, 0xC3))) << "lossless";
  EXPECT_TRUE(refused(with(sof + 4, 12))) << "12-bit samples";
  {
    std::vector<uint8_t> d = with(sof + 5, 0);
    d[sof + 6] = 0;
    EXPECT_TRUE(refused(d)) << "height 0 (DNL)";
  }
  EXPECT_TRUE(refused(with(sof + 9, 2))) << "two components";
  EXPECT_TRUE(refused(with(sof + 11, 0x50))) << "sampling factor 5";
  EXPECT_TRUE(refused(with(sof + 2, 0xFF))) << "segment past the end";
  EXPECT_TRUE(refused(with(2, 0x00))) << "no marker after the start of image";
  EXPECT_TRUE(refused(std::vector<uint8_t>(good.begin(), good.end() - 2))) << "no end of image";
  EXPECT_TRUE(refused(std::vector<uint8_t>(good.begin(), good.begin() + std::ptrdiff_t(sof)))) << "no frame";
  {
    // An end of image before any scan.
    std::vector<uint8_t> d(good.begin(), good.begin() + std::ptrdiff_t(sof));
    d.insert(d.end(), {0xFF, 0xD9});
    EXPECT_TRUE(refused(d));
  }
  {
    // A scan naming a component the frame lacks.
    std::vector<uint8_t> d = good;
    const size_t sos = ScanStart(d);
    d[sos + 5] = 9;
    EXPECT_TRUE(refused(d));
  }
  EXPECT_FALSE(refused(good));
}

// Cut and damaged streams of the corpus: every read stays inside the data
// (the sanitizer build checks), and what is accepted still ends in an end
// of image.
TEST(JpegPageStream, CutAndDamagedStreamsStayInBounds) {
  uint32_t seed = 1;
  for (const char* name : {"flower2.jpg", "pil_sample_cmyk.jpg", "jpg-cmyk-2.jpg", "rgb.jpg", "BlueSquare.jpg"}) {
    const std::vector<uint8_t> src = ReadFileBytes(CorpusDir() + "/jpeg/" + name);
    ASSERT_FALSE(src.empty()) << name;
    const size_t step = std::max<size_t>(1, src.size() / 400);
    for (size_t cut = 0; cut < src.size(); cut += step) {
      // An exact-size copy, so that a read past the end is caught.
      std::vector<uint8_t> d(src.begin(), src.begin() + std::ptrdiff_t(cut));
      TJpegPageStream p;
      if (TrimJpegForPage(d.data(), d.size(), p)) {
        EXPECT_EQ(p.data.end()[-1], 0xD9);
      }
    }
    for (int k = 0; k < 400; ++k) {
      std::vector<uint8_t> d = src;
      for (int j = 0; j < 4; ++j) {
        seed = seed * 1103515245u + 12345u;
        d[(seed >> 8) % std::min<size_t>(d.size(), 4096)] = static_cast<uint8_t>(seed >> 24);
      }
      TJpegPageStream p;
      if (TrimJpegForPage(d.data(), d.size(), p)) {
        EXPECT_EQ(p.data.end()[-1], 0xD9);
      }
    }
  }
}

}  // namespace
}  // namespace k4i::test
