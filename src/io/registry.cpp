#include "io/registry.h"

#include <mutex>

#include "io/io_component.h"
#include "platform/last_error.h"

namespace k4i {

namespace {
std::mutex g_registry_lock;
std::vector<TIEFileFormatInfo>& Registry() {
  static std::vector<TIEFileFormatInfo> r;
  return r;
}

// The built-in records carry placeholders: the I/O component reads and writes
// these formats through its own extension tables. A name that reaches them
// anyway (".pix" is listed for Targa but not in those tables) is refused
// rather than reported as read (nothing loaded) or written (an empty file).
void NoRead(TStream&, TIEBitmap&, TIOParamsVals& params, TProgressRec& progress, bool) {
  progress.Abort();
  SetLastErrorText("no reader handles \"" + params.FileName + "\" (its extension is not read by this library)");
}
void NoWrite(TStream&, TIEBitmap&, TIOParamsVals& params, TProgressRec& progress) {
  progress.Abort();
  SetLastErrorText("no writer handles \"" + params.FileName + "\" (its extension is not written by this library)");
}
bool NoTry(TStream&) { return false; }

std::vector<std::string> SplitExt(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == ';') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}
}  // namespace

void BuildFormatRegistry() {
  struct Row {
    int32_t code;
    const char* name;
    const char* ext;
    int page;  // bit number, -1 for none
    bool read, write;
  };
  static const Row kRows[] = {
      {1, "TIFF Bitmap", "TIF;TIFF;FAX;G3N;G3F", 3, true, true},
      {2, "CompuServe Bitmap", "GIF", 4, true, true},
      {3, "JPEG Bitmap", "JPG;JPEG;JPE", 2, true, true},
      {4, "PaintBrush", "PCX", 6, true, true},
      {5, "Windows Bitmap", "BMP;DIB;RLE", 5, true, true},
      {6, "Windows Icon", "ICO", -1, true, true},
      {7, "Windows Cursor", "CUR", -1, true, false},
      {8, "Portable Network Graphics", "PNG", 7, true, true},
      {9, "Windows Metafile", "WMF", -1, true, false},
      {10, "Enhanced Windows Metafile", "EMF", -1, true, false},
      // PIX is listed here although the component's own tables do not name it.
      {11, "Targa Bitmap", "TGA;TARGA;VDA;ICB;VST;PIX", 8, true, true},
      {12, "Portable Pixmap, GrayMap, BitMap", "PXM;PPM;PGM;PBM", -1, true, true},
      {16, "Wireless Bitmap", "WBMP", -1, true, true},
      {13, "JPEG2000", "JP2", 9, true, true},
      {14, "JPEG2000 Code Stream", "J2K;JPC;J2C", 9, true, true},
      {17, "PostScript Level 2", "PS;EPS", -1, false, true},
      {18, "Adobe PDF", "PDF", -1, false, true},
  };
  std::lock_guard<std::mutex> l(g_registry_lock);
  auto& r = Registry();
  r.clear();
  for (const Row& row : kRows) {
    TIEFileFormatInfo i;
    i.FileType = row.code;
    i.FullName = row.name;
    i.Extensions = row.ext;
    i.DialogPage = row.page < 0 ? 0 : static_cast<uint16_t>(1u << row.page);
    i.ReadFunction = row.read ? &NoRead : nullptr;
    i.WriteFunction = row.write ? &NoWrite : nullptr;
    i.TryFunction = &NoTry;
    r.push_back(i);
  }
}

void RegisterFormat(const TIEFileFormatInfo& info) {
  EnsureLibraryInitialized();
  std::lock_guard<std::mutex> l(g_registry_lock);
  Registry().push_back(info);
}

bool FindFormatByType(int32_t code, TIEFileFormatInfo* out) {
  EnsureLibraryInitialized();
  std::lock_guard<std::mutex> l(g_registry_lock);
  for (const auto& i : Registry())
    if (i.FileType == code) {
      if (out) *out = i;
      return true;
    }
  return false;
}

bool FindFormatByExt(const std::string& ext, TIEFileFormatInfo* out) {
  EnsureLibraryInitialized();
  std::string e = LowerAscii(ext);
  std::lock_guard<std::mutex> l(g_registry_lock);
  for (const auto& i : Registry())
    for (const auto& x : SplitExt(i.Extensions))
      if (!x.empty() && LowerAscii(x) == e) {
        if (out) *out = i;
        return true;
      }
  return false;
}

std::string GetFileExtensionByType(int32_t code, int32_t index) {
  TIEFileFormatInfo i;
  if (!FindFormatByType(code, &i) || index < 0) return {};
  auto parts = SplitExt(i.Extensions);
  if (static_cast<size_t>(index) >= parts.size()) return {};
  for (int32_t k = 0; k < index; ++k)
    if (parts[static_cast<size_t>(k)].empty()) return {};
  return parts[static_cast<size_t>(index)];
}

int32_t GetFileExtensionCount(int32_t code) {
  TIEFileFormatInfo i;
  if (!FindFormatByType(code, &i)) return 0;
  int32_t n = 0;
  for (const auto& x : SplitExt(i.Extensions)) {
    if (x.empty()) break;
    ++n;
  }
  return n;
}

std::vector<TIEFileFormatInfo> RegisteredFormats() {
  EnsureLibraryInitialized();
  std::lock_guard<std::mutex> l(g_registry_lock);
  return Registry();
}

}  // namespace k4i
