// GIF animations assembled from single-image GIF files (as WriteGifStream
// writes them): each frame keeps its own colour table, as a local table
// where it differs from the first frame's, which becomes the global one.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace k4i {

struct TGifAnimationFrame {
  std::vector<uint8_t> File;  // a whole single-image GIF
  int32_t Delay = 0;          // hundredths of a second
  uint8_t Disposal = 1;       // 1 keep, 2 restore to background
};

// Writes the animation to out: a screen that holds the largest frame, a NETSCAPE2.0
// block when loop >= 0 (0: for ever), each frame with its graphic control
// values, the first frame's comments, the trailer. False (with the reason in
// why) when a frame is not a single-image GIF.
bool AssembleGifAnimation(std::span<const TGifAnimationFrame> frames, int32_t loop, std::vector<uint8_t>& out,
                          std::string& why);

}  // namespace k4i
