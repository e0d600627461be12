// kelvra4image [options] SOURCE DESTINATION: the command-line front of
// ConvertFilesWithImageIE. With no option no record is passed, so the
// reader's parameters flow to the writer.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kelvra4image.h"

namespace {

const char kUsage[] =
    "usage: kelvra4image [options] SOURCE DESTINATION\n"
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
    "  --help, --version\n"
    "  --                     end of options (for file names that start with -)\n"
    "\n"
    "exit status: 0 converted, 1 conversion failed, 2 usage error, 3 unexpected failure\n";

const char kFormats[] =
    "format         extensions                       read  write\n"
    "JPEG           .jpg .jpeg .jpe                  yes   yes\n"
    "JPEG 2000      .jp2 .j2k .jpc .j2c              yes   yes\n"
    "PNG            .png                             yes   yes\n"
    "TIFF           .tif .tiff .fax .g3n .g3f        yes   yes\n"
    "GIF            .gif                             yes   yes\n"
    "PCX            .pcx                             yes   yes\n"
    "BMP            .bmp .dib .rle                   yes   yes\n"
    "Targa          .tga .targa .vda .icb .vst .win  yes   yes\n"
    "Icon           .ico                             yes   yes\n"
    "Cursor         .cur                             yes   no\n"
    "Netpbm         .pbm .pgm .ppm .pxm              yes   yes\n"
    "WBMP           .wbmp                            yes   yes\n"
    "Metafile       .wmf .emf                        yes   no\n"
    "AVI frame      .avi                             yes   no\n"
    "PostScript     .ps .eps                         no    yes\n"
    "PDF            .pdf                             no    yes\n"
    "(see the README for which of these are built so far)\n";

int UsageError(const std::string& msg) {
  std::fprintf(stderr, "kelvra4image: %s\n(try --help)\n", msg.c_str());
  return 2;
}

bool ParseInt(const char* s, int32_t& out) {
  if (!s || !*s) return false;
  char* end = nullptr;
  long v = std::strtol(s, &end, 10);
  if (*end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int32_t>(v);
  return true;
}

void PutLE32(uint8_t* p, int32_t v) {
  auto u = static_cast<uint32_t>(v);
  p[0] = static_cast<uint8_t>(u);
  p[1] = static_cast<uint8_t>(u >> 8);
  p[2] = static_cast<uint8_t>(u >> 16);
  p[3] = static_cast<uint8_t>(u >> 24);
}

}  // namespace

int main(int argc, char** argv) {
  // Defaults of the parameter set for fields no option names.
  int32_t quality = 80, rate = 1, bmp = 0, pcx = 1, tga = 1, tiff = 0, depth = 0;
  bool any_option = false;
  const char* files[2] = {nullptr, nullptr};
  int nfiles = 0;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (options_done || a == "--") {
      if (a == "--" && !options_done) {
        options_done = true;
        continue;
      }
      if (nfiles == 2) return UsageError("too many file names");
      files[nfiles++] = argv[i];
      continue;
    }
    auto need = [&](const char* name) -> const char* {
      if (i + 1 >= argc) return nullptr;
      (void)name;
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--version") {
      std::puts("kelvra4image 0.1.0");
      return 0;
    } else if (a == "--formats") {
      std::fputs(kFormats, stdout);
      return 0;
    } else if (a == "--jpeg-quality") {
      if (!ParseInt(need("--jpeg-quality"), quality)) return UsageError("--jpeg-quality needs a number");
      any_option = true;
    } else if (a == "--j2k-rate") {
      if (!ParseInt(need("--j2k-rate"), rate)) return UsageError("--j2k-rate needs a number");
      any_option = true;
    } else if (a == "--bmp-rle") {
      bmp = 1;
      any_option = true;
    } else if (a == "--pcx-raw") {
      pcx = 0;
      any_option = true;
    } else if (a == "--tga-raw") {
      tga = 0;
      any_option = true;
    } else if (a == "--tiff-compression") {
      const char* v = need("--tiff-compression");
      static const char* kNames[] = {"none", "ccitt", "g3", "g3-2d", "g4", "lzw", "old-jpeg", "jpeg", "packbits"};
      int found = -1;
      for (int k = 0; k < 9 && v; ++k)
        if (std::strcmp(v, kNames[k]) == 0) found = k;
      if (found < 0) return UsageError("--tiff-compression takes none|ccitt|g3|g3-2d|g4|lzw|old-jpeg|jpeg|packbits");
      tiff = found;
      any_option = true;
    } else if (a == "--depth") {
      const char* v = need("--depth");
      std::string d = v ? v : "";
      if (d == "1" || d == "4" || d == "8" || d == "24" || d == "32") depth = std::atoi(d.c_str());
      else if (d == "gray16") depth = -4;
      else if (d == "gray256") depth = -8;
      else return UsageError("--depth takes 1|4|8|24|32|gray16|gray256");
      any_option = true;
    } else if (a.size() > 1 && a[0] == '-' && a != "-") {
      return UsageError("unknown option " + a);
    } else {
      if (nfiles == 2) return UsageError("too many file names");
      files[nfiles++] = argv[i];
    }
  }
  if (nfiles != 2) return UsageError("needs SOURCE and DESTINATION");

  uint8_t record[100] = {};
  PutLE32(record + 72, quality);
  PutLE32(record + 76, rate);
  PutLE32(record + 80, bmp);
  PutLE32(record + 84, pcx);
  PutLE32(record + 88, tga);
  PutLE32(record + 92, tiff);
  PutLE32(record + 96, depth);
  int32_t success = 0;
  uint32_t status = ConvertFilesWithImageIE(files[0], files[1],
                                            any_option ? reinterpret_cast<const TConvertParams*>(record) : nullptr,
                                            &success);
  if (status == K4I_STATUS_OK && success == -1) return 0;
  const char* why = Kelvra4ImageLastError();
  // One line, whatever the file names hold.
  std::string line = (why && *why) ? why : "conversion failed";
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  std::fprintf(stderr, "kelvra4image: %s\n", line.c_str());
  return status == K4I_STATUS_OK ? 1 : 3;
}
