#include "codecs/exif/exif_markers.h"

#include <cstring>
#include <vector>

#include "codecs/exif/exif_block.h"

namespace k4i {

namespace {

constexpr uint8_t kApp1 = 0xE1;

// The APP1 marker that holds EXIF (another APP1 may hold XMP).
int32_t ExifMarkerIndex(const TIEMarkerList& m) {
  for (int32_t i = 0; i < m.Count(); ++i)
    if (m.MarkerType(i) == kApp1 && m.MarkerLength(i) >= 6 && std::memcmp(m.MarkerData(i), "Exif", 4) == 0) return i;
  return -1;
}

}  // namespace

void ExifFromJpegMarkers(TIOParamsVals& p) {
  int32_t i = ExifMarkerIndex(p.JpegMarkers);
  if (i < 0) return;
  const int32_t dx = p.DpiX(), dy = p.DpiY();
  if (!ExifFromBlock(p.JpegMarkers.MarkerData(i), p.JpegMarkers.MarkerLength(i), p)) return;
  // The JFIF density wins unless it only gave an aspect ratio (1:1).
  if (dx > 1 || dy > 1) {
    p.SetDpiX(dx);
    p.SetDpiY(dy);
  }
}

// The EXIF fields become an EXIF marker when there is none. A marker read
// from the source is kept as it is: it holds more than the fields (maker
// notes, GPS, the thumbnail), which rebuilding it would lose.
void ExifToJpegMarkers(TIOParamsVals& p) {
  if (!p.ExifHasData || ExifMarkerIndex(p.JpegMarkers) >= 0) return;
  std::vector<uint8_t> block = ExifToBlock(p);
  if (block.empty() || block.size() > 65533) return;
  p.JpegMarkers.AddMarker(kApp1, block.data(), int32_t(block.size()));
}

}  // namespace k4i
