// kelvra4image: the command-line front of the C API. One conversion
// (SOURCE DESTINATION), many (--to EXT SOURCE...), or a stream through
// standard input or output.
#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <signal.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli_options.h"
#include "cli_streams.h"
#include "kelvra4image.h"

namespace {

using k4i_cli::TCliRequest;
using Clock = std::chrono::steady_clock;

#if defined(_WIN32)
// Ctrl+C, Ctrl+Break and closing the console: the save's temporary file is
// removed, then the default handler ends the process.
BOOL WINAPI OnConsoleEvent(DWORD) {
  Kelvra4ImageRemovePartialFiles();
  return FALSE;
}

void RemovePartialFilesOnSignals() { SetConsoleCtrlHandler(OnConsoleEvent, TRUE); }
#else
// An interrupted save leaves no partial file: the library forgets unnamed
// files by itself, and removes the named fall-back here, as well as the
// stream's temporary files; then the signal ends the process as it would have.
extern "C" void OnTerminate(int sig) {
  Kelvra4ImageRemovePartialFiles();
  k4i_cli::RemoveTempFilesOnSignal();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void RemovePartialFilesOnSignals() {
  struct sigaction sa {};
  sa.sa_handler = OnTerminate;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    // A signal ignored by the parent (nohup, background jobs) stays ignored.
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &sa, nullptr);
  }
}
#endif

// One line, whatever the file names hold.
std::string OneLine(std::string s) {
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  return s;
}

void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

// The library's format table row for a file name's or a bare extension's
// extension: its name and whether this build reads and writes it. Rows are
// a name, the extensions, then "yes" or "no" twice.
struct TFormatRow {
  std::string name;
  bool reads = false, writes = false;
};

bool FindFormat(std::string ext, TFormatRow& row) {
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::istringstream table(Kelvra4ImageFormats());
  std::string line;
  std::getline(table, line);  // the heading: the name column ends where "extensions" begins
  const size_t nameWidth = line.find("extensions");
  if (nameWidth == std::string::npos) return false;
  while (std::getline(table, line)) {
    if (line.size() <= nameWidth) continue;
    std::istringstream words(line.substr(nameWidth));
    std::vector<std::string> w;
    for (std::string t; words >> t;) w.push_back(t);
    if (w.size() < 2 || std::find(w.begin(), w.end() - 2, ext) == w.end() - 2) continue;
    row.name = line.substr(0, nameWidth);
    row.name.erase(row.name.find_last_not_of(' ') + 1);
    row.reads = w[w.size() - 2] == "yes";
    row.writes = w.back() == "yes";
    return true;
  }
  return false;
}

std::string FormatName(const std::string& path) {
  TFormatRow row;
  const std::string ext = std::filesystem::path(path).extension().string();
  return FindFormat(ext, row) ? row.name : ext.empty() ? std::string("?") : ext.substr(1);
}

bool WritesExtension(const std::string& ext) {
  TFormatRow row;
  return FindFormat("." + ext, row) && row.writes;
}

struct TOutcome {
  bool ok = false;
  std::string why;
  std::string note;  // the pages a destination of one image left out
  std::string notice;  // what was written in place of what was asked
  std::vector<std::string> warnings;  // what the library dropped on the way
  double seconds = 0;
};

// The library's warnings of the conversion just run on this thread.
std::vector<std::string> LastWarnings() {
  std::vector<std::string> lines;
  const char* w = Kelvra4ImageLastWarnings();
  std::string text = w ? w : "";
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (end > at) lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// One line for each warning, with the source's name.
void PrintWarnings(const TCliRequest& req, const std::string& source, const TOutcome& r) {
  if (req.quiet) return;
  for (const std::string& w : r.warnings)
    std::fprintf(stderr, "kelvra4image: %s: %s\n", OneLine(source).c_str(), OneLine(w).c_str());
}

// The formats that hold several pages or frames.
bool HoldsPages(const std::string& path) {
  std::string ext = std::filesystem::path(path).extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* e : {".tif", ".tiff", ".fax", ".g3n", ".g3f", ".gif", ".ico", ".ps", ".eps", ".pdf"})
    if (ext == e) return true;
  return false;
}

