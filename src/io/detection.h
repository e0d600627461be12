// Content detection: the format of a stream from its first bytes.
#pragma once
#include <cstdint>
#include <string>

#include "platform/stream.h"

namespace k4i {

// The format code of the stream's content, 0 when no test recognises it:
// the registered formats' tests first, then the built-in formats' signature
// tests on the first bytes (io/formats.h). The stream's position is the
// same afterwards as before.
int32_t FindStreamFormat(TStream& stream);

// FindStreamFormat of the file; 0 when it cannot be opened or read. With
// verifyExtension a result is kept only when the extension's registry record
// has that code (an icon and a cursor share one layout: an .ico or .cur
// name decides between them).
int32_t FindFileFormat(const std::string& fileName, bool verifyExtension);

// Whether the stream passes the content test of the format with this code
// (the icon and cursor tests count for both). Formats without a content test
// pass: nothing can refute them.
bool StreamPassesTestOf(TStream& stream, int32_t code);

}  // namespace k4i
