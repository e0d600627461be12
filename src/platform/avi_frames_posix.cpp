// Host side of the AVI frame service on POSIX systems: loads the FFmpeg
// module on first use (see avi_module.h) and hands each open to it.
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "platform/avi_frames.h"
#include "platform/avi_module.h"
#include "platform/limits.h"

namespace k4i {

namespace {

const TAviModuleHost kHost = {&PixelLimitRefusal, &WorkerThreads};

// The folder of the object this code is in: the shared library, or the
// program when the core is linked into it (its link map has no name).
std::string OwnFolder() {
  Dl_info info{};
  link_map* map = nullptr;
  std::string path;
  if (dladdr1(reinterpret_cast<void*>(&OpenAviFrameSource), &info, reinterpret_cast<void**>(&map),
              RTLD_DL_LINKMAP) != 0 &&
      map && map->l_name && map->l_name[0] == '/') {
    path = map->l_name;
  } else {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) path.assign(buf, static_cast<size_t>(n));
  }
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

struct TAviModule {
  TAviOpenFunction open = nullptr;
  std::string error;
};

// Loaded once and never unloaded: the readers it makes keep their code there.
const TAviModule& Module() {
  static const TAviModule module = [] {
    TAviModule m;
    const std::string file = OwnFolder() + "/" + kAviModuleFile;
    void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = ::dlerror();
      m.error = "cannot load the AVI reader (" + (why ? std::string(why) : file) + ")";
      return m;
    }
    using TEntry = TAviOpenFunction (*)(const TAviModuleHost*);
    auto entry = reinterpret_cast<TEntry>(::dlsym(handle, kAviModuleEntry));
    if (!entry) {
      m.error = "cannot load the AVI reader (" + file + " has no entry point)";
      return m;
    }
    m.open = entry(&kHost);
    return m;
  }();
  return module;
}

}  // namespace

std::unique_ptr<TAviFrameSource> OpenAviFrameSource(const std::string& fileName, std::string& error) {
  const TAviModule& m = Module();
  if (!m.open) {
    error = m.error;
    return nullptr;
  }
  return m.open(fileName, error);
}

}  // namespace k4i
