// The three calls on an open file handle that the buffered file stream is
// built on; each side of the platform layer (POSIX descriptors, Win32
// handles) supplies them.
#pragma once
#include <cstdint>

#include "platform/stream.h"

namespace k4i::handle_io {

// Reads up to count bytes, retrying short reads; returns the count read
// (short only at the end of the file or on an error).
int32_t Read(TFileHandle fd, uint8_t* p, int32_t count);
// Writes count bytes, retrying short writes; returns the count written and
// sets err to the errno value of a failure.
int32_t Write(TFileHandle fd, const uint8_t* p, int32_t count, int& err);
// Moves the handle; returns the new offset, -1 on failure.
int64_t Seek(TFileHandle fd, int64_t offset, TSeekOrigin origin);

}  // namespace k4i::handle_io
