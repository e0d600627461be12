// Every reader of the reader table against damaged input: the crash
// fixtures kept under tests/data/crashers/, every truncation (or, of a large
// seed, a spread of them) and seeded byte flips of its seed file, and tiny
// files that declare huge images. A damaged file either aborts with a reason
// (and, through the export, leaves no destination) or reads as a bitmap of
// the size it declares.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <fstream>
#include <vector>

#include "kelvra4image.h"
#include "platform/limits.h"
#include "../support/reader_table.h"
#include "../support/test_support.h"

namespace k4i {
namespace {

namespace fs = std::filesystem;
using readertable::ReaderTable;
using readertable::TReaderRow;
using readertable::TReadOutcome;

const fs::path kCrashers = fs::path(K4I_SOURCE_DIR) / "tests/data/crashers";
constexpr uint64_t kLowLimit = 16u << 20;

// Sets the low pixel limit for one test and puts the old one back.
class TLowPixelLimit {
 public:
  explicit TLowPixelLimit(uint64_t limit = kLowLimit) : old_(MaxPixels()) { SetMaxPixels(limit); }
  ~TLowPixelLimit() { SetMaxPixels(old_); }

 private:
  uint64_t old_;
};

// Through the export: success leaves a destination, failure a reason and none.
void ExpectSoundExport(const std::vector<uint8_t>& bytes, const char* ext, const std::string& what,
                       bool silentAbortKnown = false, bool mustFail = false) {
  testsupport::TTempDir dir;
  const std::string src = dir.File(std::string("in") + ext), dst = dir.File("out.bmp");
  {
    std::ofstream f(src, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  int32_t ok = 0;
  EXPECT_EQ(ConvertFilesWithImageIE(src.c_str(), dst.c_str(), nullptr, &ok), K4I_STATUS_OK) << what;
  if (mustFail) {
    EXPECT_NE(ok, -1) << what << ": converted";
  }
  if (ok == -1) {
    if (!silentAbortKnown) {
      EXPECT_TRUE(fs::exists(dst)) << what;
    }
  } else {
    if (!silentAbortKnown) {
      EXPECT_STRNE(Kelvra4ImageLastError(), "") << what;
    }
    EXPECT_FALSE(fs::exists(dst)) << what;
  }
}

// What a damaged file must give. A header that declares no pixels (a width
// or height of 0) may read as the empty image it declares; converting the
// file then fails with a reason.
void ExpectSound(const TReaderRow& row, const TReadOutcome& r, const std::string& what,
                 const std::vector<uint8_t>* bytes = nullptr) {
  if (r.aborted) {
    if (r.message.empty() && *row.knownGap) return;
    EXPECT_FALSE(r.message.empty()) << row.name << " " << what << ": aborted without a reason";
    EXPECT_EQ(r.message.rfind("raised: ", 0), std::string::npos) << row.name << " " << what << ": " << r.message;
    return;
  }
  if (r.width == 0 && *row.knownGap) return;
  if (r.width == 0 && bytes && (r.declaredWidth == 0 || r.declaredHeight == 0)) {
    ExpectSoundExport(*bytes, row.ext, std::string(row.name) + " " + what + ", declaring no pixels", false, true);
    return;
  }
  EXPECT_GT(r.width, 0) << row.name << " " << what << ": read, but no bitmap";
  if (!row.sizeMayDiffer && r.width > 0) {
    EXPECT_EQ(r.width, r.declaredWidth) << row.name << " " << what;
    EXPECT_EQ(r.height, r.declaredHeight) << row.name << " " << what;
  }
}

// The flips of a row come from its name, the same on every platform.
uint32_t SeedOf(const char* name) {
  uint32_t h = 2166136261u;  // FNV-1a
  for (const char* p = name; *p; ++p) h = (h ^ static_cast<uint8_t>(*p)) * 16777619u;
  return h;
}

class ReaderDamage : public ::testing::TestWithParam<TReaderRow> {};

TEST_P(ReaderDamage, TruncationsAndFlipsAbortWithAReasonOrReadTheDeclaredSize) {
  TLowPixelLimit limit;
  const TReaderRow& row = GetParam();
  const std::vector<uint8_t> seed = row.seed();
  if (seed.empty() && row.corpusSeed) GTEST_SKIP() << "the shared corpus is not there";
  ASSERT_FALSE(seed.empty());
  const TReadOutcome whole = row.read(seed);
  ASSERT_FALSE(whole.aborted) << whole.message;
  ExpectSound(row, whole, "seed");
  const size_t step = row.maxCuts > 0 ? std::max<size_t>(1, seed.size() / static_cast<size_t>(row.maxCuts)) : 1;
  for (size_t n = 0, i = 0; n < seed.size(); n += step, ++i) {
    const std::vector<uint8_t> cut(seed.begin(), seed.begin() + static_cast<std::ptrdiff_t>(n));
    const TReadOutcome r = row.read(cut);
    ExpectSound(row, r, "cut at " + std::to_string(n), &cut);
    if (row.cutsAbort) {
      EXPECT_TRUE(r.aborted) << row.name << " cut at " << n << " read as a whole file";
    }
    if (i % 23 == 0) ExpectSoundExport(cut, row.ext, std::string(row.name) + " cut at " + std::to_string(n), *row.knownGap);
  }
  std::mt19937 rng(SeedOf(row.name));
  for (int round = 0; round < 300; ++round) {
    std::vector<uint8_t> bad = seed;
    const int flips = 1 + round % 4;
    for (int k = 0; k < flips; ++k) bad[rng() % bad.size()] = static_cast<uint8_t>(rng());
    if (row.repair && round % 4 != 3) row.repair(bad);
    ExpectSound(row, row.read(bad), "flip round " + std::to_string(round), &bad);
    if (round % 30 == 0) ExpectSoundExport(bad, row.ext, std::string(row.name) + " flip round " + std::to_string(round),
                                           *row.knownGap);
  }
}

INSTANTIATE_TEST_SUITE_P(AllReaders, ReaderDamage, ::testing::ValuesIn(ReaderTable()),
                         [](const ::testing::TestParamInfo<TReaderRow>& info) {
                           std::string n = info.param.name;
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

// Path below kCrashers -> whether the file holds an image that converts.
// Every fixture must be listed, so none goes untested.
const std::map<std::string, bool> kExpectConverts = {
    {"bmp/resolution-at-field-limit.bmp", false},  // its run-length data is missing
    {"gif/huge-screen-cut-second-descriptor.gif", true},  // one 1 x 1 image
    {"gif/image-26000-from-three-codes.gif", false},
    {"jpeg/baseline-26000-two-scan-bytes.jpg", false},
    {"pcx/five-bit-pixels.pcx", false},  // the layout is refused
    {"pcx/zero-planes.pcx", false},
    {"png/rgb-26000-from-a-few-bytes.png", false},
    {"png/text-chunk-length-2gb.png", false},
    {"pxm/plain-data-short-of-size.pgm", false},
};

std::vector<std::string> Fixtures() {
  std::vector<std::string> out;
  if (fs::exists(kCrashers))
    for (const auto& e : fs::recursive_directory_iterator(kCrashers))
      if (e.is_regular_file() && e.path().filename() != "README.md")
        out.push_back(fs::relative(e.path(), kCrashers).generic_string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Crashers, EveryFixtureIsListedAndHasAReader) {
  const std::vector<std::string> files = Fixtures();
  for (const std::string& f : files) {
    EXPECT_TRUE(kExpectConverts.count(f)) << f << " is not in kExpectConverts";
    EXPECT_NE(readertable::RowForFixture(f), nullptr) << f << " has no reader in the table";
  }
  for (const auto& [f, converts] : kExpectConverts)
    EXPECT_TRUE(std::find(files.begin(), files.end(), f) != files.end()) << f << " is missing";
}

TEST(Crashers, FixturesGiveTheirOutcomeThroughExportAndReader) {
  TLowPixelLimit limit;
  for (const auto& [name, converts] : kExpectConverts) {
    SCOPED_TRACE(name);
    const fs::path src = kCrashers / name;
    const fs::path dst = fs::temp_directory_path() / ("k4i_crashers_" + std::to_string(getpid()) + ".bmp");
    int32_t ok = 0;
    EXPECT_EQ(ConvertFilesWithImageIE(src.string().c_str(), dst.string().c_str(), nullptr, &ok), K4I_STATUS_OK)
        << Kelvra4ImageLastError();
    EXPECT_EQ(ok == -1, converts) << Kelvra4ImageLastError();
    if (!converts) {
      EXPECT_STRNE(Kelvra4ImageLastError(), "");
    }
    EXPECT_EQ(fs::exists(dst), converts);
    fs::remove(dst);

    const TReaderRow* row = readertable::RowForFixture(name);
    ASSERT_NE(row, nullptr);
    const TReadOutcome r = row->read(testsupport::ReadFileBytes(src.string()));
    EXPECT_EQ(!r.aborted, converts) << r.message;
    ExpectSound(*row, r, name);
  }
}

// Tiny files that declare 26000 x 26000 (or 16000 x 16000) pixels. They must
// fail before anything of that size is allocated: with the low limit by the
// limit or the missing data, with the default limit by the missing data.
void Put16(std::vector<uint8_t>& d, size_t at, uint32_t v) {
  if (d.size() < at + 2) d.resize(at + 2);
  d[at] = static_cast<uint8_t>(v);
  d[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(std::vector<uint8_t>& d, size_t at, uint32_t v) {
  Put16(d, at, v & 0xFFFF);
  Put16(d, at + 2, v >> 16);
}

std::vector<uint8_t> HugeRleBmp(int bits) {
  std::vector<uint8_t> d(14 + 40 + 4);
  d[0] = 'B';
  d[1] = 'M';
  Put32(d, 10, 14 + 40 + 4);  // pixel data right after a one-entry palette
  Put32(d, 14, 40);
  Put32(d, 18, 26000);
  Put32(d, 22, 26000);
  Put16(d, 26, 1);
  Put16(d, 28, static_cast<uint32_t>(bits));
  Put32(d, 30, bits == 8 ? 1 : 2);
  Put32(d, 46, 1);  // colours used
  for (uint8_t b : {0, 5, 0, 0, 3, 7}) d.push_back(b);  // a run, an end of line, a run: no end of bitmap
  Put32(d, 2, static_cast<uint32_t>(d.size()));
  return d;
}

std::vector<uint8_t> HugePcx(int32_t side, size_t total) {
  std::vector<uint8_t> d(128, 0);
  d[0] = 10;
  d[1] = 5;
  d[2] = 1;
  d[3] = 8;
  Put16(d, 8, static_cast<uint32_t>(side - 1));
  Put16(d, 10, static_cast<uint32_t>(side - 1));
  d[65] = 3;
  Put16(d, 66, static_cast<uint32_t>(side));
  d.resize(total, 0xFF);  // runs of 63
  return d;
}

std::vector<uint8_t> HugeTga(int32_t side, size_t total) {
  std::vector<uint8_t> d(18, 0);
  d[2] = 10;  // run-length true colour
  Put16(d, 12, static_cast<uint32_t>(side));
  Put16(d, 14, static_cast<uint32_t>(side));
  d[16] = 24;
  while (d.size() < total)
    for (uint8_t b : {0xFF, 1, 2, 3}) d.push_back(b);  // runs of 128
  d.resize(total);
  return d;
}

std::vector<uint8_t> HugeDirEntry(int type, int bits) {
  std::vector<uint8_t> d(6 + 16 + 40, 0);
  Put16(d, 2, static_cast<uint32_t>(type));
  Put16(d, 4, 1);
  Put16(d, 6 + 6, static_cast<uint32_t>(bits));
  Put32(d, 6 + 8, 40);
  Put32(d, 6 + 12, 22);
  Put32(d, 22, 40);
  Put32(d, 26, 26000);
  Put32(d, 30, 52000);  // the image and its mask
  Put16(d, 34, 1);
  Put16(d, 36, static_cast<uint32_t>(bits));
  d.resize(d.size() + 16, 0x55);
  return d;
}

struct THostile {
  const char* name;
  const char* ext;
  std::vector<uint8_t> bytes;
};

std::vector<THostile> HostileFiles() {
  return {
      {"bmp-rle8", ".bmp", HugeRleBmp(8)},       {"bmp-rle4", ".bmp", HugeRleBmp(4)},
      {"pcx-26000", ".pcx", HugePcx(26000, 96)}, {"pcx-144-bytes", ".pcx", HugePcx(16000, 144)},
      {"tga-26000", ".tga", HugeTga(26000, 90)}, {"tga-28-bytes", ".tga", HugeTga(16000, 28)},
      {"ico", ".ico", HugeDirEntry(1, 24)},      {"cur", ".cur", HugeDirEntry(2, 24)},
  };
}

TEST(HostileFiles, TinyFilesDeclaringHugeImagesFailWithEitherLimit) {
  for (const THostile& h : HostileFiles()) {
    SCOPED_TRACE(h.name);
    EXPECT_LT(h.bytes.size(), 150u);
    const TReaderRow* row = readertable::RowForFixture(std::string(h.ext + 1) + "/x" + h.ext);
    ASSERT_NE(row, nullptr);
    for (const bool low : {true, false}) {
      TLowPixelLimit limit(low ? kLowLimit : MaxPixels());
      const TReadOutcome r = row->read(h.bytes);
      EXPECT_TRUE(r.aborted);
      EXPECT_NE(r.message, "");
      EXPECT_EQ(r.width, 0) << "nothing may be allocated";
      ExpectSoundExport(h.bytes, h.ext, h.name);
    }
  }
}

// With data enough for the declared size, the low limit refuses by name.
TEST(HostileFiles, PixelLimitRefusesADeclaredSizeWithTheSizeAndTheLimit) {
  TLowPixelLimit limit(100);
  std::vector<uint8_t> pgm = {'P', '5', ' ', '1', '1', ' ', '1', '0', ' ', '2', '5', '5', '\n'};
  pgm.resize(pgm.size() + 110, 7);
  const TReadOutcome r = readertable::RowForFixture("pxm/x.pgm")->read(pgm);
  EXPECT_TRUE(r.aborted);
  EXPECT_NE(r.message.find("11 x 10"), std::string::npos) << r.message;
  EXPECT_NE(r.message.find("100"), std::string::npos) << r.message;
}

// Readers with a signature check it before anything else: a file of another
// format fails as "not a <format> file" whatever else its bytes hold.
bool HasSignature(const std::string& format, const std::vector<uint8_t>& d) {
  auto starts = [&d](std::initializer_list<uint8_t> sig) {
    return d.size() >= sig.size() && std::equal(sig.begin(), sig.end(), d.begin());
  };
  if (format == "bmp") return starts({'B', 'M'});
  if (format == "pcx") return starts({10});
  if (format == "pxm") return d.size() >= 2 && d[0] == 'P' && d[1] >= '1' && d[1] <= '6';
  if (format == "wbmp") return starts({0, 0});
  // Either directory type for either reader; an icon may be a plain bitmap.
  if (format == "ico") return starts({0, 0, 1, 0}) || starts({0, 0, 2, 0}) || starts({'B', 'M'});
  if (format == "cur") return starts({0, 0, 1, 0}) || starts({0, 0, 2, 0});
  return true;  // no signature to check (Targa) or not a reader of this table's owner
}

TEST(ReaderSignatures, OtherFormatsAreNotTakenForThisOne) {
  for (const TReaderRow& row : ReaderTable()) {
    const std::string format = row.format;
    for (const TReaderRow& other : ReaderTable()) {
      if (format == other.format) continue;
      const std::vector<uint8_t> bytes = other.seed();
      if (bytes.empty() || HasSignature(format, bytes)) continue;
      const TReadOutcome r = row.read(bytes);
      EXPECT_TRUE(r.aborted) << row.name << " read " << other.name;
      EXPECT_EQ(r.message.rfind("not a", 0), 0u) << row.name << " read " << other.name << ": " << r.message;
    }
    // One byte that cannot begin the signature is enough to tell.
    if (format == "bmp" || format == "pcx" || format == "pxm" || format == "wbmp") {
      const TReadOutcome r = row.read({'X'});
      EXPECT_EQ(r.message.rfind("not a", 0), 0u) << row.name << ": " << r.message;
    }
  }
}

}  // namespace
}  // namespace k4i
