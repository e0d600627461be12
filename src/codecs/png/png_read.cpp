// PNG reader over libpng.
//
// What the bitmap receives, by the file's colour type and bit depth:
// - 1-bit gray, and 1-bit palette whose entries are black and white: ie1Bit
//   as stored (1 is white in both);
// - 8-bit palette or gray with LoadPaletteIndexed: ie8Palette / ie8Gray, no
//   transformation;
// - everything else: ie24Rgb. Palettes and low gray depths are expanded,
//   16-bit samples keep their high byte, gray becomes RGB. Alpha (and tRNS)
//   goes to the 8-bit mask, or, when the caller wants no mask, is composited
//   on the file's bKGD colour or else on PngBackground.
// The stream is read from its current position and left after IEND, so a PNG
// embedded in a larger stream (an icon entry) reads the same way.
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/png/png_codec.h"
#include "image/resolution.h"
#include "image/gray.h"
#include "codecs/png/png_io.h"
#include "platform/last_error.h"
#include "platform/limits.h"

namespace k4i {

namespace {

using png_detail::TPngIo;

constexpr png_uint_32 kMaxCachedChunks = 256;

// Owns the read and info structures; frees them however the read ends.
struct TPngReadHandles {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~TPngReadHandles() {
    if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  }
};

// Plain data filled between setjmp and the libpng calls (no destructors).
struct TPngHeader {
  std::vector<uint8_t> icc, xmp;  // the iCCP profile, the XMP packet of iTXt
  std::vector<uint8_t> exif;      // the eXIf chunk behind "Exif", 0, 0
  png_uint_32 width = 0, height = 0;
  int bitDepth = 0, colorType = 0, interlace = 0;
  int passes = 1;
  size_t rowBytes = 0;
  int channels = 0;
  bool hasBkgd = false;
  png_color_16 bkgd{};
  png_uint_32 xppm = 0, yppm = 0;
  int paletteCount = 0;
  png_color palette[256]{};
  bool oneBit = false;   // ie1Bit as stored
  bool native = false;   // LoadPaletteIndexed: 8-bit indices or gray as stored
  bool tooLarge = false; // the bitmap would pass the data model's size
  bool overLimit = false; // the size passes the process-wide pixel limit
  bool trns = false;      // a transparent colour or palette alpha is used
  bool colourChunks = false;  // gAMA, cHRM, sRGB or iCCP
};

struct THeaderOptions {
  bool noMask;
  bool loadPaletteIndexed;
  TRGB background;
};

// libpng drops an ancillary chunk it finds damaged (a profile that does not
// inflate or whose header is wrong) with a warning that begins with the
// chunk's name, but keeps one whose CRC is wrong; either way the metadata
// chunk is dropped here, and the caller hears of it. Nothing here allocates:
// libpng's frames are below.
void ReadWarning(png_structp png, png_const_charp message) {
  auto* io = static_cast<png_detail::TPngIo*>(png_get_error_ptr(png));
  if (!io || !message) return;
  char* slot = std::strncmp(message, "iCCP", 4) == 0   ? io->iccWarning
               : std::strncmp(message, "eXIf", 4) == 0 ? io->exifWarning
                                                       : nullptr;
  if (slot && !slot[0]) std::strncpy(slot, message, sizeof(io->iccWarning) - 1);
}

uint16_t Widen(uint8_t v) { return static_cast<uint16_t>(v * 257); }

// Reads the chunks up to the image data and asks for the transformations.
bool ReadHeader(png_structp png, png_infop info, const THeaderOptions& opt, TPngHeader* h) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  png_get_IHDR(png, info, &h->width, &h->height, &h->bitDepth, &h->colorType, &h->interlace, nullptr, nullptr);
  const auto* io = static_cast<const png_detail::TPngIo*>(png_get_error_ptr(png));
  {
    // libpng has inflated the profile within its chunk limits and checked
    // its header; a profile it refused is simply absent.
    png_charp name = nullptr;
    int compression = 0;
    png_bytep profile = nullptr;
    png_uint_32 length = 0;
    if (png_get_iCCP(png, info, &name, &compression, &profile, &length) && profile && length > 0 && !io->iccWarning[0])
      h->icc.assign(profile, profile + length);
#ifdef PNG_eXIf_SUPPORTED
    png_uint_32 exifLength = 0;
    png_bytep exif = nullptr;
    if (png_get_eXIf_1(png, info, &exifLength, &exif) && exif && exifLength >= 8 && !io->exifWarning[0]) {
      static const uint8_t kHead[6] = {'E', 'x', 'i', 'f', 0, 0};
      h->exif.assign(kHead, kHead + 6);
      h->exif.insert(h->exif.end(), exif, exif + exifLength);
    }
#endif
    png_textp text = nullptr;
    int count = 0;
    if (png_get_text(png, info, &text, &count) && text)
      for (int i = 0; i < count; ++i)
        if (text[i].key && std::strcmp(text[i].key, "XML:com.adobe.xmp") == 0 && text[i].text &&
            text[i].compression >= PNG_ITXT_COMPRESSION_NONE) {
          h->xmp.assign(text[i].text, text[i].text + text[i].itxt_length);
          break;
        }
  }
  png_colorp pal = nullptr;
  int npal = 0;
  if (png_get_PLTE(png, info, &pal, &npal) && pal && npal > 0) {
    h->paletteCount = npal > 256 ? 256 : npal;
    for (int i = 0; i < h->paletteCount; ++i) h->palette[i] = pal[i];
  }
  png_color_16p bk = nullptr;
  if (png_get_bKGD(png, info, &bk) && bk) {
    h->hasBkgd = true;
    h->bkgd = *bk;
  }
  h->xppm = png_get_x_pixels_per_meter(png, info);
  h->yppm = png_get_y_pixels_per_meter(png, info);
  bool hasTrns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  if (hasTrns && (h->colorType == PNG_COLOR_TYPE_GRAY || h->colorType == PNG_COLOR_TYPE_RGB)) {
    // A transparent colour beyond the bit depth matches no pixel; decoders
    // differ on it, the format says it must not occur: ignore it.
    png_color_16p tc = nullptr;
    png_get_tRNS(png, info, nullptr, nullptr, &tc);
    const unsigned maxv = (1u << h->bitDepth) - 1;
    if (!tc || tc->gray > maxv || tc->red > maxv || tc->green > maxv || tc->blue > maxv) hasTrns = false;
  }
  h->trns = hasTrns;
  h->colourChunks = png_get_valid(png, info, PNG_INFO_gAMA | PNG_INFO_cHRM | PNG_INFO_sRGB | PNG_INFO_iCCP) != 0;
  const bool gray = h->colorType == PNG_COLOR_TYPE_GRAY || h->colorType == PNG_COLOR_TYPE_GRAY_ALPHA;
  const bool palette = h->colorType == PNG_COLOR_TYPE_PALETTE;

