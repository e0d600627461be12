// GIF container: header, colour tables, extensions and image descriptors.
// GIF colour tables hold red, green, blue; ColorTriple holds blue, green,
// red, so every entry is swapped on the way in and out.
#include "codecs/gif/gif.h"
#include "image/byte_order.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "codecs/gif/gif_lzw.h"
#include "color/palette.h"
#include "color/quantizer.h"
#include "codec_api/lzw_functions.h"
#include "platform/bounded_reader.h"
#include "platform/last_error.h"
#include "platform/limits.h"

namespace k4i {

namespace {

// Comments are kept up to these caps; the rest of a comment flood is skipped.
constexpr size_t kMaxCommentLines = 4096;
constexpr size_t kMaxCommentBytes = 256 << 10;

// Reads count entries (count <= 256). The array always has 256 entries, so
// any index byte is in bounds. False when the file ends inside the table.
bool ReadColorTable(TBoundedReader& r, TRGB (&table)[256], int32_t count, const char* field) {
  uint8_t raw[768] = {};
  const bool whole = r.Bytes(raw, count * 3, field);
  for (int32_t i = 0; i < 256; ++i) table[i] = TRGB{raw[i * 3 + 2], raw[i * 3 + 1], raw[i * 3]};
  return whole;
}

// Skips length-prefixed sub-blocks up to a zero length or the end of the data.
void SkipSubBlocks(TBoundedReader& r) {
  while (!r.AtEnd()) {
    const uint8_t len = r.U8("sub-block length");
    if (len == 0 || !r.Skip(len, "sub-block")) return;
  }
}

void ReadComments(TBoundedReader& r, std::vector<std::string>& comments) {
  uint8_t block[256];
  size_t kept = 0;
  for (const std::string& c : comments) kept += c.size();
  while (!r.AtEnd()) {
    if (comments.size() >= kMaxCommentLines || kept >= kMaxCommentBytes) return SkipSubBlocks(r);
    const uint8_t len = r.U8("comment length");
    if (len == 0 || !r.Bytes(block, len, "comment")) return;
    size_t n = len;
    const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(block, 0, n));
    if (nul) n = static_cast<size_t>(nul - block);
    if (n > 0) {
      comments.emplace_back(reinterpret_cast<const char*>(block), n);
      kept += n;
    }
  }
}

// Empty when the bytes left can hold w x h pixels of LZW data; otherwise
// why not. Checked before the index buffer is allocated, so a tiny file
// cannot claim gigabytes.
std::string MissingImageData(TBoundedReader& r, int32_t w, int32_t h) {
  const uint8_t* codeSize = r.Peek(1);
  if (!codeSize) {
    r.Truncated("image data", 1);
    return r.Message();
  }
  const int64_t left = r.Remaining() - 1;
  if (static_cast<int64_t>(w) * h <= GifLzwMaxPixels(left, *codeSize)) return {};
  return "truncated GIF file: " + std::to_string(left) + " bytes of image data from byte " +
         std::to_string(r.Position()) + " cannot hold the " + std::to_string(w) + " x " + std::to_string(h) +
         " pixels declared";
}

// Fills the bitmap (and mask) from the decoded indices.
void FillBitmap(TIEBitmap& bitmap, const std::vector<uint8_t>& idx, int32_t w, int32_t h, TIOParamsVals& params,
                TIEMask* mask, bool transparent, uint8_t transIndex) {
  const int32_t colors = params.ColorMapCount();
  TRGB lut[256] = {};
  for (int32_t i = 0; i < colors && i < 256; ++i) lut[i] = params.ColorMap[static_cast<size_t>(i)];
  bool bilevel = params.BitsPerSample == 1 && colors == 2 && lut[0] == TRGB{0, 0, 0} &&
                 lut[1] == TRGB{255, 255, 255};
  bitmap.AllocImage(w, h, bilevel ? ie1Bit : params.LoadPaletteIndexed ? ie8Palette : ie24Rgb);
  TIEPixelFormat f = bitmap.Format();
  if (f == ie8Palette) {
    for (int32_t i = 0; i < colors; ++i) bitmap.SetPaletteEntry(i, lut[i]);
    bitmap.QuantizeColors = 1 << params.BitsPerSample;
  }
  const int32_t rowBytes = bitmap.RowBytes();
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* s = idx.data() + static_cast<size_t>(y) * w;
    uint8_t* d = bitmap.GetRow(y);
    if (f == ie1Bit) {
      std::memset(d, 0, static_cast<size_t>(rowBytes));
      for (int32_t x = 0; x < w; ++x)
        if (s[x] == 1) d[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
    } else if (f == ie8Palette || f == ie8Gray) {
      std::memcpy(d, s, static_cast<size_t>(w));
    } else {
      for (int32_t x = 0; x < w; ++x) {
        const TRGB& c = lut[s[x]];
        d[3 * x] = c.b, d[3 * x + 1] = c.g, d[3 * x + 2] = c.r;
      }
    }
    if (mask && transparent) {
      uint8_t* m = mask->MaskRow(y);
      for (int32_t x = 0; x < w; ++x)
        if (s[x] == transIndex) {
          m[x] = 0;
          mask->Full = false;
        }
    }
  }
}

}  // namespace

