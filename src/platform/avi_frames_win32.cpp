// The Windows side of the AVI frame service: AVIFile opens the file and its
// first video stream, and its frame getter decompresses each frame into a
// packed DIB through the system's codecs. Uncompressed and RLE streams are
// asked for at their own bit count (palette frames keep their palette), the
// rest at 24 bits, as the other side hands them out.
#include <windows.h>
#include <vfw.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/avi_frames.h"
#include "platform/limits.h"
#include "platform/win32_error.h"

namespace k4i {
namespace {

std::string AviFailure(const char* call, HRESULT hr) {
  switch (hr) {
    case AVIERR_NOCOMPRESSOR: return std::string(call) + " failed: no decompressor for the video codec";
    case AVIERR_FILEOPEN:
    case AVIERR_FILEREAD: return std::string(call) + " failed: cannot read the file";
    case AVIERR_BADFORMAT: return std::string(call) + " failed: not a readable AVI file";
    case AVIERR_NODATA: return std::string(call) + " failed: the file has no video stream";
    case AVIERR_MEMORY: return std::string(call) + " failed: out of memory";
    default: {
      char code[16];
      std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
      return std::string(call) + " failed (" + code + ")";
    }
  }
}

// AVIFileInit and AVIFileExit pair up per open source; the library counts them.
class TAviLibrary {
 public:
  TAviLibrary() { AVIFileInit(); }
  ~TAviLibrary() { AVIFileExit(); }
  TAviLibrary(const TAviLibrary&) = delete;
  TAviLibrary& operator=(const TAviLibrary&) = delete;
};

struct TFileRelease {
  void operator()(PAVIFILE f) const { AVIFileRelease(f); }
};
struct TStreamRelease {
  void operator()(PAVISTREAM s) const { AVIStreamRelease(s); }
};
struct TGetFrameClose {
  void operator()(PGETFRAME g) const { AVIStreamGetFrameClose(g); }
};

uint32_t Gcd(uint32_t a, uint32_t b) {
  while (b) {
    const uint32_t t = a % b;
    a = b, b = t;
  }
  return a;
}

class TAviFileSource final : public TAviFrameSource {
 public:
  ~TAviFileSource() override {
    // The frame getter, the stream and the file go before the library.
    frames_.reset();
    stream_.reset();
    file_.reset();
  }
  bool Open(const std::string& fileName, TAviLayoutReader readLayout, std::string& error);
  int32_t FrameCount() const override { return count_; }
  int64_t Scale() const override { return scale_; }
  int64_t Rate() const override { return rate_; }
  bool GetFrame(int32_t index, TPackedDib& out, std::string& error) override;

