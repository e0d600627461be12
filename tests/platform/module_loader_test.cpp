// Modules beside the core: found by the core's own folder, and a missing one
// is a reason, not a crash, every time it is asked for.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <elf.h>
#include <unistd.h>
#endif

#include "platform/avi_module.h"
#include "platform/http_module.h"
#include "platform/module_loader.h"

namespace k4i {
namespace {

TEST(ModuleLoader, FindsTheModulesBesideTheCoreAndNamesWhatIsMissing) {
  std::string error;
  EXPECT_NE(LoadModuleEntry(kAviModuleFile, kAviModuleEntry, error), nullptr) << error;
  EXPECT_NE(LoadModuleEntry(kHttpModuleFile, kHttpModuleEntry, error), nullptr) << error;
  EXPECT_EQ(LoadModuleEntry(kAviModuleFile, "no_such_entry", error), nullptr);
  EXPECT_NE(error.find("no_such_entry"), std::string::npos) << error;
  for (int i = 0; i < 2; ++i) {
    error.clear();
    EXPECT_EQ(LoadModuleEntry("kelvra4image-none.so", kAviModuleEntry, error), nullptr);
    EXPECT_NE(error.find("kelvra4image-none.so"), std::string::npos) << error;
  }
}

#if !defined(_WIN32)
// A module loaded with dlopen must keep no thread-local data: glibc gives it
// a dynamic TLS block from malloc, and LeakSanitizer's exit scan misreads a
// block that lands 16 bytes past a page boundary as glibc's own TLS header,
// so the sanitizer run crashed or passed by the process's layout. Reads the
// ELF program headers of each module beside the tests.
TEST(ModuleLoader, ModulesHoldNoThreadLocalData) {
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  std::string folder(exe, static_cast<size_t>(n));
  folder.resize(folder.rfind('/'));
  for (const char* file : {kAviModuleFile, kHttpModuleFile}) {
    std::ifstream in(folder + "/" + file, std::ios::binary);
    ASSERT_TRUE(in) << file;
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Elf64_Ehdr eh{};
    ASSERT_GE(bytes.size(), sizeof eh) << file;
    std::memcpy(&eh, bytes.data(), sizeof eh);
    ASSERT_EQ(eh.e_ident[EI_CLASS], ELFCLASS64) << file;
    int headers = 0;
    for (uint64_t i = 0; i < eh.e_phnum; ++i) {
      const uint64_t at = eh.e_phoff + i * eh.e_phentsize;
      Elf64_Phdr ph{};
      ASSERT_LE(at + sizeof ph, bytes.size()) << file;
      std::memcpy(&ph, bytes.data() + at, sizeof ph);
      EXPECT_NE(ph.p_type, static_cast<uint32_t>(PT_TLS)) << file << " has a TLS segment";
      ++headers;
    }
    EXPECT_GT(headers, 0) << file;
  }
}
#endif

}  // namespace
}  // namespace k4i
