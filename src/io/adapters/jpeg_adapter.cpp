// JPEG load and save adapters: the common frames around ReadJpegStream and
// WriteJpegStream, the IPTC exchange of the codec and the stream header.
#include <cstring>

#include "codecs/jpeg/jpeg_codec.h"
#include "codecs/jpeg/jpeg_iptc.h"
#include "codec_api/file_types.h"
#include "codecs/tiff/tiff_exif.h"
#include "io/io_component.h"
#include "io/stream_header.h"
#include "platform/last_error.h"

namespace k4i {

namespace {

constexpr uint8_t kApp1 = 0xE1;

// The APP1 marker that holds EXIF (another APP1 may hold XMP).
int32_t ExifMarkerIndex(const TIEMarkerList& m) {
  for (int32_t i = 0; i < m.Count(); ++i)
    if (m.MarkerType(i) == kApp1 && m.MarkerLength(i) >= 6 && std::memcmp(m.MarkerData(i), "Exif", 4) == 0) return i;
  return -1;
}

void ExifFromMarkers(TIOParamsVals& p) {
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
void ExifToMarkers(TIOParamsVals& p) {
  if (!p.ExifHasData || ExifMarkerIndex(p.JpegMarkers) >= 0) return;
  std::vector<uint8_t> block = ExifToBlock(p);
  if (block.empty() || block.size() > 65533) return;
  p.JpegMarkers.AddMarker(kApp1, block.data(), int32_t(block.size()));
}

}  // namespace

void DOdereVaRO::LoadJpegFile(const std::string& fileName) {
  TLoadFrameOptions opt;
  opt.FileType = file_type::Jpeg;
  opt.FormatName = "JPEG";
  RunLoadFrame(fileName, opt, [this](TStream& stream, TProgressRec& progress, std::unique_ptr<TIEMask>&) {
    ReadJpegStream(stream, nullptr, *IEBitmap(), false, false, progress, Params());
    IptcFromJpegMarkers(Params());
    ExifFromMarkers(Params());
  });
}

void DOdereVaRO::SaveJpegFile(const std::string& fileName) {
  TSaveFrameOptions opt;
  opt.FormatName = "JPEG";
  opt.Accepts = {ie24Rgb};
  RunSaveFrame(fileName, opt, [this](TStream& stream, TProgressRec& progress) {
    IptcToJpegMarkers(Params());
    ExifToMarkers(Params());
    WriteJpegStream(stream, *IEBitmap(), Params(), progress);
  });
}

void DOdereVaRO::LoadJpegStream(TStream& stream) {
  TLoadFrameOptions opt;
  opt.FileType = file_type::Jpeg;
  opt.FormatName = "JPEG";
  RunLoadStreamFrame(stream, opt, [this](TStream& s, TProgressRec& progress, std::unique_ptr<TIEMask>&) {
    uint32_t length = 0;
    const bool header = SkipStreamHeader(s, {"JFIF"}, &length);
    int64_t dataStart = s.Position();
    ReadJpegStream(s, nullptr, *IEBitmap(), false, false, progress, Params());
    // A stream header names the data's length: leave the stream after it.
    if (header) s.SetPosition(dataStart + length);
    IptcFromJpegMarkers(Params());
    ExifFromMarkers(Params());
  });
}

void DOdereVaRO::SaveJpegStream(TStream& stream) {
  TSaveFrameOptions opt;
  opt.FormatName = "JPEG";
  opt.Accepts = {ie24Rgb};
  RunSaveStreamFrame(stream, opt, [this](TStream& s, TProgressRec& progress) {
    IptcToJpegMarkers(Params());
    ExifToMarkers(Params());
    const int64_t start = StreamHeaders ? BeginStreamHeader(s, Aborting) : -1;
    if (StreamHeaders && start < 0) {
      SetLastErrorText("cannot write the JPEG stream header");
      return;
    }
    WriteJpegStream(s, *IEBitmap(), Params(), progress);
    if (StreamHeaders && !Aborting) EndStreamHeader(s, start, "JFIF", Aborting);
  });
}

}  // namespace k4i
