/*
 * Expands one macro list into the extern declarations and the address table that every lookup here
 * walks. Searches by code and by extension take the first match in list order. Content detection
 * instead walks a second table, built once from the formats' signature tests and sorted by rank.
 * The metadata pair at the end moves data between the parameter set and its JPEG markers, for
 * formats that ask for it.
 */
#include "io/formats.h"

#include <algorithm>
#include <vector>

#include "codecs/exif/exif_markers.h"
#include "codecs/jpeg/jpeg_iptc.h"

namespace k4i {

// Every format the library knows, one line each: the object its codec folder
// defines (codecs/<fmt>/<fmt>_format.cpp). The order is that of the
// registry's built-in records; content detection takes it within a rank.
#define K4I_FORMAT_LIST(X) \
  X(kTiffFormat)           \
  X(kGifFormat)            \
  X(kJpegFormat)           \
  X(kPcxFormat)            \
  X(kBmpFormat)            \
  X(kIcoFormat)            \
  X(kCurFormat)            \
  X(kPngFormat)            \
  X(kWmfFormat)            \
  X(kEmfFormat)            \
  X(kTgaFormat)            \
  X(kPxmFormat)            \
  X(kWbmpFormat)           \
  X(kJp2Format)            \
  X(kJ2kFormat)            \
  X(kPsFormat)             \
  X(kPdfFormat)            \
  X(kAviFormat)

#define K4I_DECLARE_FORMAT(name) extern const TFormat name;
K4I_FORMAT_LIST(K4I_DECLARE_FORMAT)
#undef K4I_DECLARE_FORMAT

namespace {

#define K4I_FORMAT_ADDRESS(name) &name,
constexpr const TFormat* kFormats[] = {K4I_FORMAT_LIST(K4I_FORMAT_ADDRESS)};
#undef K4I_FORMAT_ADDRESS

struct TRankedTest {
  TSniffRank Rank;
  size_t Order;  // place in the list, then among the format's own tests
  const TFormat* Format;
  bool (*Test)(std::span<const uint8_t>);
};

// All signature tests in the order detection tries them.
const std::vector<TRankedTest>& RankedTests() {
  // Built on the first call, and C++ makes that initialisation safe when threads race to it.
  static const std::vector<TRankedTest> tests = [] {
    std::vector<TRankedTest> t;
    for (const TFormat* f : kFormats)
      for (const TSignature& s : f->Signatures) t.push_back({s.Rank, t.size(), f, s.Test});
    // The sort must be stable: tests of equal rank keep the order they were pushed in, so list
    // order breaks ties.
    std::stable_sort(t.begin(), t.end(), [](const TRankedTest& a, const TRankedTest& b) { return a.Rank < b.Rank; });
    return t;
  }();
  return tests;
}

bool IconLike(int32_t code) { return code == file_type::Ico || code == file_type::Cur; }

}  // namespace

std::span<const TFormat* const> Formats() { return kFormats; }

const TFormat* FindFormat(int32_t code) {
  for (const TFormat* f : kFormats)
    if (f->Code == code) return f;
  return nullptr;
}

bool ExtensionListHas(const char* list, const std::string& ext) {
  // Needed because an empty list yields one empty token, which would equal an empty ext.
  if (ext.empty()) return false;
  std::string_view l(list);
  size_t start = 0;
  // Compares whole tokens: in ".tif .tiff", ".tiff" fails against 0 to 4, then start becomes 5 and
  // it matches. After the last token start is size + 1, which ends the loop.
  while (start <= l.size()) {
    size_t end = l.find(' ', start);
    if (end == std::string_view::npos) end = l.size();
    if (l.substr(start, end - start) == ext) return true;
    start = end + 1;
  }
  return false;
}

const TFormat* FindFormatByExtension(const std::string& ext) {
  for (const TFormat* f : kFormats)
    if (ExtensionListHas(f->Extensions, ext)) return f;
  return nullptr;
}

std::string FormatListText() {
  auto pad = [](std::string s, size_t w) {
    if (s.size() < w) s.append(w - s.size(), ' ');
    return s;
  };
  // The columns are as wide as their longest entry and a blank, so that
  // every row's read and write columns line up.
  size_t nameWidth = std::string_view("format").size() + 1, extWidth = std::string_view("extensions").size() + 1;
  for (const TFormat* f : kFormats) {
    if (!f->Reads() && !f->Writes()) continue;
    nameWidth = std::max(nameWidth, std::string_view(f->ListName).size() + 1);
    extWidth = std::max(extWidth, std::string_view(f->Extensions).size() + 1);
  }
  std::string out = pad("format", nameWidth) + pad("extensions", extWidth) + "read  write\n";
  for (const TFormat* f : kFormats) {
    if (!f->Reads() && !f->Writes()) continue;
    // Width 6 matches "read" and its two blanks in the heading.
    out += pad(f->ListName, nameWidth) + pad(f->Extensions, extWidth) + pad(f->Reads() ? "yes" : "no", 6) +
           (f->Writes() ? "yes" : "no") + "\n";
  }
  return out;
}

int32_t FormatOfBytes(std::span<const uint8_t> head) {
  // Clamped first, since asking a span for more bytes than it holds is undefined.
  head = head.first(std::min(head.size(), kSniffBytes));
  for (const TRankedTest& t : RankedTests())
    if (t.Test(head)) return t.Format->Code;
  return file_type::None;
}

bool BytesPassTestOf(std::span<const uint8_t> head, int32_t code) {
  head = head.first(std::min(head.size(), kSniffBytes));
  bool any = false;
  for (const TRankedTest& t : RankedTests()) {
    const int32_t c = t.Format->Code;
    // An icon code also accepts cursor tests and the reverse, so either signature satisfies both.
    if (c != code && !(IconLike(code) && IconLike(c))) continue;
    any = true;
    if (t.Test(head)) return true;
  }
  // True only if no test applied, which includes a code that is not in the list; if tests ran and
  // all failed, the result is false.
  return !any;
}

void MetadataFromFile(const TFormat& format, TIOParamsVals& params) {
  if (!format.JpegMarkerMetadata) return;
  IptcFromJpegMarkers(params);
  ExifFromJpegMarkers(params);
  BlocksFromJpegMarkers(params);
}

// Must run before the format's writer, and works on the caller's own parameter set, not a copy.
void MetadataToFile(const TFormat& format, TIOParamsVals& params) {
  if (!format.JpegMarkerMetadata) return;
  IptcToJpegMarkers(params);
  ExifToJpegMarkers(params);
  BlocksToJpegMarkers(params);
}

}  // namespace k4i