void ReadGifStream(TStream& stream, TIEBitmap& bitmap, int32_t& numImages, TIOParamsVals& params,
                   TProgressRec& progress, bool paramsOnly, std::unique_ptr<TIEMask>& mask, bool noMask) {
  progress.Report(0);
  if (progress.Aborted()) return;
  // Graphic control values of the selected image: flags, delay, transparent index.
  uint8_t gce[4] = {};
  const int32_t wanted = params.GifImageIndex;

  // Reads stop at the end of the data; the decoder gets the stream itself,
  // at the reader's position.
  const int64_t origin = stream.Position();
  TBoundedReader r(stream, "GIF");
  const uint8_t* signature = r.Peek(3);
  if (!signature || std::memcmp(signature, "GIF", 3) != 0) {
    Fail(progress, "not a GIF file (no \"GIF\" signature)");
    return;
  }
  uint8_t hdr[13] = {};
  if (!r.Bytes(hdr, 13, "header")) {
    Fail(progress, r.Message());
    return;
  }
  params.GifVersion.assign(reinterpret_cast<const char*>(hdr), 6);
  params.GifScreenWidth = Le16(hdr + 6);
  params.GifScreenHeight = Le16(hdr + 8);
  params.GifAspectRatio = hdr[12];
  params.SetDpiX(DefaultDpiX);
  params.SetDpiY(DefaultDpiY);
  params.SamplesPerPixel = 1;
  const uint8_t packed = hdr[10];
  const int32_t globalSize = packed & 7;
  TRGB global[256] = {};
  if (packed & 0x80) {
    ReadColorTable(r, global, 1 << (globalSize + 1), "global colour table");
    params.GifBackgroundColor = global[hdr[11]];
  }
  if (r.Failed() || r.AtEnd()) {
    Fail(progress, r.Failed() ? r.Message() : "truncated GIF file: nothing after the header");
    return;
  }
  int32_t counter = 0;
  numImages = 0;
  TRGB local[256];
  while (!progress.Aborted()) {
    // The last byte of the data is taken as the trailer, whatever it is.
    uint8_t b = r.U8("block type");
    if (r.Failed() || r.AtEnd()) b = 0x3B;
    if (b == 0x3B) break;
    if (b == 0x21) {
      const uint8_t label = r.U8("extension label");
      if (r.Failed()) break;
      if (label == 0xF9 && counter == wanted) {
        uint8_t blk[6] = {};
        // block size, flags, delay (2), transparent index, terminator
        if (!r.Bytes(blk, 6, "graphic control extension")) break;
        std::memcpy(gce, blk + 1, 4);
      } else if (label == 0xFE) {
        ReadComments(r, params.GifComments);
      } else if (label == 0xFF && r.Peek(12) && r.Peek(12)[0] == 11 &&
                 (std::memcmp(r.Peek(12) + 1, "NETSCAPE2.0", 11) == 0 ||
                  std::memcmp(r.Peek(12) + 1, "ANIMEXTS1.0", 11) == 0)) {
        // The looping block: sub-block 1 holds the loop count (0: for ever).
        r.Skip(12, "application extension");
        const uint8_t* sub = r.Peek(4);
        if (sub && sub[0] == 3 && sub[1] == 1) params.GifLoopCount = Le16(sub + 2);
        SkipSubBlocks(r);
      } else {
        SkipSubBlocks(r);
      }
      continue;
    }
    if (b != 0x2C) continue;

    // A descriptor, local table or image data cut off by the end of the
    // file ends the image list, as the end of the data does anywhere else.
    uint8_t d[9] = {};
    if (!r.Bytes(d, 9, "image descriptor")) break;
    const int32_t localSize = d[8] & 7;
    const bool interlaced = (d[8] & 0x40) != 0;
    const bool hasLocal = (d[8] & 0x80) != 0;
    if (hasLocal && !ReadColorTable(r, local, 1 << (localSize + 1), "local colour table")) break;
    if (counter != wanted) {
      if (r.AtEnd()) break;
      r.Skip(1, "code size");
      SkipSubBlocks(r);
      ++counter;
      continue;
    }
    ++counter;

    progress.Report(30);
    if (progress.Aborted()) break;
    const TRGB* table = hasLocal ? local : global;
    const int32_t w = Le16(d + 4), h = Le16(d + 6);
    params.GifTransparentColor = table[gce[3]];
    params.GifLeft = Le16(d);
    params.GifTop = Le16(d + 2);
    params.Width = w;
    params.Height = h;
    params.GifDelay = Le16(gce + 1);
    params.GifHasTransparency = (gce[0] & 1) != 0;
    params.GifInterlaced = interlaced;
    params.GifDisposal = static_cast<uint8_t>((gce[0] & 0x1C) >> 2);

    std::vector<uint8_t> idx;
    if (!paramsOnly) {
      if (w == 0 || h == 0) {
        Fail(progress, "GIF image has no pixels (zero width or height)");
        break;
      }
      const std::string refusal = PixelLimitRefusal("GIF", w, h);
      if (!refusal.empty()) {
        Fail(progress, refusal);
        break;
      }
      if (!CheckedImageSize(w, h, 24)) {
        Fail(progress, "GIF image is too large (its data would reach 2 GiB)");
        break;
      }
      const std::string missing = MissingImageData(r, w, h);
      if (!missing.empty()) {
        Fail(progress, missing);
        break;
      }
      TGifLzwDecoderFunc decode = params.GifLzwDecoder ? params.GifLzwDecoder : LzwDefaults().GifDecoder;
      if (!decode) {
        Fail(progress, "no GIF LZW decoder installed");
        break;
      }
      idx.assign(static_cast<size_t>(w) * static_cast<size_t>(h), 0);
      r.Sync();
      const int64_t before = stream.Position();
      decode(stream, h, w, interlaced, idx.data());
      const int64_t after = stream.Position();
      if (after == before) {
        Fail(progress, "corrupt GIF file: bad LZW code stream in the image data");
        break;
      }
      r.Seek(after - origin, "image data");
      progress.Report(70);
      if (progress.Aborted()) break;
    } else {
      r.Skip(1, "code size");
      SkipSubBlocks(r);
    }

    params.BitsPerSample = (hasLocal ? localSize : globalSize) + 1;
    const int32_t colors = 1 << params.BitsPerSample;
    params.ColorMap.assign(table, table + colors);

    if (!paramsOnly) {
      TIEMask* m = nullptr;
      if (!noMask) {
        if (!mask) mask = std::make_unique<TIEMask>();
        mask->AllocMask(w, h, 8);
        mask->FillMask(255);
        m = mask.get();
      }
      FillBitmap(bitmap, idx, w, h, params, m, params.GifHasTransparency, gce[3]);
    }
  }
  params.GifImageCount = counter;
  numImages = counter;
  // A wanted index past the last image leaves the bitmap alone; a file with
  // no image at all is no GIF image.
  if (counter == 0 && !progress.Aborted()) Fail(progress, "GIF file holds no image");
  if (!progress.Aborted()) progress.Report(100);
}

