# The GoogleTest suite under 32-bit Wine, through CTest's cross-compiling
# emulator (scripts/wine-run.sh). A Wine process costs a fraction of a
# second, so the suite runs as a few shards rather than one process a test.
set(K4I_WIN_SHARDS 4 CACHE STRING "Shards of the Windows test run")
math(EXPR K4I_LAST_SHARD "${K4I_WIN_SHARDS} - 1")
foreach(i RANGE ${K4I_LAST_SHARD})
  add_test(NAME Windows.Suite.Shard${i} COMMAND k4i_tests --gtest_brief=1)
  set_tests_properties(Windows.Suite.Shard${i} PROPERTIES
    ENVIRONMENT "GTEST_TOTAL_SHARDS=${K4I_WIN_SHARDS};GTEST_SHARD_INDEX=${i};K4I_CLI=${CMAKE_BINARY_DIR}/kelvra4image.exe"
    # Wine that cannot run 32-bit programs may exit 0 without running them.
    PASS_REGULAR_EXPRESSION "\\[  PASSED  \\] [0-9]+ test"
    FAIL_REGULAR_EXPRESSION "\\[  FAILED  \\]")
endforeach()
add_dependencies(k4i_tests kelvra4image)
