// Operating-system services through the Win32 API.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>

#include "platform/system.h"
#include "platform/win32_error.h"

namespace k4i {

uint64_t AvailablePhysicalMemory() {
  MEMORYSTATUSEX ms{};
  ms.dwLength = sizeof ms;
  if (!GlobalMemoryStatusEx(&ms)) return 0;
  // A 32-bit process can use no more than its own free address space,
  // whatever the machine has.
  return std::min<uint64_t>(ms.ullAvailPhys, ms.ullAvailVirtual);
}

std::tm LocalTimeNow() {
  SYSTEMTIME s;
  GetLocalTime(&s);
  std::tm t{};
  t.tm_year = s.wYear - 1900;
  t.tm_mon = s.wMonth - 1;
  t.tm_mday = s.wDay;
  t.tm_wday = s.wDayOfWeek;
  t.tm_hour = s.wHour;
  t.tm_min = s.wMinute;
  t.tm_sec = s.wSecond;
  return t;
}

int64_t LocalDateDaysSince1970() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  t.wHour = t.wMinute = t.wSecond = t.wMilliseconds = 0;
  FILETIME ft;
  if (!SystemTimeToFileTime(&t, &ft)) return 0;
  // FILETIME counts 100 ns from 1601-01-01, 134774 days before 1970-01-01.
  uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return static_cast<int64_t>(ticks / 864000000000ull) - 134774;
}

std::string SystemTempDirectory() {
  char buf[MAX_PATH + 1];
  DWORD n = GetTempPathA(250, buf);
  std::string d = n > 0 && n < 250 ? std::string(buf, n) : std::string(".\\");
  if (d.back() != '\\' && d.back() != '/') d += '\\';
  return d;
}

// GetTempFileNameA would keep only three characters of the prefix, so the
// name is made here: prefix, eight hexadecimal digits, ".tmp", created with
// CREATE_NEW (exclusive, as GetTempFileNameA does).
std::string CreateUniqueTempFile(const std::string& dir, const std::string& prefix, unsigned) {
  std::string base = dir.empty() ? ".\\" : dir;
  if (base.back() != '\\' && base.back() != '/') base += base.find('/') != std::string::npos ? '/' : '\\';
  static std::atomic<uint32_t> counter{0};
  uint32_t seed = GetTickCount() ^ (GetCurrentProcessId() << 16) ^ GetCurrentThreadId();
  for (int attempt = 0; attempt < 100; ++attempt) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(seed * 2654435761u + counter.fetch_add(1) * 40503u));
    std::string name = base + prefix + hex + ".tmp";
    HANDLE h = CreateFileA(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      CloseHandle(h);
      return name;
    }
    DWORD err = GetLastError();
    if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) {
      errno = ErrnoOf(err);
      SetLastError(err);
      return {};
    }
  }
  errno = EEXIST;
  return {};
}

bool DirectoryExists(const std::string& path) {
  DWORD a = GetFileAttributesA(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool FileExists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool DeleteFileIfExists(const std::string& path) { return DeleteFileA(path.c_str()) != 0; }

bool CopyFileOver(const std::string& src, const std::string& dst) { return CopyFileA(src.c_str(), dst.c_str(), FALSE) != 0; }

bool CreateSingleDirectory(const std::string& path) { return CreateDirectoryA(path.c_str(), nullptr) != 0; }

// A system colour's COLORREF has red in the low byte, as the host colour does.
TColor ColorToRgb(TColor c) {
  if ((static_cast<uint32_t>(c) & 0x80000000u) == 0) return c;
  return static_cast<TColor>(GetSysColor(c & 0xFF) & 0xFFFFFF);
}

}  // namespace k4i
