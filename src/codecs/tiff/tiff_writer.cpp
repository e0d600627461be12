// TIFF writer: one page, little-endian, header, strips, then the directory.
// Strips are packed and compressed on worker threads a few at a time and
// written in order, so any thread count gives the same bytes.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>

#include "codecs/jpeg/jpeg_codec.h"
#include "codecs/tiff/tiff_codec.h"
#include "codecs/tiff/tiff_exif.h"
#include "codecs/tiff/tiff_predictor.h"
#include "codecs/tiff/tiff_segment_encode.h"
#include "codecs/tiff/tiff_tag_list.h"
#include "color/palette.h"
#include "color/quantizer.h"
#include "codec_api/colorspace.h"
#include "platform/last_error.h"
#include "platform/limits.h"
#include "platform/worker_pool.h"

namespace k4i {

namespace {

// What the samples in the file mean. Plan picks the kind from the bitmap and the requested fields,
// and PackRow converts each row by it. It need not match the bitmap's pixel format: a 24-bit
// bitmap can be written as any of these.
enum class TKind { Bilevel, Gray, Palette, Rgb, Cmyk, Lab };

// The decisions Plan makes once and the strip and tag code then follow. The bits, spp, photometric
// and compression values go into the file's tags as they stand, so they must describe exactly what
// PackRow and the encoder produce.
struct TPlan {
  TKind kind = TKind::Rgb;
  uint32_t bits = 8, spp = 3;
  uint16_t photometric = 2;
  uint16_t compression = 1;
  // Bit 0 set means two-dimensional Group 3 rows. The encoder gets the value as its options, and
  // tag 292 carries it when compression is 3.
  uint32_t t4 = 0;
  bool predictor = false;
  bool invert = false;  // fax: black as 1 bits
  // The bitmap to read rows from: the caller's own, or the one held in owned when a conversion was
  // needed. The plan must therefore outlive the strip writing.
  TIEBitmap* bmp = nullptr;
  std::unique_ptr<TIEBitmap> owned;
  std::unique_ptr<TIEQuantizer> quantizer;
  // Stays empty when the colour map is to come from the bitmap's own palette entries.
  std::vector<TRGB> palette;
};

// Stores one sample, where index counts samples, not bytes. Depths below 8 only set bits, so the
// row must have been cleared first. With 4 bits, index 3 and v = 10, the first bit is 12, and
// masks 0x08 and 0x02 are set in byte 1. 16-bit samples go low byte first, to match the
// little-endian header.
void PackSample(uint8_t* row, uint32_t bits, int64_t index, uint32_t v) {
  if (bits == 8) {
    row[index] = uint8_t(v);
    return;
  }
  if (bits == 16) {
    row[index * 2] = uint8_t(v), row[index * 2 + 1] = uint8_t(v >> 8);
    return;
  }
  int64_t bit = index * bits;
  for (int32_t b = int32_t(bits) - 1; b >= 0; --b, ++bit)
    if ((v >> b) & 1) row[bit >> 3] |= uint8_t(0x80 >> (bit & 7));
}

// One bitmap row as the file stores it (before compression).
void PackRow(TPlan& p, int32_t y, std::vector<uint8_t>& out) {
  TIEBitmap& b = *p.bmp;
  const int32_t w = b.Width();
  // The same buffer serves many rows and PackSample only ORs bits in, so old bits would show
  // through without this.
  std::fill(out.begin(), out.end(), 0);
  const uint8_t* s = b.GetRow(y);
  switch (p.kind) {
    case TKind::Bilevel:
      for (size_t i = 0; i < out.size(); ++i) out[i] = p.invert ? uint8_t(~s[i]) : s[i];
      // Clears the padding after the last pixel, which the inversion could have turned into ones.
      // For w % 8 = 3, 0xFF00 >> 3 ends in 0xE0, which keeps the top three bits.
      if (w % 8) out.back() &= uint8_t(0xFF00 >> (w % 8));
      return;
    case TKind::Gray:
    case TKind::Palette:
      for (int32_t x = 0; x < w; ++x) {
        uint32_t v;
        switch (b.Format()) {
          // Multiplying by 257 maps 0-255 exactly onto 0-65535. Smaller depths keep the top bits:
          // 200 at 4 bits becomes 12.
          case ie8Gray: v = p.bits == 16 ? s[x] * 257u : s[x] >> (8 - std::min<uint32_t>(p.bits, 8)); break;
          case ie16Gray: {
            uint32_t g = uint32_t(s[2 * x]) | uint32_t(s[2 * x + 1]) << 8;
            v = p.bits == 16 ? g : g >> (16 - p.bits);
            break;
          }
          // The index is stored unscaled. It fits because Plan raises the depth to 8 when the
          // palette has more entries than the requested bits can number.
          case ie8Palette: v = s[x]; break;
          case ie1Bit: v = GetBit(s, x) ? 1 : 0; break;
          default: {
            const TRGB& c = reinterpret_cast<const TRGB*>(s)[x];
            if (p.kind == TKind::Gray) {
              // The weights add up to 100, so white stays 255. Pure red gives 21 * 255 / 100 = 53,
              // which is 3 at 4 bits.
              uint32_t g = (21u * c.r + 71u * c.g + 8u * c.b) / 100;
              v = p.bits == 16 ? g * 257 : g >> (8 - p.bits);
            } else {
              // Reached only on the writing thread, since WriteStrips does not pack on workers
              // when the plan has a quantizer.
              v = uint32_t(p.quantizer->MapColor(c));
            }
          }
        }
        PackSample(out.data(), p.bits, x, v);
      }
      return;
    case TKind::Rgb: {
      const TRGB* c = reinterpret_cast<const TRGB*>(s);
      uint8_t* o = out.data();
      for (int32_t x = 0; x < w; ++x, o += 3) o[0] = c[x].r, o[1] = c[x].g, o[2] = c[x].b;
      // Differencing comes after the samples are in file order, so that red is subtracted from
      // red. Red values 10 and 12 in neighbouring pixels are stored as 10 and 2.
      if (p.predictor) TiffPredictorEncodeRow(out.data(), w, 3, 8, false);
      return;
    }
    case TKind::Cmyk:
      ConvertColorSpace(s, 0, out.data(), 1, w);
      for (uint8_t& v : out) v = uint8_t(~v);
      return;
    case TKind::Lab: {
      if (!DefaultColorSpaceConversionInForce()) {
        ConvertColorSpace(s, 0, out.data(), 2, w);  // a host's own conversion
        return;
      }
      // L* over 0-255 for 0-100, a* and b* as signed bytes, as readers expect.
      const TRGB* c = reinterpret_cast<const TRGB*>(s);
      uint8_t* o = out.data();
      for (int32_t x = 0; x < w; ++x, o += 3) {
        double l, a, b;
        SrgbToCieLab(c[x], l, a, b);
        // The clamp comes before the narrowing cast, so out-of-range values saturate instead of
        // wrapping. L* 100 becomes 255, and an a* of -5 is stored as the byte 251.
        o[0] = uint8_t(std::lround(std::clamp(l * 2.55, 0.0, 255.0)));
        o[1] = uint8_t(int8_t(std::lround(std::clamp(a, -128.0, 127.0))));
        o[2] = uint8_t(int8_t(std::lround(std::clamp(b, -128.0, 127.0))));
      }
      return;
    }
  }
}

const char* KindName(TKind k) {
  switch (k) {
    case TKind::Bilevel: return "black and white";
    case TKind::Gray: return "gray";
    case TKind::Palette: return "palette";
    default: return "colour";
  }
}

// What the command line says when the compression asked for cannot hold
// the image: the image is written uncompressed instead.
std::string FallbackNotice(uint8_t asked, TKind kind, uint32_t bits) {
  // The test relies on the fax constants forming one unbroken range. Any other compression gets
  // the JPEG wording, for example "JPEG data cannot hold a 16-bit gray image".
  const bool fax = asked >= ioTIFF_CCITT1D && asked <= ioTIFF_G4FAX;
  const std::string what = (kind == TKind::Gray && bits > 8 ? "16-bit " : "") + std::string(KindName(kind));
  return std::string("TIFF: ") + (fax ? "CCITT fax data holds only black and white" : "JPEG data cannot hold") +
         (fax ? ", not a " : " a ") + what + " image; written uncompressed";
}

// Chooses what to write from the bitmap and the requested fields.
void Plan(TIEBitmap& src, TIOParamsVals& params, TPlan& p, bool haveLzw) {
  // The steps build on each other: first the kind from depth, sample count and pixel format, then
  // the depth rounded to one that readers take, then the compression, which is checked against the
  // final kind and depth. Raising both requests to at least 1 lets zero or negative fields count
  // as 1.
  uint32_t bits = uint32_t(std::max(params.BitsPerSample, 1)), spp = uint32_t(std::max(params.SamplesPerPixel, 1));
  p.bmp = &src;
  // Converts a memory copy, so the caller's bitmap keeps its format. It starts from src each time,
  // not from the current p.bmp, and replaces an earlier copy.
  auto own = [&](TIEPixelFormat f) {
    p.owned = std::make_unique<TIEBitmap>();
    p.owned->SetLocationField(ieMemory);
    p.owned->CopyImageFrom(src);
    p.owned->ChangeFormat(f);
    p.bmp = p.owned.get();
  };
  const TIEPixelFormat f = src.Format();
  uint8_t photo = params.TiffPhotometric;
  if (bits == 1 && spp == 1) {
    p.kind = TKind::Bilevel;
    if (f != ie1Bit) {
      // A one- or two-colour image maps exactly (the darker colour to 0)
      // and keeps its colours in a two-entry palette; fax data holds only
      // black and white, which the darker colour becomes. Others go through
      // the pixel-format conversion.
      const bool fax = params.TiffCompression >= ioTIFF_CCITT1D && params.TiffCompression <= ioTIFF_G4FAX;
      TRGB two[2] = {};
      std::unique_ptr<TIEBitmap> reduced = fax ? nullptr : ReduceToTwoEntries(src, two);
      // Three outcomes: two colours other than black and white become a 1-bit palette image, exact
      // black and white stays bilevel, and a null result (also forced for fax) goes through the
      // black-and-white conversion.
      if (reduced && !IsBlackAndWhite(two)) {
        p.kind = TKind::Palette;
        p.palette.assign(two, two + 2);
      } else if (!reduced) {
        reduced = BlackAndWhiteOf(src);
      }
      p.owned = std::move(reduced);
      p.bmp = p.owned.get();
    }
  } else if (spp == 1 && (f == ie8Gray || f == ie16Gray)) {
    p.kind = TKind::Gray;
    // Gray above 8 bits is stored as 16, so a request for 12 bits gives 16.
    if (bits > 8) bits = 16;
  } else if (spp == 1 && f == ie8Palette) {
    p.kind = TKind::Palette;
    // A palette of 200 colours requested at 4 bits has only 16 codes and goes to 8 bits. Testing
    // bits > 8 first also keeps the shift count small.
    if (bits > 8 || (int64_t(1) << bits) < src.PaletteCount()) bits = 8;
  } else if (spp == 1 && ((bits >= 2 && bits <= 8) || bits == 16)) {
    if (f != ie24Rgb) own(ie24Rgb);
    // The number of colours is capped at 256, so a 16-bit request still quantizes to 256 entries.
    const int32_t n = int32_t(std::min<int64_t>(int64_t(1) << std::min<uint32_t>(bits, 8), 256));
    // The palette gets its full size before the quantizer is handed its address. Resizing it later
    // could move the storage.
    p.palette.assign(size_t(n), TRGB{0, 0, 0});
    p.quantizer = std::make_unique<TIEQuantizer>(*p.bmp, p.palette.data(), n);
    if (p.quantizer->IsGray()) {
      p.kind = TKind::Gray;
    } else {
      p.kind = TKind::Palette;
      // There are at most 256 entries, so an index needs no more than a byte.
      if (bits == 16) bits = 8;
    }
    // 8-bit gray also takes JPEG (one component); other compressions of
    // gray and palette data are written uncompressed.
    const bool grayJpeg = params.TiffCompression == ioTIFF_JPEG && p.kind == TKind::Gray && bits == 8;
    if (params.TiffCompression != ioTIFF_LZW && params.TiffCompression != ioTIFF_PACKBITS && !grayJpeg) {
      if (params.TiffCompression != ioTIFF_UNCOMPRESSED)
        SetNoticeText(FallbackNotice(params.TiffCompression, p.kind, bits));
      // This changes the caller's params. The compression switch below then takes its default
      // branch, so the fallback is not reported a second time.
      params.TiffCompression = ioTIFF_UNCOMPRESSED;
    }
  } else {
    if (f != ie24Rgb) own(ie24Rgb);
    // A colour bitmap is written at 8 bits per sample, whatever was asked.
    p.kind = photo == 5 ? TKind::Cmyk : photo == 7 ? TKind::Lab : TKind::Rgb;
    bits = 8;
  }
  p.bits = p.kind == TKind::Bilevel ? 1 : p.kind == TKind::Gray || p.kind == TKind::Palette ? bits : 8;
  // Readers take gray and palette samples of 1, 2, 4, 8 and 16 bits: 3 bits
  // are stored as 4, and 5 to 7 as 8.
  if (p.bits == 3) p.bits = 4;
  else if (p.bits > 4 && p.bits < 8) p.bits = 8;
  // The sample count follows from the kind. The requested count only helped to choose the branch
  // above, so an RGB image has 3 samples even if 4 were asked for.
  p.spp = p.kind == TKind::Cmyk ? 4 : (p.kind == TKind::Rgb || p.kind == TKind::Lab) ? 3 : 1;
  // These are the file's tag values, which differ from the request's numbering: Lab is requested
  // as 7 and stored as 8. Bilevel starts as 1 (black is zero), and the fax branch below changes
  // it.
  p.photometric = p.kind == TKind::Bilevel || p.kind == TKind::Gray ? 1
                  : p.kind == TKind::Palette                      ? 3
                  : p.kind == TKind::Cmyk                         ? 5
                  : p.kind == TKind::Lab                          ? 8
                                                                  : 2;
  switch (params.TiffCompression) {
    case ioTIFF_CCITT1D: p.compression = 2; break;
    case ioTIFF_G3FAX1D: p.compression = 3; break;
    case ioTIFF_G3FAX2D: p.compression = 3, p.t4 = 1; break;
    case ioTIFF_G4FAX: p.compression = 4; break;
    // Without a usable encoder, LZW becomes uncompressed with no notice.
    case ioTIFF_LZW: p.compression = haveLzw ? 5 : 1; break;
    case ioTIFF_JPEG: p.compression = 7; break;
    case ioTIFF_PACKBITS: p.compression = 32773; break;
    case ioTIFF_OLDJPEG:
      SetNoticeText("TIFF: old-style JPEG is read but not written; written uncompressed");
      p.compression = 1;
      break;
    default: p.compression = 1;
  }
  if (p.compression >= 2 && p.compression <= 4) {
    if (p.kind == TKind::Bilevel && TiffFaxAvailable()) {
      // The two settings belong together. Photometric 0 reads a 0 bit as white, so the rows must
      // be complemented to show the same picture: 0xF0 is packed as 0x0F.
      p.invert = true, p.photometric = 0;
    } else {
      SetNoticeText(FallbackNotice(params.TiffCompression, p.kind, p.bits));
      p.compression = 1, p.t4 = 0;
    }
  }
  if (p.compression == 32773 && !TiffPackBitsAvailable()) p.compression = 1;
  if (p.compression == 7) {
    if (p.kind == TKind::Rgb || p.kind == TKind::Cmyk || p.kind == TKind::Lab) {
      // The JPEG colour space overrides the kind chosen from the photometric field, so that sample
      // count and photometric match the JPEG data. Choice 3 drops the compression, and its rows
      // then go through PackRow as CMYK.
      switch (params.TiffJpegColorSpace) {
        case 1: p.kind = TKind::Gray, p.spp = 1, p.photometric = 1; break;
        case 2: p.kind = TKind::Rgb, p.spp = 3, p.photometric = 6; break;
        // The JPEG writer stores CMYK inverted, as Adobe's marker says, which
        // TIFF readers take as ink: CMYK is written uncompressed instead.
        case 3: p.kind = TKind::Cmyk, p.spp = 4, p.photometric = 5, p.compression = 1; break;
        default: p.kind = TKind::Rgb, p.spp = 3, p.photometric = 2; break;
      }
      p.bits = 8;
    } else if (p.kind == TKind::Gray && p.bits == 8) {
      // One-component JPEG; the JPEG writer takes the gray rows as colour.
      if (p.bmp->Format() != ie24Rgb) own(ie24Rgb);
      p.photometric = 1;
    } else {
      SetNoticeText(FallbackNotice(params.TiffCompression, p.kind, p.bits));
      p.compression = 1;
    }
  }
  // Decided last, because the branches above can still change the compression and the kind. Tag
  // 317 and the differencing in PackRow both follow this flag.
  p.predictor = p.compression == 5 && p.kind == TKind::Rgb && p.bits == 8;
}

// The strips: packed and compressed in batches on worker threads, then
// written in order.
bool WriteStrips(TStream& stream, int64_t base, TPlan& p, TIOParamsVals& params, TProgressRec& progress,
                 TTiffTagList& tags) {
  // JPEG output is one strip written straight to the stream, while everything else goes through
  // batches. The strip tags are added only after all strips are written, and an abort returns
  // false without them.
  TIEBitmap& b = *p.bmp;
  const int32_t w = b.Width(), h = b.Height();
  std::vector<uint32_t> offsets, counts;
  // Remains the full height for JPEG, whose single strip holds the whole image.
  int32_t rps = h;
  if (p.compression == 7) {
    TIOParamsVals jp;
    jp.JpegQuality = params.TiffJpegQuality;
    jp.JpegColorSpace = p.photometric == 1 ? 1 : p.photometric == 6 ? 2 : p.photometric == 5 ? 3 : 0;
    jp.BitsPerSample = 8;
    jp.SamplesPerPixel = int32_t(p.spp);
    // The alignment may write a padding byte, so it must come before start is taken, or the
    // strip's byte count would include it.
    offsets.push_back(tags.AlignedOffset());
    int64_t start = stream.Position();
    WriteJpegStream(stream, b, jp, progress);
    counts.push_back(uint32_t(stream.Position() - start));
  } else {
    // Rows are padded to whole bytes: 10 pixels of 1 bit take 2 bytes, and 10 RGB pixels take 30.
    const int64_t rowBytes = (int64_t(w) * p.bits * p.spp + 7) / 8;
    // Aims at about 512 KB of bitmap rows per strip. With 3000-byte rows and a height of 2000 this
    // gives 11, so 181 rows per strip. Rounding up then makes 12 strips, the last with 9 rows.
    const int64_t strips0 = std::max<int64_t>(int64_t(b.RowBytes()) * h / 524288, 1);
    rps = int32_t(std::max<int64_t>(h / strips0, 1));
    const int32_t strips = int32_t((int64_t(h) + rps - 1) / rps);
    const int32_t threads = std::max(1, WorkerThreads());
    TTiffSegmentEncoder enc;
    enc.compression = p.compression;
    enc.t4Options = p.t4;
    // An encoder supplied in params takes precedence over the process-wide default.
    enc.lzw = params.TiffLzwEncoder ? params.TiffLzwEncoder : LzwDefaults().TiffEncoder;
    enc.width = w;
    // Rows in memory (or handed over from a reader through a ring) are
    // packed by the workers, each its own strips, and released once the
    // batch is packed: a batch then holds no more rows than the bitmap
    // holds at once. Rows in a file or a system bitmap are read on this
    // thread only.
    const bool packOnWorkers = threads > 1 && b.Location() == ieMemory && !p.quantizer && b.RowsAtOnce() / rps >= 2;
    int32_t batch = std::max(1, threads * 2);
    // Stays one strip below what the bitmap holds at once. With 1000 rows held and 181 per strip,
    // a batch is at most 5 - 1 = 4 strips.
    if (packOnWorkers) batch = std::clamp(b.RowsAtOnce() / rps - 1, 1, batch);
    std::vector<std::vector<uint8_t>> raw, coded;
    for (int32_t first = 0; first < strips && !progress.Aborted(); first += batch) {
      const int32_t n = std::min(batch, strips - first);
      raw.assign(size_t(n), {});
      coded.assign(size_t(n), {});
      // Packs strip i of the batch into its own raw element, so threads need no lock as long as
      // each brings its own scratch row. The last strip of the image may have fewer rows.
      auto pack = [&](int32_t i, std::vector<uint8_t>& row) {
        const int32_t y0 = (first + i) * rps, rows = std::min(rps, h - y0);
        raw[size_t(i)].resize(size_t(rowBytes * rows));
        for (int32_t y = 0; y < rows; ++y) {
          PackRow(p, y0 + y, row);
          std::memcpy(raw[size_t(i)].data() + y * rowBytes, row.data(), size_t(rowBytes));
          // In order on one thread, a row can be released as soon as it is copied. Workers reach
          // rows out of order, so their release waits for the end of the batch.
          if (!packOnWorkers) b.RowsReleased(y0 + y + 1);
        }
      };
      // Without packing on workers, the whole batch is read here before any thread starts coding,
      // so the workers touch only raw and coded.
      if (!packOnWorkers) {
        std::vector<uint8_t> row(static_cast<size_t>(rowBytes));
        for (int32_t i = 0; i < n; ++i) pack(i, row);
      }
      auto code = [&](int32_t i, std::vector<uint8_t>& row) {
        if (packOnWorkers) pack(i, row);
        coded[size_t(i)] = EncodeTiffSegment(enc, raw[size_t(i)], int32_t(raw[size_t(i)].size() / size_t(rowBytes)), rowBytes);
        // Swapping with an empty vector frees the packed rows at once, where clear() would keep
        // the memory until the batch ends.
        std::vector<uint8_t>().swap(raw[size_t(i)]);
      };
      if (threads <= 1 || n == 1) {
        std::vector<uint8_t> row(static_cast<size_t>(rowBytes));
        for (int32_t i = 0; i < n; ++i) code(i, row);
      } else {
        // The counter hands each strip index to exactly one thread. Strips may finish in any
        // order, but each result lands at its own index, which keeps the file order fixed.
        std::atomic<int32_t> next{0};
        auto work = [&] {
          std::vector<uint8_t> row(static_cast<size_t>(rowBytes));
          for (int32_t i; (i = next.fetch_add(1)) < n;) code(i, row);
        };
        // This thread works too, so one helper fewer is asked for: 3 strips with 8 threads use 2
        // helpers. Wait must return before coded is read and before next and work go out of scope.
        TWorkerGroup helpers(std::min(threads, n) - 1, [&](int32_t) { work(); });
        work();
        helpers.Wait();
      }
      // Safe to release only now that every worker has finished reading the batch. The min covers
      // a short last strip.
      if (packOnWorkers) b.RowsReleased(std::min(h, (first + n) * rps));
      for (int32_t i = 0; i < n && !progress.Aborted(); ++i) {
        // Offsets count from the start of the TIFF data, not of the stream, so the image may begin
        // anywhere in it.
        offsets.push_back(uint32_t(stream.Position() - base));
        counts.push_back(uint32_t(coded[size_t(i)].size()));
        SafeWrite(stream, *progress.Aborting, coded[size_t(i)].data(), int32_t(coded[size_t(i)].size()));
      }
      progress.Report(int32_t(int64_t(first + n) * 100 / strips));
    }
  }
  if (progress.Aborted()) return false;
  tags.Long(278, uint32_t(rps));
  tags.Longs(273, offsets);
  tags.Longs(279, counts);
  return true;
}

}  // namespace

namespace {

// One directory with its image; the file's header (or the previous
// directory's next-offset, at link) is pointed at it. nextLink receives the
// position of this directory's own next-offset.
int32_t WriteTiffDirectory(TStream& stream, int64_t base, int64_t link, int64_t& nextLink, int32_t chainPage,
                           TIEBitmap* bitmap, TIOParamsVals& params, TProgressRec& progress) {
  // Collects tags in any order, since WriteDirectory sorts them, and puts the strips in the stream
  // before the directory. The link to the new directory is patched last. The local flag stands in
  // when the caller supplies no abort flag.
  bool localAbort = false;
  bool& aborting = progress.Aborting ? *progress.Aborting : localAbort;
  TTiffTagList tags(stream, base, aborting);
  if (params.ExifHasData) {
    AddExifTags(tags, params);
  } else {
    tags.Ascii(270, params.TiffImageDescription);
    tags.Rational(282, params.DpiX());
    tags.Rational(283, params.DpiY());
    tags.Short(296, 2);
  }
  // Without a bitmap, the directory holds only the tags collected above.
  if (bitmap && !bitmap->Empty()) {
    TPlan p;
    Plan(*bitmap, params, p, (params.TiffLzwEncoder || LzwDefaults().TiffEncoder) && TiffLzwAvailable());
    TIEBitmap& b = *p.bmp;
    tags.Long(256, uint32_t(b.Width()));
    tags.Long(257, uint32_t(b.Height()));
    tags.Shorts(258, std::vector<uint16_t>(p.spp, uint16_t(p.bits)));
    tags.Short(259, p.compression);
    tags.Short(262, p.photometric);
    tags.Ascii(269, params.TiffDocumentName);
    // Fax data also states its bit order (266 = 1, most significant bit first) and that it has no
    // bad rows (327 = 0).
    if (p.compression >= 2 && p.compression <= 4) {
      tags.Short(266, 1);
      tags.Short(327, 0);
    }
    tags.Short(284, 1);
    if (p.photometric == 6) tags.Shorts(530, {2, 2});
    if (!WriteStrips(stream, base, p, params, progress, tags)) {
      SetLastErrorText("cannot write the TIFF strips");
      return 0;
    }
    tags.Short(277, uint16_t(p.spp));
    if (p.predictor) tags.Short(317, 2);
    tags.Ascii(285, params.TiffPageName);
    if (params.TiffXPosition) tags.Rational(286, params.TiffXPosition);
    if (params.TiffYPosition) tags.Rational(287, params.TiffYPosition);
    if (p.compression == 3) tags.Long(292, p.t4);
    if (p.compression == 4) tags.Long(293, 0);
    tags.Long(254, 0);
    // Pages numbered by the chain use its running count, which starts from 0 for the first page. A
    // negative chainPage leaves the numbers to params, and the tag is left out when both are zero.
    if (chainPage >= 0)
      tags.Shorts(297, {uint16_t(chainPage), uint16_t(params.TiffPageCount)});
    else if (params.TiffPageNumber || params.TiffPageCount)
      tags.Shorts(297, {uint16_t(params.TiffPageNumber), uint16_t(params.TiffPageCount)});
    std::vector<uint8_t> iptc = params.IptcInfo.SaveToBlock(false);
    if (!iptc.empty()) {
      // The tag is stored as 4-byte values, so the block is padded with zeros: 10 bytes become 12.
      iptc.resize((iptc.size() + 3) / 4 * 4, 0);
      std::vector<uint32_t> longs(iptc.size() / 4);
      std::memcpy(longs.data(), iptc.data(), iptc.size());  // bytes as stored
      tags.Longs(33723, longs);
    }
    if (!params.ImagingAnnot.Data().empty())
      tags.Bytes(32932, ttByte, params.ImagingAnnot.Data().data(), uint32_t(params.ImagingAnnot.Data().size()));
    if (params.WriteMetadataBlocks && !params.IccProfile.empty() && params.IccProfile.size() < (1u << 31))
      tags.Bytes(34675, ttUndefined, params.IccProfile.data(), uint32_t(params.IccProfile.size()));
    if (params.WriteMetadataBlocks && !params.XmpPacket.empty() && params.XmpPacket.size() < (1u << 31))
      tags.Bytes(700, ttByte, params.XmpPacket.data(), uint32_t(params.XmpPacket.size()));
    if (p.kind == TKind::Palette) {
      // The map needs an entry for each code the depth allows, however few colours are in use. At
      // 4 bits that is 16 entries and 48 values.
      const int32_t n = 1 << p.bits;
      std::vector<uint16_t> cm(size_t(3 * n), 0);
      for (int32_t i = 0; i < n; ++i) {
        TRGB c = !p.palette.empty() ? (size_t(i) < p.palette.size() ? p.palette[size_t(i)] : TRGB{0, 0, 0}) : b.PaletteEntry(i);
        // All reds come first, then all greens, then all blues, so with 16 entries the green of
        // entry 3 is at index 19. The factor 257 widens 255 to 65535.
        cm[size_t(i)] = uint16_t(c.r * 257), cm[size_t(i + n)] = uint16_t(c.g * 257), cm[size_t(i + 2 * n)] = uint16_t(c.b * 257);
      }
      tags.Shorts(320, cm);
    }
  }
  // Leaving before the link is patched means the earlier pages never point to an incomplete one.
  if (aborting) return 0;
  uint32_t ifd = tags.WriteDirectory(0);
  const int64_t end = stream.Position();
  // A directory ends with its 4-byte next-offset, so the field the following page must patch lies
  // just before the end.
  nextLink = end - 4;
  stream.SetPosition(link);
  uint8_t o[4] = {uint8_t(ifd), uint8_t(ifd >> 8), uint8_t(ifd >> 16), uint8_t(ifd >> 24)};
  SafeWrite(stream, aborting, o, 4);
  // Back to the end, so that whatever is written next follows this page instead of overwriting the
  // data after the link.
  stream.SetPosition(end);
  if (aborting) SetLastErrorText("cannot write the TIFF directory");
  return aborting ? 0 : 1;
}

}  // namespace

int32_t WriteTiffStream(TStream& stream, TIEBitmap* bitmap, TIOParamsVals& params, TProgressRec& progress) {
  TTiffChain chain;
  return AppendTiffPage(stream, chain, bitmap, params, progress);
}

int32_t AppendTiffPage(TStream& stream, TTiffChain& chain, TIEBitmap* bitmap, TIOParamsVals& params,
                       TProgressRec& progress) {
  bool localAbort = false;
  bool& aborting = progress.Aborting ? *progress.Aborting : localAbort;
  // A negative link marks a chain with nothing written yet. The header goes out with a zero
  // directory offset in bytes 4 to 7, and Link points there so that the first page fills it in.
  if (chain.Link < 0) {
    chain.Base = stream.Position();
    uint8_t header[8] = {'I', 'I', 42, 0, 0, 0, 0, 0};
    if (!SafeWrite(stream, aborting, header, 8)) {
      SetLastErrorText("cannot write the TIFF header");
      return 0;
    }
    chain.Link = chain.Base + 4;
  }
  int64_t next = -1;
  if (!WriteTiffDirectory(stream, chain.Base, chain.Link, next, chain.Numbered ? chain.Pages : -1, bitmap, params,
                          progress))
    return 0;
  // The chain advances only after a page succeeds, so the next page is linked from the last one
  // completed and the page count leaves out failures.
  chain.Link = next;
  ++chain.Pages;
  return 1;
}

}  // namespace k4i