// A bar on standard error for a conversion that takes more than half a second.
struct TProgressBar {
  Clock::time_point start = Clock::now();
  bool shown = false;
  int32_t last = -1;
  static int32_t K4I_CALL OnProgress(int32_t percent, void* user) {
    auto* bar = static_cast<TProgressBar*>(user);
    if (percent == bar->last) return 0;
    if (!bar->shown && Clock::now() - bar->start < std::chrono::milliseconds(500)) return 0;
    bar->shown = true;
    bar->last = percent;
    const int filled = percent * 40 / 100;
    std::fprintf(stderr, "\r[%s%s] %3d%%", std::string(static_cast<size_t>(filled), '#').c_str(),
                 std::string(static_cast<size_t>(40 - filled), '.').c_str(), percent);
    std::fflush(stderr);
    return 0;
  }
  void Clear() {
    if (shown) std::fputs("\r\033[K", stderr);
  }
};

// The options record of every conversion the command line runs, files or
// standard streams alike.
K4IConvertOptions OptionsOf(const TCliRequest& req, TProgressBar* bar) {
  K4IConvertOptions options;
  Kelvra4ImageDefaultOptions(&options);
  options.FirstPage = req.first_page;
  options.PageCount = req.page_count;
  options.Metadata = req.metadata;
  options.AutoOrient = req.auto_orient ? 1 : 0;
  options.Recompress = req.recompress ? 1 : 0;
  if (bar) {
    options.Progress = &TProgressBar::OnProgress;
    options.UserData = bar;
  }
  return options;
}

