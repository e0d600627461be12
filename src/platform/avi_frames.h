// Frames of AVI files: the platform's AVI file service behind one interface.
// The Linux side decodes through FFmpeg; the Windows side sits on AVIFile,
// whose reader trusts the file's chunk layout: the AVI codec checks it first
// (codecs/avi/avi_layout.h) and hands the checked layout over.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace k4i {

// A frame as a packed device-independent bitmap: BitCount is 1, 4 or 8 (with
// Palette), 16 (5-5-5), 24 or 32; rows bottom-up, each padded to 4 bytes.
struct TPackedDib {
  int32_t Width = 0, Height = 0, BitCount = 0;
  std::vector<uint32_t> Palette;  // 0x00RRGGBB
  std::vector<uint8_t> Bits;
  int64_t RowBytes() const { return ((static_cast<int64_t>(Width) * BitCount + 31) / 32) * 4; }
};

class TAviFrameSource {
 public:
  virtual ~TAviFrameSource() = default;
  // Length of the first video stream in frames, from its stream header.
  virtual int32_t FrameCount() const = 0;
  // The stream's time unit: one frame lasts Scale / Rate seconds.
  virtual int64_t Scale() const = 0;
  virtual int64_t Rate() const = 0;
  // Decodes frame index into out; false with a reason on failure.
  virtual bool GetFrame(int32_t index, TPackedDib& out, std::string& error) = 0;
};

// The chunk layout of an AVI file, as the AVI codec's check reads it.
struct TAviLayout {
  uint32_t Streams = 0;
  int32_t VideoStream = -1;  // the first video stream's number
  // The first video stream's format.
  int32_t Width = 0, Height = 0;
  uint32_t BitCount = 0, Compression = 0;
  // Its frames' chunk sizes in playing order (from the index, or from the
  // movie list when there is none).
  std::vector<uint32_t> FrameBytes;
};
// Reads and checks the layout of fileName; false with a reason.
using TAviLayoutReader = bool (*)(const std::string& fileName, TAviLayout& layout, std::string& error);

// Opens fileName and its first video stream; nullptr with a reason on
// failure. A side whose system reader trusts the layout has readLayout
// check it first; the others leave it alone.
std::unique_ptr<TAviFrameSource> OpenAviFrameSource(const std::string& fileName, TAviLayoutReader readLayout,
                                                    std::string& error);

}  // namespace k4i