 private:
  TAviLibrary library_;
  std::unique_ptr<std::remove_pointer_t<PAVIFILE>, TFileRelease> file_;
  std::unique_ptr<std::remove_pointer_t<PAVISTREAM>, TStreamRelease> stream_;
  std::unique_ptr<std::remove_pointer_t<PGETFRAME>, TGetFrameClose> frames_;
  TAviLayout layout_;
  int32_t count_ = 0, width_ = 0, height_ = 0, bitCount_ = 24;
  bool topDown_ = false;
  LONG start_ = 0;
  int64_t scale_ = 1, rate_ = 1;
};

bool TAviFileSource::Open(const std::string& fileName, TAviLayoutReader readLayout, std::string& error) {
  // AVIFile's reader trusts the file's chunk sizes and counts: the layout is
  // checked before it opens the file.
  if (!readLayout) {
    error = "no check of the file's layout";
    return false;
  }
  if (!readLayout(fileName, layout_, error)) return false;
  if (layout_.VideoStream < 0) {
    error = "the file has no video stream";
    return false;
  }
  PAVIFILE file = nullptr;
  HRESULT hr = AVIFileOpenA(&file, fileName.c_str(), OF_READ | OF_SHARE_DENY_WRITE, nullptr);
  if (hr != AVIERR_OK || !file) {
    error = AviFailure("AVIFileOpen", hr);
    return false;
  }
  file_.reset(file);
  PAVISTREAM stream = nullptr;
  hr = AVIFileGetStream(file, &stream, streamtypeVIDEO, 0);
  if (hr != AVIERR_OK || !stream) {
    error = "the file has no video stream";
    return false;
  }
  stream_.reset(stream);
  AVISTREAMINFOA info{};
  hr = AVIStreamInfoA(stream, &info, sizeof info);
  if (hr != AVIERR_OK) {
    error = AviFailure("AVIStreamInfo", hr);
    return false;
  }
  if (info.dwLength == 0 || info.dwLength > 0x7FFFFFFF) {
    error = "the video stream has no frames";
    return false;
  }
  if (info.dwScale == 0 || info.dwRate == 0) {
    error = "the video stream has no frame rate";
    return false;
  }
  // Frames are asked for at start + index. Some readers take the length
  // for the end position and stop (an assertion) past it, so frames are
  // only asked for below start + length and below the length itself.
  if (info.dwStart >= info.dwLength) {
    error = "the video stream starts after its end";
    return false;
  }
  count_ = static_cast<int32_t>(info.dwLength);
  start_ = static_cast<LONG>(info.dwStart);
  // The time unit in lowest terms, as the other side gives it.
  const uint32_t g = Gcd(info.dwScale, info.dwRate);
  scale_ = info.dwScale / g, rate_ = info.dwRate / g;

  // The stream's own format: its frame size and bit count.
  LONG formatSize = 0;
  hr = AVIStreamReadFormat(stream, AVIStreamStart(stream), nullptr, &formatSize);
  if (hr != AVIERR_OK || formatSize < static_cast<LONG>(sizeof(BITMAPINFOHEADER)) || formatSize > (1 << 20)) {
    error = "the video stream has no readable format";
    return false;
  }
  std::vector<uint8_t> format(static_cast<size_t>(formatSize));
  hr = AVIStreamReadFormat(stream, AVIStreamStart(stream), format.data(), &formatSize);
  if (hr != AVIERR_OK) {
    error = AviFailure("AVIStreamReadFormat", hr);
    return false;
  }
  BITMAPINFOHEADER own;
  std::memcpy(&own, format.data(), sizeof own);
  const int64_t w = own.biWidth, h = own.biHeight < 0 ? -static_cast<int64_t>(own.biHeight) : own.biHeight;
  if (w <= 0 || h <= 0) {
    error = "the video stream has no frame size";
    return false;
  }
  std::string refusal = PixelLimitRefusal("AVI frame", w, h);
  if (!refusal.empty()) {
    error = refusal;
    return false;
  }
  width_ = static_cast<int32_t>(w), height_ = static_cast<int32_t>(h);
  if (w != layout_.Width || own.biHeight != layout_.Height) {
    error = "the video stream's format differs from its header";
    return false;
  }
  const unsigned bpp = own.biBitCount;
  const bool raw = own.biCompression == BI_RGB;
  const bool rle = (own.biCompression == BI_RLE8 && bpp == 8) || (own.biCompression == BI_RLE4 && bpp == 4);
  if (raw && (bpp == 1 || bpp == 4 || bpp == 8 || bpp == 16 || bpp == 24 || bpp == 32)) bitCount_ = static_cast<int32_t>(bpp);
  else if (raw && bpp == 15) bitCount_ = 16;
  else if (rle) bitCount_ = static_cast<int32_t>(bpp);
  else bitCount_ = 24;
  // Top-down frames are asked for top-down: turning them over is not every
  // system's decompression path.
  topDown_ = raw && own.biHeight < 0;

  BITMAPINFOHEADER wanted{};
  wanted.biSize = sizeof wanted;
  wanted.biWidth = width_;
  wanted.biHeight = topDown_ ? -height_ : height_;
  wanted.biPlanes = 1;
  wanted.biBitCount = static_cast<WORD>(bitCount_);
  wanted.biCompression = BI_RGB;
  PGETFRAME frames = AVIStreamGetFrameOpen(stream, &wanted);
  if (!frames && bitCount_ != 24) {
    // A decompressor that cannot give the stream's own depth gives 24 bits.
    bitCount_ = wanted.biBitCount = 24;
    frames = AVIStreamGetFrameOpen(stream, &wanted);
  }
  if (!frames) {
    // Or the depth it chooses itself; the frames say which.
    bitCount_ = 0;
    frames = AVIStreamGetFrameOpen(stream, nullptr);
  }
  if (!frames) {
    char fourcc[5] = {0, 0, 0, 0, 0};
    std::memcpy(fourcc, &info.fccHandler, 4);
    for (char& c : fourcc) c = (c >= 32 && c < 127) ? c : (c ? '?' : 0);
    error = std::string("no decompressor for the video codec ") + (fourcc[0] ? fourcc : "(none)");
    return false;
  }
  frames_.reset(frames);
  return true;
}

bool TAviFileSource::GetFrame(int32_t index, TPackedDib& out, std::string& error) {
  if (index < 0 || index >= count_ - start_ || static_cast<size_t>(index) >= layout_.FrameBytes.size()) {
    error = "the frame is missing from the file";
    return false;
  }
  // An uncompressed frame's chunk must hold the whole picture: the reader
  // copies the picture's size from it.
  if (layout_.Compression == BI_RGB) {
    const int64_t rowBytes = ((static_cast<int64_t>(width_) * layout_.BitCount + 31) / 32) * 4;
    if (layout_.FrameBytes[static_cast<size_t>(index)] < rowBytes * height_) {
      error = "the frame is shorter than its picture";
      return false;
    }
  }
  const auto* block = static_cast<const uint8_t*>(AVIStreamGetFrame(frames_.get(), start_ + index));
  if (!block) {
    error = "the frame cannot be decoded";
    return false;
  }
  // The block is the decompressor's packed DIB of the format asked for: its
  // header must say that format, and the palette and bits are read no
  // further than the header's own sizes allow.
  BITMAPINFOHEADER bih;
  std::memcpy(&bih, block, sizeof bih);
  if (bih.biSize >= sizeof(BITMAPINFOHEADER) &&
      (bih.biWidth != width_ || (bih.biHeight != height_ && bih.biHeight != -height_))) {
    const int64_t h = bih.biHeight < 0 ? -static_cast<int64_t>(bih.biHeight) : bih.biHeight;
    error = "the decoded frame is " + std::to_string(bih.biWidth) + " x " + std::to_string(h) +
            " pixels, the stream header says " + std::to_string(width_) + " x " + std::to_string(height_);
    return false;
  }
  if (bih.biSize < sizeof(BITMAPINFOHEADER) || bih.biSize > 1024 ||
      (bitCount_ ? bih.biBitCount != bitCount_
                 : bih.biBitCount != 8 && bih.biBitCount != 16 && bih.biBitCount != 24 && bih.biBitCount != 32) ||
      (bih.biCompression != BI_RGB && bih.biCompression != BI_BITFIELDS)) {
    error = "the decompressor gave a frame of another format";
    return false;
  }
  const int32_t bitCount = bih.biBitCount;
  out.Width = width_, out.Height = height_, out.BitCount = bitCount;
  out.Palette.clear();
  const uint8_t* at = block + bih.biSize;
  if (bitCount <= 8) {
    const uint32_t entries = 1u << bitCount;
    const uint32_t used = bih.biClrUsed ? bih.biClrUsed : entries;
    if (used > entries) {
      error = "the frame's palette has more entries than its bit count allows";
      return false;
    }
    out.Palette.assign(entries, 0);
    for (uint32_t i = 0; i < used; ++i) {
      const uint8_t* q = at + 4 * i;  // RGBQUAD: blue, green, red, reserved
      out.Palette[i] = (static_cast<uint32_t>(q[2]) << 16) | (q[1] << 8) | q[0];
    }
    at += 4 * used;
  } else if (bih.biCompression == BI_BITFIELDS) {
    // Three masks; only the standard 5-5-5 and 8-8-8 layouts are taken as is.
    uint32_t masks[3];
    std::memcpy(masks, at, sizeof masks);
    const bool standard = bitCount == 16 ? masks[0] == 0x7C00 && masks[1] == 0x03E0 && masks[2] == 0x001F
                                          : masks[0] == 0xFF0000 && masks[1] == 0xFF00 && masks[2] == 0xFF;
    if (!standard) {
      error = "the decompressor gave a frame with unusual channel masks";
      return false;
    }
    at += sizeof masks;
  }
  const int64_t rowBytes = out.RowBytes();
  const int64_t imageBytes = rowBytes * height_;
  if (bih.biSizeImage != 0 && bih.biSizeImage < imageBytes) {
    error = "the decompressor's frame is shorter than its size";
    return false;
  }
  out.Bits.resize(static_cast<size_t>(imageBytes));
  if (bih.biHeight > 0) {
    std::memcpy(out.Bits.data(), at, static_cast<size_t>(imageBytes));
  } else {
    // Top-down rows: turned over into the bottom-up order of the interface.
    for (int32_t y = 0; y < height_; ++y)
      std::memcpy(out.Bits.data() + rowBytes * (height_ - 1 - y), at + rowBytes * y, static_cast<size_t>(rowBytes));
  }
  return true;
}

}  // namespace

std::unique_ptr<TAviFrameSource> OpenAviFrameSource(const std::string& fileName, TAviLayoutReader readLayout,
                                                    std::string& error) {
  auto source = std::make_unique<TAviFileSource>();
  if (!source->Open(fileName, readLayout, error)) return nullptr;
  return source;
}

}  // namespace k4i
