// Formats registered only by the tests, to drive the registry path of the
// I/O component and the export end to end.
//
// ".k4it": "K4T1", width and height as one byte each, then width x height
// B,G,R triples. ".k4ifail" writes a few bytes and then fails; ".k4ithrow"
// raises from the writer; ".k4islow" reads like ".k4it" after a short pause.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "image/bitmap.h"
#include "codec_api/params.h"
#include "test_support.h"

namespace k4i::testing_formats {

// What the last test writer saw in the parameter set.
struct TParamsSnapshot {
  int32_t JpegQuality = 0;
  double J2kRate = 0;
  uint8_t BmpCompression = 0;
  bool PcxCompressed = false;
  bool TgaCompressed = false;
  uint8_t TiffCompression = 0;
  int32_t BitsPerSample = 0;
  int32_t SamplesPerPixel = 0;
  uint8_t JpegColorSpace = 0;
  int32_t IcoBitCount0 = 0;
  int32_t FileType = 0;
  std::string FileName;
  int32_t Writes = 0;
};

TParamsSnapshot& LastWrite();
std::thread::id& LastReaderThread();

// Registers the test formats once; returns their format codes' base (the
// ".k4it" code; the others follow it).
int32_t Register();
constexpr int32_t kCode = 9001;

// Writes a ".k4it" file with the given pixels (one colour when w x h > 1).
void WriteTestImage(const std::string& path, uint8_t w, uint8_t h, TRGB color);
std::vector<uint8_t> ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);

// The shared scratch folder.
using TTempDir = testsupport::TTempDir;

}  // namespace k4i::testing_formats
