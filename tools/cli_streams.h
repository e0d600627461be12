// Standard input and output for the command line: the C API converts named
// files, so a stream passes through a private temporary file whose extension
// names its format (for standard input, the extension its first bytes' signature names).
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

// Windows opens files as text unless told otherwise, and has no O_CLOEXEC.
#ifndef O_BINARY
#define O_BINARY 0
#endif
#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif

namespace k4i_cli {

// The extension (without its dot) that a file's first bytes announce, or empty
// when no signature matches (Targa and WBMP have none).
inline std::string ExtensionFromSignature(const uint8_t* p, size_t n) {
  auto starts = [&](const char* s, size_t len, size_t at = 0) { return n >= at + len && std::memcmp(p + at, s, len) == 0; };
  if (starts("GIF87a", 6) || starts("GIF89a", 6)) return "gif";
  if (starts("\x89PNG\r\n\x1a\n", 8)) return "png";
  if (starts("\xff\xd8\xff", 3)) return "jpg";
  if (starts("II*\0", 4) || starts("MM\0*", 4)) return "tif";
  if (starts("\0\0\0\x0cjP  \r\n\x87\n", 12)) return "jp2";
  if (starts("\xff\x4f\xff\x51", 4)) return "j2k";
  if (starts("RIFF", 4) && starts("AVI ", 4, 8)) return "avi";
  if (starts("\xd7\xcd\xc6\x9a", 4)) return "wmf";
  if (starts("\x01\0\0\0", 4) && starts(" EMF", 4, 40)) return "emf";
  if (starts("\0\0\x01\0", 4)) return "ico";
  if (starts("\0\0\x02\0", 4)) return "cur";
  if (starts("BM", 2) && n >= 14) return "bmp";
  if (n >= 3 && p[0] == 'P' && p[1] >= '1' && p[1] <= '6' && p[2] && std::strchr(" \t\r\n#", p[2])) return "ppm";
  // PCX: manufacturer 10, version 0-5, encoding 0 or 1, then bits per pixel.
  if (n >= 128 && p[0] == 0x0a && p[1] <= 5 && p[2] <= 1 && (p[3] == 1 || p[3] == 2 || p[3] == 4 || p[3] == 8)) return "pcx";
  return {};
}

// Paths the signal handler removes: the temporary files in use.
inline char g_tempPaths[2][512];

// A private temporary file named k4i-ROLE-XXXXXX.EXT in $TMPDIR (or /tmp),
// removed when the object goes away, or by RemoveTempFilesOnSignal.
class TTempFile {
 public:
  TTempFile(const std::string& role, const std::string& ext, int slot) : slot_(slot) {
    const char* dir = std::getenv("TMPDIR");
#if defined(_WIN32)
    if (!dir || !*dir) dir = std::getenv("TEMP");
    const std::string base = std::string(dir && *dir ? dir : ".") + "/k4i-" + role + "-";
    // A new name, created exclusively, as mkstemps would.
    std::random_device rd;
    std::vector<char> buf;
    for (int tries = 0; tries < 100 && fd_ < 0; ++tries) {
      char tag[16];
      std::snprintf(tag, sizeof tag, "%08x", static_cast<unsigned>(rd()));
      const std::string name = base + tag + "." + ext;
      if (name.size() >= sizeof g_tempPaths[0]) return;
      buf.assign(name.begin(), name.end());
      buf.push_back(0);
      fd_ = ::open(buf.data(), O_RDWR | O_CREAT | O_EXCL | O_BINARY, 0600);
    }
#else
    std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/k4i-" + role + "-XXXXXX." + ext;
    if (pattern.size() >= sizeof g_tempPaths[0]) return;
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back(0);
    fd_ = ::mkstemps(buf.data(), static_cast<int>(ext.size() + 1));
#endif
    if (fd_ < 0) return;
    path_ = buf.data();
    std::memcpy(g_tempPaths[slot_], buf.data(), buf.size());
  }
  ~TTempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) {
      g_tempPaths[slot_][0] = 0;
      ::unlink(path_.c_str());
    }
  }
  TTempFile(const TTempFile&) = delete;
  TTempFile& operator=(const TTempFile&) = delete;
  bool Ok() const { return fd_ >= 0; }
  const std::string& Path() const { return path_; }
  int Fd() const { return fd_; }

 private:
  int slot_;
  int fd_ = -1;
  std::string path_;
};

// Async-signal-safe.
inline void RemoveTempFilesOnSignal() {
  for (auto& p : g_tempPaths)
    if (p[0]) ::unlink(p);
}

// Reads all of fd; false with errno on a read error.
inline bool ReadAll(int fd, std::vector<uint8_t>& out) {
  uint8_t buf[65536];
  for (;;) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got == 0) return true;
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out.insert(out.end(), buf, buf + got);
  }
}

// Writes all of data to fd; false with errno when it cannot.
inline bool WriteAll(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    ssize_t put = ::write(fd, data, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

}  // namespace k4i_cli
