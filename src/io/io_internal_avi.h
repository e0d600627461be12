// The component's open AVI file (between OpenAviFile and CloseAviFile).
#pragma once
#include <memory>

#include "io/io_component.h"
#include "codecs/avi/avi_layout.h"

namespace k4i {

struct DOdereVaRO::AviState {
  std::unique_ptr<TAviFrameSource> Source;
};

}  // namespace k4i
