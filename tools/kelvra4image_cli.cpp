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
// extension: its name and whether this build writes it. Rows are a name of
// up to 22 characters, the extensions, then "yes" or "no" twice.
struct TFormatRow {
  std::string name;
  bool writes = false;
};

bool FindFormat(std::string ext, TFormatRow& row) {
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::istringstream table(Kelvra4ImageFormats());
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    if (line.size() < 23) continue;
    std::istringstream words(line.substr(22));
    std::vector<std::string> w;
    for (std::string t; words >> t;) w.push_back(t);
    if (w.size() < 2 || std::find(w.begin(), w.end() - 2, ext) == w.end() - 2) continue;
    row.name = line.substr(0, 22);
    row.name.erase(row.name.find_last_not_of(' ') + 1);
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
  double seconds = 0;
};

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

TOutcome Convert(const TCliRequest& req, const std::string& src, const std::string& dst, TProgressBar* bar) {
  TOutcome r;
  const auto t0 = Clock::now();
  int32_t success = 0;
  const TConvertParams* params = req.any_option ? reinterpret_cast<const TConvertParams*>(req.record) : nullptr;
  K4IConvertOptions options;
  Kelvra4ImageDefaultOptions(&options);
  options.FirstPage = req.first_page;
  options.PageCount = req.page_count;
  options.Metadata = req.metadata;
  options.AutoOrient = req.auto_orient ? 1 : 0;
  if (bar) {
    options.Progress = &TProgressBar::OnProgress;
    options.UserData = bar;
  }
  uint32_t status = Kelvra4ImageConvertEx(src.c_str(), dst.c_str(), params, &options, &success);
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  r.ok = status == K4I_STATUS_OK && success == -1;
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

std::string VerboseLine(const std::string& src, const std::string& dst, const std::string& written, double seconds) {
  struct stat st {};
  long long size = ::stat(written.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
  char buf[128];
  std::snprintf(buf, sizeof buf, ": %s, %lld bytes, %.3f s", FormatName(written).c_str(), size, seconds);
  return OneLine(src + " -> " + dst) + buf + "\n";
}

// One conversion; "-" reads standard input or writes standard output.
int RunSingle(const TCliRequest& req) {
  std::string src = req.sources[0], dst = req.destination;
  std::string shownSrc = src, shownDst = dst;
  std::unique_ptr<k4i_cli::TTempFile> in, out;
  auto fail = [&req](const std::string& why) {
    if (!req.quiet) std::fprintf(stderr, "kelvra4image: %s\n", OneLine(why).c_str());
    return 1;
  };
  if (src == "-") {
    std::vector<uint8_t> data;
    if (!k4i_cli::ReadAll(0, data)) return fail(std::string("cannot read standard input: ") + std::strerror(errno));
    if (data.empty()) return fail("standard input is empty");
    char ext[16];
    if (Kelvra4ImageFormatOfBytes(data.data(), data.size(), ext, sizeof ext) == 0 || !ext[0])
      return fail("cannot tell the format of standard input from its first bytes");
    in = std::make_unique<k4i_cli::TTempFile>("stdin", ext, 0);
    if (!in->Ok()) return fail(std::string("cannot make a temporary file: ") + std::strerror(errno));
    if (!k4i_cli::WriteAll(in->Fd(), data.data(), data.size()))
      return fail(std::string("cannot write a temporary file: ") + std::strerror(errno));
    src = in->Path();
    shownSrc = "standard input";
  }
  if (dst == "-") {
    out = std::make_unique<k4i_cli::TTempFile>("stdout", req.to_ext, 1);
    if (!out->Ok()) return fail(std::string("cannot make a temporary file: ") + std::strerror(errno));
    dst = out->Path();
    shownDst = "standard output";
  }
  TProgressBar bar;
  const bool showBar = !req.quiet && ::isatty(2);
  TOutcome r = Convert(req, src, dst, showBar ? &bar : nullptr);
  bar.Clear();
  if (!r.ok) {
    // The temporary files' names mean nothing to the person who ran the tool.
    if (in) ReplaceAll(r.why, in->Path(), shownSrc);
    if (out) ReplaceAll(r.why, out->Path(), shownDst);
    return fail(r.why);
  }
  if (out) {
    std::vector<uint8_t> data;
    int fd = ::open(dst.c_str(), O_RDONLY | O_CLOEXEC | O_BINARY);
    bool read = fd >= 0 && k4i_cli::ReadAll(fd, data);
    if (fd >= 0) ::close(fd);
    if (!read) return fail(std::string("cannot read the converted image back: ") + std::strerror(errno));
    if (!k4i_cli::WriteAll(1, data.data(), data.size()))
      return fail(std::string("cannot write standard output: ") + std::strerror(errno));
  }
  if (!r.note.empty() && !req.quiet) {
    if (in) ReplaceAll(r.note, in->Path(), shownSrc);
    std::fprintf(stderr, "kelvra4image: %s\n", OneLine(r.note).c_str());
  }
  if (!r.notice.empty() && !req.quiet)
    std::fprintf(stderr, "kelvra4image: %s: %s\n", OneLine(shownDst).c_str(), r.notice.c_str());
  if (req.verbose) std::fputs(VerboseLine(shownSrc, shownDst, dst, r.seconds).c_str(), stderr);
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
  std::fputs(text.c_str(), stdout);
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "kelvra4image: cannot write standard output: %s\n", std::strerror(errno));
    return 1;
  }
  return 0;
}

