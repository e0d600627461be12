/*
 * Adapts libjpeg's C callbacks to TStream and its error exits to bool results. Each guarded call
 * sets a jump point; a library error stores its text and jumps back there, so the call returns
 * false. The callbacks cast the library's pointer back to the enclosing struct, so pub must stay
 * the first member. InitErrorMgr has to run before a create call, and AttachSource after it,
 * because creation clears the library struct apart from its error manager. Stream exceptions are
 * caught before they can pass through C code.
 */
#include "codecs/jpeg/jpeg_glue.h"

#include <cstring>

namespace k4i::jpeg_glue {

// ---------------------------------------------------------------------------
// Error manager


// The library's message for code, every printf placeholder written as "?";
// codes outside the table give "Corrupted".
void FormatJpegMessage(const jpeg_error_mgr& err, int code, char* out, size_t outSize) {
  const char* text = nullptr;
  if (err.jpeg_message_table && code >= 0 && code <= err.last_jpeg_message)
    text = err.jpeg_message_table[code];
  if (!text) text = "Corrupted";
  size_t n = 0;
  // One byte is kept for the terminator, so outSize must be at least 1. "Bad length %d" becomes
  // "Bad length ?".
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
    // The text ended inside a placeholder; the loop's own step would move past the terminator.
    if (!*p) break;
  }
  out[n] = 0;
}

// The library requires that this handler not return. The jump is valid only while the function
// that called setjmp is still running, so library calls that can fail belong inside a guard.
extern "C" void K4iJpegErrorExit(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<TJpegErrorMgr*>(cinfo->err);
  if (e->aborting) *e->aborting = true;
  FormatJpegMessage(e->pub, e->pub.msg_code, e->message, sizeof e->message);
  std::longjmp(e->jump, 1);
}

extern "C" void K4iJpegEmitMessage(j_common_ptr cinfo, int msgLevel) {
  auto* e = reinterpret_cast<TJpegErrorMgr*>(cinfo->err);
  // Level -1 marks a warning about damaged data; trace messages have levels from 0 up and are
  // dropped.
  if (msgLevel == -1) {
    ++e->warnings;
    e->lastWarningCode = e->pub.msg_code;
  }
}

// The library's default prints to stderr; the empty body keeps it silent.
extern "C" void K4iJpegOutputMessage(j_common_ptr) {}

// Gives an empty text; the real one is built by FormatJpegMessage in the error exit.
extern "C" void K4iJpegFormatMessage(j_common_ptr cinfo, char* buffer) {
  if (buffer) buffer[0] = 0;
  (void)cinfo;
}

// The library calls this as it starts on an image, so the counts cover one image. The message and
// the aborting pointer are kept.
extern "C" void K4iJpegResetErrorMgr(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<TJpegErrorMgr*>(cinfo->err);
  e->warnings = 0;
  e->lastWarningCode = 0;
  e->pub.num_warnings = 0;
  e->pub.msg_code = 0;
}

