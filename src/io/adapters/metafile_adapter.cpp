// Metafile import: the platform's metafile service renders the file at the
// size the rules below choose, onto the component's background colour and,
// for the alpha channel, a second time onto a key colour.
#include <algorithm>
#include <cstring>

#include "codec_api/file_types.h"
#include "io/io_component.h"
#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/limits.h"
#include "platform/system.h"
#include "codecs/metafile/metafile_renderer.h"

namespace k4i {
namespace {

// Limit for the longer side in pixels; a larger picture is scaled down to it rather than refused.
constexpr int64_t kMaxSide = 16000;
// Red 3, green 2, blue 1: a colour metafiles hardly ever draw.
constexpr uint32_t kKeyColour = 0x030201;

std::vector<uint8_t> ReadWholeFile(const std::string& fileName) {
  TFileStream f(fileName, TFileMode::fmOpenRead);  // an open error propagates
  const int64_t size = f.Size();
  // The limit is inclusive: exactly 2 GiB passes, one byte more throws.
  if (size > (int64_t{1} << 31)) throw EFileError("cannot read \"" + fileName + "\": the file is larger than 2 GiB");
  std::vector<uint8_t> bytes(static_cast<size_t>(std::max<int64_t>(size, 0)));
  size_t at = 0;
  while (at < bytes.size()) {
    // Read takes a 32-bit count, so a request is capped at 1 GiB and larger files need several
    // rounds.
    const int32_t n = f.Read(bytes.data() + at, static_cast<int32_t>(std::min<size_t>(bytes.size() - at, 1 << 30)));
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  // If the stream ended early, the unread tail is cut off, so the parser sees only bytes that were
  // read.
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

  // Unpainted areas show the component's background. A system colour is
  // resolved first; the container's own one (the button face, on which it
  // also composites PNG sources) gives white, as metafile viewers show a
  // picture that paints no background of its own.
  const TColor host = Background();
  const auto bg = static_cast<uint32_t>(host == clBtnFace ? clWhite : ColorToRgb(host));
  // TColor holds red in its low byte; the canvas takes 0x00RRGGBB.
  const uint32_t background = ((bg & 0xFF) << 16) | (bg & 0xFF00) | ((bg >> 16) & 0xFF);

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
  TIEBitmap& image = *IEBitmap();
  image.AllocImage(static_cast<int32_t>(w), static_cast<int32_t>(h), ie24Rgb);
  image.DropAlpha();
  if (image.Width() != w || image.Height() != h) return fail("no memory for " + std::to_string(w) + " x " + std::to_string(h) + " pixels");

  // The picture is drawn in bands of rows straight into the bitmap (and,
  // for the alpha channel, a second time onto the key colour), so that a
  // large picture costs its bitmap and one band; the records are walked
  // once per band, each band drawing only its own rows.
  constexpr int64_t kBandPixels = int64_t{1} << 24;
  const int64_t bandRows = w * h <= kBandPixels ? h : std::max<int64_t>(8, kBandPixels / w / 8 * 8);
  std::vector<uint32_t> pixels(static_cast<size_t>(w * bandRows));
  TIEBitmap* alpha = nullptr;
  for (int pass = 0; pass < (withAlpha ? 2 : 1); ++pass) {
    if (pass == 1) {
      alpha = image.GetAlpha();
      if (!alpha || alpha->Width() != w || alpha->Height() != h) break;
    }
    metafile::TDrawBudget budget(static_cast<int32_t>(w), static_cast<int32_t>(h));
    for (int64_t top = 0; top < h; top += bandRows) {
      const int64_t rows = std::min(bandRows, h - top);
      std::fill(pixels.begin(), pixels.begin() + static_cast<ptrdiff_t>(w * rows), pass == 0 ? background : kKeyColour);
      if (!mf->RenderRows(pixels.data(), static_cast<int32_t>(w), static_cast<int32_t>(h), static_cast<int32_t>(top),
                          static_cast<int32_t>(rows), budget, error))
        return fail(error);
      for (int64_t y = 0; y < rows; ++y) {
        const uint32_t* src = pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(w);
        if (pass == 0) {
          uint8_t* row = image.GetRow(static_cast<int32_t>(top + y));
          for (int64_t x = 0; x < w; ++x) {
            row[3 * x] = static_cast<uint8_t>(src[x]);
            row[3 * x + 1] = static_cast<uint8_t>(src[x] >> 8);
            row[3 * x + 2] = static_cast<uint8_t>(src[x] >> 16);
          }
        } else {
          uint8_t* row = alpha->GetRow(static_cast<int32_t>(top + y));
          for (int64_t x = 0; x < w; ++x) row[x] = (src[x] & 0xFFFFFF) == kKeyColour ? 0 : 255;
        }
      }
    }
  }
  UpdateView();
  DoFinishWork();
}

}  // namespace k4i
