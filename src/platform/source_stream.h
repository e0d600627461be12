// Opening a source for reading. A regular file is read in place; anything
// else (a pipe, a FIFO, process substitution's /dev/fd/N, a character
// device) cannot be sized or sought, so it is read to its end into memory,
// under a limit that follows the pixel limit.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/stream.h"

namespace k4i {

// The most bytes a source that is not a regular file may hold:
// 8 bytes per pixel of the pixel limit plus 16 MiB for headers and
// metadata, at most 1 GiB.
uint64_t MaxStreamedSourceBytes();

// Raises EFileError when the source cannot be opened or read, or holds more
// than MaxStreamedSourceBytes() while not being a regular file.
std::unique_ptr<TStream> OpenSourceStream(const std::string& path);

// Reads a source that is not a regular file to its end into memory, under
// MaxStreamedSourceBytes(), through readSome (bytes read into the buffer, 0
// at the end; it raises on a read error). Shared by the system sides.
std::unique_ptr<TStream> ReadWholeSource(const std::string& path,
                                         const std::function<size_t(uint8_t* buffer, size_t count)>& readSome);

}  // namespace k4i
