# The Windows test run, all under 32-bit Wine through CTest's cross-compiling
# emulator (scripts/wine-run.sh), in the build's one Wine prefix
# (scripts/test-windows.sh makes it). A Wine process costs a fraction of a
# second, so the GoogleTest suite runs as a few shards rather than one
# process a test.
set(K4I_WIN_SHARDS 4 CACHE STRING "Shards of the Windows test run")
set(K4I_LINUX_BUILD ${CMAKE_SOURCE_DIR}/build CACHE PATH "The Linux build whose outputs the DLL's must equal")
set(K4I_WINE_ENV "WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix;WINEARCH=win32;WINEDEBUG=-all")
math(EXPR K4I_LAST_SHARD "${K4I_WIN_SHARDS} - 1")
foreach(i RANGE ${K4I_LAST_SHARD})
  add_test(NAME Windows.Suite.Shard${i} COMMAND k4i_tests --gtest_brief=1)
  set_tests_properties(Windows.Suite.Shard${i} PROPERTIES
    ENVIRONMENT "${K4I_WINE_ENV};GTEST_TOTAL_SHARDS=${K4I_WIN_SHARDS};GTEST_SHARD_INDEX=${i};K4I_CLI=${CMAKE_BINARY_DIR}/kelvra4image.exe"
    # A Wine that cannot run 32-bit programs may exit 0 without running them.
    PASS_REGULAR_EXPRESSION "\\[  PASSED  \\] [1-9][0-9]* test"
    FAIL_REGULAR_EXPRESSION "\\[  FAILED  \\]")
endforeach()
add_dependencies(k4i_tests kelvra4image k4i_win_host)

add_test(NAME Windows.Exports COMMAND sh ${CMAKE_SOURCE_DIR}/scripts/check-windows-exports.sh
         $<TARGET_FILE:kelvra4image> ${CMAKE_SOURCE_DIR}/src/entry/kelvra4image.def)
add_test(NAME Windows.CommandLine COMMAND kelvra4image_cli --version)
set_tests_properties(Windows.CommandLine PROPERTIES ENVIRONMENT "${K4I_WINE_ENV}"
  PASS_REGULAR_EXPRESSION "^kelvra4image ${PROJECT_VERSION}")
add_test(NAME Windows.HostOutputsEqualLinux COMMAND sh ${CMAKE_SOURCE_DIR}/scripts/compare-windows-outputs.sh
         ${CMAKE_BINARY_DIR} ${K4I_LINUX_BUILD})
set_tests_properties(Windows.HostOutputsEqualLinux PROPERTIES ENVIRONMENT "${K4I_WINE_ENV}" SKIP_RETURN_CODE 77)