// ---------------------------------------------------------------------------

namespace {

// Colour map entry for a colour that the quantizer may not know (background
// and transparent colours need not occur in the image).
int32_t IndexOfColor(TIEQuantizer* q, const TRGB* palette, int32_t count, const TRGB& c) {
  if (q) {
    int32_t i = q->MapColor(c);
    if (i >= 0 && i < count) return i;
  }
  return NearestPaletteIndex(palette, count, c);
}

void Put16(std::vector<uint8_t>& v, int32_t x) {
  v.push_back(static_cast<uint8_t>(x & 0xFF));
  v.push_back(static_cast<uint8_t>((x >> 8) & 0xFF));
}

// Scans the rows: AllMax goes stale when callers write alpha bytes directly.
bool AlphaFullyOpaque(TIEBitmap& alpha) {
  const int32_t w = alpha.Width(), h = alpha.Height();
  const bool bilevel = alpha.Format() == ie1Bit;
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* a = alpha.GetRow(y);
    for (int32_t x = 0; x < w; ++x)
      if (bilevel ? !GetBit(a, x) : a[x] != 255) return false;
  }
  return true;
}

// Alpha of one row as bytes (0..255); the alpha plane is 8- or 1-bit.
void AlphaRow(TIEBitmap& alpha, int32_t y, int32_t w, uint8_t* out) {
  const uint8_t* a = alpha.GetRow(y);
  if (alpha.Format() == ie1Bit) {
    for (int32_t x = 0; x < w; ++x) out[x] = GetBit(a, x) ? 255 : 0;
  } else {
    std::memcpy(out, a, static_cast<size_t>(w));
  }
}

}  // namespace

void WriteGifStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress) {
  bool localAbort = false;
  bool& aborting = progress.Aborting ? *progress.Aborting : localAbort;
  progress.Report(0);
  if (aborting) return;
  const int32_t w = bitmap.Width(), h = bitmap.Height();
  if (w <= 0 || h <= 0 || bitmap.Format() == ieNoFormat) {
    Fail(progress, "cannot write an empty image as GIF");
    return;
  }
  // The screen and image sizes are 16-bit fields.
  if (w > 65535 || h > 65535 || params.GifLeft + static_cast<int64_t>(w) > 65535 ||
      params.GifTop + static_cast<int64_t>(h) > 65535 || params.GifLeft < 0 || params.GifTop < 0) {
    Fail(progress, "image too large for GIF (sizes and positions are limited to 65535)");
    return;
  }
  // A fully opaque alpha channel (every loaded GIF gets one) asks for no
  // transparent entry: spending one would cost a 256-colour image a colour.
  const bool hasAlpha = bitmap.HasAlpha() && bitmap.AlphaChannel() && !bitmap.AlphaChannel()->Empty() &&
                        !AlphaFullyOpaque(*bitmap.AlphaChannel());
  // The colour-table size field holds 1 to 8 bits.
  int32_t n = params.BitsPerSample;
  if (n > 8 || n < 1) n = 8;
  // One bit leaves no entry for transparency beside the two colours; the
  // table grows to two bits, but the image keeps its two colours.
  const bool twoColours = n == 1;
  if (n == 1 && hasAlpha) n = 2;

  TIEBitmap* work = &bitmap;
  std::unique_ptr<TIEBitmap> owned;
  auto copyAs = [&](TIEPixelFormat f) {
    owned = std::make_unique<TIEBitmap>();
    owned->SetLocationField(ieMemory);
    owned->CopyFrom(bitmap);
    owned->DropAlpha();
    owned->ChangeFormat(f);
    work = owned.get();
  };
  // Two-colour tables keep the image's colours: a palette image keeps its
  // first two entries, a two-colour image its two colours.
  TRGB bilevel[2] = {TRGB{0, 0, 0}, TRGB{255, 255, 255}};
  if (twoColours) {
    if (bitmap.Format() != ie1Bit && bitmap.Format() != ie8Palette) {
      owned = ReduceToTwoEntries(bitmap, bilevel);
      if (owned) {
        work = owned.get();
      } else {
        copyAs(ie1Bit);
      }
    }
  } else if (bitmap.Format() != ie8Palette && bitmap.Format() != ie24Rgb) {
    copyAs(ie24Rgb);
  }
  const TIEPixelFormat wf = work->Format();
  if (work->Width() != w || work->Height() != h || (wf != ie1Bit && wf != ie8Palette && wf != ie24Rgb)) {
    Fail(progress, "cannot bring the image to a GIF pixel format");
    return;
  }

  int32_t c = 1 << n;
  if (hasAlpha) {
    --c;
    params.GifHasTransparency = true;
  }
  std::vector<uint8_t> idx(static_cast<size_t>(w) * static_cast<size_t>(h) + 9, 0);
  TRGB palette[256] = {};
  std::unique_ptr<TIEQuantizer> quant;
  std::vector<uint8_t> alphaRow(static_cast<size_t>(w));
  TIEBitmap* alpha = hasAlpha ? bitmap.AlphaChannel() : nullptr;
  if (wf == ie1Bit) {
    palette[0] = bilevel[0];
    palette[1] = bilevel[1];
  } else if (wf == ie8Palette) {
    // A palette image keeps its own colours and indices; indices beyond the
    // table (or on the transparent entry) go to the nearest kept colour.
    for (int32_t i = 0; i < c; ++i) palette[i] = work->PaletteEntry(i);
  } else {
    quant = std::make_unique<TIEQuantizer>(*work, palette, c, -1, true);
  }
  uint8_t remap[256] = {};
  if (wf == ie8Palette)
    for (int32_t i = 0; i < 256; ++i)
      remap[i] = static_cast<uint8_t>(i < c ? i : NearestPaletteIndex(palette, c, work->PaletteEntry(i)));

  std::vector<int32_t> mapped(quant ? static_cast<size_t>(w) : 0);
  std::vector<uint8_t> rowCopy(static_cast<size_t>(work->RowBytes()));
  for (int32_t y = 0; y < h; ++y) {
    if (alpha) AlphaRow(*alpha, y, w, alphaRow.data());
    std::memcpy(rowCopy.data(), work->GetRow(y), rowCopy.size());
    const uint8_t* r = rowCopy.data();
    uint8_t* o = idx.data() + static_cast<size_t>(y) * w;
    if (wf == ie1Bit) {
      for (int32_t x = 0; x < w; ++x) o[x] = GetBit(r, x) ? 1 : 0;
    } else if (wf == ie8Palette) {
      for (int32_t x = 0; x < w; ++x) o[x] = remap[r[x]];
    } else {
      quant->MapRow(r, w, mapped.data());
      for (int32_t x = 0; x < w; ++x) {
        int32_t i = mapped[static_cast<size_t>(x)];
        if (i < 0 || i >= c) i = NearestPaletteIndex(palette, c, TRGB{r[x * 3], r[x * 3 + 1], r[x * 3 + 2]});
        o[x] = static_cast<uint8_t>(i);
      }
    }
    if (alpha)
      for (int32_t x = 0; x < w; ++x)
        if (alphaRow[static_cast<size_t>(x)] < 255) o[x] = static_cast<uint8_t>(c);
  }
  const int32_t bgIndex = IndexOfColor(quant.get(), palette, c, params.GifBackgroundColor);
  const int32_t trIndex = hasAlpha ? c : IndexOfColor(quant.get(), palette, c, params.GifTransparentColor);
  quant.reset();
  owned.reset();
  progress.Report(30);
  if (aborting) return;

  std::vector<uint8_t> head;
  head.reserve(13 + 768 + 8 + 10);
  std::string version = params.GifVersion.size() >= 6 && params.GifVersion.compare(0, 3, "GIF") == 0
                            ? params.GifVersion.substr(0, 6)
                            : std::string("GIF89a");
  head.insert(head.end(), version.begin(), version.end());
  // The screen holds the image at its position.
  Put16(head, params.GifLeft + w);
  Put16(head, params.GifTop + h);
  head.push_back(static_cast<uint8_t>(0x80 | ((n - 1) << 4) | (n - 1)));
  head.push_back(static_cast<uint8_t>(bgIndex));
  head.push_back(0);
  const int32_t tableEntries = 1 << n;  // c, plus the transparent entry when there is alpha
  for (int32_t i = 0; i < tableEntries; ++i) {
    head.push_back(palette[i].r);
    head.push_back(palette[i].g);
    head.push_back(palette[i].b);
  }
  const uint8_t gce[8] = {0x21,
                          0xF9,
                          4,
                          static_cast<uint8_t>((params.GifHasTransparency ? 1 : 0) | 8),
                          static_cast<uint8_t>(params.GifDelay & 0xFF),
                          static_cast<uint8_t>((params.GifDelay >> 8) & 0xFF),
                          static_cast<uint8_t>(trIndex),
                          0};
  head.insert(head.end(), gce, gce + 8);
  head.push_back(0x2C);
  Put16(head, params.GifLeft);
  Put16(head, params.GifTop);
  Put16(head, w);
  Put16(head, h);
  head.push_back(static_cast<uint8_t>(params.GifInterlaced ? 0x40 : 0));
  SafeWrite(stream, aborting, head.data(), static_cast<int32_t>(head.size()));

  progress.Report(70);
  if (aborting) return;
  TGifLzwEncoderFunc encode = params.GifLzwEncoder ? params.GifLzwEncoder : LzwDefaults().GifEncoder;
  if (!encode) {
    Fail(progress, "no GIF LZW encoder installed");
    return;
  }
  int64_t before = stream.Position();
  encode(stream, h, w, params.GifInterlaced, idx.data(), n);
  // The encoder writes without looking at the counts; a stream that did not
  // take its output ends the save here.
  if (stream.Position() <= before + 1) aborting = true;
  idx = {};

  // Comment extension: each line in sub-blocks of at most 255 bytes; empty
  // lines are left out (a zero length would end the extension).
  std::vector<uint8_t> tail = {0x21, 0xFE};
  for (const std::string& line : params.GifComments) {
    for (size_t at = 0; at < line.size(); at += 255) {
      size_t k = std::min<size_t>(255, line.size() - at);
      tail.push_back(static_cast<uint8_t>(k));
      tail.insert(tail.end(), line.begin() + static_cast<std::ptrdiff_t>(at),
                  line.begin() + static_cast<std::ptrdiff_t>(at + k));
    }
  }
  tail.push_back(0);
  tail.push_back(0x3B);
  SafeWrite(stream, aborting, tail.data(), static_cast<int32_t>(tail.size()));
  if (aborting) {
    SetLastErrorText("short write while writing GIF data");
    return;
  }
  progress.Report(100);
}

void WriteGifFile(const std::string& fileName, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress) {
  TFileStream s(fileName, TFileMode::fmCreate);
  WriteGifStream(s, bitmap, params, progress);
}

}  // namespace k4i
