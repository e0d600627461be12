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
#include "platform/metafile_module.h"
#include "platform/module_loader.h"
#include "../io/adapters/metafile_builder.h"
#include "../support/test_support.h"

namespace k4i {
namespace {

TEST(ModuleLoader, FindsTheModulesBesideTheCoreAndNamesWhatIsMissing) {
  std::string error;
  EXPECT_NE(LoadModuleEntry(kAviModuleFile, kAviModuleEntry, error), nullptr) << error;
  EXPECT_NE(LoadModuleEntry(kHttpModuleFile, kHttpModuleEntry, error), nullptr) << error;
  EXPECT_NE(LoadModuleEntry(metafile::kMetafileModuleFile, metafile::kMetafileModuleEntry, error), nullptr) << error;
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
  for (const char* file : {kAviModuleFile, kHttpModuleFile, metafile::kMetafileModuleFile}) {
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

// The libraries a conversion loads, as the dynamic loader reports them: a
// PNG to BMP conversion loads none of the metafile renderer's (cairo and
// the X11, font and glyph libraries it brings); a metafile conversion does,
// which shows that the report sees them.
TEST(ModuleLoader, PngConversionLoadsNoDrawingLibraries) {
  const std::string cli = std::string(K4I_BINARY_DIR) + "/kelvra4image";
  const std::string png = std::string(K4I_SHARED_DIR) + "/corpus/png/basi0g01.png";
  if (!std::ifstream(png)) GTEST_SKIP() << "no corpus";
  testsupport::TTempDir dir;
  metafiletest::TEmfBuilder emf(2540, 1270);
  const std::vector<uint8_t> bytes = emf.Rec(43, {10, 10, 40, 30}).Finish();
  std::ofstream(dir.File("a.emf"), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto loaded = [&](const std::string& from, const std::string& to) {
    int status = -1;
    const std::string out = testsupport::RunOutput("LD_DEBUG=libs '" + cli + "' '" + from + "' '" + dir.File(to) +
                                                   "' 2>&1 >/dev/null", &status);
    EXPECT_EQ(status, 0) << out;
    return out;
  };
  const std::string pngRun = loaded(png, "a.bmp");
  for (const char* lib : {"libcairo", "libX11", "libxcb", "libfontconfig", "libfreetype", "kelvra4image-metafile"})
    EXPECT_EQ(pngRun.find(lib), std::string::npos) << lib << " loaded for PNG to BMP";
  EXPECT_NE(pngRun.find("libpng"), std::string::npos) << pngRun.substr(0, 2000);
  const std::string emfRun = loaded(dir.File("a.emf"), "b.bmp");
  EXPECT_NE(emfRun.find("libcairo"), std::string::npos);
  EXPECT_NE(emfRun.find("kelvra4image-metafile"), std::string::npos);
}
// A host that finds the library through a relative LD_LIBRARY_PATH sees it
// named relatively in its link map; the modules are still found beside the
// library, not beside the host's program.
TEST(ModuleLoader, ModulesAreFoundBesideALibraryLoadedByARelativePath) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a host without the sanitizer runtime cannot load this build";
#endif
  if (!testsupport::HaveTool("/usr/bin/python3")) GTEST_SKIP() << "no python3";
  const std::string build = K4I_BINARY_DIR;
  const size_t slash = build.rfind('/');
  ASSERT_NE(slash, std::string::npos);
  testsupport::TTempDir dir;
  metafiletest::TEmfBuilder emf(2540, 1270);
  const std::vector<uint8_t> bytes = emf.Rec(43, {10, 10, 40, 30}).Finish();
  std::ofstream(dir.File("a.emf"), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  int status = -1;
  const std::string out = testsupport::RunOutput(
      "cd '" + build.substr(0, slash) + "' && LD_LIBRARY_PATH='" + build.substr(slash + 1) +
          "' /usr/bin/python3 -c 'import ctypes, sys; l = ctypes.CDLL(\"libkelvra4image.so.1\"); "
          "ok = ctypes.c_int32(); l.ConvertFilesWithImageIE(sys.argv[1].encode(), sys.argv[2].encode(), None, "
          "ctypes.byref(ok)); l.Kelvra4ImageLastError.restype = ctypes.c_char_p; "
          "print(ok.value, l.Kelvra4ImageLastError().decode())' '" +
          dir.File("a.emf") + "' '" + dir.File("a.bmp") + "' 2>&1",
      &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out.substr(0, 2), "-1") << out;
}
#endif

}  // namespace
}  // namespace k4i
