// Platform services whose libraries are large (FFmpeg for AVI frames,
// libcurl and its TLS stack for URLs) live in modules of their own, loaded
// on first use: linking them into the core made every process load and bind
// those libraries at start, about 55 ms of a 60 ms conversion of a small
// file. Each module takes the settings it needs from the host through a
// table of functions, so both sides read the same settings.
#pragma once
#include <string>

namespace k4i {

// The entry point named entry of the module file, which sits in the
// folder "kelvra4image" beside the library (or program) that holds the core,
// or, in a build tree, beside it. The module is loaded
// once and never unloaded: what it makes keeps its code there. Null with a
// reason in error when the module cannot be loaded.
void* LoadModuleEntry(const char* file, const char* entry, std::string& error);

}  // namespace k4i
