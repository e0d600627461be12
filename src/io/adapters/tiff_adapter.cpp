// TIFF load and save adapters and the TIFF stream loader and saver.
#include <cstring>

#include "codec_api/file_types.h"
#include "codecs/tiff/tiff_codec.h"
#include "io/io_component.h"
#include "platform/last_error.h"

namespace k4i {

namespace {

constexpr int32_t kStreamHeaderSize = 12;

// The 12-byte stream header: "TIFF" and a zero byte, three bytes of padding,
// the length of the data that follows (little-endian).
bool ReadStreamHeader(TStream& stream) {
  int64_t start = stream.Position();
  uint8_t h[kStreamHeaderSize];
  bool is = stream.Read(h, kStreamHeaderSize) == kStreamHeaderSize && std::memcmp(h, "TIFF", 5) == 0;
  if (!is) stream.SetPosition(start);
  return is;
}

DOdereVaRO::TLoadFrameOptions LoadOptions() {
  DOdereVaRO::TLoadFrameOptions opt;
  opt.FileType = file_type::Tiff;
  opt.FormatName = "TIFF";
  opt.MaskToAlpha = true;
  return opt;
}

}  // namespace

void DOdereVaRO::LoadTiffFile(const std::string& fileName) {
  RunLoadFrame(fileName, LoadOptions(), [this](TStream& stream, TProgressRec& progress, std::unique_ptr<TIEMask>& mask) {
    int32_t pages = 0;
    // A page past the last one loads nothing and is no failure: callers
    // count pages that way (TiffImageCount).
    ReadTiffStream(IEBitmap(), stream, pages, &Params(), progress, false, &mask, true, false, false);
  });
}

void DOdereVaRO::LoadTiffStream(TStream& stream, bool expectHeader) {
  RunLoadStreamFrame(stream, LoadOptions(),
                     [this, expectHeader](TStream& s, TProgressRec& progress, std::unique_ptr<TIEMask>& mask) {
                       if (expectHeader && !ReadStreamHeader(s)) {
                         Fail(progress, "the stream has no TIFF stream header");
                         return;
                       }
                       int32_t pages = 0;
                       ReadTiffStream(IEBitmap(), s, pages, &Params(), progress, false, &mask, true, false, false);
                     });
}

void DOdereVaRO::SaveTiffFile(const std::string& fileName) {
  TSaveFrameOptions opt;
  opt.FormatName = "TIFF";
  opt.Accepts = {};  // the writer takes every format
  RunSaveFrame(fileName, opt,
               [this](TStream& stream, TProgressRec& progress) { WriteTiffStream(stream, IEBitmap(), Params(), progress); });
}

void DOdereVaRO::SaveTiffStream(TStream& stream) {
  TSaveFrameOptions opt;
  opt.FormatName = "TIFF";
  opt.Accepts = {};  // the writer takes every format
  RunSaveStreamFrame(stream, opt, [this](TStream& s, TProgressRec& progress) {
    int64_t headerPos = s.Position();
    if (StreamHeaders) {
      uint8_t placeholder[kStreamHeaderSize] = {};
      if (!SafeWrite(s, Aborting, placeholder, kStreamHeaderSize)) {
        SetLastErrorText("cannot write the TIFF stream header");
        return;
      }
    }
    WriteTiffStream(s, IEBitmap(), Params(), progress);
    if (StreamHeaders && !Aborting) {
      int64_t end = s.Position();
      uint32_t length = static_cast<uint32_t>(end - headerPos - kStreamHeaderSize);
      uint8_t h[kStreamHeaderSize] = {'T', 'I', 'F', 'F', 0, 0, 0, 0, static_cast<uint8_t>(length),
                                      static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length >> 16),
                                      static_cast<uint8_t>(length >> 24)};
      s.SetPosition(headerPos);
      SafeWrite(s, Aborting, h, kStreamHeaderSize);
      s.SetPosition(end);
    }
  });
}

}  // namespace k4i
