// Helpers every test folder shares: the shared data folder, files, scratch
// folders and running oracle tools.
#pragma once
#include <cctype>
#include <cstdint>
#include <stdexcept>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <stdlib.h>
#if defined(_WIN32)
#include <windows.h>
#endif

#include "kelvra4image.h"
#include "platform/limits.h"

// Skips a test whose subject exists only on POSIX systems (FIFOs, a POSIX
// shell); the cross-built suite runs under Windows.
#if defined(_WIN32)
#define K4I_SKIP_UNLESS_POSIX(why) GTEST_SKIP() << "needs POSIX: " << why
#else
#define K4I_SKIP_UNLESS_POSIX(why) (void)0
#endif

namespace k4i::testsupport {

// A progress callback for the conversion exports' options: records every
// percentage and cancels (returns non-zero) from cancelAt on.
struct TProgressLog {
  std::vector<int32_t> seen;
  int32_t cancelAt = 101;
  static int32_t K4I_CALL On(int32_t percent, void* user) {
    auto* log = static_cast<TProgressLog*>(user);
    log->seen.push_back(percent);
    return percent >= log->cancelAt ? 1 : 0;
  }
};

// Whether the suite runs under Wine (its ntdll exports wine_get_version):
// Wine's system libraries are not Windows' and some of their codecs and
// drawing departures are expected by the tests that meet them.
#if defined(_WIN32)
inline const bool kUnderWine = [] {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}();
#else
inline constexpr bool kUnderWine = false;
#endif

// POSIX removes the name of a deleted open file at once; Windows keeps it,
// delete-pending, until the last handle closes (still nothing is left after a
// crash, since the system deletes the file when the process ends).
#if defined(_WIN32)
constexpr bool kDeletedOpenFilesVanish = false;
#else
constexpr bool kDeletedOpenFilesVanish = true;
#endif

inline std::string SharedDir() { return K4I_SHARED_DIR; }

// A whole file in one read (byte-wise iterators are slow in sanitizer
// builds); empty when it cannot be read.
inline std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  std::vector<uint8_t> b;
  if (!f) return b;
  const std::streamoff n = f.tellg();
  if (n <= 0) return b;
  b.resize(static_cast<size_t>(n));
  f.seekg(0);
  f.read(reinterpret_cast<char*>(b.data()), n);
  b.resize(static_cast<size_t>(f.gcount()));
  return b;
}

// Standard output of a shell command (its standard error dropped); empty when
// it could not run. status receives the exit status when given.
inline std::string RunOutput(const std::string& cmd, int* status = nullptr) {
  std::string out;
#if defined(_WIN32)
  // The oracle tools are Linux programs: under Windows none can run.
  (void)cmd;
  if (status) *status = -1;
  return out;
#endif
  FILE* p = popen(("{ " + cmd + " ; } 2>/dev/null").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  if (status) *status = st;
  return out;
}

// Under Windows (the cross-built suite under Wine) no oracle tool is present,
// so tests that need one skip themselves.
inline bool HaveTool(const std::string& name) {
  int st = -1;
  RunOutput("command -v " + name, &st);
  return st == 0;
}

// Whether the tests run where command lines go through a POSIX shell (not
// under Wine, where popen hands them to cmd.exe).
inline constexpr bool kPosixShell =
#if defined(_WIN32)
    false;
#else
    true;
#endif

// A fresh directory under the system's temporary folder, removed afterwards.
class TTempDir {
 public:
  // A folder that cannot be made fails the test: names under an empty path
  // would land in the root folder.
  TTempDir() {
#if defined(_WIN32)
    const auto base = std::filesystem::temp_directory_path();
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      auto p = base / ("k4i_test_" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(++counter));
      std::error_code ec;
      if (std::filesystem::create_directory(p, ec)) path_ = p.string();
    }
    if (path_.empty()) throw std::runtime_error("cannot make a scratch folder in " + base.string());
#else
    std::string tmpl = (std::filesystem::temp_directory_path() / "k4i_test_XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed for " + tmpl);
    path_ = buf.data();
#endif
  }
  ~TTempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  const std::string& Path() const { return path_; }
  // Entries of the folder (names only).
  std::vector<std::string> List() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(path_)) out.push_back(e.path().filename().string());
    return out;
  }

 private:
  std::string path_;
};

