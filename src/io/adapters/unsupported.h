// Adapters of formats whose codec is not built yet end with Aborting set.
#pragma once
#include <string>

#include "io/io_component.h"
#include "platform/last_error.h"

namespace k4i {

inline void FailUnsupportedLoad(DOdereVaRO& io, const char* format, const std::string& fileName) {
  io.Aborting = true;
  SetLastErrorText(std::string("cannot read \"") + fileName + "\": " + format + " files are not supported yet");
  io.DoFinishWork();
}

inline void FailUnsupportedSave(DOdereVaRO& io, const char* format, const std::string& fileName) {
  io.Aborting = true;
  SetLastErrorText(std::string("cannot write \"") + fileName + "\": " + format + " files are not supported yet");
  io.DoFinishWork();
}

}  // namespace k4i
