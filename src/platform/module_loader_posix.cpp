#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "platform/module_loader.h"

namespace k4i {

namespace {

// The file mapped at an address of this process, from its own map: the link
// map names a library found through a relative LD_LIBRARY_PATH relatively,
// and the working directory may have changed since it was loaded.
std::string MappedFileAt(const void* address) {
  const auto at = reinterpret_cast<uintptr_t>(address);
  std::FILE* maps = std::fopen("/proc/self/maps", "re");
  if (!maps) return {};
  std::string found;
  char line[4096 + 128];
  while (found.empty() && std::fgets(line, sizeof line, maps)) {
    unsigned long long from = 0, to = 0;
    int name = 0;
    // start-end perms offset dev inode path
    if (std::sscanf(line, "%llx-%llx %*s %*s %*s %*s %n", &from, &to, &name) < 2 || at < from || at >= to) continue;
    std::string path(line + name);
    while (!path.empty() && (path.back() == '\n' || path.back() == ' ')) path.pop_back();
    if (!path.empty() && path[0] == '/') found = path;
  }
  std::fclose(maps);
  return found;
}

// The folder of the object this code is in: the shared library, or the
// program when the core is linked into it (its link map has no name).
std::string OwnFolder() {
  Dl_info info{};
  link_map* map = nullptr;
  std::string path;
  const bool mapped =
      dladdr1(reinterpret_cast<void*>(&LoadModuleEntry), &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) != 0 &&
      map && map->l_name && map->l_name[0] != 0;
  if (mapped && map->l_name[0] == '/') {
    path = map->l_name;
  } else if (mapped) {
    path = MappedFileAt(reinterpret_cast<void*>(&LoadModuleEntry));
  }
  if (path.empty()) {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) path.assign(buf, static_cast<size_t>(n));
  }
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

}  // namespace

void* LoadModuleEntry(const char* file, const char* entry, std::string& error) {
  struct TLoaded {
    void* entry = nullptr;
    std::string error;
  };
  static std::mutex lock;
  static std::map<std::string, TLoaded> loaded;
  std::lock_guard<std::mutex> hold(lock);
  auto [it, fresh] = loaded.try_emplace(std::string(file) + "\n" + entry);
  TLoaded& m = it->second;
  if (fresh) {
    // An installed library keeps its modules in a private folder beside it
    // (lib/<triplet>/kelvra4image/); a build tree has them beside the library.
    const std::string own = OwnFolder();
    std::string path = own + "/kelvra4image/" + file;
    if (::access(path.c_str(), F_OK) != 0) path = own + "/" + file;
    if (void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); !handle) {
      const char* why = ::dlerror();
      m.error = why ? why : path + " cannot be loaded";
    } else if (!(m.entry = ::dlsym(handle, entry))) {
      m.error = path + " has no entry point " + entry;
    }
  }
  if (!m.entry) error = m.error;
  return m.entry;
}

}  // namespace k4i
