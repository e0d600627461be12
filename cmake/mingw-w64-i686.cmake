# Cross-compiles the 32-bit Windows DLL with Debian's mingw-w64 i686 compiler
# (posix threads). -static keeps the C/C++ runtimes inside the DLL, so it
# imports only system DLLs; SSE2 maths makes floating-point results match the
# Linux build (x87 would round intermediates differently).
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake
# K4I_WIN_DEPS is the prefix holding the cross-built codec libraries
# (scripts/build-windows-deps.sh).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(K4I_MINGW i686-w64-mingw32)
set(CMAKE_C_COMPILER ${K4I_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${K4I_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${K4I_MINGW}-windres)
set(CMAKE_AR ${K4I_MINGW}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${K4I_MINGW}-gcc-ranlib-posix CACHE FILEPATH "")
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

if(NOT K4I_WIN_DEPS AND DEFINED ENV{K4I_WIN_DEPS})
  set(K4I_WIN_DEPS $ENV{K4I_WIN_DEPS})
endif()
set(CMAKE_FIND_ROOT_PATH /usr/${K4I_MINGW} ${K4I_WIN_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static archives only (zlib also installs an import library).
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
# zlib cross-built with the other codec libraries; Debian's mingw-w64
# package (built without optimisation) only until that exists.
if(K4I_WIN_DEPS AND EXISTS ${K4I_WIN_DEPS}/lib/libzlibstatic.a)
  set(ZLIB_LIBRARY ${K4I_WIN_DEPS}/lib/libzlibstatic.a CACHE FILEPATH "")
  set(ZLIB_INCLUDE_DIR ${K4I_WIN_DEPS}/include CACHE PATH "")
else()
  set(ZLIB_LIBRARY /usr/${K4I_MINGW}/lib/libz.a CACHE FILEPATH "")
endif()
# pkg-config sees only the cross-built libraries.
if(K4I_WIN_DEPS)
  set(ENV{PKG_CONFIG_LIBDIR} "${K4I_WIN_DEPS}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()
# Test programs run under 32-bit Wine (scripts/wine-run.sh sets its prefix).
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh)
endif()
