// Composition of a GIF animation's frames up to GifImageIndex on a canvas of
// the logical screen's size.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codecs/gif/gif_frames.h"

#include "codecs/gif/gif.h"
#include "color/palette.h"
#include "platform/last_error.h"
#include "platform/limits.h"

namespace k4i {

namespace {

struct TRect {
  int32_t x = 0, y = 0, w = 0, h = 0;
};

// Brings an ie1Bit or palette bitmap to ie24Rgb, keeping its alpha channel.
void PromoteTo24(TIEBitmap& b) {
  if (b.Format() == ie24Rgb || b.Empty()) return;
  const int32_t w = b.Width(), h = b.Height();
  TIEBitmap tmp;
  tmp.AllocImage(w, h, ie24Rgb);
  TRGB lut[256];
  for (int32_t i = 0; i < 256; ++i) lut[i] = b.PaletteEntry(i);
  const TIEPixelFormat f = b.Format();
  std::vector<uint8_t> row(static_cast<size_t>(b.RowBytes()));
  for (int32_t y = 0; y < h; ++y) {
    std::memcpy(row.data(), b.GetRow(y), row.size());
    uint8_t* d = tmp.GetRow(y);
    for (int32_t x = 0; x < w; ++x) {
      TRGB c = f == ie1Bit ? (GetBit(row.data(), x) ? TRGB{255, 255, 255} : TRGB{0, 0, 0}) : lut[row[x]];
      std::memcpy(d + x * 3, &c, 3);
    }
  }
  if (b.HasAlpha()) tmp.GetAlpha()->CopyFrom(*b.AlphaChannel());
  b.CopyFrom(tmp);
}

bool SamePalette(TIEBitmap& a, TIEBitmap& b) {
  for (int32_t i = 0; i < 256; ++i)
    if (a.PaletteEntry(i) != b.PaletteEntry(i)) return false;
  return true;
}

// Fills a rectangle (clipped to the bitmap) with a colour and its alpha.
void FillRect(TIEBitmap& b, TRect r, const TRGB& color, uint8_t alphaValue) {
  const int32_t x0 = std::max(r.x, 0), y0 = std::max(r.y, 0);
  const int32_t x1 = std::min<int64_t>(static_cast<int64_t>(r.x) + r.w, b.Width());
  const int32_t y1 = std::min<int64_t>(static_cast<int64_t>(r.y) + r.h, b.Height());
  if (x0 >= x1 || y0 >= y1) return;
  const TIEPixelFormat f = b.Format();
  uint8_t index = 0;
  if (f == ie8Palette) {
    TRGB pal[256];
    for (int32_t i = 0; i < 256; ++i) pal[i] = b.PaletteEntry(i);
    index = static_cast<uint8_t>(NearestPaletteIndex(pal, 256, color));
  }
  if (f == ie24Rgb) {
    // One span filled pixel by pixel, then copied into every row (a row
    // pointer may not outlive the next GetRow, so the span is our own).
    std::vector<uint8_t> span(static_cast<size_t>(x1 - x0) * 3);
    for (size_t i = 0; i < span.size(); i += 3) span[i] = color.b, span[i + 1] = color.g, span[i + 2] = color.r;
    for (int32_t y = y0; y < y1; ++y) std::memcpy(b.GetRow(y) + static_cast<size_t>(x0) * 3, span.data(), span.size());
  } else {
    for (int32_t y = y0; y < y1; ++y) {
      uint8_t* d = b.GetRow(y);
      if (f == ie1Bit) {
        for (int32_t x = x0; x < x1; ++x) SetBit(d, x, GrayOf(color) >= 128);
      } else {
        std::memset(d + x0, index, static_cast<size_t>(x1 - x0));
      }
    }
  }
  TIEBitmap* a = b.GetAlpha();
  for (int32_t y = y0; y < y1; ++y) std::memset(a->GetRow(y) + x0, alphaValue, static_cast<size_t>(x1 - x0));
}

// Grows the canvas to w x h; new area gets the background colour, opaque.
void GrowCanvas(TIEBitmap& canvas, int32_t w, int32_t h, const TRGB& bg) {
  const int32_t ow = canvas.Width(), oh = canvas.Height();
  if (ow >= w && oh >= h) return;
  w = std::max(w, ow);
  h = std::max(h, oh);
  TIEBitmap old;
  old.CopyFrom(canvas);
  canvas.AllocImage(w, h, old.Format());
  for (int32_t i = 0; i < 256; ++i) canvas.SetPaletteEntry(i, old.PaletteEntry(i));
  FillRect(canvas, TRect{0, 0, w, h}, bg, 255);
  old.CopyRect(canvas, 0, 0, 0, 0, ow, oh);
  old.AlphaChannel()->CopyRect(*canvas.GetAlpha(), 0, 0, 0, 0, ow, oh);
}

// Draws the frame at (left, top) through its alpha; the canvas alpha becomes
// the frame's alpha over what was there.
void DrawFrame(TIEBitmap& canvas, TIEBitmap& frame, int32_t left, int32_t top) {
  const int32_t fw = frame.Width(), fh = frame.Height();
  const int32_t x0 = std::max(0, -left), y0 = std::max(0, -top);
  const int32_t x1 = std::min<int64_t>(fw, static_cast<int64_t>(canvas.Width()) - left);
  const int32_t y1 = std::min<int64_t>(fh, static_cast<int64_t>(canvas.Height()) - top);
  if (x0 >= x1 || y0 >= y1) return;
  const TIEPixelFormat f = canvas.Format();
  TIEBitmap* fa = frame.GetAlpha();
  TIEBitmap* ca = canvas.GetAlpha();
  std::vector<uint8_t> src(static_cast<size_t>(frame.RowBytes()));
  std::vector<uint8_t> srcAlpha(static_cast<size_t>(fw));
  for (int32_t y = y0; y < y1; ++y) {
    std::memcpy(src.data(), frame.GetRow(y), src.size());
    std::memcpy(srcAlpha.data(), fa->GetRow(y), srcAlpha.size());
    uint8_t* d = canvas.GetRow(y + top);
    for (int32_t x = x0; x < x1; ++x) {
      const uint32_t a = srcAlpha[static_cast<size_t>(x)];
      if (a == 0) continue;
      const int32_t cx = x + left;
      if (f == ie24Rgb) {
        uint8_t* p = d + cx * 3;
        const uint8_t* s = src.data() + x * 3;
        if (a == 255) std::memcpy(p, s, 3);
        else
          for (int k = 0; k < 3; ++k) p[k] = static_cast<uint8_t>((s[k] * a + p[k] * (255 - a) + 127) / 255);
      } else if (a >= 128) {
        if (f == ie1Bit) SetBit(d, cx, GetBit(src.data(), x));
        else d[cx] = src[static_cast<size_t>(x)];
      }
    }
    uint8_t* cr = ca->GetRow(y + top);
    for (int32_t x = x0; x < x1; ++x) {
      const uint32_t a = srcAlpha[static_cast<size_t>(x)];
      uint8_t& c = cr[x + left];
      c = static_cast<uint8_t>(a + (c * (255 - a) + 127) / 255);
    }
  }
}

}  // namespace

int32_t ComposeGifFrames(TStream& stream, TIEBitmap& target, TIOParamsVals& p, TProgressRec& progress) {
  const int64_t start = stream.Position();
  const int32_t wanted = p.GifImageIndex;
  int32_t n = 0;
  TIEBitmap canvas;
  TRect prevRect;
  uint8_t prevDisposal = 0;
  std::unique_ptr<TIEBitmap> previous;
  for (int32_t i = 0;; ++i) {
    stream.SetPosition(start);
    p.GifImageIndex = i;
    // The first frame goes straight into the target: a single image needs no copy.
    std::unique_ptr<TIEBitmap> own;
    if (i > 0) own = std::make_unique<TIEBitmap>();
    TIEBitmap& frame = i == 0 ? target : *own;
    std::unique_ptr<TIEMask> mask;
    ReadGifStream(stream, frame, n, p, progress, false, mask, false);
    if (p.DpiX() < 2) p.SetDpiX(DefaultDpiX);
    if (p.DpiY() < 2) p.SetDpiY(DefaultDpiY);
    if (progress.Aborted()) break;
    if (n == 0) {
      progress.Abort();
      SetLastErrorText("GIF file holds no image");
      break;
    }
    if (mask)
      if (TIEBitmap* a = frame.GetAlpha()) a->AlphaFromMask(mask.get());
    if (n > 1) {
      // The canvas only grows: a wide frame and then a tall one make it wide
      // and tall, so the limit is checked on the grown size.
      const int32_t sw = std::max({p.GifScreenWidth, frame.Width(), canvas.Width()});
      const int32_t sh = std::max({p.GifScreenHeight, frame.Height(), canvas.Height()});
      const TRGB bg = p.GifBackgroundColor;
      // The logical screen needs no image data, so only the limits bound it.
      const std::string refusal = PixelLimitRefusal("GIF", sw, sh);
      if (!refusal.empty() || !CheckedImageSize(sw, sh, 24)) {
        progress.Abort();
        SetLastErrorText(!refusal.empty() ? refusal
                                          : "GIF screen of " + std::to_string(sw) + " x " + std::to_string(sh) +
                                                " pixels is too large (its bitmap would reach 2 GiB)");
        break;
      }
      if (prevDisposal == 2) FillRect(canvas, prevRect, bg, 0);
      // Restore to previous: the canvas as it was before that frame.
      if (prevDisposal == 3 && previous) canvas.CopyFrom(*previous);
      previous.reset();
      if (canvas.Empty()) {
        canvas.AllocImage(sw, sh, frame.Format());
        for (int32_t k = 0; k < 256; ++k) canvas.SetPaletteEntry(k, frame.PaletteEntry(k));
        FillRect(canvas, TRect{0, 0, sw, sh}, bg, 0);
      } else if (canvas.Format() != frame.Format() ||
                 (frame.Format() == ie8Palette && !SamePalette(canvas, frame))) {
        // Frames of different kinds or palettes meet in 24 bits.
        PromoteTo24(canvas);
        PromoteTo24(frame);
      }
      GrowCanvas(canvas, sw, sh, bg);
      if (p.GifDisposal == 3 && i < wanted) {
        previous = std::make_unique<TIEBitmap>();
        previous->SetLocationField(ieMemory);
        previous->CopyFrom(canvas);
      }
      DrawFrame(canvas, frame, p.GifLeft, p.GifTop);
      prevRect = TRect{p.GifLeft, p.GifTop, frame.Width(), frame.Height()};
      prevDisposal = p.GifDisposal;
      target.CopyFrom(canvas);
    }
    progress.Report(static_cast<int32_t>(static_cast<int64_t>(i) * 100 / n));
    if (i >= wanted || i + 1 >= n) break;
  }
  p.GifImageIndex = wanted;
  return n;
}

TRGB GifDisplayBackground(const TIOParamsVals& p) {
  return p.GifHasTransparency ? p.GifTransparentColor : p.GifBackgroundColor;
}

}  // namespace k4i
