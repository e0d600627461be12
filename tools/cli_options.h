// Parsing of the command line of kelvra4image into the settings record
// (header-only so the tests check it without running the tool).
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kelvra4image_version.h"

namespace k4i_cli {

inline constexpr char kUsage[] =

    "usage: kelvra4image [options] SOURCE DESTINATION\n"
    "       kelvra4image --info SOURCE\n"
    "\n"
    "Converts SOURCE to DESTINATION; each file's extension names its format.\n"
    "\n"
    "options (any option passes a settings record; unset fields take the defaults):\n"
    "  --jpeg-quality N       JPEG quality 1-100 (default 80)\n"
    "  --j2k-rate N           JPEG 2000 rate (default 1)\n"
    "  --bmp-rle              write BMP run-length encoded\n"
    "  --pcx-raw              write PCX without run-length encoding\n"
    "  --tga-raw              write Targa without run-length packets\n"
    "  --tiff-compression C   none|ccitt|g3|g3-2d|g4|lzw|old-jpeg|jpeg|packbits\n"
    "  --depth D              1|4|8|24|32|gray16|gray256\n"
    "  --formats              list the formats read and written\n"
    "  --info SOURCE          print SOURCE's header fields, one per line\n"
    "  --help, --version\n"
    "  --                     end of options (for file names that start with -)\n"
    "\n"
    "exit status: 0 converted, 1 conversion failed, 2 usage error, 3 unexpected failure\n";

struct TCliRequest {
  const char* files[2] = {nullptr, nullptr};
  bool any_option = false;
  uint8_t record[100] = {};
  // -1: convert; otherwise exit at once with this status.
  int exit_now = -1;
  // What to print on exit_now: usage error text (stderr) or help (stdout).
  std::string message;
  bool to_stdout = false;
  // --formats: the library's own list goes to stdout.
  bool list_formats = false;
  // --info SOURCE: the header fields of SOURCE instead of a conversion.
  const char* info_source = nullptr;
};

inline bool ParseInt(const char* s, int32_t& out) {
  if (!s || !*s) return false;
  char* end = nullptr;
  long long v = std::strtoll(s, &end, 10);
  if (*end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int32_t>(v);
  return true;
}

inline void PutLE32(uint8_t* p, int32_t v) {
  auto u = static_cast<uint32_t>(v);
  p[0] = static_cast<uint8_t>(u);
  p[1] = static_cast<uint8_t>(u >> 8);
  p[2] = static_cast<uint8_t>(u >> 16);
  p[3] = static_cast<uint8_t>(u >> 24);
}

inline TCliRequest ParseCommandLine(int argc, const char* const* argv) {
  TCliRequest req;
  auto usage = [&req](const std::string& msg) {
    req.exit_now = 2;
    req.message = "kelvra4image: " + msg + "\n(try --help)\n";
    return req;
  };
  // Defaults of the parameter set for fields no option names.
  int32_t quality = 80, rate = 1, bmp = 0, pcx = 1, tga = 1, tiff = 0, depth = 0;
  int nfiles = 0;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (options_done || a == "--") {
      if (a == "--" && !options_done) {
        options_done = true;
        continue;
      }
      if (nfiles == 2) return usage("too many file names");
      req.files[nfiles++] = argv[i];
      continue;
    }
    auto need = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--help" || a == "-h" || a == "--version" || a == "--formats") {
      req.exit_now = 0;
      req.to_stdout = true;
      req.message = a == "--version" ? "kelvra4image " KELVRA4IMAGE_VERSION_STRING "\n" : a == "--formats" ? "" : kUsage;
      req.list_formats = a == "--formats";
      return req;
    } else if (a == "--info") {
      req.info_source = need();
      if (!req.info_source) return usage("--info needs SOURCE");
      continue;
    } else if (a == "--jpeg-quality") {
      if (!ParseInt(need(), quality)) return usage("--jpeg-quality needs a number");
    } else if (a == "--j2k-rate") {
      if (!ParseInt(need(), rate)) return usage("--j2k-rate needs a number");
    } else if (a == "--bmp-rle") {
      bmp = 1;
    } else if (a == "--pcx-raw") {
      pcx = 0;
    } else if (a == "--tga-raw") {
      tga = 0;
    } else if (a == "--tiff-compression") {
      const char* v = need();
      static const char* kNames[] = {"none", "ccitt", "g3", "g3-2d", "g4", "lzw", "old-jpeg", "jpeg", "packbits"};
      int found = -1;
      for (int k = 0; k < 9 && v; ++k)
        if (std::strcmp(v, kNames[k]) == 0) found = k;
      if (found < 0) return usage("--tiff-compression takes none|ccitt|g3|g3-2d|g4|lzw|old-jpeg|jpeg|packbits");
      tiff = found;
    } else if (a == "--depth") {
      const char* v = need();
      std::string d = v ? v : "";
      if (d == "1" || d == "4" || d == "8" || d == "24" || d == "32") depth = std::atoi(d.c_str());
      else if (d == "gray16") depth = -4;
      else if (d == "gray256") depth = -8;
      else return usage("--depth takes 1|4|8|24|32|gray16|gray256");
    } else if (a.size() > 1 && a[0] == '-') {
      return usage("unknown option " + a);
    } else {
      if (nfiles == 2) return usage("too many file names");
      req.files[nfiles++] = argv[i];
      continue;
    }
    req.any_option = true;
  }
  if (req.info_source) {
    if (nfiles != 0 || req.any_option) return usage("--info takes SOURCE alone");
    return req;
  }
  if (nfiles != 2) return usage("needs SOURCE and DESTINATION");
  PutLE32(req.record + 72, quality);
  PutLE32(req.record + 76, rate);
  PutLE32(req.record + 80, bmp);
  PutLE32(req.record + 84, pcx);
  PutLE32(req.record + 88, tga);
  PutLE32(req.record + 92, tiff);
  PutLE32(req.record + 96, depth);
  return req;
}

}  // namespace k4i_cli
