// The libjpeg glue shared by the JPEG reader and writer: an error manager
// that turns the library's fatal errors into a longjmp back to a small guard
// function, stream source and destination managers, and the guarded calls.
//
// libjpeg reports fatal errors through error_exit, which must not return.
// Ours records the message and longjmps back to the guard that made the
// failing library call; the error then travels on in our own frames
// (Aborting for the reader, EIEJpegException for the writer). No C++
// exception ever crosses a libjpeg frame: the stream callbacks catch
// everything.
#pragma once
#include <csetjmp>
#include <cstdint>
#include <cstdio>

extern "C" {
#include <jerror.h>
#include <jpeglib.h>
}

#include "codec_api/progress.h"
#include "platform/stream.h"

namespace k4i::jpeg_glue {

constexpr int32_t kBufferSize = 65536;

struct TJpegErrorMgr {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  bool* aborting;
  int32_t warnings;
  int32_t lastWarningCode;
  char message[JMSG_LENGTH_MAX * 2];
};

struct TJpegSourceMgr {
  jpeg_source_mgr pub;
  TStream* stream;
  bool startOfFile;
  bool* aborting;
  uint8_t* buffer;  // kBufferSize bytes, owned by the reader
};

struct TJpegDestMgr {
  jpeg_destination_mgr pub;
  TStream* stream;
  bool* aborting;
  bool shortWrite;
  uint8_t* buffer;  // kBufferSize bytes, owned by the writer
};

struct TCompressSetup {
  int width, height, components;
  J_COLOR_SPACE inSpace, jpegSpace;
  J_DCT_METHOD dct;
  bool optimize, progressive, jfif;
  int smoothing, quality;
  UINT16 xDensity, yDensity;
};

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

void InitErrorMgr(TJpegErrorMgr& e, bool* aborting);
void AttachSource(TJpegSourceMgr& s, jpeg_decompress_struct& cinfo, TStream& stream);
extern "C" void K4iDestInit(j_compress_ptr cinfo);
extern "C" boolean K4iDestEmpty(j_compress_ptr cinfo);
extern "C" void K4iDestTerm(j_compress_ptr cinfo);

// Guarded library calls: each returns false when the library raised an
// error (the message is then in the error manager).
bool GuardCreateDecompress(jpeg_decompress_struct* c, TJpegErrorMgr* e);
bool GuardCreateCompress(jpeg_compress_struct* c, TJpegErrorMgr* e);
bool GuardReadHeader(jpeg_decompress_struct* c, TJpegErrorMgr* e, bool requireImage, int* result);
bool GuardCalcOutput(jpeg_decompress_struct* c, TJpegErrorMgr* e);
bool GuardStartDecompress(jpeg_decompress_struct* c, TJpegErrorMgr* e);
bool GuardReadScanline(jpeg_decompress_struct* c, TJpegErrorMgr* e, JSAMPROW row, JDIMENSION* got);
bool GuardFinishDecompress(jpeg_decompress_struct* c, TJpegErrorMgr* e);
bool GuardSetupCompress(jpeg_compress_struct* c, TJpegErrorMgr* e, const TCompressSetup* s);
bool GuardStartCompress(jpeg_compress_struct* c, TJpegErrorMgr* e);
bool GuardWriteMarker(jpeg_compress_struct* c, TJpegErrorMgr* e, int code, const JOCTET* data, unsigned len);
bool GuardWriteScanline(jpeg_compress_struct* c, TJpegErrorMgr* e, JSAMPROW row);
bool GuardFinishCompress(jpeg_compress_struct* c, TJpegErrorMgr* e);

J_DCT_METHOD DctMethodOf(uint8_t v);
void ReportRows(TProgressRec& progress, int32_t done);

}  // namespace k4i::jpeg_glue
