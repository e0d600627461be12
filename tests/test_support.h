// Helpers every test folder shares: the shared data folder, files, scratch
// folders and running oracle tools.
#pragma once
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <stdlib.h>

#include "platform/limits.h"

namespace k4i::testsupport {

inline std::string SharedDir() { return K4I_SHARED_DIR; }

inline std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Standard output of a shell command (its standard error dropped); empty when
// it could not run. status receives the exit status when given.
inline std::string RunOutput(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = popen(("{ " + cmd + " ; } 2>/dev/null").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  if (status) *status = st;
  return out;
}

inline bool HaveTool(const std::string& name) {
  int st = -1;
  RunOutput("command -v " + name, &st);
  return st == 0;
}

// A fresh directory under the system's temporary folder, removed afterwards.
class TTempDir {
 public:
  TTempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "k4i_test_XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data())) path_ = buf.data();
  }
  ~TTempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  const std::string& Path() const { return path_; }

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

}  // namespace k4i::testsupport
