#!/bin/sh
# Installs the build into a scratch prefix, builds the README's C example
# against it with pkg-config and with find_package, runs the installed tool,
# and packs, unpacks and runs the Debian package.
# Usage: scripts/test_install.sh BUILD_DIR
set -eu
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

# The README's C example, taken from the README itself.
awk '/^```c$/ {n++; if (n == 2) {on = 1; next}} /^```$/ {on = 0} on' "$src/README.md" > "$tmp/host.c"
grep -q Kelvra4ImageDefaultParams "$tmp/host.c"
cp "$src/samples/sample.bmp" "$tmp/in.bmp"

libdir=$(dirname "$(find "$prefix" -name kelvra4image.pc)")/..
PKG_CONFIG_PATH=$libdir/pkgconfig
export PKG_CONFIG_PATH
cc "$tmp/host.c" -o "$tmp/host_pc" $(pkg-config --cflags --libs kelvra4image) -Wl,-rpath,"$libdir"
(cd "$tmp" && ./host_pc && test -s out.jpg && rm out.jpg)

mkdir "$tmp/cm"
cp "$tmp/host.c" "$tmp/cm/host.c"
cat > "$tmp/cm/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.20)
project(host C)
find_package(Kelvra4Image 1 REQUIRED)
add_executable(host_cm host.c)
target_link_libraries(host_cm PRIVATE Kelvra4Image::kelvra4image)
CM
cmake -S "$tmp/cm" -B "$tmp/cm/build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$tmp/cm/build" >/dev/null
(cd "$tmp" && ./cm/build/host_cm && test -s out.jpg && rm out.jpg)

# The installed command line finds the installed library by itself.
env -u LD_LIBRARY_PATH "$prefix/bin/kelvra4image" "$tmp/in.bmp" "$tmp/x.png"
test -s "$tmp/x.png"
# The AVI reader is a module the library loads from beside itself.
if command -v ffmpeg >/dev/null 2>&1; then
  ffmpeg -nostdin -v error -f lavfi -i testsrc=size=32x24 -frames:v 1 -c:v rawvideo -pix_fmt bgr24 "$tmp/clip.avi"
  env -u LD_LIBRARY_PATH "$prefix/bin/kelvra4image" "$tmp/clip.avi" "$tmp/clip.png"
  test -s "$tmp/clip.png"
fi
# So is the HTTP client: a refused connection is reported by libcurl.
env -u LD_LIBRARY_PATH "$prefix/bin/kelvra4image" http://127.0.0.1:1/x.png "$tmp/u.png" 2>&1 | grep -q "connect"
# The Python package, in Debian's Python path, finds the library by its
# soname (here through LD_LIBRARY_PATH) and converts.
pydir=$prefix/lib/python3/dist-packages
test -f "$pydir/kelvra4image/py.typed"
PYTHONPATH=$pydir LD_LIBRARY_PATH=$libdir PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -c \
  'import sys, kelvra4image as k; k.convert(sys.argv[1], sys.argv[2], quality=70)' "$tmp/in.bmp" "$tmp/p.jpg"
test -s "$tmp/p.jpg"
"$prefix/bin/kelvra4image" --version | grep -q "^kelvra4image [0-9]*\.[0-9]*\.[0-9]*$"

# The Debian package, unpacked into a scratch root.
(cd "$build" && cpack -G DEB -B "$tmp/deb" >/dev/null)
deb=$(find "$tmp/deb" -maxdepth 1 -name 'kelvra4image*.deb' | head -n 1)
test -n "$deb"
dpkg-deb -x "$deb" "$tmp/root"
"$tmp/root/usr/bin/kelvra4image" "$tmp/in.bmp" "$tmp/y.gif"
test -s "$tmp/y.gif"
if [ -f "$tmp/clip.avi" ]; then
  "$tmp/root/usr/bin/kelvra4image" "$tmp/clip.avi" "$tmp/z.bmp"
  test -s "$tmp/z.bmp"
fi
test -f "$tmp/root/usr/include/kelvra4image.h"
find "$tmp/root" -name 'libkelvra4image.so.1' | grep -q .
echo "install checks passed"