// --info: one line per header field; exit 0, or 1 when nothing was read.
int PrintInfo(const char* source) {
  K4IImageInfo info;
  if (!Kelvra4ImageReadInfo(source, &info)) {
    std::string line = Kelvra4ImageLastError();
    for (char& c : line)
      if (c == '\n' || c == '\r') c = ' ';
    std::fprintf(stderr, "kelvra4image: %s\n", line.c_str());
    return 1;
  }
  std::printf("format: %s\nwidth: %d\nheight: %d\nbits per sample: %d\nsamples per pixel: %d\n"
              "resolution: %d x %d dpi\npage count: %d\n",
              info.Format, info.Width, info.Height, info.BitsPerSample, info.SamplesPerPixel, info.DpiX, info.DpiY,
              info.PageCount);
  // The details need the first image loaded; a source that cannot give
  // them keeps the header's lines.
  K4IImageDetails d;
  std::memset(&d, 0, sizeof d);
  d.StructSize = sizeof d;
  if (Kelvra4ImageReadDetails(source, &d)) {
    if (d.DelayCount > 0) {
      std::string delays;
      for (int32_t i = 0; i < d.DelayCount; ++i) delays += (i ? " " : "") + std::to_string(d.Delays[i]);
      if (d.DelayCount < d.PageCount) delays += " ...";
      std::printf("frame delays: %s (1/100 s)\n", delays.c_str());
    }
    if (d.LoopCount >= 0) std::printf("loop count: %d%s\n", d.LoopCount, d.LoopCount == 0 ? " (for ever)" : "");
    std::printf("icc profile: %s\nexif: %s\nxmp: %s\n", d.HasIccProfile ? "yes" : "no", d.HasExif ? "yes" : "no",
                d.HasXmp ? "yes" : "no");
    if (d.ExifOrientation > 0) std::printf("exif orientation: %d\n", d.ExifOrientation);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
#if defined(_WIN32)
  // Images pass through the standard streams byte for byte.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
#endif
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
      return PrintInfo(req.info_source.c_str());
    case k4i_cli::TAction::Convert:
      break;
  }
  if (!req.to_ext.empty() && !WritesExtension(req.to_ext)) {
    std::fprintf(stderr, "kelvra4image: this build does not write .%s files (see --formats)\n(try --help)\n",
                 req.to_ext.c_str());
    return 2;
  }
  RemovePartialFilesOnSignals();
  return req.batch ? RunBatch(req) : RunSingle(req);
}
