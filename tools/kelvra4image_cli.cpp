// kelvra4image [options] SOURCE DESTINATION: the command-line front of
// ConvertFilesWithImageIE. With no option no record is passed, so the
// reader's parameters flow to the writer.
#include <signal.h>

#include <cstdio>
#include <string>

#include "cli_options.h"
#include "kelvra4image.h"

namespace {

// An interrupted save leaves no partial file: the library forgets unnamed
// files by itself, and removes the named fall-back here; then the signal
// ends the process as it would have.
extern "C" void OnTerminate(int sig) {
  Kelvra4ImageRemovePartialFiles();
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
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  k4i_cli::TCliRequest req = k4i_cli::ParseCommandLine(argc, argv);
  if (req.exit_now >= 0) {
    std::fputs(req.list_formats ? Kelvra4ImageFormats() : req.message.c_str(), req.to_stdout ? stdout : stderr);
    return req.exit_now;
  }
  if (req.info_source) return PrintInfo(req.info_source);
  RemovePartialFilesOnSignals();
  int32_t success = 0;
  // With no option no record is passed, so the reader's parameters reach the writer.
  uint32_t status = ConvertFilesWithImageIE(
      req.files[0], req.files[1], req.any_option ? reinterpret_cast<const TConvertParams*>(req.record) : nullptr,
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
