// JPEG load and save adapters: the common frames around ReadJpegStream and
// WriteJpegStream, the IPTC exchange of the codec and the stream header.
#include <cstring>

#include "codecs/jpeg/jpeg_codec.h"
#include "codecs/jpeg/jpeg_iptc.h"
#include "codec_api/file_types.h"
#include "codecs/tiff/tiff_exif.h"
#include "io/io_component.h"
#include "platform/last_error.h"

namespace k4i {

namespace {

constexpr int32_t kStreamHeaderSize = 12;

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

// The 12-byte stream header: "JFIF" and a zero byte, three bytes of padding,
// the length of the data that follows (little-endian).
bool ReadStreamHeader(TStream& stream, uint32_t* length) {
  int64_t start = stream.Position();
  uint8_t h[kStreamHeaderSize];
  bool is = stream.Read(h, kStreamHeaderSize) == kStreamHeaderSize && std::memcmp(h, "JFIF", 5) == 0;
  if (!is) {
    stream.SetPosition(start);
    return false;
  }
  *length = static_cast<uint32_t>(h[8]) | (static_cast<uint32_t>(h[9]) << 8) | (static_cast<uint32_t>(h[10]) << 16) |
            (static_cast<uint32_t>(h[11]) << 24);
  return true;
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
    bool header = ReadStreamHeader(s, &length);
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
    int64_t headerPos = s.Position();
    if (StreamHeaders) {
      uint8_t placeholder[kStreamHeaderSize] = {};
      if (!SafeWrite(s, Aborting, placeholder, kStreamHeaderSize)) {
        SetLastErrorText("cannot write the JPEG stream header");
        return;
      }
    }
    WriteJpegStream(s, *IEBitmap(), Params(), progress);
    if (StreamHeaders) {
      int64_t end = s.Position();
      uint32_t length = static_cast<uint32_t>(end - headerPos - kStreamHeaderSize);
      uint8_t h[kStreamHeaderSize] = {'J', 'F', 'I', 'F', 0, 0, 0, 0, static_cast<uint8_t>(length),
                                      static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length >> 16),
                                      static_cast<uint8_t>(length >> 24)};
      s.SetPosition(headerPos);
      SafeWrite(s, Aborting, h, kStreamHeaderSize);
      s.SetPosition(end);
    }
  });
}

}  // namespace k4i
