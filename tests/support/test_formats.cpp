/*
 * Registers four small formats under consecutive codes and supplies the readers and writers behind
 * them, with helpers that make and read files for the tests. One reader and writer pair does real
 * work; the others fail, throw or pause on purpose. What a writer was given and which thread ran
 * the slow reader are kept in function-local statics that the tests look at afterwards.
 */
#include "test_formats.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <random>

#include "io/registry.h"
#include "platform/errors.h"
#include "platform/last_error.h"

namespace k4i::testing_formats {

namespace {

// Held while WriteK4t fills the snapshot. LastWrite hands out a bare reference without it, so read
// the snapshot when no write is running.
std::mutex g_snapshot_lock;

void ReadK4t(TStream& s, TIEBitmap& bmp, TIOParamsVals& params, TProgressRec& progress, bool) {
  uint8_t head[6];
  // A zero width or height is refused here, before the bitmap is allocated.
  if (!s.ReadExact(head, 6) || std::string(reinterpret_cast<char*>(head), 4) != "K4T1" || head[4] == 0 ||
      head[5] == 0) {
    SetLastErrorText("bad test image header");
    progress.Abort();
    return;
  }
  bmp.AllocImage(head[4], head[5], ie24Rgb);
  for (int32_t y = 0; y < head[5]; ++y) {
    if (!s.ReadExact(bmp.GetRow(y), head[4] * 3)) {
      SetLastErrorText("truncated test image");
      progress.Abort();
      return;
    }
  }
  // Reached only once every row has arrived; a truncated file leaves these parameters as they
  // were.
  params.Width = head[4];
  params.Height = head[5];
  params.BitsPerSample = 8;
  params.SamplesPerPixel = 3;
  progress.Report(50);
}

void WriteK4t(TStream& s, TIEBitmap& bmp, TIOParamsVals& params, TProgressRec& progress) {
  {
    // Taken before the size check, so a refused image still counts in Writes. The block frees the
    // lock before the stream is written.
    std::lock_guard<std::mutex> l(g_snapshot_lock);
    TParamsSnapshot& p = LastWrite();
    p.JpegQuality = params.JpegQuality;
    p.J2kRate = params.J2kRate;
    p.BmpCompression = params.BmpCompression;
    p.PcxCompressed = params.PcxCompressed;
    p.TgaCompressed = params.TgaCompressed;
    p.TiffCompression = params.TiffCompression;
    p.BitsPerSample = params.BitsPerSample;
    p.SamplesPerPixel = params.SamplesPerPixel;
    p.JpegColorSpace = params.JpegColorSpace;
    p.IcoBitCount0 = params.IcoBitCount[0];
    p.FileType = params.FileType;
    p.FileName = params.FileName;
    ++p.Writes;
  }
  // The header has one byte for each dimension, hence the limit of 255.
  if (bmp.Format() != ie24Rgb || bmp.Width() > 255 || bmp.Height() > 255) {
    progress.Abort();
    return;
  }
  uint8_t head[6] = {'K', '4', 'T', '1', uint8_t(bmp.Width()), uint8_t(bmp.Height())};
  // A reference to the caller's flag, so a failed write also ends the row loop.
  bool& ab = *progress.Aborting;
  SafeWrite(s, ab, head, 6);
  for (int32_t y = 0; y < bmp.Height() && !ab; ++y) SafeWrite(s, ab, bmp.GetRow(y), bmp.Width() * 3);
}

void WriteFail(TStream& s, TIEBitmap&, TIOParamsVals&, TProgressRec& progress) {
  s.Write("partial", 7);
  SetLastErrorText("test writer gave up");
  progress.Abort();
}

void WriteThrow(TStream& s, TIEBitmap&, TIOParamsVals&, TProgressRec&) {
  s.Write("partial", 7);
  // Unlike WriteFail, it sets neither the error text nor the abort flag: the exception is the sole
  // report.
  throw EIEException("test writer raised");
}

void ReadSlow(TStream& s, TIEBitmap& bmp, TIOParamsVals& params, TProgressRec& progress, bool po) {
  LastReaderThread() = std::this_thread::get_id();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ReadK4t(s, bmp, params, progress, po);
}

}  // namespace

TParamsSnapshot& LastWrite() {
  static TParamsSnapshot s;
  return s;
}

std::thread::id& LastReaderThread() {
  static std::thread::id id;
  return id;
}

int32_t Register() {
  static std::once_flag once;
  std::call_once(once, [] {
    // One record is reused, so fields not set again carry over: the failing and throwing formats
    // keep ReadK4t, and the slow one must set WriteK4t again or it would inherit WriteThrow.
    TIEFileFormatInfo i;
    i.FileType = kCode;
    i.FullName = "Test image";
    i.Extensions = "K4IT";
    i.ReadFunction = &ReadK4t;
    i.WriteFunction = &WriteK4t;
    RegisterFormat(i);
    i.FileType = kCode + 1;
    i.Extensions = "K4IFAIL";
    i.WriteFunction = &WriteFail;
    RegisterFormat(i);
    i.FileType = kCode + 2;
    i.Extensions = "K4ITHROW";
    i.WriteFunction = &WriteThrow;
    RegisterFormat(i);
    i.FileType = kCode + 3;
    i.Extensions = "K4ISLOW";
    i.ReadFunction = &ReadSlow;
    i.WriteFunction = &WriteK4t;
    RegisterFormat(i);
  });
  return kCode;
}

void WriteTestImage(const std::string& path, uint8_t w, uint8_t h, TRGB color) {
  std::vector<uint8_t> b = {'K', '4', 'T', '1', w, h};
  for (int i = 0; i < w * h; ++i) {
    b.push_back(color.b);
    b.push_back(color.g);
    b.push_back(color.r);
  }
  WriteFileBytes(path, b);
}

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::vector<uint8_t> out;
  FILE* f = std::fopen(path.c_str(), "rb");
  // A file that cannot be opened gives the same empty result as an empty one.
  if (!f) return out;
  uint8_t buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  std::fclose(f);
  return out;
}

void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  // A fatal assertion returns from this function alone, so it must stay void, and the caller runs
  // on.
  ASSERT_NE(f, nullptr) << path;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

}  // namespace k4i::testing_formats
