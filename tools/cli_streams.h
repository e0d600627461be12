// Standard input and output for the command line: the C API converts named
// files, so a stream passes through a private temporary file whose extension
// names its format (for standard input, the one the library finds from its
// first bytes).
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
