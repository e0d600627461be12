/*
 * Keeps one process-wide list of format records, filled from the built-in format table and
 * extended by registration, and answers lookups by code or extension. Public entries other than
 * the build run the library start-up first, which calls the build once, so the table is filled
 * before it is used. One non-recursive mutex guards the list, and callers receive copies. Searches
 * go front to back, so the earliest matching record wins.
 */
#include "io/registry.h"

#include <mutex>

#include "io/formats.h"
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
  SetLastErrorText(params.FileName.empty() ? std::string("no reader handles this format")
                                           : "no reader handles \"" + params.FileName +
                                                 "\" (its extension is not read by this library)");
}
void NoWrite(TStream&, TIEBitmap&, TIOParamsVals& params, TProgressRec& progress) {
  progress.Abort();
  SetLastErrorText(params.FileName.empty() ? std::string("no writer handles this format")
                                           : "no writer handles \"" + params.FileName +
                                                 "\" (its extension is not written by this library)");
}
bool NoTry(TStream&) { return false; }

// Keeps empty parts: "A;;B" gives "A", "", "B", and an empty string gives one empty part, so
// callers must handle empties.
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

// Runs inside the start-up's call_once, so it must not call EnsureLibraryInitialized itself.
// Clearing first means that a later direct call would also drop records added through
// RegisterFormat.
void BuildFormatRegistry() {
  std::lock_guard<std::mutex> l(g_registry_lock);
  auto& r = Registry();
  r.clear();
  for (const TFormat* f : Formats()) {
    const TFormat& e = *f;
    if (!e.RecordName) continue;
    TIEFileFormatInfo i;
    i.FileType = e.Code;
    i.FullName = e.RecordName;
    if (e.RecordExtensions) {
      i.Extensions = e.RecordExtensions;
    } else {
      for (const char* c = e.Extensions; *c; ++c) {
        if (*c == '.') continue;
        // Turns the table's spelling into the record's: ".jpg .jpeg" becomes "JPG;JPEG".
        i.Extensions += *c == ' ' ? ';' : static_cast<char>(*c >= 'a' && *c <= 'z' ? *c - 'a' + 'A' : *c);
      }
    }
    i.DialogPage = e.DialogPageBit < 0 ? 0 : static_cast<uint16_t>(1u << e.DialogPageBit);
    // A null function makes typed dispatch report a missing reader or writer, while a placeholder
    // is called and aborts.
    i.ReadFunction = e.RecordReads ? &NoRead : nullptr;
    i.WriteFunction = e.RecordWrites ? &NoWrite : nullptr;
    i.TryFunction = &NoTry;
    r.push_back(i);
  }
}

void RegisterFormat(const TIEFileFormatInfo& info) {
  // Must come before the lock: the first call builds the registry, which takes the same mutex and
  // would deadlock. Starting up first also keeps the build's clear from erasing this record.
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
  // An empty part ends the list, matching GetFileExtensionCount: with "A;;B", index 2 returns an
  // empty string and the count is 1.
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
