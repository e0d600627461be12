# The 32-bit Windows form: kelvra4image.dll with the exports and ordinals of
# src/entry/kelvra4image.def, an import library made from that .def, the
# command line kelvra4image.exe, and a dist zip. Included by CMakeLists.txt
# when cross-compiling with cmake/mingw-w64-i686.cmake.
# The codec libraries are static archives: their headers must not ask for
# DLL imports (OpenJPEG's do unless told).
target_compile_definitions(k4i_objects PUBLIC OPJ_STATIC)
target_compile_definitions(k4i_core PUBLIC OPJ_STATIC)
# AVI frames come through AVIFile (metafiles through GDI, linked by default).
target_link_libraries(k4i_core PUBLIC avifil32)
target_link_libraries(kelvra4image PRIVATE avifil32)

set(K4I_DEF ${CMAKE_SOURCE_DIR}/src/entry/kelvra4image.def)
target_sources(kelvra4image PRIVATE ${K4I_DEF})
target_link_options(kelvra4image PRIVATE -Wl,--kill-at -Wl,--exclude-libs,ALL)
set_target_properties(kelvra4image PROPERTIES PREFIX "" OUTPUT_NAME kelvra4image
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
  # The linker's own import library has the undecorated names; the one
  # hosts use is made from the .def below.
  ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/linker-implib)

find_program(K4I_DLLTOOL NAMES i686-w64-mingw32-dlltool REQUIRED)
set(K4I_IMPLIB ${CMAKE_BINARY_DIR}/libkelvra4image.dll.a)
add_custom_command(OUTPUT ${K4I_IMPLIB} ${CMAKE_BINARY_DIR}/kelvra4image.lib
  COMMAND ${K4I_DLLTOOL} --def ${K4I_DEF} --dllname kelvra4image.dll --kill-at --output-lib ${K4I_IMPLIB}
  COMMAND ${CMAKE_COMMAND} -E copy ${K4I_IMPLIB} ${CMAKE_BINARY_DIR}/kelvra4image.lib
  DEPENDS ${K4I_DEF} COMMENT "Import library from the decorated .def")
add_custom_target(k4i_implib ALL DEPENDS ${K4I_IMPLIB})
add_library(k4i_import SHARED IMPORTED)
set_target_properties(k4i_import PROPERTIES IMPORTED_IMPLIB ${K4I_IMPLIB}
  IMPORTED_LOCATION ${CMAKE_BINARY_DIR}/kelvra4image.dll)
target_include_directories(k4i_import INTERFACE ${CMAKE_SOURCE_DIR}/include ${CMAKE_BINARY_DIR}/include)
add_dependencies(k4i_import k4i_implib kelvra4image)

# The command line links the DLL through the import library hosts get.
set_property(TARGET kelvra4image_cli PROPERTY LINK_LIBRARIES k4i_import)
add_dependencies(kelvra4image_cli k4i_implib kelvra4image)

# A host that loads the DLL at run time, by name and by ordinal.
add_executable(k4i_win_host ${CMAKE_SOURCE_DIR}/tests/windows/host.c)
target_include_directories(k4i_win_host PRIVATE ${CMAKE_SOURCE_DIR}/include ${CMAKE_BINARY_DIR}/include)
set_target_properties(k4i_win_host PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
add_dependencies(k4i_win_host kelvra4image)

set(K4I_DIST_DIR ${CMAKE_BINARY_DIR}/dist/kelvra4image-${PROJECT_VERSION}-win32)
set(K4I_DIST_ZIP ${CMAKE_BINARY_DIR}/kelvra4image-${PROJECT_VERSION}-win32.zip)
add_custom_target(dist
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${K4I_DIST_DIR}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${K4I_DIST_DIR}
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:kelvra4image> $<TARGET_FILE:kelvra4image_cli>
          ${K4I_IMPLIB} ${CMAKE_BINARY_DIR}/kelvra4image.lib ${K4I_DEF}
          ${CMAKE_SOURCE_DIR}/include/kelvra4image.h ${CMAKE_BINARY_DIR}/include/kelvra4image_version.h
          ${K4I_DIST_DIR}
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/cmake/windows-dist-README.txt ${K4I_DIST_DIR}/README.txt
  COMMAND ${CMAKE_COMMAND} -E chdir ${CMAKE_BINARY_DIR}/dist ${CMAKE_COMMAND} -E tar cf ${K4I_DIST_ZIP} --format=zip
          kelvra4image-${PROJECT_VERSION}-win32
  DEPENDS kelvra4image kelvra4image_cli k4i_implib
  COMMENT "Packing ${K4I_DIST_ZIP}")

if(K4I_TESTS)
  # GoogleTest cross-built from the sources Debian's libgtest-dev ships.
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # Its own CMake file names the targets GTest::gtest and GTest::gtest_main.
endif()