TOutcome Convert(const TCliRequest& req, const std::string& src, const std::string& dst, TProgressBar* bar) {
  TOutcome r;
  const auto t0 = Clock::now();
  int32_t success = 0;
  const TConvertParams* params = req.any_option ? reinterpret_cast<const TConvertParams*>(req.record) : nullptr;
  const K4IConvertOptions options = OptionsOf(req, bar);
  uint32_t status = Kelvra4ImageConvertEx(src.c_str(), dst.c_str(), params, &options, &success);
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  r.ok = status == K4I_STATUS_OK && success == -1;
  r.warnings = LastWarnings();
  if (!r.ok) {
    const char* why = Kelvra4ImageLastError();
    r.why = OneLine(why && *why ? why : "conversion failed");
    return r;
  }
  if (const char* notice = Kelvra4ImageLastNotice(); notice && *notice) r.notice = OneLine(notice);
  // A destination of one image took the first page of a longer source: say so.
  // Only a regular file is read again (a pipe is spent, a URL would be fetched twice).
  K4IImageInfo info;
  struct stat st {};
  if (!req.quiet && !req.page_option && !HoldsPages(dst) && ::stat(src.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      Kelvra4ImageReadInfo(src.c_str(), &info) && info.PageCount > 1)
    r.note = src + " holds " + std::to_string(info.PageCount) + " pages; page 1 was written (--page=N or a "
             "destination that holds pages takes the others)";
  return r;
}

std::string VerboseLine(const std::string& src, const std::string& dst, const std::string& format, long long size,
                        double seconds) {
  char buf[128];
  std::snprintf(buf, sizeof buf, ": %s, %lld bytes, %.3f s", format.c_str(), size, seconds);
  return OneLine(src + " -> " + dst) + buf + "\n";
}

std::string VerboseLine(const std::string& src, const std::string& dst, const std::string& written, double seconds) {
  struct stat st {};
  long long size = ::stat(written.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
  return VerboseLine(src, dst, FormatName(written), size, seconds);
}

std::string ExtensionOf(const std::string& path) {
  std::string ext = std::filesystem::path(path).extension().string();
  return ext.empty() ? ext : ext.substr(1);
}

bool ReadsExtension(const std::string& ext) {
  TFormatRow row;
  return !ext.empty() && FindFormat("." + ext, row) && row.reads;
}

// A block the library allocated, released with it.
struct TLibraryBlock {
  void* data = nullptr;
  size_t size = 0;
  ~TLibraryBlock() { Kelvra4ImageFree(data); }
};

// Bytes to bytes; the reason on failure.
TOutcome ConvertBytes(const TCliRequest& req, const std::vector<uint8_t>& in, const char* from, const std::string& to,
                      TProgressBar* bar, TLibraryBlock& out) {
  TOutcome r;
  const auto t0 = Clock::now();
  const K4IConvertOptions options = OptionsOf(req, bar);
  int32_t success = 0;
  const TConvertParams* params = req.any_option ? reinterpret_cast<const TConvertParams*>(req.record) : nullptr;
  const uint32_t status = Kelvra4ImageConvertMemory(in.data(), in.size(), from, to.c_str(), params, &options,
                                                    &out.data, &out.size, &success);
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  r.ok = status == K4I_STATUS_OK && success == -1 && out.data;
  r.warnings = LastWarnings();
  if (!r.ok) {
    const char* why = Kelvra4ImageLastError();
    r.why = OneLine(why && *why ? why : "conversion failed");
  } else if (const char* notice = Kelvra4ImageLastNotice(); notice && *notice) {
    r.notice = OneLine(notice);
  }
  return r;
}

// The format of a source file read into memory: its extension's, unless the
// content refutes it and names another (as a file load decides).
const char* SourceFormatOf(const std::string& path, const std::vector<uint8_t>& data, std::string& storage) {
  char found[16] = {};
  const bool known = Kelvra4ImageFormatOfBytes(data.data(), data.size(), found, sizeof found) != 0;
  storage = ExtensionOf(path);
  if (!ReadsExtension(storage)) return known ? nullptr : storage.empty() ? nullptr : storage.c_str();
  if (known) {
    TFormatRow a, b;
    if (FindFormat("." + storage, a) && FindFormat(std::string(".") + found, b) && a.name != b.name) return nullptr;
  }
  return storage.c_str();
}

int Fail(const TCliRequest& req, const std::string& why) {
  if (!req.quiet) std::fprintf(stderr, "kelvra4image: %s\n", OneLine(why).c_str());
  return 1;
}

// A usage error: shown whatever -q says, with the hint, status 2.
int UsageError(const std::string& why) {
  std::fprintf(stderr, "kelvra4image: %s\n(try --help)\n", OneLine(why).c_str());
  return 2;
}

// One conversion; "-" reads standard input or writes standard output, in
// memory.
int RunSingle(const TCliRequest& req) {
  const std::string& src = req.sources[0];
  const std::string& dst = req.destination;
  const bool fromStdin = src == "-", toStdout = dst == "-";
  const std::string shownSrc = fromStdin ? "standard input" : src;
  const std::string shownDst = toStdout ? "standard output" : dst;
  std::string ext = toStdout ? req.to_ext : ExtensionOf(dst);
  if (!toStdout) {
    // A device or a folder is refused before any work, and so is a name
    // that names no format written here (a usage error, as for --to).
    if (std::string why = k4i_cli::DestinationRefusal(dst); !why.empty()) return Fail(req, why);
    if (ext.empty())
      return UsageError("cannot write \"" + dst + "\": its name has no extension to name the format");
    if (!WritesExtension(ext))
      return UsageError("cannot write \"" + dst + "\": this build does not write ." + ext + " files (see --formats)");
  }
  TProgressBar bar;
  const bool showBar = !req.quiet && ::isatty(2);
  if (!fromStdin && !toStdout) {
    TOutcome r = Convert(req, src, dst, showBar ? &bar : nullptr);
    bar.Clear();
    if (!r.ok) return Fail(req, r.why);
    PrintWarnings(req, shownSrc, r);
    if (!r.note.empty() && !req.quiet) std::fprintf(stderr, "kelvra4image: %s\n", OneLine(r.note).c_str());
    if (!r.notice.empty() && !req.quiet)
      std::fprintf(stderr, "kelvra4image: %s: %s\n", OneLine(shownDst).c_str(), r.notice.c_str());
    if (req.verbose) std::fputs(VerboseLine(shownSrc, shownDst, dst, r.seconds).c_str(), stderr);
    return 0;
  }
  std::vector<uint8_t> data;
  std::string formatStorage;
  const char* from = nullptr;
  if (fromStdin) {
    if (!k4i_cli::ReadAll(0, data)) return Fail(req, std::string("cannot read standard input: ") + std::strerror(errno));
    if (data.empty()) return Fail(req, "standard input is empty");
    if (!req.stdin_format.empty()) {
      from = req.stdin_format.c_str();
    } else if (char found[16]; Kelvra4ImageFormatOfBytes(data.data(), data.size(), found, sizeof found) == 0) {
      return Fail(req, "cannot tell the format of standard input from its first bytes (name it, as in tga:-)");
    }
  } else {
    // A file to standard output: read in memory as the file's format.
    if (src.find("://") != std::string::npos)
      return Fail(req, "cannot write a URL's image to standard output: name a destination file");
    const int fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_BINARY);
    if (fd < 0) return Fail(req, "cannot open \"" + src + "\": " + std::strerror(errno));
    const bool read = k4i_cli::ReadAll(fd, data);
    const int err = errno;
    ::close(fd);
    if (!read) return Fail(req, "cannot read \"" + src + "\": " + std::strerror(err));
    if (data.empty()) return Fail(req, "cannot read \"" + src + "\": empty file");
    from = SourceFormatOf(src, data, formatStorage);
  }
  TLibraryBlock out;
  TOutcome r = ConvertBytes(req, data, from, ext, showBar ? &bar : nullptr, out);
  bar.Clear();
  if (!r.ok) {
    // The library speaks of "the stream"; here it has a name.
    ReplaceAll(r.why, "\"the stream\"", shownSrc);
    ReplaceAll(r.why, "the source data", shownSrc);
    if (r.why.find(shownSrc) == std::string::npos) r.why = "cannot read " + (fromStdin ? shownSrc : "\"" + src + "\"") + ": " + r.why;
    return Fail(req, r.why);
  }
  if (toStdout) {
    if (!k4i_cli::WriteAll(1, static_cast<const uint8_t*>(out.data), out.size))
      return Fail(req, std::string("cannot write standard output: ") + std::strerror(errno));
  } else if (std::string why = k4i_cli::WriteFileWhole(dst, static_cast<const uint8_t*>(out.data), out.size);
             !why.empty()) {
    return Fail(req, why);
  }
  if (req.verbose) {
    TFormatRow row;
    const std::string name = FindFormat("." + ext, row) ? row.name : ext;
    std::fputs(VerboseLine(shownSrc, shownDst, name, static_cast<long long>(out.size), r.seconds).c_str(), stderr);
  }
  PrintWarnings(req, shownSrc, r);
  if (!r.notice.empty() && !req.quiet)
    std::fprintf(stderr, "kelvra4image: %s: %s\n", OneLine(shownDst).c_str(), r.notice.c_str());
  return 0;
}

// Where a batch writes source: EXT beside it, or in the output folder.
std::string BatchDestination(const TCliRequest& req, const std::string& source) {
  std::filesystem::path p(source);
  std::filesystem::path dir = req.out_dir.empty() ? p.parent_path() : std::filesystem::path(req.out_dir);
  return (dir / p.stem()).string() + "." + req.to_ext;
}

// A name for comparing paths: symbolic links and "." resolved where they exist.
std::string Canonical(const std::string& path) {
  std::error_code ec;
  auto c = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
  return ec ? path : c.string();
}

// Many sources to EXT, N at a time.
int RunBatch(const TCliRequest& req) {
  if (!req.out_dir.empty()) {
    struct stat st {};
    if (::stat(req.out_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      if (!req.quiet) std::fprintf(stderr, "kelvra4image: %s is not a folder\n", OneLine(req.out_dir).c_str());
      return 1;
    }
  }
  const size_t n = req.sources.size();
  std::vector<std::string> dest(n);
  std::vector<TOutcome> result(n);
  std::vector<bool> planned(n, true);
  // Never over a source: neither its name nor another link to it.
  std::set<std::string> sourceNames;
  std::set<std::pair<dev_t, ino_t>> sourceFiles;
  for (const std::string& s : req.sources) {
    sourceNames.insert(Canonical(s));
    struct stat st {};
    // Windows reports no inode numbers: there the names alone are compared.
    if (::stat(s.c_str(), &st) == 0 && st.st_ino != 0) sourceFiles.insert({st.st_dev, st.st_ino});
  }
  std::map<std::string, size_t> claimed;
  for (size_t i = 0; i < n; ++i) {
    dest[i] = BatchDestination(req, req.sources[i]);
    const std::string c = Canonical(dest[i]);
    struct stat st {};
    const bool exists = ::stat(dest[i].c_str(), &st) == 0;
    if (sourceNames.count(c) || (exists && sourceFiles.count({st.st_dev, st.st_ino}))) {
      result[i].why = "would overwrite the source " + dest[i];
      planned[i] = false;
    } else if (auto [it, fresh] = claimed.emplace(c, i); !fresh) {
      result[i].why = dest[i] + " is already the destination of " + req.sources[it->second];
      planned[i] = false;
    }
  }

  const bool terminal = !req.quiet && ::isatty(2);
  std::mutex lock;
  size_t done = 0, failed = 0;
  auto finished = [&](size_t i) {
    std::lock_guard<std::mutex> l(lock);
    ++done;
    const TOutcome& r = result[i];
    if (terminal) std::fputs("\r\033[K", stderr);
    if (!r.ok) {
      ++failed;
      if (!req.quiet) {
        std::string why = r.why;
        if (why.find(req.sources[i]) == std::string::npos) why = req.sources[i] + ": " + why;
        std::fprintf(stderr, "kelvra4image: %s\n", OneLine(why).c_str());
      }
    } else {
      PrintWarnings(req, req.sources[i], r);
      if (!r.note.empty() && !req.quiet) std::fprintf(stderr, "kelvra4image: %s\n", OneLine(r.note).c_str());
      if (!r.notice.empty() && !req.quiet)
        std::fprintf(stderr, "kelvra4image: %s: %s\n", OneLine(dest[i]).c_str(), r.notice.c_str());
      if (req.verbose) std::fputs(VerboseLine(req.sources[i], dest[i], dest[i], r.seconds).c_str(), stderr);
    }
    if (terminal) std::fprintf(stderr, "%zu of %zu done, %zu failed", done, n, failed);
    std::fflush(stderr);
  };
  for (size_t i = 0; i < n; ++i)
    if (!planned[i]) finished(i);

  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next++) < n;) {
      if (!planned[i]) continue;
      result[i] = Convert(req, req.sources[i], dest[i], nullptr);
      finished(i);
    }
  };
  const size_t workers = std::min<size_t>(static_cast<size_t>(req.jobs), n);
  std::vector<std::thread> pool;
  for (size_t t = 1; t < workers; ++t) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();

  if (terminal) std::fputs("\r\033[K", stderr);
  if (!req.quiet && (terminal || req.verbose || failed > 0))
    std::fprintf(stderr, "kelvra4image: %zu converted, %zu failed\n", n - failed, failed);
  return failed > 0 ? 1 : 0;
}

