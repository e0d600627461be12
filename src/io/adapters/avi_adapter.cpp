// AVI frame import: the platform's AVI service hands out a packed DIB, which
// is drawn into a 24-bit TIEDibbitmap as a DIB would be drawn on a device.
#include <algorithm>
#include <cstring>

#include "image/dib_bitmap.h"
#include "codec_api/file_types.h"
#include "codecs/avi/avi_layout.h"
#include "io/io_component.h"
#include "platform/avi_frames.h"
#include "platform/last_error.h"

namespace k4i {
namespace {

void PutTriple(uint8_t* p, uint32_t rgb) {
  p[0] = static_cast<uint8_t>(rgb);
  p[1] = static_cast<uint8_t>(rgb >> 8);
  p[2] = static_cast<uint8_t>(rgb >> 16);
}

// The packed DIB's size and bits were produced by our own service, but are
// checked again so that a Windows side handing out a short buffer is safe.
bool DibToRgb24(const TPackedDib& dib, TIEDibbitmap& out) {
  const int64_t rowBytes = dib.RowBytes();
  if (dib.Width <= 0 || dib.Height <= 0 || rowBytes <= 0 ||
      static_cast<int64_t>(dib.Bits.size()) < rowBytes * dib.Height)
    return false;
  if (dib.BitCount <= 8 && dib.Palette.size() < (size_t{1} << dib.BitCount)) return false;
  out.AllocImage(dib.Width, dib.Height, ie24Rgb);
  if (out.Width() != dib.Width || out.Height() != dib.Height) return false;
  for (int32_t y = 0; y < dib.Height; ++y) {
    // DIB rows are bottom-up: row y from the top is stored at Height - 1 - y.
    const uint8_t* src = dib.Bits.data() + rowBytes * (dib.Height - 1 - y);
    uint8_t* dst = out.GetRow(y);
    for (int32_t x = 0; x < dib.Width; ++x, dst += 3) {
      switch (dib.BitCount) {
        case 1: PutTriple(dst, dib.Palette[(src[x >> 3] >> (7 - (x & 7))) & 1]); break;
        case 4: PutTriple(dst, dib.Palette[(src[x >> 1] >> ((x & 1) ? 0 : 4)) & 15]); break;
        case 8: PutTriple(dst, dib.Palette[src[x]]); break;
        case 16: {
          const unsigned v = src[2 * x] | (src[2 * x + 1] << 8);
          // 5-bit channels widened as GDI does: the top bits repeated below.
          const unsigned r = (v >> 10) & 31, g = (v >> 5) & 31, b = v & 31;
          dst[0] = static_cast<uint8_t>((b << 3) | (b >> 2));
          dst[1] = static_cast<uint8_t>((g << 3) | (g >> 2));
          dst[2] = static_cast<uint8_t>((r << 3) | (r >> 2));
          break;
        }
        case 24: std::memcpy(dst, src + 3 * x, 3); break;
        case 32: std::memcpy(dst, src + 4 * x, 3); break;
        default: return false;
      }
    }
  }
  return true;
}

}  // namespace

// The component's open AVI file (between OpenAviFile and CloseAviFile).
struct DOdereVaRO::AviState {
  std::unique_ptr<TAviFrameSource> Source;
};

void DOdereVaRO::TAviStateDeleter::operator()(AviState* a) const { delete a; }

int32_t DOdereVaRO::OpenAviFile(const std::string& fileName) {
  CloseAviFile();
  Params().AviFrameCount = 0;
  Params().FileName = fileName;
  Params().FileType = file_type::None;
  std::string error;
  auto source = OpenAviFrameSource(fileName, error);
  if (!source) {
    Aborting = true;
    SetLastErrorText("cannot read \"" + fileName + "\" as AVI: " + error);
    return 0;
  }
  avi_.reset(new AviState{std::move(source)});
  Params().AviFrameCount = avi_->Source->FrameCount();
  Params().AviFrameDelay = 0;
  return Params().AviFrameCount;
}

void DOdereVaRO::LoadAviFrame(int32_t index) {
  if (StartAsyncIfNeeded([this, index] { LoadAviFrame(index); })) return;
  Aborting = false;
  TAviFrameSource* source = avi_ ? avi_->Source.get() : nullptr;
  if (PrepareBitmap() && source && index >= 0 && index < source->FrameCount()) {
    TPackedDib dib;
    std::string error;
    TIEDibbitmap frame;
    if (!source->GetFrame(index, dib, error) || !DibToRgb24(dib, frame)) {
      Aborting = true;
      SetLastErrorText("cannot read frame " + std::to_string(index) + " of \"" + Params().FileName +
                       "\": " + (error.empty() ? "the frame is damaged" : error));
    } else {
      TIOParamsVals& p = Params();
      p.AviFrameCount = source->FrameCount();
      p.AviFrameDelay = static_cast<int32_t>(std::clamp<int64_t>(1000 * source->Scale() / source->Rate(), 0, 0x7FFFFFFF));
      IEBitmap()->LoadFromDib(frame);
      switch (dib.BitCount) {
        case 1: case 4: case 8: p.BitsPerSample = dib.BitCount; p.SamplesPerPixel = 1; break;
        case 15: p.BitsPerSample = 5; p.SamplesPerPixel = 3; break;
        default: p.BitsPerSample = 8; p.SamplesPerPixel = 3; break;
      }
      p.SetDpiX(DefaultDpiX);
      p.SetDpiY(DefaultDpiY);
      p.Width = dib.Width;
      p.Height = dib.Height;
      p.FreeColorMap();
      UpdateView();
    }
  }
  DoFinishWork();
}

void DOdereVaRO::CloseAviFile() { avi_.reset(); }

}  // namespace k4i