  // A 1-bit palette is only stored as is when it reads as 0 black, 1 white;
  // other two-colour palettes would lose their colours in ie1Bit.
  bool blackWhite = palette && h->paletteCount == 2 && h->palette[0].red == 0 && h->palette[0].green == 0 &&
                    h->palette[0].blue == 0 && h->palette[1].red == 255 && h->palette[1].green == 255 &&
                    h->palette[1].blue == 255;
  h->oneBit = h->bitDepth == 1 && !hasTrns && (h->colorType == PNG_COLOR_TYPE_GRAY || blackWhite);
  h->native = opt.loadPaletteIndexed && h->bitDepth == 8 && (palette || h->colorType == PNG_COLOR_TYPE_GRAY);
  // Refused before libpng sizes its row buffers.
  if (h->height > 0 && h->width > MaxPixels() / h->height) {
    h->overLimit = true;
    return true;
  }
  if (!CheckedImageSize(h->width, h->height, h->oneBit ? 1 : h->native ? 8 : 24)) {
    h->tooLarge = true;
    return true;
  }

  if (!h->oneBit && !h->native) {
    if (opt.noMask) {
      if (h->hasBkgd) {
        png_set_background(png, &h->bkgd, PNG_BACKGROUND_GAMMA_FILE, 1, 1.0);
      } else {
        // Given at the output depth; v * 257 reads right at 8 and 16 bits.
        png_color_16 c{};
        c.red = Widen(opt.background.r);
        c.green = Widen(opt.background.g);
        c.blue = Widen(opt.background.b);
        c.gray = Widen(static_cast<uint8_t>(GrayOf(opt.background)));
        png_set_background(png, &c, PNG_BACKGROUND_GAMMA_SCREEN, 0, 1.0);
      }
    }
    // png_set_expand, split so that an ignored tRNS stays ignored.
    if (palette) png_set_palette_to_rgb(png);
    if (h->colorType == PNG_COLOR_TYPE_GRAY && h->bitDepth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (hasTrns) png_set_tRNS_to_alpha(png);
    if (h->bitDepth == 16) png_set_strip_16(png);
    if (h->bitDepth < 8) png_set_packing(png);
    if (gray) png_set_gray_to_rgb(png);
    png_set_bgr(png);
  }
  h->passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  h->rowBytes = png_get_rowbytes(png, info);
  h->channels = png_get_channels(png, info);
  return true;
}

struct TRowJob {
  TIEBitmap* bitmap;
  TIEMask* mask;       // filled from the fourth channel when withAlpha
  uint8_t* buffer;     // 4 bytes per pixel when withAlpha
  int32_t width, height, passes;
  bool withAlpha, interlaced;
  TProgressRec* progress;
};

// Reads the rows pass by pass; false on a libpng error.
bool ReadRows(png_structp png, png_infop info, const TRowJob* job) {
  if (setjmp(png_jmpbuf(png))) return false;
  // One pass without a mask gives each row once, top down: a writer may
  // take them as they come.
  if (job->passes == 1 && !job->withAlpha) job->bitmap->BeginRows();
  const double step = 100.0 / (static_cast<double>(job->height) * job->passes);
  int64_t done = 0;
  for (int pass = 0; pass < job->passes; ++pass) {
    for (int32_t y = 0; y < job->height; ++y) {
      uint8_t* row = job->bitmap->GetRow(y);
      if (job->withAlpha) {
        uint8_t* m = job->mask->MaskRow(y);
        uint8_t* b = job->buffer;
        if (job->interlaced) {
          // Later passes merge into the row: give libpng what earlier passes left.
          for (int32_t x = 0; x < job->width; ++x) {
            b[x * 4] = row[x * 3];
            b[x * 4 + 1] = row[x * 3 + 1];
            b[x * 4 + 2] = row[x * 3 + 2];
            b[x * 4 + 3] = m[x];
          }
        }
        png_read_row(png, b, nullptr);
        for (int32_t x = 0; x < job->width; ++x) {
          row[x * 3] = b[x * 4];
          row[x * 3 + 1] = b[x * 4 + 1];
          row[x * 3 + 2] = b[x * 4 + 2];
          m[x] = b[x * 4 + 3];
        }
      } else {
        png_read_row(png, row, nullptr);
      }
      ++done;
      if (job->passes == 1) job->bitmap->RowsStored(y + 1);
      if (job->progress->Assigned()) job->progress->Report(static_cast<int32_t>(std::trunc(done * step)));
      if (job->progress->Aborted()) return true;
    }
  }
  png_read_end(png, info);
  return true;
}

// Non-interlaced 8-bit gray, RGB and RGBA image data (no tRNS) is inflated
// and unfiltered here rather than by libpng, whose unfiltering of Paeth rows
// (the common filter of photographs) goes a byte at a time on a branch:
// the rows are the same, the filters being exact. Anything the reader does
// not expect (a CRC or zlib error, data past the image, too little data)
// puts the stream back where libpng left it, and libpng reads the image as
// before; libpng reads the chunks after the image data either way.
std::atomic<bool> gOwnImageData{true};

inline uint8_t PaethPredictor(int a, int b, int c) {
  const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
  const int bc = pb <= pc ? b : c;
  return static_cast<uint8_t>(pa <= pb && pa <= pc ? a : bc);
}

// Undoes filter `type` of row[0, n) in place; prior is the row above as
// unfiltered (zeros above the first). False on a filter type PNG lacks.
bool Unfilter(int type, uint8_t* row, const uint8_t* prior, size_t n, size_t bpp) {
  const size_t head = std::min(bpp, n);
  switch (type) {
    case 0:
      return true;
    case 1:
      for (size_t i = head; i < n; ++i) row[i] = static_cast<uint8_t>(row[i] + row[i - bpp]);
      return true;
    case 2:
      for (size_t i = 0; i < n; ++i) row[i] = static_cast<uint8_t>(row[i] + prior[i]);
      return true;
    case 3:
      for (size_t i = 0; i < head; ++i) row[i] = static_cast<uint8_t>(row[i] + (prior[i] >> 1));
      for (size_t i = head; i < n; ++i) row[i] = static_cast<uint8_t>(row[i] + ((row[i - bpp] + prior[i]) >> 1));
      return true;
    case 4:
      for (size_t i = 0; i < head; ++i) row[i] = static_cast<uint8_t>(row[i] + prior[i]);
      for (size_t i = head; i < n; ++i)
        row[i] = static_cast<uint8_t>(row[i] + PaethPredictor(row[i - bpp], prior[i], prior[i - bpp]));
      return true;
    default:
      return false;
  }
}

// Row y of the bitmap (blue first) and of the mask from the unfiltered row
// s of `channels` samples a pixel (gray, RGB or RGBA) and width pixels.
void PutRow(uint8_t* d, uint8_t* m, const uint8_t* s, size_t width, int channels) {
  switch (channels) {
    case 1:
      for (size_t x = 0; x < width; ++x, d += 3) d[0] = d[1] = d[2] = s[x];
      return;
    case 3:
      for (size_t x = 0; x < width; ++x, d += 3, s += 3) d[0] = s[2], d[1] = s[1], d[2] = s[0];
      return;
    default:
      for (size_t x = 0; x < width; ++x, d += 3, s += 4) d[0] = s[2], d[1] = s[1], d[2] = s[0], m[x] = s[3];
      return;
  }
}

// Paeth on 3-byte pixels, the left pixel and the one above it kept in
// registers (no byte waits on the store of the one before), writing the
// pixel blue first to bgr as well.
void UnpaethRgb(uint8_t* row, const uint8_t* prior, size_t n, uint8_t* bgr) {
  int a0 = 0, a1 = 0, a2 = 0, c0 = 0, c1 = 0, c2 = 0;
  for (size_t i = 0; i + 3 <= n; i += 3) {
    const int b0 = prior[i], b1 = prior[i + 1], b2 = prior[i + 2];
    a0 = static_cast<uint8_t>(row[i] + PaethPredictor(a0, b0, c0));
    a1 = static_cast<uint8_t>(row[i + 1] + PaethPredictor(a1, b1, c1));
    a2 = static_cast<uint8_t>(row[i + 2] + PaethPredictor(a2, b2, c2));
    row[i] = static_cast<uint8_t>(a0), row[i + 1] = static_cast<uint8_t>(a1), row[i + 2] = static_cast<uint8_t>(a2);
    bgr[i] = static_cast<uint8_t>(a2), bgr[i + 1] = static_cast<uint8_t>(a1), bgr[i + 2] = static_cast<uint8_t>(a0);
    c0 = b0, c1 = b1, c2 = b2;
  }
}

// The same on 4-byte pixels, alpha to the mask row.
void UnpaethRgba(uint8_t* row, const uint8_t* prior, size_t n, uint8_t* bgr, uint8_t* alpha) {
  int a0 = 0, a1 = 0, a2 = 0, a3 = 0, c0 = 0, c1 = 0, c2 = 0, c3 = 0;
  for (size_t i = 0, x = 0; i + 4 <= n; i += 4, ++x) {
    const int b0 = prior[i], b1 = prior[i + 1], b2 = prior[i + 2], b3 = prior[i + 3];
    a0 = static_cast<uint8_t>(row[i] + PaethPredictor(a0, b0, c0));
    a1 = static_cast<uint8_t>(row[i + 1] + PaethPredictor(a1, b1, c1));
    a2 = static_cast<uint8_t>(row[i + 2] + PaethPredictor(a2, b2, c2));
    a3 = static_cast<uint8_t>(row[i + 3] + PaethPredictor(a3, b3, c3));
    row[i] = static_cast<uint8_t>(a0), row[i + 1] = static_cast<uint8_t>(a1);
    row[i + 2] = static_cast<uint8_t>(a2), row[i + 3] = static_cast<uint8_t>(a3);
    bgr[3 * x] = static_cast<uint8_t>(a2), bgr[3 * x + 1] = static_cast<uint8_t>(a1), bgr[3 * x + 2] = static_cast<uint8_t>(a0);
    alpha[x] = static_cast<uint8_t>(a3);
    c0 = b0, c1 = b1, c2 = b2, c3 = b3;
  }
}

enum class TOwnRead { NotTaken, Done, Failed };

bool ReadEnd(png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_end(png, info);
  return true;
}

uint32_t Be32Of(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// The samples a pixel of the file's rows when the image data may be read
// here (what ReadRows would get from libpng is then those rows as RGB, blue
// first, and the alpha), else 0.
int OwnImageDataChannels(const TPngHeader& hd, bool noMask) {
  if (!gOwnImageData || hd.interlace != PNG_INTERLACE_NONE || hd.bitDepth != 8 || hd.trns || hd.native ||
      hd.oneBit)
    return 0;
  // With noMask libpng is asked to composite, which it may pair with gamma
  // handling when the file says something of its colours: left to libpng,
  // as is the compositing of alpha itself.
  if (noMask && (hd.colourChunks || hd.colorType == PNG_COLOR_TYPE_RGB_ALPHA)) return 0;
  const size_t w = hd.width;
  if (hd.colorType == PNG_COLOR_TYPE_RGB_ALPHA) return hd.channels == 4 && hd.rowBytes == w * 4 ? 4 : 0;
  if (hd.channels != 3 || hd.rowBytes != w * 3) return 0;
  return hd.colorType == PNG_COLOR_TYPE_RGB ? 3 : hd.colorType == PNG_COLOR_TYPE_GRAY ? 1 : 0;
}

// libpng has read the chunks up to the first IDAT and its chunk header: the
// stream stands at that chunk's data.
TOwnRead ReadOwnImageData(TStream& stream, png_structp png, png_infop info, const TRowJob& job, int channels) {
  const int64_t start = stream.Position();
  const size_t n = static_cast<size_t>(job.width) * static_cast<size_t>(channels);
  std::vector<uint8_t> rows(2 * (n + 1), 0), in(size_t{1} << 16);
  uint8_t* cur = rows.data();
  uint8_t* prior = rows.data() + n + 1;  // its first byte is never read
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return TOwnRead::NotTaken;
  struct TEnd {
    z_stream& z;
    ~TEnd() { inflateEnd(&z); }
  } end{z};
#if ZLIB_VERNUM >= 0x1290
  inflateValidate(&z, 0);  // as libpng is told: the chunk CRCs guard the data
#endif
  const double step = 100.0 / static_cast<double>(job.height);
  // Rows come top down, once each: a writer may take them as they come. If
  // this path hands the data back to libpng, libpng decodes the rows stored
  // so far again, to the same pixels, and they are not stored twice.
  if (!job.withAlpha) job.bitmap->BeginRows();
  bool ok = false, streamEnd = false;
  int64_t after = 0;  // where the chunk after the image data starts
  try {
    uint8_t head[8];
    stream.SetPosition(start - 8);
    if (!stream.ReadExact(head, 8) || std::memcmp(head + 4, "IDAT", 4) != 0) throw 0;
    uint32_t left = Be32Of(head);  // of this chunk's data
    if (left > PNG_UINT_31_MAX) throw 0;
    uint32_t crc = static_cast<uint32_t>(crc32(0, head + 4, 4));
    int32_t y = 0;
    z.next_out = cur;
    z.avail_out = static_cast<uInt>(n + 1);
    for (;;) {
      if (z.avail_in == 0 && left > 0) {
        const uint32_t take = std::min<uint32_t>(left, static_cast<uint32_t>(in.size()));
        if (!stream.ReadExact(in.data(), static_cast<int32_t>(take))) throw 0;
        crc = static_cast<uint32_t>(crc32(crc, in.data(), take));
        left -= take;
        z.next_in = in.data();
        z.avail_in = take;
      }
      if (z.avail_in == 0 && left == 0) {
        // The chunk's end: its CRC, then the next chunk, image data or not.
        uint8_t tail[12];
        if (!stream.ReadExact(tail, 12) || Be32Of(tail) != crc) throw 0;
        if (std::memcmp(tail + 8, "IDAT", 4) != 0) {
          after = stream.Position() - 8;
          break;
        }
        left = Be32Of(tail + 4);
        if (left > PNG_UINT_31_MAX) throw 0;
        crc = static_cast<uint32_t>(crc32(0, tail + 8, 4));
        continue;
      }
      if (streamEnd) throw 0;  // data past the end of the zlib stream
      const int rc = inflate(&z, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_BUF_ERROR && rc != Z_STREAM_END) throw 0;
      if (z.avail_out == 0) {
        if (y == job.height) throw 0;  // more rows than the image has
        uint8_t* d = job.bitmap->GetRow(y);
        if (cur[0] == 4 && channels == 3) {
          UnpaethRgb(cur + 1, prior + 1, n, d);
        } else if (cur[0] == 4 && channels == 4) {
          UnpaethRgba(cur + 1, prior + 1, n, d, job.mask->MaskRow(y));
        } else {
          if (!Unfilter(cur[0], cur + 1, prior + 1, n, static_cast<size_t>(channels))) throw 0;
          PutRow(d, channels == 4 ? job.mask->MaskRow(y) : nullptr, cur + 1, static_cast<size_t>(job.width), channels);
        }
        std::swap(cur, prior);
        ++y;
        job.bitmap->RowsStored(y);
        if (job.progress->Assigned()) job.progress->Report(static_cast<int32_t>(std::trunc(y * step)));
        if (job.progress->Aborted()) return TOwnRead::Done;
        z.next_out = cur;
        z.avail_out = static_cast<uInt>(n + 1);
      }
      if (rc == Z_STREAM_END) {
        // Exactly the image's rows, and the stream's end at the end of
        // the input read so far.
        if (y != job.height || z.avail_out != n + 1 || z.avail_in != 0) throw 0;
        streamEnd = true;
      }
    }
    ok = streamEnd && y == job.height;
  } catch (...) {
    ok = false;
  }
  try {
    if (!ok) {
      stream.SetPosition(start);
      return TOwnRead::NotTaken;
    }
    // libpng goes on from the chunk after the image data, and is told that
    // the image data is no longer its to finish.
    stream.SetPosition(after);
  } catch (...) {
    return TOwnRead::Failed;
  }
  static const png_byte kIdat[] = {'I', 'D', 'A', 'T', 0};
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kIdat, 1);
  return ReadEnd(png, info) ? TOwnRead::Done : TOwnRead::Failed;
}

int32_t DpiFromPpm(png_uint_32 ppm) {
  if (ppm == 0) return 0;
  double dpi = DpiFromPixelsPerMetre(static_cast<double>(ppm));
  return dpi > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(dpi);
}

uint8_t ScaleSample(uint16_t v, int bitDepth) {
  if (bitDepth == 16) return static_cast<uint8_t>(v >> 8);
  if (bitDepth >= 8) return static_cast<uint8_t>(v);
  int maxv = (1 << bitDepth) - 1;
  return static_cast<uint8_t>((v & maxv) * 255 / maxv);
}


// What a walk over the chunk headers finds, without reading chunk data.
struct TChunkWalk {
  // A chunk other than IDAT declares more data than the stream holds.
  // libpng allocates an ancillary chunk's whole declared length before
  // reading it, so such a file can only fail, after an allocation of up to
  // 2 GiB. Image data is read piecewise and its truncation is reported by
  // libpng.
  bool overruns = false;
  int64_t imageDataBytes = 0;  // IDAT bytes present in the stream
  bool lateImageData = false;  // an IDAT after another chunk that follows IDAT
};

// The position is restored.
TChunkWalk WalkChunks(TStream& stream) {
  const int64_t start = stream.Position(), end = stream.Size();
  int64_t pos = start + 8;
  TChunkWalk walk;
  bool afterImageData = false;
  for (;;) {
    uint8_t head[8];
    stream.SetPosition(pos);
    if (!stream.ReadExact(head, 8)) break;
    const int64_t length = (int64_t{head[0]} << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
    if (std::memcmp(head + 4, "IEND", 4) == 0) break;
    const bool idat = std::memcmp(head + 4, "IDAT", 4) == 0;
    if (idat) walk.imageDataBytes += std::min(length, end - pos - 8);
    if (idat && afterImageData) walk.lateImageData = true;
    if (!idat && walk.imageDataBytes > 0) afterImageData = true;
    if (pos + 12 + length > end) {
      walk.overruns = !idat;
      break;
    }
    pos += 12 + length;
  }
  stream.SetPosition(start);
  return walk;
}

// Deflate gives at most 258 bytes for a length and distance pair of two
// bits, so n compressed bytes inflate to at most 1032 n bytes. The filtered
// rows hold at least width x height x bits per pixel / 8 bytes.
bool ImageDataTooShort(const TPngHeader& h, int64_t imageDataBytes) {
  int bitsPerPixel = h.bitDepth;
  switch (h.colorType) {
    case PNG_COLOR_TYPE_RGB: bitsPerPixel *= 3; break;
    case PNG_COLOR_TYPE_GRAY_ALPHA: bitsPerPixel *= 2; break;
    case PNG_COLOR_TYPE_RGB_ALPHA: bitsPerPixel *= 4; break;
    default: break;
  }
  const uint64_t rawBits = uint64_t{h.width} * h.height * static_cast<uint64_t>(bitsPerPixel);
  return rawBits / 8 > 1032 * static_cast<uint64_t>(imageDataBytes) + 1032;
}

// What stopped libpng: the end of the data, or what it found wrong.
std::string ReadFailure(const png_detail::TPngIo& io) {
  if (io.truncated) return "truncated PNG file: the data ends before the image does";
  return std::string("damaged PNG data: ") + io.message;
}

}  // namespace

void ReadPngStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
                   bool paramsOnly, std::unique_ptr<TIEMask>& mask, bool noMask) {
  {
    const int64_t at = stream.Position();
    png_byte sig[8] = {};
    const int32_t got = stream.Read(sig, 8);
    stream.SetPosition(at);
    if (got != 8 || png_sig_cmp(sig, 0, 8) != 0) {
      Fail(progress, "not a PNG file (no PNG signature)");
      return;
    }
  }
  const TChunkWalk walk = WalkChunks(stream);
  if (walk.overruns) {
    Fail(progress, "truncated PNG file: a chunk runs past the end of the data");
    return;
  }
  TPngIo io;
  io.stream = &stream;
  io.aborting = progress.Aborting;
  io.abortOnError = true;
  TPngReadHandles h;
  h.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &io, png_detail::ErrorHandler, ReadWarning);
  if (h.png) h.info = png_create_info_struct(h.png);
  if (!h.png || !h.info) {
    Fail(progress, "cannot start the PNG decoder");
    return;
  }
  // The format's own size limits, as the writer's: the pixel limit and the
  // bitmap's 2 GiB are checked before anything of the image's size is
  // allocated. libpng's 8 MB per ancillary chunk stays, and at most
  // kMaxCachedChunks ancillary chunks are kept. Text is not used: its chunks
  // (and what a compressed one would inflate to) are skipped unread.
  png_set_user_limits(h.png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_set_chunk_cache_max(h.png, kMaxCachedChunks);
  // Only international text is read, for the XMP packet it may hold (and
  // within libpng's limit on what a chunk inflates to).
  static const png_byte kTextChunks[] = {'t', 'E', 'X', 't', 0, 'z', 'T', 'X', 't', 0};
  png_set_keep_unknown_chunks(h.png, PNG_HANDLE_CHUNK_NEVER, kTextChunks, 2);
  png_set_read_fn(h.png, &io, png_detail::ReadData);
  // Larger pieces of IDAT per read call; the chunk CRCs still guard the
  // compressed data, so zlib's second checksum over it is skipped.
  png_set_compression_buffer_size(h.png, 1 << 16);
#ifdef PNG_IGNORE_ADLER32
  png_set_option(h.png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
#endif

  auto header = std::make_unique<TPngHeader>();
  const THeaderOptions opt{noMask, params.LoadPaletteIndexed, params.PngBackground};
  if (!ReadHeader(h.png, h.info, opt, header.get())) {
    Fail(progress, ReadFailure(io));
    return;
  }
  const TPngHeader& hd = *header;
  if (io.iccWarning[0])
    AddWarningText(std::string("the PNG's ICC profile is damaged (") + io.iccWarning + "): the profile is dropped");
  if (io.exifWarning[0])
    AddWarningText(std::string("the PNG's EXIF block is damaged (") + io.exifWarning + "): it is dropped");

  params.Width = static_cast<int32_t>(hd.width);
  params.Height = static_cast<int32_t>(hd.height);
  params.BitsPerSample = hd.bitDepth;
  params.IccProfile = hd.icc;
  params.XmpPacket = hd.xmp;
  params.ExifBlock = hd.exif;
  switch (hd.colorType) {
    case PNG_COLOR_TYPE_RGB: params.SamplesPerPixel = 3; break;
    case PNG_COLOR_TYPE_GRAY_ALPHA: params.SamplesPerPixel = 2; break;
    case PNG_COLOR_TYPE_RGB_ALPHA: params.SamplesPerPixel = 4; break;
    default: params.SamplesPerPixel = 1; break;
  }
  int32_t dx = DpiFromPpm(hd.xppm), dy = DpiFromPpm(hd.yppm);
  params.SetDpiX(dx ? dx : DefaultDpiX);
  params.SetDpiY(dy ? dy : DefaultDpiY);
  params.ColorMap.clear();
  if (hd.colorType == PNG_COLOR_TYPE_PALETTE)
    for (int i = 0; i < hd.paletteCount; ++i)
      params.ColorMap.push_back(MakeTriple(hd.palette[i].red, hd.palette[i].green, hd.palette[i].blue));
  params.PngInterlaced = hd.interlace != PNG_INTERLACE_NONE;
  if (noMask && hd.hasBkgd && !hd.oneBit && !hd.native) {
    // bKGD is stored at the file's depth (palette files: an index).
    if (hd.colorType == PNG_COLOR_TYPE_PALETTE) {
      if (hd.bkgd.index < hd.paletteCount) params.PngBackground = params.ColorMap[hd.bkgd.index];
    } else if (hd.colorType == PNG_COLOR_TYPE_GRAY || hd.colorType == PNG_COLOR_TYPE_GRAY_ALPHA) {
      uint8_t g = ScaleSample(hd.bkgd.gray, hd.bitDepth);
      params.PngBackground = MakeTriple(g, g, g);
    } else {
      params.PngBackground = MakeTriple(ScaleSample(hd.bkgd.red, hd.bitDepth), ScaleSample(hd.bkgd.green, hd.bitDepth),
                                        ScaleSample(hd.bkgd.blue, hd.bitDepth));
    }
  }
  if (paramsOnly) return;

  TIEPixelFormat format = ie24Rgb;
  if (hd.oneBit) format = ie1Bit;
  else if (hd.native) format = hd.colorType == PNG_COLOR_TYPE_PALETTE ? ie8Palette : ie8Gray;
  if (hd.overLimit) {
    Fail(progress, PixelLimitRefusal("PNG", hd.width, hd.height));
    return;
  }
  if (hd.tooLarge || !CheckedImageSize(hd.width, hd.height, kIEBitsPerPixel[format])) {
    Fail(progress, "PNG image of " + std::to_string(hd.width) + " x " + std::to_string(hd.height) +
                       " pixels is too large (its bitmap would reach 2 GiB)");
    return;
  }
  if (ImageDataTooShort(hd, walk.imageDataBytes)) {
    Fail(progress, "truncated PNG file: " + std::to_string(walk.imageDataBytes) +
                       " bytes of image data cannot hold the " + std::to_string(hd.width) + " x " +
                       std::to_string(hd.height) + " pixels declared");
    return;
  }
  const int32_t w = params.Width, ht = params.Height;
  const bool withAlpha = hd.channels == 4;
  // What each transformed row must look like; anything else is refused
  // rather than read into a buffer of another size.
  size_t expect = 0;
  if (format == ie1Bit) expect = (static_cast<size_t>(w) + 7) / 8;
  else if (format != ie24Rgb) expect = static_cast<size_t>(w);
  else expect = static_cast<size_t>(w) * (withAlpha ? 4 : 3);
  const int expectChannels = format == ie24Rgb ? (withAlpha ? 4 : 3) : 1;
  if (hd.rowBytes != expect || hd.channels != expectChannels) {
    Fail(progress, "unsupported PNG sample layout");
    return;
  }

  // An image without transparency gets no mask: a full one would only cost
  // two image-sized fills and turn into an alpha channel that says nothing.
  if (!noMask && withAlpha) {
    if (!mask) mask = std::make_unique<TIEMask>();
    mask->AllocMask(w, ht, 8);
    mask->FillMask(255);
  }
  bitmap.AllocImage(w, ht, format);
  if (format == ie8Palette) {
    for (int32_t i = 0; i < params.ColorMapCount() && i < 256; ++i) bitmap.SetPaletteEntry(i, params.ColorMap[i]);
    bitmap.QuantizeColors = 1 << params.BitsPerSample;
  }
  // The bitmap's storage may have chosen another layout (a system bitmap
  // keeps 8-bit images as palette images): check what it gives back.
  if (bitmap.Width() != w || bitmap.Height() != ht || static_cast<size_t>(bitmap.RowBytes()) < (withAlpha ? expect / 4 * 3 : expect)) {
    Fail(progress, "cannot hold the PNG image in this bitmap");
    return;
  }
  std::vector<uint8_t> buffer;
  if (withAlpha) {
    buffer.assign(expect, 0);
    mask->Full = false;
  }
  const TRowJob job{&bitmap, mask.get(), buffer.data(), w, ht, hd.passes, withAlpha, hd.passes > 1, &progress};
  // libpng passes over image data after other chunks, which the reader's
  // own path would leave it to handle as an unknown critical chunk.
  const int ownChannels = walk.lateImageData ? 0 : OwnImageDataChannels(hd, noMask);
  if (ownChannels && (ownChannels == 4) == withAlpha) {
    const TOwnRead r = ReadOwnImageData(stream, h.png, h.info, job, ownChannels);
    if (r == TOwnRead::Failed) Fail(progress, ReadFailure(io));
    if (r != TOwnRead::NotTaken) return;
  }
  if (!ReadRows(h.png, h.info, &job)) Fail(progress, ReadFailure(io));
}

void SetPngOwnImageData(bool on) { gOwnImageData = on; }

bool IsPngStream(TStream& stream) {
  int64_t pos = stream.Position();
  png_byte b[8] = {};
  int32_t n = stream.Read(b, 8);
  stream.SetPosition(pos);
  return n >= 4 && png_sig_cmp(b, 0, 4) == 0;
}

}  // namespace k4i
