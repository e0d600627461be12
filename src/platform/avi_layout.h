// The chunk layout of an AVI file, walked and checked before a system AVI
// reader that trusts it is let near the file: every chunk inside its parent
// and the file, the stream headers and formats at their full sizes, the
// index entries inside the file.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace k4i {

struct TAviLayout {
  uint32_t Streams = 0;
  int32_t VideoStream = -1;  // the first video stream's number
  // The first video stream's format.
  int32_t Width = 0, Height = 0;
  uint32_t BitCount = 0, Compression = 0;
  // Its frames' chunk sizes in playing order (from the index, or from the
  // movie list when there is none).
  std::vector<uint32_t> FrameBytes;
};

// False with a reason when fileName is not a RIFF AVI file whose layout
// passes the checks; the first video stream need not exist (VideoStream -1).
bool ReadAviLayout(const std::string& fileName, TAviLayout& layout, std::string& error);

}  // namespace k4i