// Sets the process-wide pixel limit for one scope (the damage tests' 16 M
// pixels by default) and puts the previous one back.
class TPixelLimit {
 public:
  explicit TPixelLimit(uint64_t limit = uint64_t{1} << 24) : saved_(MaxPixels()) { SetMaxPixels(limit); }
  ~TPixelLimit() { SetMaxPixels(saved_); }
  TPixelLimit(const TPixelLimit&) = delete;
  TPixelLimit& operator=(const TPixelLimit&) = delete;

 private:
  uint64_t saved_;
};

// A Netpbm image as the oracles write it: PAM (P7), PPM (P6), PGM (P5) or
// PBM (P4, expanded to 8-bit gray, black 0). Samples as stored: one byte each
// up to maxval 255, two big-endian bytes above.
struct TPamImage {
  int32_t width = 0, height = 0, depth = 0, maxval = 0;
  std::vector<uint8_t> samples;
  size_t BytesPerSample() const { return maxval > 255 ? 2 : 1; }
  // Red, green, blue, alpha per pixel: gray spread, the high byte of 16-bit
  // samples, alpha 255 where there is none.
  std::vector<uint8_t> Rgba8() const {
    const size_t n = static_cast<size_t>(width) * height, bps = BytesPerSample();
    std::vector<uint8_t> out(n * 4);
    for (size_t i = 0; i < n; ++i) {
      uint8_t v[4] = {0, 0, 0, 255};
      for (int32_t c = 0; c < depth && c < 4; ++c) v[c] = samples[(i * depth + c) * bps];
      uint8_t* d = &out[i * 4];
      if (depth <= 2) {
        d[0] = d[1] = d[2] = v[0];
        d[3] = depth == 2 ? v[1] : 255;
      } else {
        d[0] = v[0], d[1] = v[1], d[2] = v[2], d[3] = depth == 4 ? v[3] : 255;
      }
    }
    return out;
  }
};

inline bool ParsePamImage(const std::vector<uint8_t>& d, TPamImage& out) {
  out = TPamImage{};
  size_t p = 0;
  auto token = [&]() {
    std::string t;
    while (p < d.size()) {
      if (d[p] == '#') {
        while (p < d.size() && d[p] != '\n') ++p;
      } else if (std::isspace(d[p])) {
        ++p;
      } else {
        break;
      }
    }
    while (p < d.size() && !std::isspace(d[p])) t += static_cast<char>(d[p++]);
    return t;
  };
  auto number = [&](int32_t& v) {
    std::string t = token();
    if (t.empty() || t.size() > 9 || t.find_first_not_of("0123456789") != std::string::npos) return false;
    v = std::stoi(t);
    return true;
  };
  std::string magic = token();
  if (magic == "P7") {
    out.maxval = 255;
    for (std::string t = token(); t != "ENDHDR"; t = token()) {
      if (t.empty()) return false;
      if (t == "WIDTH" && !number(out.width)) return false;
      if (t == "HEIGHT" && !number(out.height)) return false;
      if (t == "DEPTH" && !number(out.depth)) return false;
      if (t == "MAXVAL" && !number(out.maxval)) return false;
      if (t == "TUPLTYPE") token();
    }
  } else if (magic == "P6" || magic == "P5" || magic == "P4") {
    if (!number(out.width) || !number(out.height)) return false;
    out.maxval = 255;
    if (magic != "P4" && !number(out.maxval)) return false;
    out.depth = magic == "P6" ? 3 : 1;
  } else {
    return false;
  }
  ++p;  // the single blank after the header
  if (out.width <= 0 || out.height <= 0 || out.depth <= 0 || out.maxval <= 0 || out.maxval > 65535) return false;
  const size_t n = static_cast<size_t>(out.width) * out.height;
  if (magic == "P4") {
    const size_t rb = (static_cast<size_t>(out.width) + 7) / 8;
    if (d.size() < p + rb * out.height) return false;
    out.samples.resize(n);
    for (int32_t y = 0; y < out.height; ++y)
      for (int32_t x = 0; x < out.width; ++x)
        out.samples[static_cast<size_t>(y) * out.width + x] = (d[p + y * rb + x / 8] & (0x80 >> (x & 7))) ? 0 : 255;
    return true;
  }
  const size_t bytes = n * out.depth * out.BytesPerSample();
  if (d.size() < p + bytes) return false;
  out.samples.assign(d.begin() + static_cast<std::ptrdiff_t>(p), d.begin() + static_cast<std::ptrdiff_t>(p + bytes));
  return true;
}

inline bool ReadPamImage(const std::string& path, TPamImage& out) { return ParsePamImage(ReadFileBytes(path), out); }

}  // namespace k4i::testsupport
