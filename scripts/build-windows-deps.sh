#!/bin/sh
# Cross-builds the codec libraries of the Windows DLL from Debian's own
# source packages, at the versions the Linux build links:
#   sh scripts/build-windows-deps.sh DEPS_DIR
# installs static libjpeg-turbo (with its SIMD, through nasm), libpng and
# OpenJPEG into DEPS_DIR/prefix. Each library is rebuilt only when its
# Debian version changes (DEPS_DIR/<source>.version holds the built one).
# zlib is cross-built too: Debian's libz-mingw-w64-dev is built without
# optimisation and makes deflate nearly twice as slow as on Linux.
set -e
top="$(cd "$(dirname "$0")/.." && pwd)"
deps="${1:?usage: build-windows-deps.sh DEPS_DIR}"
mkdir -p "$deps"
deps="$(cd "$deps" && pwd)"
prefix="$deps/prefix"
jobs="${K4I_JOBS:-$(nproc)}"
toolchain="$top/cmake/mingw-w64-i686.cmake"

# The source package and version behind an installed Linux package (the
# candidate version when it is not installed).
version_of() {
  v=$(dpkg-query -W -f='${source:Version}' "$1" 2>/dev/null || true)
  [ -n "$v" ] || v=$(apt-cache policy "$1" | sed -n 's/^ *Candidate: //p')
  echo "$v"
}

build() { # source-package linux-package cmake-options...; $only: one target; $cflags: release C flags;
  # $prep: a function run on the unpacked source
  src=$1 bin=$2
  shift 2
  ver=$(version_of "$bin")
  [ -n "$ver" ] || { echo "no version of $bin known to apt" >&2; exit 1; }
  # The stamp names the extra flags too, so changing them rebuilds.
  stamp="$ver${cflags:+ $cflags}${prep:+ $prep}"
  if [ -f "$deps/$src.version" ] && [ "$(cat "$deps/$src.version")" = "$stamp" ]; then
    return 0
  fi
  [ -z "$cflags" ] || set -- "$@" -DCMAKE_C_FLAGS_RELEASE="$cflags"
  echo "cross-building $src $ver"
  rm -rf "$deps/$src-src" "$deps/$src-build"
  mkdir -p "$deps/$src-src"
  # The archive may list a source it no longer serves (a security update
  # whose pool files moved): then the newest source of the same upstream
  # release that it does serve.
  got=""
  for v in "$ver" $(apt-cache showsrc "$src" | sed -n 's/^Version: //p' | grep -F "${ver%-*}-" | sort -rV); do
    if (cd "$deps/$src-src" && apt-get source -qq "$src=$v" >/dev/null 2>&1); then got=$v; break; fi
    rm -rf "$deps/$src-src" && mkdir -p "$deps/$src-src"
  done
  [ -n "$got" ] || { echo "cannot fetch the source of $src $ver" >&2; exit 1; }
  [ "$got" = "$ver" ] || echo "  $src $ver is not served; built $got (same upstream release)"
  dir=$(find "$deps/$src-src" -mindepth 1 -maxdepth 1 -type d | head -n 1)
  [ -z "$prep" ] || "$prep" "$dir"
  cmake -S "$dir" -B "$deps/$src-build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DK4I_WIN_DEPS="$prefix" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_CROSSCOMPILING_EMULATOR="" "$@" >"$deps/$src.log" 2>&1 ||
    { tail -n 30 "$deps/$src.log" >&2; exit 1; }
  if [ -n "$only" ]; then
    cmake --build "$deps/$src-build" -j"$jobs" --target "$only" >>"$deps/$src.log" 2>&1 &&
      "install_$src" "$dir" "$deps/$src-build" || { tail -n 30 "$deps/$src.log" >&2; exit 1; }
  else
    cmake --build "$deps/$src-build" -j"$jobs" >>"$deps/$src.log" 2>&1 &&
      cmake --install "$deps/$src-build" >>"$deps/$src.log" 2>&1 ||
      { tail -n 30 "$deps/$src.log" >&2; exit 1; }
  fi
  rm -rf "$deps/$src-src" "$deps/$src-build"
  echo "$stamp" >"$deps/$src.version"
  echo "$got" >"$deps/$src.built"
}

# Debian's zlib source lacks the Windows resource file the DLL needs: only
# the static library is built, and installed by hand.
install_zlib() { # source-dir build-dir
  mkdir -p "$prefix/lib" "$prefix/include"
  cp "$2/libzlibstatic.a" "$prefix/lib/" && cp "$1/zlib.h" "$2/zconf.h" "$prefix/include/"
}
# -O2 as Debian's own builds (dpkg-buildflags), not CMake's -O3: with the
# eight registers of 32-bit code -O3's larger loops spill, and deflate takes a
# fifth longer, PNG unfiltering a tenth. Debian builds its x86 zlib with
# -DUNALIGNED_OK (two-byte loads in the match loop), and so does this one.
only=zlibstatic cflags="-O2 -DNDEBUG -DUNALIGNED_OK" build zlib zlib1g-dev
only="" cflags="-O2 -DNDEBUG"
build libjpeg-turbo libjpeg62-turbo-dev -DENABLE_SHARED=OFF -DENABLE_STATIC=ON \
  -DWITH_SIMD=ON -DREQUIRE_SIMD=ON -DWITH_TURBOJPEG=OFF -DWITH_JPEG8=OFF
# libpng's CMake file takes "i686" for no Intel processor ("^i?86") and leaves
# out its SSE2 unfiltering; with it, PNG reads take a tenth less time in 32-bit
# code (the unfiltered rows are the same: the filters are exact).
png_intel_sse() { # source-dir
  sed -i 's/TARGET_ARCH MATCHES "^i?86"/TARGET_ARCH MATCHES "^i?[3-6]?86"/' "$1/CMakeLists.txt"
  grep -q '"^i?\[3-6\]?86"' "$1/CMakeLists.txt" || { echo "libpng: the Intel test was not found" >&2; exit 1; }
}
prep=png_intel_sse build libpng1.6 libpng-dev -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF \
  -DZLIB_LIBRARY="$prefix/lib/libzlibstatic.a" -DZLIB_INCLUDE_DIR="$prefix/include"
prep=""
build openjpeg2 libopenjp2-7-dev -DBUILD_SHARED_LIBS=OFF -DBUILD_STATIC_LIBS=ON -DBUILD_CODEC=OFF \
  -DBUILD_TESTING=OFF
