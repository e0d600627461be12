// Frames of AVI files: the platform's AVI file service behind one interface.
// The Linux side decodes through FFmpeg; a Windows side would sit on AVIFile.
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

// Opens fileName and its first video stream; nullptr with a reason on failure.
std::unique_ptr<TAviFrameSource> OpenAviFrameSource(const std::string& fileName, std::string& error);

}  // namespace k4i
