// Modules beside the core: found by the core's own folder, and a missing one
// is a reason, not a crash, every time it is asked for.
#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace k4i
