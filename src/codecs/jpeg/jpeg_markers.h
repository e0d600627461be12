// Marker saving and size checks of the JPEG reader, kept beside the adapter.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <cstdio>
extern "C" {
#include <jpeglib.h>
}

namespace k4i {

// COM and APPn markers in file order, saved through our own marker
// processor: libjpeg's own appends each saved marker by walking its list,
// which makes a flood of markers quadratic. Each marker costs constant time
// here; past the caps the rest are skipped and counted.
struct TJpegMarkerStore {
  static constexpr size_t kMaxMarkers = 4096;
  static constexpr size_t kMaxBytes = 32u << 20;

  struct TMarker {
    uint8_t type;
    std::vector<uint8_t> data;
  };
  std::vector<TMarker> markers;
  size_t bytes = 0;
  int32_t skipped = 0;
};

// Hangs the store on c (through client_data) and routes COM and APP0-APP15
// to it. The processor also reads the JFIF and Adobe fields libjpeg's own
// APP0 and APP14 handling would, so the colour space is chosen the same way.
void InstallJpegMarkerStore(jpeg_decompress_struct& c, TJpegMarkerStore& store);

// Empty when the image's declared size fits in what remains of the data;
// otherwise why not. With Huffman coding every 8 x 8 block of every
// component costs at least one bit in some scan, so bytesLeft bytes hold at
// most 8 x bytesLeft blocks. Arithmetic coding has no such floor and is not
// checked. Call after jpeg_read_header.
std::string JpegDataShortfall(const jpeg_decompress_struct& c, int64_t bytesLeft);

// The text for a libjpeg error that stopped at its working-memory limit, or
// empty when the error was another one.
std::string JpegMemoryLimitText(const jpeg_decompress_struct& c, int msgCode, long limit);

}  // namespace k4i