// Text for standard output; exit status 1 when it cannot be written.
int PrintToStdout(const std::string& text) {
  if (k4i_cli::g_closedAtStart[1]) {
    std::fprintf(stderr, "kelvra4image: cannot write standard output: %s\n", std::strerror(EBADF));
    return 1;
  }
  std::fputs(text.c_str(), stdout);
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "kelvra4image: cannot write standard output: %s\n", std::strerror(errno));
    return 1;
  }
  return 0;
}

// A JSON string: quotes, backslashes and control characters escaped; bytes
// of 0x80 and above pass as they are (file names are mostly UTF-8).
std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The details beyond the header (Kelvra4ImageReadDetails, which loads the
// first image), as --info's lines or as JSON members; empty when the source
// cannot give them (standard input, read once already).
std::string DetailLines(const std::string& source, int32_t pageCount, bool json) {
  K4IImageDetails d;
  std::memset(&d, 0, sizeof d);
  d.StructSize = sizeof d;
  if (!Kelvra4ImageReadDetails(source.c_str(), &d)) return {};
  std::string delays;
  for (int32_t i = 0; i < d.DelayCount; ++i) delays += (i ? (json ? ", " : " ") : "") + std::to_string(d.Delays[i]);
  auto yes = [json](int32_t v) { return std::string(json ? (v ? "true" : "false") : (v ? "yes" : "no")); };
  std::string out;
  if (json) {
    if (d.DelayCount > 0) out += ", \"frame_delays\": [" + delays + "]";
    if (d.LoopCount >= 0) out += ", \"loop_count\": " + std::to_string(d.LoopCount);
    out += ", \"icc_profile\": " + yes(d.HasIccProfile) + ", \"exif\": " + yes(d.HasExif) + ", \"xmp\": " + yes(d.HasXmp);
    if (d.ExifOrientation > 0) out += ", \"exif_orientation\": " + std::to_string(d.ExifOrientation);
    return out;
  }
  if (d.DelayCount > 0) out += "frame delays: " + delays + (d.DelayCount < pageCount ? " ..." : "") + " (1/100 s)\n";
  if (d.LoopCount >= 0) out += "loop count: " + std::to_string(d.LoopCount) + (d.LoopCount == 0 ? " (for ever)" : "") + "\n";
  out += "icc profile: " + yes(d.HasIccProfile) + "\nexif: " + yes(d.HasExif) + "\nxmp: " + yes(d.HasXmp) + "\n";
  if (d.ExifOrientation > 0) out += "exif orientation: " + std::to_string(d.ExifOrientation) + "\n";
  return out;
}

// --info: each source's header fields, as lines (a "file:" line first when
// there are several) or as one JSON object per line; status 1 when a source
// could not be read or standard output not written.
int PrintInfo(const TCliRequest& req) {
  const size_t n = req.info_sources.size();
  bool failed = false;
  std::string text;
  for (size_t k = 0; k < n; ++k) {
    std::string source = req.info_sources[k];
    const std::string shown = source == "-" ? "standard input" : source;
    K4IImageInfo info;
    // Standard input is read as any other pipe is: whole, in memory.
    bool ok = !(source == "-" && k4i_cli::g_closedAtStart[0]);
    std::string why;
#if defined(_WIN32)
    // Windows has no name for standard input that the library could open.
    if (source == "-") {
      ok = false;
      why = "cannot read standard input: --info reads named files only here";
    }
#else
    if (source == "-") source = "/dev/stdin";
#endif
    ok = ok && Kelvra4ImageReadInfo(source.c_str(), &info);
    if (!ok) {
      if (why.empty())
        why = k4i_cli::g_closedAtStart[0] && shown == "standard input"
                  ? std::string("cannot read standard input: ") + std::strerror(EBADF)
                  : OneLine(Kelvra4ImageLastError());
      ReplaceAll(why, "\"/dev/stdin\"", shown);
      failed = true;
      if (!req.quiet) std::fprintf(stderr, "kelvra4image: %s\n", why.c_str());
    }
    char buf[512];
    if (req.json) {
      if (ok)
        std::snprintf(buf, sizeof buf,
                      ", \"format\": %s, \"width\": %d, \"height\": %d, \"bits_per_sample\": %d, "
                      "\"samples_per_pixel\": %d, \"dpi_x\": %d, \"dpi_y\": %d, \"page_count\": %d",
                      JsonString(info.Format).c_str(), info.Width, info.Height, info.BitsPerSample,
                      info.SamplesPerPixel, info.DpiX, info.DpiY, info.PageCount);
      text += "{\"file\": " + JsonString(shown) +
              (ok ? std::string(buf) + DetailLines(source, info.PageCount, true) : ", \"error\": " + JsonString(why)) + "}\n";
      continue;
    }
    if (!ok) continue;
    if (n > 1) text += (text.empty() ? "" : "\n") + ("file: " + OneLine(shown)) + "\n";
    std::snprintf(buf, sizeof buf,
                  "format: %s\nwidth: %d\nheight: %d\nbits per sample: %d\nsamples per pixel: %d\n"
                  "resolution: %d x %d dpi\npage count: %d\n",
                  info.Format, info.Width, info.Height, info.BitsPerSample, info.SamplesPerPixel, info.DpiX,
                  info.DpiY, info.PageCount);
    text += buf + DetailLines(source, info.PageCount, false);
  }
  if (!text.empty() && PrintToStdout(text) != 0) return 1;
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
#if defined(_WIN32)
  // Images pass through the standard streams byte for byte.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  k4i_cli::HoldStandardDescriptors();
  TCliRequest req = k4i_cli::ParseCommandLine(argc, argv);
  switch (req.action) {
    case k4i_cli::TAction::Usage:
      std::fputs(req.message.c_str(), stderr);
      return 2;
    case k4i_cli::TAction::Help:
      return PrintToStdout(k4i_cli::UsageText());
    case k4i_cli::TAction::Version:
      return PrintToStdout("kelvra4image " KELVRA4IMAGE_VERSION_STRING "\n");
    case k4i_cli::TAction::Formats:
      return PrintToStdout(Kelvra4ImageFormats());
    case k4i_cli::TAction::Info:
      return PrintInfo(req);
    case k4i_cli::TAction::Convert:
      break;
  }
  if (!req.stdin_format.empty() && !ReadsExtension(req.stdin_format)) {
    std::fprintf(stderr, "kelvra4image: this build does not read .%s files (see --formats)\n(try --help)\n",
                 req.stdin_format.c_str());
    return 2;
  }
  if (!req.to_ext.empty() && !WritesExtension(req.to_ext)) {
    std::fprintf(stderr, "kelvra4image: this build does not write .%s files (see --formats)\n(try --help)\n",
                 req.to_ext.c_str());
    return 2;
  }
  RemovePartialFilesOnSignals();
  return req.batch ? RunBatch(req) : RunSingle(req);
}