void InitErrorMgr(TJpegErrorMgr& e, bool* aborting) {
  // Must come first: it fills in the message table that FormatJpegMessage reads, and would
  // overwrite the handlers set below.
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


const JOCTET kFakeEoi[2] = {0xFF, JPEG_EOI};

extern "C" void K4iSrcInit(j_decompress_ptr cinfo) {
  reinterpret_cast<TJpegSourceMgr*>(cinfo->src)->startOfFile = true;
}

// Returns TRUE even at the end of the data, so the library never suspends to wait for input.
extern "C" boolean K4iSrcFill(j_decompress_ptr cinfo) {
  auto* s = reinterpret_cast<TJpegSourceMgr*>(cinfo->src);
  int32_t got = 0;
  try {
    got = s->stream->Read(s->buffer, kBufferSize);
  } catch (...) {
    got = 0;
  }
  if (got <= 0) {
    // No data on the very first read means there is no image at all, which aborts instead of
    // counting as a truncated file.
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
  // Cleared only after the test above, so just the first fill after K4iSrcInit can abort.
  s->startOfFile = false;
  return TRUE;
}

extern "C" void K4iSrcSkip(j_decompress_ptr cinfo, long count) {
  if (count < 1) return;
  auto* s = reinterpret_cast<TJpegSourceMgr*>(cinfo->src);
  size_t left = static_cast<size_t>(count);
  // Skipping 5000 bytes with 1200 buffered leaves 3800; if the refill brings 4096, the pointer
  // moves on by 3800 and 296 remain.
  while (left > s->pub.bytes_in_buffer) {
    left -= s->pub.bytes_in_buffer;
    K4iSrcFill(cinfo);
  }
  s->pub.next_input_byte += left;
  s->pub.bytes_in_buffer -= left;
}

// Buffered bytes are not given back, so the stream may stand beyond the end of the image.
extern "C" void K4iSrcTerm(j_decompress_ptr) {}

void AttachSource(TJpegSourceMgr& s, jpeg_decompress_struct& cinfo, TStream& stream) {
  s.pub.init_source = K4iSrcInit;
  s.pub.fill_input_buffer = K4iSrcFill;
  s.pub.skip_input_data = K4iSrcSkip;
  s.pub.resync_to_restart = jpeg_resync_to_restart;
  s.pub.term_source = K4iSrcTerm;
  s.pub.next_input_byte = nullptr;
  // An empty buffer makes the library call K4iSrcFill before it reads its first byte.
  s.pub.bytes_in_buffer = 0;
  s.stream = &stream;
  s.startOfFile = true;
  cinfo.src = &s.pub;
}

// ---------------------------------------------------------------------------
// Destination manager over a stream


void DestWrite(TJpegDestMgr& d, size_t count) {
  if (count == 0) return;
  int32_t put = 0;
  try {
    put = d.stream->Write(d.buffer, static_cast<int32_t>(count));
  } catch (...) {
    put = 0;
  }
  // A short write only sets flags and the library goes on encoding, so the caller has to look at
  // them.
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
  // Writes the whole buffer whatever free_in_buffer says; the library's contract for this callback
  // demands it, as that field may be out of date here.
  DestWrite(*d, kBufferSize);
  d->pub.next_output_byte = d->buffer;
  d->pub.free_in_buffer = kBufferSize;
  return TRUE;
}

extern "C" void K4iDestTerm(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<TJpegDestMgr*>(cinfo->dest);
  // Only the used part is left to write: with 4096 bytes of buffer and 1000 free, that is 3096.
  DestWrite(*d, kBufferSize - d->pub.free_in_buffer);
  d->pub.next_output_byte = d->buffer;
  d->pub.free_in_buffer = kBufferSize;
}

// ---------------------------------------------------------------------------
// Guarded library calls: each returns false when the library raised an
// error (the message is then in the error manager). Their frames hold
// nothing with a destructor, so leaving them by longjmp is sound.

bool GuardCreateDecompress(jpeg_decompress_struct* c, TJpegErrorMgr* e) {
  // Set before creation, since creation itself can already report an error through it.
  c->err = &e->pub;
  if (setjmp(e->jump)) return false;
  // The library compares version and struct size with its own and raises an error if they differ.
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
  // Fills in the output size from the header and scaling settings without starting to decode, so
  // it must follow the header read.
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
  // The row must have room for output_width times output_components samples.
  JSAMPROW rows[1] = {row};
  *got = jpeg_read_scanlines(c, rows, 1);
  return true;
}

bool GuardFinishDecompress(jpeg_decompress_struct* c, TJpegErrorMgr* e) {
  if (setjmp(e->jump)) return false;
  jpeg_finish_decompress(c);
  return true;
}


bool GuardSetupCompress(jpeg_compress_struct* c, TJpegErrorMgr* e, const TCompressSetup* s) {
  if (setjmp(e->jump)) return false;
  c->image_width = static_cast<JDIMENSION>(s->width);
  c->image_height = static_cast<JDIMENSION>(s->height);
  c->input_components = s->components;
  c->in_color_space = s->inSpace;
  // Needs in_color_space set beforehand and resets the other parameters, so every choice of the
  // caller's has to come after it.
  jpeg_set_defaults(c);
  jpeg_set_colorspace(c, s->jpegSpace);
  // Has to follow jpeg_set_colorspace, which sets this flag itself.
  c->write_JFIF_header = s->jfif ? TRUE : FALSE;
  // Unit 1 means the densities are dots per inch.
  c->density_unit = 1;
  c->X_density = s->xDensity;
  c->Y_density = s->yDensity;
  c->dct_method = s->dct;
  c->optimize_coding = s->optimize ? TRUE : FALSE;
  c->smoothing_factor = s->smoothing;
  // TRUE limits the quantizer values to 255, as baseline JPEG needs.
  jpeg_set_quality(c, s->quality, TRUE);
  // Comes after the colour space is set, because the scan script depends on it and on the
  // component count.
  if (s->progressive) jpeg_simple_progression(c);
  return true;
}

bool GuardStartCompress(jpeg_compress_struct* c, TJpegErrorMgr* e) {
  if (setjmp(e->jump)) return false;
  // TRUE writes all tables, so the result is a complete file.
  jpeg_start_compress(c, TRUE);
  return true;
}

bool GuardWriteMarker(jpeg_compress_struct* c, TJpegErrorMgr* e, int code, const JOCTET* data, unsigned len) {
  if (setjmp(e->jump)) return false;
  // Allowed only between the start of compression and the first scanline.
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
  // Raises an error if fewer rows than image_height were written; otherwise it flushes the last
  // bytes through K4iDestTerm.
  jpeg_finish_compress(c);
  return true;
}



// Values other than 1 and 2 fall back to the accurate integer method.
J_DCT_METHOD DctMethodOf(uint8_t v) {
  switch (v) {
    case 1: return JDCT_IFAST;
    case 2: return JDCT_FLOAT;
    default: return JDCT_ISLOW;
  }
}

void ReportRows(TProgressRec& progress, int32_t done) {
  // per is the percentage for one row: at 0.25, 100 finished rows report 25.
  if (progress.Assigned()) progress.Report(static_cast<int32_t>(done * progress.per));
}

}  // namespace k4i::jpeg_glue
