// Glue shared by the PNG reader and writer: the stream callbacks and the
// error handlers given to libpng.
//
// libpng reports errors by calling the error handler, which must not return.
// Ours leave with png_longjmp to the setjmp point of the calling codec
// function; those functions keep only trivially destructible locals between
// setjmp and the libpng calls, so the jump skips no destructor. No C++
// exception ever crosses a libpng frame: the callbacks catch what the stream
// may raise and turn it into a libpng error.
#pragma once
#include <png.h>

#include <cstdint>
#include <cstring>

#include "platform/stream.h"

namespace k4i::png_detail {

struct TPngIo {
  TStream* stream = nullptr;
  bool* aborting = nullptr;
  bool abortOnError = false;  // the reader marks Aborting itself
  char message[192] = {};     // libpng's last error text
  bool truncated = false;     // a read found the end of the data
  // The first warning about each metadata chunk (the reader drops the chunk).
  char iccWarning[192] = {};
  char exifWarning[192] = {};
};

inline void NoteMessage(TPngIo* io, const char* msg) {
  if (!io || io->message[0]) return;
  std::strncpy(io->message, msg ? msg : "libpng error", sizeof(io->message) - 1);
}

[[noreturn]] inline void ErrorHandler(png_structp png, png_const_charp msg) {
  auto* io = static_cast<TPngIo*>(png_get_error_ptr(png));
  NoteMessage(io, msg);
  if (io && io->abortOnError && io->aborting) *io->aborting = true;
  png_longjmp(png, 1);
}

inline void WarningHandler(png_structp, png_const_charp) {}

inline void ReadData(png_structp png, png_bytep data, size_t length) {
  auto* io = static_cast<TPngIo*>(png_get_io_ptr(png));
  bool ok = false;
  if (length <= 0x7FFFFFFF) {
    try {
      ok = io->stream->ReadExact(data, static_cast<int32_t>(length));
    } catch (...) {
      ok = false;
    }
  }
  if (!ok) {
    io->truncated = true;
    png_error(png, "the PNG data ends too early");
  }
}

inline void WriteData(png_structp png, png_bytep data, size_t length) {
  auto* io = static_cast<TPngIo*>(png_get_io_ptr(png));
  bool ok = false;
  if (length <= 0x7FFFFFFF) {
    try {
      ok = io->stream->WriteExact(data, static_cast<int32_t>(length));
    } catch (...) {
      ok = false;
    }
  }
  // A short write marks the save as failed; libpng goes on and the row loop
  // stops at its next abort test.
  if (!ok && io->aborting) *io->aborting = true;
}

inline void FlushData(png_structp) {}

}  // namespace k4i::png_detail
