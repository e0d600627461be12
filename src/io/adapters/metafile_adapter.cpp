// Metafile import: the platform's metafile service renders the file at the
// size the rules below choose, onto the component's background colour and,
// for the alpha channel, a second time onto a key colour.
#include <algorithm>
#include <cstring>

#include "image/dib_bitmap.h"
#include "codec_api/file_types.h"
#include "io/io_component.h"
#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/limits.h"
#include "codecs/metafile/metafile_renderer.h"

namespace k4i {
namespace {

constexpr int64_t kMaxSide = 16000;
// Red 3, green 2, blue 1: a colour metafiles hardly ever draw.
constexpr uint32_t kKeyColour = 0x030201;

std::vector<uint8_t> ReadWholeFile(const std::string& fileName) {
  TFileStream f(fileName, TFileMode::fmOpenRead);  // an open error propagates
  const int64_t size = f.Size();
  if (size > (int64_t{1} << 31)) throw EFileError("cannot read \"" + fileName + "\": the file is larger than 2 GiB");
  std::vector<uint8_t> bytes(static_cast<size_t>(std::max<int64_t>(size, 0)));
  size_t at = 0;
  while (at < bytes.size()) {
    const int32_t n = f.Read(bytes.data() + at, static_cast<int32_t>(std::min<size_t>(bytes.size() - at, 1 << 30)));
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  bytes.resize(at);
  return bytes;
}

}  // namespace

void DOdereVaRO::ImportMetafile(const std::string& fileName, int32_t width, int32_t height, bool withAlpha) {
  if (StartAsyncIfNeeded([this, fileName, width, height, withAlpha] { ImportMetafile(fileName, width, height, withAlpha); }))
    return;
  Aborting = false;
  if (width == 0 || height == 0 || !PrepareBitmap()) return DoFinishWork();
  TIOParamsVals& p = Params();
  p.ResetInfo();
  auto fail = [&](const std::string& reason) {
    Aborting = true;
    SetLastErrorText("cannot read \"" + fileName + "\" as a metafile: " + reason);
    DoFinishWork();
  };
  std::string error;
  std::unique_ptr<TMetafile> mf = LoadMetafile(ReadWholeFile(fileName), error);
  if (!mf) return fail(error);
  const int64_t mw = mf->Width(), mh = mf->Height();
  int64_t w, h;
  if (width >= 0 && height >= 0) {
    w = width, h = height;
  } else if (width < 0 && height >= 0) {
    h = height, w = mh != 0 ? height * mw / mh : 0;
  } else if (height < 0 && width >= 0) {
    w = width, h = mw != 0 ? width * mh / mw : 0;
  } else {
    w = mw, h = mh;
  }
  if (w <= 0 || h <= 0) return fail("its size is " + std::to_string(w) + " x " + std::to_string(h) + " pixels");
  if (w > kMaxSide || h > kMaxSide) {
    if (w >= h) h = std::max<int64_t>(1, h * kMaxSide / w), w = kMaxSide;
    else w = std::max<int64_t>(1, w * kMaxSide / h), h = kMaxSide;
  }
  const std::string refusal = PixelLimitRefusal("metafile", w, h);
  if (!refusal.empty()) return fail(refusal);

  // TColor holds red in its low byte; the canvas takes 0x00RRGGBB.
  const auto bg = static_cast<uint32_t>(Background());
  const uint32_t background = ((bg & 0xFF) << 16) | (bg & 0xFF00) | ((bg >> 16) & 0xFF);
  const size_t count = static_cast<size_t>(w * h);
  std::vector<uint32_t> pixels(count, background);
  if (!mf->Render(pixels.data(), static_cast<int32_t>(w), static_cast<int32_t>(h), error)) return fail(error);

  TIEDibbitmap dib;
  dib.AllocImage(static_cast<int32_t>(w), static_cast<int32_t>(h), ie24Rgb);
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* row = dib.GetRow(y);
    const uint32_t* src = pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(w);
    for (int32_t x = 0; x < w; ++x) {
      row[3 * x] = static_cast<uint8_t>(src[x]);
      row[3 * x + 1] = static_cast<uint8_t>(src[x] >> 8);
      row[3 * x + 2] = static_cast<uint8_t>(src[x] >> 16);
    }
  }
  p.FileName = fileName;
  p.FileType = mf->Kind() == TMetafileKind::Emf ? file_type::Emf : file_type::Wmf;
  p.BitsPerSample = 8;
  p.SamplesPerPixel = 3;
  p.Width = static_cast<int32_t>(w);
  p.Height = static_cast<int32_t>(h);
  p.SetDpiX(DefaultDpiX);
  p.SetDpiY(DefaultDpiY);
  p.FreeColorMap();
  if (AttachedView()) AttachedView()->SetDpi(p.DpiX(), p.DpiY());
  IEBitmap()->LoadFromDib(dib);
  IEBitmap()->DropAlpha();

  if (withAlpha) {
    std::fill(pixels.begin(), pixels.end(), kKeyColour);
    if (!mf->Render(pixels.data(), static_cast<int32_t>(w), static_cast<int32_t>(h), error)) return fail(error);
    TIEBitmap* alpha = IEBitmap()->GetAlpha();
    if (alpha && alpha->Width() == w && alpha->Height() == h) {
      for (int32_t y = 0; y < h; ++y) {
        uint8_t* row = alpha->GetRow(y);
        const uint32_t* src = pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(w);
        for (int32_t x = 0; x < w; ++x) row[x] = (src[x] & 0xFFFFFF) == kKeyColour ? 0 : 255;
      }
    }
  }
  UpdateView();
  DoFinishWork();
}

}  // namespace k4i
