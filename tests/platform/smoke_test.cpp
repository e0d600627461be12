/*
 * Converting a missing .xyz source must return 0 and reset ok from 1 to 0.
 */
#include <gtest/gtest.h>

#include "kelvra4image.h"

TEST(ExportSmoke, UnknownExtensionFails) {
  int32_t ok = 1;
  EXPECT_EQ(ConvertFilesWithImageIE("/nonexistent/a.xyz", "/tmp/k4i_smoke_out.png", nullptr, &ok), 0u);
  EXPECT_EQ(ok, 0);
}
