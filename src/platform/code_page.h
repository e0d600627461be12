// Text in a legacy code page ("CP1252", "CP932", "ISO-8859-1", ...) to UTF-8
// through the system's converter.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace k4i {

// Converts count bytes of text into out; an invalid or cut-off sequence
// becomes U+FFFD and the conversion goes on past one byte. False when the
// system has no converter for the code page.
bool CodePageToUtf8(const char* codePage, const uint8_t* text, size_t count, std::string& out);

}  // namespace k4i
