/*
 * Moves IPTC records between the parameter set and the first APP13 marker; the saving half must
 * run before the JPEG writer copies the marker list into the file.
 */
#include "codecs/jpeg/jpeg_iptc.h"

#include <vector>

namespace k4i {

namespace {
constexpr uint8_t kApp13 = 0xED;
}  // namespace

void IptcFromJpegMarkers(TIOParamsVals& p) {
  int32_t i = p.JpegMarkers.IndexOf(kApp13);
  if (i >= 0) p.IptcInfo.LoadFromBlock(p.JpegMarkers.MarkerData(i), p.JpegMarkers.MarkerLength(i));
}

void IptcToJpegMarkers(TIOParamsVals& p) {
  // Records the host left alone keep the marker's bytes exactly as loaded.
  if (!p.IptcInfo.Changed) return;
  std::vector<uint8_t> block = p.IptcInfo.SaveToBlock(true);
  int32_t i = p.JpegMarkers.IndexOf(kApp13);
  if (block.empty()) {
    if (i >= 0) p.JpegMarkers.DeleteMarker(i);
  } else if (i >= 0) {
    p.JpegMarkers.SetMarker(i, kApp13, static_cast<int32_t>(block.size()), block.data());
  } else {
    p.JpegMarkers.AddMarker(kApp13, block.data(), static_cast<int32_t>(block.size()));
  }
}

}  // namespace k4i
