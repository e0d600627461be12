// JPEG adapter over libjpeg.
//
// libjpeg reports fatal errors through error_exit, which must not return.
// Ours records the message and longjmps back to the small guard function
// that made the failing library call; the error then travels on in our own
// frames (Aborting for the reader, EIEJpegException for the writer). No C++
// exception ever crosses a libjpeg frame: the stream callbacks below catch
// everything.
//
// Rows are exchanged in blue, green, red order through the library's
// extended colour spaces (JCS_EXT_BGR), the order of the bitmap's rows, so
// YCbCr, RGB and gray files decode straight into the bitmap. CMYK and YCCK
// go through a row buffer and the process-wide colour-space conversion.
#include "codecs/jpeg/jpeg_codec.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <jerror.h>
#include <jpeglib.h>
}

#include "codec_api/colorspace.h"
#include "platform/errors.h"
#include "platform/last_error.h"

namespace k4i {

namespace {

constexpr int32_t kBufferSize = 65536;
constexpr int32_t kSoiWindow = 100;
// libjpeg's own working memory (coefficient buffers of progressive files)
// is held to the data model's limit; past it the library fails cleanly
// instead of exhausting memory.
constexpr long kMaxLibraryMemory = 0x7FFFFFFF;

// ---------------------------------------------------------------------------
// Error manager

struct TJpegErrorMgr {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  bool* aborting;
  int32_t warnings;
  int32_t lastWarningCode;
  char message[JMSG_LENGTH_MAX * 2];
};

// The library's message for code, every printf placeholder written as "?";
// codes outside the table give "Corrupted".
void FormatJpegMessage(const jpeg_error_mgr& err, int code, char* out, size_t outSize) {
  const char* text = nullptr;
  if (err.jpeg_message_table && code >= 0 && code <= err.last_jpeg_message)
    text = err.jpeg_message_table[code];
  if (!text) text = "Corrupted";
  size_t n = 0;
  for (const char* p = text; *p && n + 1 < outSize; ++p) {
    if (*p != '%') {
      out[n++] = *p;
      continue;
    }
    if (p[1] == '%') {
      out[n++] = '%';
      ++p;
      continue;
    }
    // Flags, width, precision and length modifiers up to the conversion.
    ++p;
    while (*p && std::strchr("-+ #0123456789.lhzjtL", *p)) ++p;
    out[n++] = '?';
    if (!*p) break;
  }
  out[n] = 0;
}

extern "C" void K4iJpegErrorExit(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<TJpegErrorMgr*>(cinfo->err);
  if (e->aborting) *e->aborting = true;
  FormatJpegMessage(e->pub, e->pub.msg_code, e->message, sizeof e->message);
  std::longjmp(e->jump, 1);
}

extern "C" void K4iJpegEmitMessage(j_common_ptr cinfo, int msgLevel) {
  auto* e = reinterpret_cast<TJpegErrorMgr*>(cinfo->err);
  if (msgLevel == -1) {
    ++e->warnings;
    e->lastWarningCode = e->pub.msg_code;
  }
}

extern "C" void K4iJpegOutputMessage(j_common_ptr) {}

extern "C" void K4iJpegFormatMessage(j_common_ptr cinfo, char* buffer) {
  if (buffer) buffer[0] = 0;
  (void)cinfo;
}

extern "C" void K4iJpegResetErrorMgr(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<TJpegErrorMgr*>(cinfo->err);
  e->warnings = 0;
  e->lastWarningCode = 0;
  e->pub.num_warnings = 0;
  e->pub.msg_code = 0;
}

void InitErrorMgr(TJpegErrorMgr& e, bool* aborting) {
  jpeg_std_error(&e.pub);
  e.pub.error_exit = K4iJpegErrorExit;
  e.pub.emit_message = K4iJpegEmitMessage;
  e.pub.output_message = K4iJpegOutputMessage;
  e.pub.format_message = K4iJpegFormatMessage;
  e.pub.reset_error_mgr = K4iJpegResetErrorMgr;
  e.aborting = aborting;
  e.warnings = 0;
  e.lastWarningCode = 0;
  e.message[0] = 0;
}

// ---------------------------------------------------------------------------
// Source manager over a stream

struct TJpegSourceMgr {
  jpeg_source_mgr pub;
  TStream* stream;
  bool startOfFile;
  bool* aborting;
  uint8_t* buffer;  // kBufferSize bytes, owned by the reader
};

const JOCTET kFakeEoi[2] = {0xFF, JPEG_EOI};

extern "C" void K4iSrcInit(j_decompress_ptr cinfo) {
  reinterpret_cast<TJpegSourceMgr*>(cinfo->src)->startOfFile = true;
}

extern "C" boolean K4iSrcFill(j_decompress_ptr cinfo) {
  auto* s = reinterpret_cast<TJpegSourceMgr*>(cinfo->src);
  int32_t got = 0;
  try {
    got = s->stream->Read(s->buffer, kBufferSize);
  } catch (...) {
    got = 0;
  }
  if (got <= 0) {
    if (s->startOfFile && s->aborting) *s->aborting = true;
    // As the library's own sources do: a truncated file is a warning.
    if (!s->startOfFile) WARNMS(cinfo, JWRN_JPEG_EOF);
    // An end-of-image marker lets the library finish what it has.
    s->pub.next_input_byte = kFakeEoi;
    s->pub.bytes_in_buffer = 2;
  } else {
    s->pub.next_input_byte = s->buffer;
    s->pub.bytes_in_buffer = static_cast<size_t>(got);
  }
  s->startOfFile = false;
  return TRUE;
}

extern "C" void K4iSrcSkip(j_decompress_ptr cinfo, long count) {
  if (count < 1) return;
  auto* s = reinterpret_cast<TJpegSourceMgr*>(cinfo->src);
  size_t left = static_cast<size_t>(count);
  while (left > s->pub.bytes_in_buffer) {
    left -= s->pub.bytes_in_buffer;
    K4iSrcFill(cinfo);
  }
  s->pub.next_input_byte += left;
  s->pub.bytes_in_buffer -= left;
}

extern "C" void K4iSrcTerm(j_decompress_ptr) {}

void AttachSource(TJpegSourceMgr& s, jpeg_decompress_struct& cinfo, TStream& stream) {
  s.pub.init_source = K4iSrcInit;
  s.pub.fill_input_buffer = K4iSrcFill;
  s.pub.skip_input_data = K4iSrcSkip;
  s.pub.resync_to_restart = jpeg_resync_to_restart;
  s.pub.term_source = K4iSrcTerm;
  s.pub.next_input_byte = nullptr;
  s.pub.bytes_in_buffer = 0;
  s.stream = &stream;
  s.startOfFile = true;
  cinfo.src = &s.pub;
}

// ---------------------------------------------------------------------------
// Destination manager over a stream

struct TJpegDestMgr {
  jpeg_destination_mgr pub;
  TStream* stream;
  bool* aborting;
  bool shortWrite;
  uint8_t* buffer;  // kBufferSize bytes, owned by the writer
};

void DestWrite(TJpegDestMgr& d, size_t count) {
  if (count == 0) return;
  int32_t put = 0;
  try {
    put = d.stream->Write(d.buffer, static_cast<int32_t>(count));
  } catch (...) {
    put = 0;
  }
  if (put != static_cast<int32_t>(count)) {
    d.shortWrite = true;
    if (d.aborting) *d.aborting = true;
  }
}

extern "C" void K4iDestInit(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<TJpegDestMgr*>(cinfo->dest);
  d->pub.next_output_byte = d->buffer;
  d->pub.free_in_buffer = kBufferSize;
}

extern "C" boolean K4iDestEmpty(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<TJpegDestMgr*>(cinfo->dest);
  DestWrite(*d, kBufferSize);
  d->pub.next_output_byte = d->buffer;
  d->pub.free_in_buffer = kBufferSize;
  return TRUE;
}

extern "C" void K4iDestTerm(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<TJpegDestMgr*>(cinfo->dest);
  DestWrite(*d, kBufferSize - d->pub.free_in_buffer);
  d->pub.next_output_byte = d->buffer;
  d->pub.free_in_buffer = kBufferSize;
}

// ---------------------------------------------------------------------------
// Guarded library calls: each returns false when the library raised an
// error (the message is then in the error manager). Their frames hold
// nothing with a destructor, so leaving them by longjmp is sound.

bool GuardCreateDecompress(jpeg_decompress_struct* c, TJpegErrorMgr* e) {
  c->err = &e->pub;
  if (setjmp(e->jump)) return false;
  jpeg_CreateDecompress(c, 62, sizeof(jpeg_decompress_struct));
  return true;
}

bool GuardCreateCompress(jpeg_compress_struct* c, TJpegErrorMgr* e) {
  c->err = &e->pub;
  if (setjmp(e->jump)) return false;
  jpeg_CreateCompress(c, 62, sizeof(jpeg_compress_struct));
  return true;
}

bool GuardReadHeader(jpeg_decompress_struct* c, TJpegErrorMgr* e, bool requireImage, int* result) {
  if (setjmp(e->jump)) return false;
  *result = jpeg_read_header(c, requireImage ? TRUE : FALSE);
  return true;
}

bool GuardCalcOutput(jpeg_decompress_struct* c, TJpegErrorMgr* e) {
  if (setjmp(e->jump)) return false;
  jpeg_calc_output_dimensions(c);
  return true;
}

bool GuardStartDecompress(jpeg_decompress_struct* c, TJpegErrorMgr* e) {
  if (setjmp(e->jump)) return false;
  jpeg_start_decompress(c);
  return true;
}

bool GuardReadScanline(jpeg_decompress_struct* c, TJpegErrorMgr* e, JSAMPROW row, JDIMENSION* got) {
  if (setjmp(e->jump)) return false;
  JSAMPROW rows[1] = {row};
  *got = jpeg_read_scanlines(c, rows, 1);
  return true;
}

bool GuardFinishDecompress(jpeg_decompress_struct* c, TJpegErrorMgr* e) {
  if (setjmp(e->jump)) return false;
  jpeg_finish_decompress(c);
  return true;
}

struct TCompressSetup {
  int width, height, components;
  J_COLOR_SPACE inSpace, jpegSpace;
  J_DCT_METHOD dct;
  bool optimize, progressive, jfif;
  int smoothing, quality;
  UINT16 xDensity, yDensity;
};

bool GuardSetupCompress(jpeg_compress_struct* c, TJpegErrorMgr* e, const TCompressSetup* s) {
  if (setjmp(e->jump)) return false;
  c->image_width = static_cast<JDIMENSION>(s->width);
  c->image_height = static_cast<JDIMENSION>(s->height);
  c->input_components = s->components;
  c->in_color_space = s->inSpace;
  jpeg_set_defaults(c);
  jpeg_set_colorspace(c, s->jpegSpace);
  c->write_JFIF_header = s->jfif ? TRUE : FALSE;
  c->density_unit = 1;
  c->X_density = s->xDensity;
  c->Y_density = s->yDensity;
  c->dct_method = s->dct;
  c->optimize_coding = s->optimize ? TRUE : FALSE;
  c->smoothing_factor = s->smoothing;
  jpeg_set_quality(c, s->quality, TRUE);
  if (s->progressive) jpeg_simple_progression(c);
  return true;
}

bool GuardStartCompress(jpeg_compress_struct* c, TJpegErrorMgr* e) {
  if (setjmp(e->jump)) return false;
  jpeg_start_compress(c, TRUE);
  return true;
}

bool GuardWriteMarker(jpeg_compress_struct* c, TJpegErrorMgr* e, int code, const JOCTET* data, unsigned len) {
  if (setjmp(e->jump)) return false;
  jpeg_write_marker(c, code, data, len);
  return true;
}

bool GuardWriteScanline(jpeg_compress_struct* c, TJpegErrorMgr* e, JSAMPROW row) {
  if (setjmp(e->jump)) return false;
  JSAMPROW rows[1] = {row};
  jpeg_write_scanlines(c, rows, 1);
  return true;
}

bool GuardFinishCompress(jpeg_compress_struct* c, TJpegErrorMgr* e) {
  if (setjmp(e->jump)) return false;
  jpeg_finish_compress(c);
  return true;
}

// Owners of the library objects: destroyed however the codec ends.
struct TDecompressor {
  jpeg_decompress_struct cinfo{};
  bool created = false;
  ~TDecompressor() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

struct TCompressor {
  jpeg_compress_struct cinfo{};
  bool created = false;
  ~TCompressor() {
    if (created) jpeg_destroy_compress(&cinfo);
  }
};

J_DCT_METHOD DctMethodOf(uint8_t v) {
  switch (v) {
    case 1: return JDCT_IFAST;
    case 2: return JDCT_FLOAT;
    default: return JDCT_ISLOW;
  }
}

void ReportRows(TProgressRec& progress, int32_t done) {
  if (progress.Assigned()) progress.Report(static_cast<int32_t>(done * progress.per));
}

UINT16 DensityOf(int32_t dpi, int32_t fallback) {
  int32_t v = dpi != 0 ? dpi : fallback;
  if (v < 1) v = 1;
  if (v > 65535) v = 65535;
  return static_cast<UINT16>(v);
}

}  // namespace

// ---------------------------------------------------------------------------

int32_t FindJpegStart(TStream& stream) {
  int64_t start = stream.Position();
  uint8_t head[kSoiWindow + 2];
  int32_t got = stream.Read(head, sizeof head);
  stream.SetPosition(start);
  for (int32_t i = 0; i + 2 < got && i < kSoiWindow; ++i)
    if (head[i] == 0xFF && head[i + 1] == 0xD8 && head[i + 2] == 0xFF) return i;
  return -1;
}

bool IsJpegStream(TStream& stream) {
  try {
    return FindJpegStart(stream) >= 0;
  } catch (...) {
    return false;
  }
}

void ReadJpegStream(TStream& stream, TStream* tables, TIEBitmap& bitmap, bool noColorConversion, bool paramsOnly,
                    TProgressRec& progress, TIOParamsVals& params) {
  bool localAbort = false;
  bool& aborting = progress.Aborting ? *progress.Aborting : localAbort;
  auto fail = [&aborting](const std::string& why) {
    aborting = true;
    SetLastErrorText(why);
  };

  params.JpegWarningCount = 0;
  params.JpegWarningCode = 0;

  int32_t skip = FindJpegStart(stream);
  if (skip < 0) {
    fail("not a JPEG file: no start-of-image marker within the first 100 bytes");
    return;
  }
  stream.Seek(skip, TSeekOrigin::soCurrent);

  TJpegErrorMgr err;
  InitErrorMgr(err, &aborting);
  TDecompressor dec;
  jpeg_decompress_struct& c = dec.cinfo;
  if (!GuardCreateDecompress(&c, &err)) {
    fail(std::string("JPEG library: ") + err.message);
    return;
  }
  dec.created = true;
  c.mem->max_memory_to_use = kMaxLibraryMemory;

  std::vector<uint8_t> inBuffer(kBufferSize);
  TJpegSourceMgr src{};
  src.aborting = &aborting;
  src.buffer = inBuffer.data();

  bool ok = true;
  int headerResult = 0;
  if (tables && tables != &stream) {
    AttachSource(src, c, *tables);
    // A tables stream that fails leaves the main header to decide; the
    // library is set back to its start state and keeps what it had read.
    if (!GuardReadHeader(&c, &err, false, &headerResult)) jpeg_abort_decompress(&c);
    aborting = false;
  }
  AttachSource(src, c, stream);
  jpeg_save_markers(&c, JPEG_COM, 0xFFFF);
  for (int m = 0; m < 16; ++m) jpeg_save_markers(&c, JPEG_APP0 + m, 0xFFFF);

  bool started = false;
  int32_t linesRead = 0;
  ok = GuardReadHeader(&c, &err, true, &headerResult);
  if (ok) {
    params.BitsPerSample = 8;
    enum { kDirect, kCmyk, kOther } mode = kDirect;
    switch (c.jpeg_color_space) {
      case JCS_GRAYSCALE:
        params.JpegColorSpace = 1;
        c.out_color_space = JCS_EXT_BGR;
        params.SamplesPerPixel = 1;
        break;
      case JCS_RGB:
        params.JpegColorSpace = 0;
        c.out_color_space = JCS_EXT_BGR;
        params.SamplesPerPixel = 3;
        break;
      case JCS_YCbCr:
        params.JpegColorSpace = 2;
        c.out_color_space = JCS_EXT_BGR;
        params.SamplesPerPixel = 3;
        break;
      case JCS_CMYK:
        params.JpegColorSpace = 3;
        c.out_color_space = JCS_CMYK;
        params.SamplesPerPixel = 4;
        mode = kCmyk;
        break;
      case JCS_YCCK:
        params.JpegColorSpace = 4;
        c.out_color_space = JCS_CMYK;
        params.SamplesPerPixel = 4;
        mode = kCmyk;
        break;
      default:
        mode = kOther;
        break;
    }
    if (noColorConversion) {
      c.out_color_space = JCS_YCbCr;
      mode = kDirect;
    }
    c.dct_method = DctMethodOf(params.JpegDctMethod);

    if (c.density_unit == 0 || c.density_unit == 1) {
      params.SetDpiX(c.X_density);
      params.SetDpiY(c.Y_density);
    } else if (c.density_unit == 2) {
      params.SetDpiX(static_cast<int32_t>(c.X_density * 2.54));
      params.SetDpiY(static_cast<int32_t>(c.Y_density * 2.54));
    }
    params.FreeColorMap();
    params.JpegProgressive = c.progressive_mode != 0;
    params.JpegOriginalWidth = static_cast<int32_t>(c.image_width);
    params.JpegOriginalHeight = static_cast<int32_t>(c.image_height);

    int denom = 1;
    switch (params.JpegScale) {
      case 2: denom = 2; break;
      case 3: denom = 4; break;
      case 4: denom = 8; break;
      case 0:
        if (params.Width > 0 && params.Height > 0) {
          for (int d : {8, 4, 2})
            if (c.image_width / static_cast<unsigned>(d) >= static_cast<unsigned>(params.Width) &&
                c.image_height / static_cast<unsigned>(d) >= static_cast<unsigned>(params.Height)) {
              denom = d;
              break;
            }
        }
        break;
      default: break;
    }
    c.scale_num = 1;
    c.scale_denom = static_cast<unsigned>(denom);
    params.JpegScaleDenom = denom;

    // The output size is known before any pixel memory is committed, so a
    // declared size beyond the data model is refused up front.
    ok = GuardCalcOutput(&c, &err);
    if (ok) {
      params.Width = static_cast<int32_t>(c.output_width);
      params.Height = static_cast<int32_t>(c.output_height);
      if (!paramsOnly) {
        if (!CheckedImageSize(c.output_width, c.output_height, 24)) {
          fail("JPEG image of " + std::to_string(c.output_width) + " x " + std::to_string(c.output_height) +
               " pixels is too large (its bitmap would pass 2 GiB)");
        } else if (GuardStartDecompress(&c, &err)) {
          started = true;
          params.Width = static_cast<int32_t>(c.output_width);
          params.Height = static_cast<int32_t>(c.output_height);
        } else {
          ok = false;
        }
      }
    }

    if (started && !aborting) {
      const int32_t w = static_cast<int32_t>(c.output_width);
      const int32_t h = static_cast<int32_t>(c.output_height);
      const int comps = c.output_components;
      bitmap.AllocImage(w, h, ie24Rgb);
      if (bitmap.Format() != ie24Rgb || bitmap.Width() != w || bitmap.Height() != h ||
          bitmap.RowBytes() < 3 * w) {
        fail("cannot allocate a 24-bit bitmap for the JPEG image");
      } else {
        if (mode == kDirect && comps != 3) mode = kOther;
        bool adobeInverted = c.saw_Adobe_marker != 0;
        std::vector<uint8_t> rowBuffer;
        if (mode != kDirect) rowBuffer.resize(static_cast<size_t>(w) * static_cast<size_t>(comps));
        progress.per = 100.0 / h;
        while (linesRead < h && !aborting) {
          uint8_t* row = bitmap.GetRow(linesRead);
          JSAMPROW target = mode == kDirect ? row : rowBuffer.data();
          JDIMENSION got = 0;
          if (!GuardReadScanline(&c, &err, target, &got)) {
            ok = false;
            break;
          }
          if (got == 0) break;
          if (mode == kCmyk) {
            // Adobe writes CMYK as ink complements, the layout the
            // conversion expects; other writers store the inks.
            if (!adobeInverted)
              for (uint8_t& v : rowBuffer) v = static_cast<uint8_t>(255 - v);
            ConvertColorSpace(rowBuffer.data(), 1, row, 0, w);
          } else if (mode == kOther) {
            // Components the library cannot map: the first three (or the
            // first, repeated) fill the pixel.
            const uint8_t* s = rowBuffer.data();
            for (int32_t x = 0; x < w; ++x, s += comps, row += 3) {
              row[0] = s[0];
              row[1] = comps > 1 ? s[1] : s[0];
              row[2] = comps > 2 ? s[2] : s[0];
            }
          }
          ++linesRead;
          ReportRows(progress, linesRead);
        }
        if (linesRead < h) aborting = true;
      }
    }
  }
  if (!ok) fail(std::string("corrupt JPEG data: ") + err.message);
  else if (aborting && !HasLastErrorText()) fail("truncated or damaged JPEG data");

  params.JpegMarkers.ClearMarkers();
  bool first = true;
  for (jpeg_saved_marker_ptr m = c.marker_list; m; m = m->next) {
    bool skipJfif = first && m->marker == JPEG_APP0;
    first = false;
    if (skipJfif) continue;
    params.JpegMarkers.AddMarker(static_cast<uint8_t>(m->marker), m->data, static_cast<int32_t>(m->data_length));
  }

  if (started && ok && !aborting) GuardFinishDecompress(&c, &err);
  int32_t warnings = err.warnings, code = err.lastWarningCode;
  if (warnings > 0) {
    params.JpegWarningCount = warnings;
    params.JpegWarningCode = code;
  }
}

void WriteJpegStream(TStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress) {
  bool localAbort = false;
  bool& aborting = progress.Aborting ? *progress.Aborting : localAbort;

  // Rows are read as blue, green, red; any other layout goes through a copy
  // (the save frame already hands 24-bit images; other callers may not).
  TIEBitmap* src = &bitmap;
  std::unique_ptr<TIEBitmap> converted;
  if (bitmap.Format() != ie24Rgb && !bitmap.Empty()) {
    converted = std::make_unique<TIEBitmap>();
    converted->SetLocationField(ieMemory);
    converted->CopyFrom(bitmap);
    converted->ChangeFormat(ie24Rgb);
    src = converted.get();
  }
  const int32_t w = src->Width(), h = src->Height();
  if (w <= 0 || h <= 0 || src->Format() != ie24Rgb) {
    aborting = true;
    SetLastErrorText("cannot write an empty image as JPEG");
    return;
  }
  if (w > JPEG_MAX_DIMENSION || h > JPEG_MAX_DIMENSION) {
    aborting = true;
    SetLastErrorText("image of " + std::to_string(w) + " x " + std::to_string(h) +
                     " pixels is too large for JPEG (at most 65500 per side)");
    return;
  }

  TCompressSetup setup{};
  setup.width = w;
  setup.height = h;
  setup.components = 3;
  setup.inSpace = JCS_EXT_BGR;
  bool cmyk = false;
  switch (params.JpegColorSpace) {
    case 1: setup.jpegSpace = JCS_GRAYSCALE; break;
    case 2: setup.jpegSpace = JCS_YCbCr; break;
    case 3: setup.jpegSpace = JCS_CMYK; cmyk = true; break;
    case 4: setup.jpegSpace = JCS_YCCK; cmyk = true; break;
    default: setup.jpegSpace = JCS_RGB; break;
  }
  if (cmyk) {
    setup.components = 4;
    setup.inSpace = JCS_CMYK;
  }
  // A JFIF header tells libjpeg-based readers that three components are
  // YCbCr, whatever the Adobe marker says; RGB files therefore carry only
  // the Adobe marker.
  setup.jfif = setup.jpegSpace != JCS_RGB;
  setup.xDensity = DensityOf(params.DpiX(), DefaultDpiX);
  setup.yDensity = DensityOf(params.DpiY(), DefaultDpiY);
  setup.dct = DctMethodOf(params.JpegDctMethod);
  setup.optimize = params.JpegOptimalHuffman;
  setup.smoothing = params.JpegSmoothing < 0 ? 0 : params.JpegSmoothing > 100 ? 100 : params.JpegSmoothing;
  setup.quality = params.JpegQuality;
  setup.progressive = params.JpegProgressive;

  TJpegErrorMgr err;
  InitErrorMgr(err, &aborting);
  TCompressor comp;
  jpeg_compress_struct& c = comp.cinfo;
  auto raise = [&err, &aborting]() {
    aborting = true;
    SetLastErrorText(std::string("JPEG library: ") + err.message);
    throw EIEJpegException(err.message);
  };
  if (!GuardCreateCompress(&c, &err)) raise();
  comp.created = true;

  std::vector<uint8_t> outBuffer(kBufferSize);
  TJpegDestMgr dest{};
  dest.pub.init_destination = K4iDestInit;
  dest.pub.empty_output_buffer = K4iDestEmpty;
  dest.pub.term_destination = K4iDestTerm;
  dest.stream = &stream;
  dest.aborting = &aborting;
  dest.buffer = outBuffer.data();
  c.dest = &dest.pub;

  if (!GuardSetupCompress(&c, &err, &setup)) raise();
  if (!GuardStartCompress(&c, &err)) raise();
  const TIEMarkerList& markers = params.JpegMarkers;
  for (int32_t i = 0; i < markers.Count(); ++i) {
    // The library writes its own Adobe marker where the colour space needs one.
    if (markers.MarkerType(i) == JPEG_APP0 + 14) continue;
    if (!GuardWriteMarker(&c, &err, markers.MarkerType(i), markers.MarkerData(i),
                          static_cast<unsigned>(markers.MarkerLength(i))))
      raise();
  }

  std::vector<uint8_t> rowBuffer;
  if (cmyk) rowBuffer.resize(static_cast<size_t>(w) * 4);
  progress.per = 100.0 / h;
  for (int32_t y = 0; y < h && !aborting; ++y) {
    uint8_t* row = src->GetRow(y);
    if (cmyk) {
      ConvertColorSpace(row, 0, rowBuffer.data(), 1, w);
      row = rowBuffer.data();
    }
    if (!GuardWriteScanline(&c, &err, row)) raise();
    ReportRows(progress, y + 1);
  }
  if (!aborting && !GuardFinishCompress(&c, &err)) raise();
  if (dest.shortWrite) SetLastErrorText("cannot write the JPEG data: the stream took fewer bytes than written");
}

}  // namespace k4i
