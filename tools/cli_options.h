// Parsing of the command line of kelvra4image (header-only so the tests check
// it without running the tool). Every option is one row of kOptions: the
// parser, the usage text and the README's block all come from that table.
#pragma once
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kelvra4image_version.h"

namespace k4i_cli {

// What the tool does once the command line is read.
enum class TAction { Convert, Help, Version, Formats, Info, Usage };

struct TCliRequest {
  TAction action = TAction::Convert;
  // Positional arguments, in order (sources, then maybe a destination).
  std::vector<std::string> files;
  // Filled by Finish(): the conversions to run.
  std::vector<std::string> sources;
  std::string destination;  // single conversion only; "-" is standard output
  bool batch = false;
  std::string to_ext;  // --to, without its dot
  std::string out_dir;
  int32_t jobs = 1;
  bool quiet = false, verbose = false;
  // With no conversion option no record is passed, so the reader's
  // parameters reach the writer.
  bool any_option = false;
  uint8_t record[100] = {};
  // Defaults of the parameter set for the fields no option names.
  int32_t quality = 80, rate = 1, bmp = 0, pcx = 1, tga = 1, tiff = 0, depth = 0;
  // TAction::Usage: the message for standard error (exit status 2).
  std::string message;
  // Exit status of the actions that end at once (-1 for a conversion).
  int exit_now = -1;
  // --info SOURCE...: the header fields of each SOURCE instead of a
  // conversion ("-" is standard input); --json prints them as JSON.
  std::vector<std::string> info_sources;
  bool json = false;
  // "FMT:-" as SOURCE: the format of standard input (without the dot);
  // empty: found from its first bytes.
  std::string stdin_format;
  // Pages and metadata (the options record of the conversion): --page and
  // --pages give the first page (0-based here) and the count; without them
  // every page goes where the destination holds pages, else the first.
  bool page_option = false;
  int32_t first_page = 0, page_count = 0;  // 0: the library's default
  int32_t metadata = 0;                    // K4I_METADATA_*
  bool auto_orient = false;
  bool recompress = false;
};

// One option. `value` names the option's argument in the usage text (empty:
// a flag); `apply` checks the value and stores it, returning an error text
// (empty when it was taken).
struct TOption {
  const char* long_name;
  char short_name;
  const char* value;
  const char* help;
  bool conversion_setting;  // sets a field of the settings record
  std::string (*apply)(TCliRequest& req, const std::string& value);
};

// A whole number within [lo, hi], or an error naming the range.
inline std::string ParseRanged(const std::string& v, int64_t lo, int64_t hi, int32_t& out, const char* what) {
  const std::string range = "a whole number from " + std::to_string(lo) + " to " + std::to_string(hi);
  if (v.empty()) return std::string(what) + " needs " + range;
  errno = 0;
  char* end = nullptr;
  long long n = std::strtoll(v.c_str(), &end, 10);
  if (*end != '\0' || errno == ERANGE || n < lo || n > hi)
    return std::string(what) + " takes " + range + ", not \"" + v + "\"";
  out = static_cast<int32_t>(n);
  return {};
}

inline std::string ApplyTiff(TCliRequest& req, const std::string& v) {
  static const char* const kNames[] = {"none", "ccitt", "g3", "g3-2d", "g4", "lzw", "old-jpeg", "jpeg", "packbits"};
  for (int k = 0; k < 9; ++k)
    if (v == kNames[k]) {
      req.tiff = k;
      return {};
    }
  return "--tiff-compression takes none|ccitt|g3|g3-2d|g4|lzw|old-jpeg|jpeg|packbits, not \"" + v + "\"";
}

inline std::string ApplyDepth(TCliRequest& req, const std::string& v) {
  if (v == "1" || v == "4" || v == "8" || v == "24" || v == "32") req.depth = std::atoi(v.c_str());
  else if (v == "gray16") req.depth = -4;
  else if (v == "gray256") req.depth = -8;
  else return "--depth takes 1|4|8|24|32|gray16|gray256, not \"" + v + "\"";
  return {};
}

inline std::string ApplyTo(TCliRequest& req, const std::string& v) {
  std::string e = !v.empty() && v[0] == '.' ? v.substr(1) : v;
  bool plain = !e.empty() && e.size() <= 16;
  for (char c : e)
    if (!(std::isalnum(static_cast<unsigned char>(c)))) plain = false;
  if (!plain) return "--to takes a file extension such as png, not \"" + v + "\"";
  req.to_ext = e;
  return {};
}

// --pages=N-M: 1-based, N <= M.
inline std::string ApplyPages(TCliRequest& req, const std::string& v) {
  const std::string bad = "--pages takes N-M, two page numbers from 1 with N <= M, not \"" + v + "\"";
  const size_t dash = v.find('-');
  if (dash == std::string::npos || dash == 0) return bad;
  int32_t n = 0, m = 0;
  if (!ParseRanged(v.substr(0, dash), 1, 1000000, n, "--pages").empty() ||
      !ParseRanged(v.substr(dash + 1), 1, 1000000, m, "--pages").empty() || m < n)
    return bad;
  req.page_option = true;
  req.first_page = n - 1;
  req.page_count = m - n + 1;
  return {};
}

// The table. Order is the order of the usage text.
inline const std::vector<TOption>& Options() {
  static const std::vector<TOption> kOptions = {
      {"jpeg-quality", 0, "N", "JPEG quality, 1-100 (default 80)", true,
       [](TCliRequest& r, const std::string& v) { return ParseRanged(v, 1, 100, r.quality, "--jpeg-quality"); }},
      {"j2k-rate", 0, "N", "JPEG 2000 rate, 1-1000000; 1 is lossless (default 1)", true,
       [](TCliRequest& r, const std::string& v) { return ParseRanged(v, 1, 1000000, r.rate, "--j2k-rate"); }},
      {"bmp-rle", 0, "", "write BMP run-length encoded (RLE4/RLE8)", true,
       [](TCliRequest& r, const std::string&) { r.bmp = 1; return std::string(); }},
      {"pcx-raw", 0, "", "write PCX without run-length encoding", true,
       [](TCliRequest& r, const std::string&) { r.pcx = 0; return std::string(); }},
      {"tga-raw", 0, "", "write Targa without run-length packets", true,
       [](TCliRequest& r, const std::string&) { r.tga = 0; return std::string(); }},
      {"tiff-compression", 0, "C", "none|ccitt|g3|g3-2d|g4|lzw|old-jpeg|jpeg|packbits", true, ApplyTiff},
      {"depth", 0, "D", "1|4|8|24|32|gray16|gray256", true, ApplyDepth},
      {"page", 0, "N", "convert page or frame N only (1 is the first)", false,
       [](TCliRequest& r, const std::string& v) {
         int32_t n = 0;
         std::string err = ParseRanged(v, 1, 1000000, n, "--page");
         if (err.empty()) r.page_option = true, r.first_page = n - 1, r.page_count = 1;
         return err;
       }},
      {"pages", 0, "N-M", "convert pages N to M (default: every page where the destination holds pages)", false,
       ApplyPages},
      {"strip", 0, "", "write no ICC profile, EXIF, XMP or comments", false,
       [](TCliRequest& r, const std::string&) { r.metadata = 1; return std::string(); }},
      {"keep-profile", 0, "", "write the ICC profile only of the metadata", false,
       [](TCliRequest& r, const std::string&) { r.metadata = 2; return std::string(); }},
      {"auto-orient", 0, "", "turn the pixels as the EXIF orientation says; write orientation 1", false,
       [](TCliRequest& r, const std::string&) { r.auto_orient = true; return std::string(); }},
      {"recompress", 0, "", "decode and encode fax and JPEG data that PDF and PostScript could carry as it is", false,
       [](TCliRequest& r, const std::string&) { r.recompress = true; return std::string(); }},
      {"to", 0, "EXT", "write each SOURCE as EXT (png, jpg, ...)", false, ApplyTo},
      {"output-dir", 'o', "DIR", "with --to: write into DIR instead of beside each SOURCE", false,
       [](TCliRequest& r, const std::string& v) {
         if (v.empty()) return std::string("--output-dir needs a folder");
         r.out_dir = v;
         return std::string();
       }},
      {"jobs", 'j', "N", "with --to: convert N files at a time, 1-256 (default 1)", false,
       [](TCliRequest& r, const std::string& v) { return ParseRanged(v, 1, 256, r.jobs, "--jobs"); }},
      {"quiet", 'q', "", "print no failure lines", false,
       [](TCliRequest& r, const std::string&) { r.quiet = true; return std::string(); }},
      {"verbose", 'v', "", "print a line for each conversion", false,
       [](TCliRequest& r, const std::string&) { r.verbose = true; return std::string(); }},
      {"info", 0, "", "print each SOURCE's header fields, one per line", false,
       [](TCliRequest& r, const std::string&) {
         r.action = TAction::Info;
         return std::string();
       }},
      {"json", 0, "", "with --info: one JSON object per SOURCE", false,
       [](TCliRequest& r, const std::string&) {
         r.json = true;
         return std::string();
       }},
      {"formats", 0, "", "list the formats read and written", false,
       [](TCliRequest& r, const std::string&) { r.action = TAction::Formats; return std::string(); }},
      {"help", 'h', "", "show this text", false,
       [](TCliRequest& r, const std::string&) { r.action = TAction::Help; return std::string(); }},
      {"version", 0, "", "show the version", false,
       [](TCliRequest& r, const std::string&) { r.action = TAction::Version; return std::string(); }},
  };
  return kOptions;
}

// The usage text, printed by --help and shown in the README.
inline std::string UsageText() {
  std::string s =
      "usage: kelvra4image [options] SOURCE DESTINATION\n"
      "       kelvra4image [options] --to EXT [-o DIR] [-j N] SOURCE...\n"
      "       kelvra4image --info [--json] SOURCE...\n"
      "\n"
      "Converts SOURCE to DESTINATION; each file's extension names its format.\n"
      "With --to, converts each SOURCE to EXT, beside it or into DIR.\n"
      "SOURCE - reads standard input; DESTINATION - writes standard output\n"
      "(then --to EXT names the format). FMT:- names the format of either\n"
      "stream (tga:-, png:-).\n"
      "\n"
      "options (a conversion setting passes a settings record whose other\n"
      "fields take the defaults; without one the reader's settings are kept):\n";
  for (const TOption& o : Options()) {
    std::string left = "  ";
    left += o.short_name ? std::string("-") + o.short_name + ", " : std::string("    ");
    left += std::string("--") + o.long_name;
    if (*o.value) left += std::string("=") + o.value;
    if (left.size() < 28) left.resize(28, ' ');
    else left += "  ";
    s += left + o.help + "\n";
  }
  s += "  --                        end of options (for file names that start with -)\n"
       "\n"
       "Values may follow an option as --opt=value or --opt value (-j8 or -j 8).\n"
       "\n"
       "exit status: 0 converted, 1 a conversion failed or standard output could\n"
       "not be written, 2 usage error\n";
  return s;
}

inline void PutLE32(uint8_t* p, int32_t v) {
  auto u = static_cast<uint32_t>(v);
  p[0] = static_cast<uint8_t>(u);
  p[1] = static_cast<uint8_t>(u >> 8);
  p[2] = static_cast<uint8_t>(u >> 16);
  p[3] = static_cast<uint8_t>(u >> 24);
}

// "png:-", "TGA:-": a format prefix (two to sixteen letters or digits, so
// that a drive letter is never one) on the stream name "-".
inline bool StreamFormatPrefix(const std::string& arg, std::string& format) {
  if (arg.size() < 4 || arg.compare(arg.size() - 2, 2, ":-") != 0) return false;
  std::string f = arg.substr(0, arg.size() - 2);
  if (f.size() > 16) return false;
  for (char& c : f) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  format = f;
  return true;
}

// Turns the positional arguments into conversions; an error text when they
// do not fit together.
inline std::string Finish(TCliRequest& req) {
  const bool json = req.json;
  const bool batchOnly = !req.out_dir.empty() || req.jobs != 1;
  // "FMT:-": a stream whose format is named. As SOURCE it names standard
  // input's format; as DESTINATION standard output's, as --to would.
  std::vector<std::string> f = req.files;
  for (size_t i = 0; i < f.size(); ++i) {
    std::string fmt;
    if (!StreamFormatPrefix(f[i], fmt)) continue;
    const bool last = i + 1 == f.size();
    if (last && f.size() == 2) {
      if (std::string err = ApplyTo(req, fmt); !err.empty()) return err;
    } else {
      req.stdin_format = fmt;
    }
    f[i] = "-";
  }
  if (json && req.action == TAction::Convert) return "--json needs --info";
  if (req.to_ext.empty()) {
    if (batchOnly) return "--output-dir and --jobs need --to EXT";
    if (f.size() != 2) return f.size() < 2 ? "needs SOURCE and DESTINATION" : "too many file names (many sources need --to EXT)";
    if (f[1] == "-") return "writing standard output (-) needs --to EXT to name the format";
    req.sources = {f[0]};
    req.destination = f[1];
  } else if ((f.size() == 2 && f[1] == "-") || (f.size() == 1 && f[0] == "-")) {
    // One source to standard output.
    if (batchOnly) return "--output-dir and --jobs do not apply to standard output";
    req.sources = {f[0]};
    req.destination = "-";
  } else {
    if (f.empty()) return "needs at least one SOURCE";
    for (const std::string& s : f)
      if (s == "-") return "standard input (-) cannot be one of many sources";
    req.sources = f;
    req.batch = true;
  }
  PutLE32(req.record + 72, req.quality);
  PutLE32(req.record + 76, req.rate);
  PutLE32(req.record + 80, req.bmp);
  PutLE32(req.record + 84, req.pcx);
  PutLE32(req.record + 88, req.tga);
  PutLE32(req.record + 92, req.tiff);
  PutLE32(req.record + 96, req.depth);
  return {};
}

inline TCliRequest ParseCommandLine(int argc, const char* const* argv) {
  TCliRequest req;
  auto usage = [&req](const std::string& msg) {
    req.action = TAction::Usage;
    req.exit_now = 2;
    req.message = "kelvra4image: " + msg + "\n(try --help)\n";
    return req;
  };
  // Applies option o with its value, or takes the value from the next argument.
  auto take = [&](const TOption& o, const std::string& shown, bool hasValue, std::string value, int& i) -> std::string {
    if (!*o.value) {
      // --info=SOURCE, the older spelling, names one of the sources.
      if (hasValue && std::string(o.long_name) == "info" && !value.empty()) req.files.push_back(value);
      else if (hasValue) return "option " + shown + " takes no value";
    } else if (!hasValue) {
      if (i + 1 >= argc) return "option " + shown + " needs a value (" + o.value + ")";
      value = argv[++i];
    }
    if (o.conversion_setting) req.any_option = true;
    return o.apply(req, value);
  };
  bool optionsDone = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (optionsDone || a == "-" || a.empty() || a[0] != '-') {
      req.files.push_back(a);
      continue;
    }
    if (a == "--") {
      optionsDone = true;
      continue;
    }
    std::string err;
    if (a.compare(0, 2, "--") == 0) {
      const size_t eq = a.find('=');
      const std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      // An exact name, or as in getopt_long an abbreviation that fits one option only.
      const TOption* found = nullptr;
      int prefixes = 0;
      for (const TOption& o : Options()) {
        if (name == o.long_name) {
          found = &o;
          prefixes = 1;
          break;
        }
        if (!name.empty() && std::string(o.long_name).compare(0, name.size(), name) == 0) {
          found = &o;
          ++prefixes;
        }
      }
      if (!found) return usage("unknown option --" + name);
      if (prefixes > 1) return usage("option --" + name + " is ambiguous");
      err = take(*found, "--" + name, eq != std::string::npos, eq == std::string::npos ? "" : a.substr(eq + 1), i);
    } else {
      // Short options, bundled as -qv; one with a value takes the rest (-j8).
      for (size_t k = 1; k < a.size() && err.empty(); ++k) {
        const TOption* found = nullptr;
        for (const TOption& o : Options())
          if (o.short_name == a[k]) found = &o;
        if (!found) return usage(std::string("unknown option -") + a[k]);
        const std::string shown = std::string("-") + a[k];
        if (*found->value && k + 1 < a.size()) {
          err = take(*found, shown, true, a.substr(k + 1), i);
          break;
        }
        err = take(*found, shown, false, "", i);
      }
    }
    if (!err.empty()) return usage(err);
    // Help, version and the format list answer at once, whatever follows.
    if (req.action != TAction::Convert && req.action != TAction::Info) {
      req.exit_now = 0;
      return req;
    }
  }
  if (req.action == TAction::Info) {
    if (req.files.empty()) return usage("--info needs SOURCE");
    for (const std::string& f : req.files) {
      std::string fmt;
      // Only the content names standard input's format for --info.
      req.info_sources.push_back(StreamFormatPrefix(f, fmt) ? std::string("-") : f);
    }
    return req;
  }
  if (std::string err = Finish(req); !err.empty()) return usage(err);
  return req;
}

}  // namespace k4i_cli
