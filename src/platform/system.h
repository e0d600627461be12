// Operating-system services: memory status, temporary files, file copy and
// deletion, host colours.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>

namespace k4i {

// Available physical memory in bytes (0 when the system does not say).
uint64_t AvailablePhysicalMemory();

// The local time now, broken down.
std::tm LocalTimeNow();

// Today's local date as whole days since 1970-01-01.
int64_t LocalDateDaysSince1970();

// The system's temporary directory, with a trailing '/'.
std::string SystemTempDirectory();

// Creates a new empty file with a unique name in dir, named prefix + random
// characters, atomically (O_EXCL, never through a symbolic link) with the
// given mode (the process umask applies; the default makes it readable by
// the owner only). Returns the path, or an empty string on failure (errno
// tells why).
std::string CreateUniqueTempFile(const std::string& dir, const std::string& prefix, unsigned mode = 0600);

bool DirectoryExists(const std::string& path);
bool FileExists(const std::string& path);
bool DeleteFileIfExists(const std::string& path);
// Copies src over dst (dst replaced); false on failure.
bool CopyFileOver(const std::string& src, const std::string& dst);
bool CreateSingleDirectory(const std::string& path);

// Host colour integer: red in bits 0-7, green 8-15, blue 16-23. A value with
// the top bit set names a system colour (its low byte is the index).
using TColor = int32_t;
constexpr TColor MakeHostColor(uint8_t r, uint8_t g, uint8_t b) {
  return static_cast<TColor>(r | (g << 8) | (b << 16));
}
constexpr TColor clBlack = 0x000000;
constexpr TColor clWhite = 0xFFFFFF;
// System colour 15, the face of buttons and dialogs.
constexpr TColor clBtnFace = static_cast<TColor>(0x8000000F);
// Resolves a system colour to its RGB value (the classic light gray for the
// button face); ordinary colours come back unchanged.
TColor ColorToRgb(TColor c);

}  // namespace k4i
