#!/bin/sh
# The Windows suite only: installs the cross tools and Wine (the first run;
# it upgrades some system packages to the archive's newest point release),
# cross-builds the codec libraries (cached in build-windows/deps, rebuilt
# when their Debian version changes), builds the DLL, the command line and
# the tests, and runs them under 32-bit Wine. The output comparison needs
# the Linux library: build/ is built (only the library and the command line)
# when it is missing.
#   sh scripts/test-windows.sh
# K4I_JOBS sets the parallelism (default: the cores); K4I_NO_INSTALL=1 skips
# the package installation.
set -e
cd "$(dirname "$0")/.."
top=$(pwd)
JOBS="${K4I_JOBS:-$(nproc)}"
export K4I_JOBS="$JOBS"
if [ "${K4I_NO_INSTALL:-0}" != 1 ]; then
  sh scripts/setup.sh
  sh scripts/setup-windows.sh
fi
sh scripts/build-windows-deps.sh build-windows/deps

# One Wine prefix per run, made before any test starts: the button face set
# to the colour the Linux side uses, so both forms write the same files.
WINEPREFIX="$top/build-windows/wineprefix" WINEARCH=win32 WINEDEBUG=-all
export WINEPREFIX WINEARCH WINEDEBUG
rm -rf "$WINEPREFIX"
wineboot -i >/dev/null 2>&1
wine reg add 'HKCU\Control Panel\Colors' /v ButtonFace /t REG_SZ /d "240 240 240" /f >/dev/null 2>&1
wineserver -w
# A Wine without 32-bit support would "pass" by running nothing.
[ -d "$WINEPREFIX/drive_c/windows/system32" ] || { echo "Wine made no 32-bit prefix" >&2; exit 1; }

if [ ! -f build/libkelvra4image.so ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build build -j"$JOBS" --target kelvra4image kelvra4image_cli

cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64-i686.cmake" \
  -DK4I_WIN_DEPS="$top/build-windows/deps/prefix" -DCMAKE_BUILD_TYPE=Release -DK4I_LINUX_BUILD="$top/build" >/dev/null
cmake --build build-windows -j"$JOBS"
(cd build-windows && ctest --output-on-failure -j"$JOBS")
