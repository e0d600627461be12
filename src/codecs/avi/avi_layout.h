// The chunk layout of an AVI file, walked and checked before a system AVI
// reader that trusts it is let near the file: every chunk inside its parent
// and the file, the stream headers and formats at their full sizes, the
// index entries inside the file.
#pragma once
#include <memory>
#include <string>

#include "platform/avi_frames.h"

namespace k4i {

// False with a reason when fileName is not a RIFF AVI file whose layout
// passes the checks; the first video stream need not exist (VideoStream -1).
bool ReadAviLayout(const std::string& fileName, TAviLayout& layout, std::string& error);

// The platform's frames of fileName, its layout checked by ReadAviLayout
// where the platform's reader trusts it.
inline std::unique_ptr<TAviFrameSource> OpenAviFrameSource(const std::string& fileName, std::string& error) {
  return OpenAviFrameSource(fileName, &ReadAviLayout, error);
}

}  // namespace k4i
