#!/bin/sh
# Installs the build into a scratch prefix, builds the README's C example
# against it with pkg-config and with find_package, runs the installed tool
# and its modules, and checks the .pc of a multiarch (/usr) install.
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

# The modules sit in the library's private folder.
test -f "$libdir/kelvra4image/kelvra4image-http.so"

# The .pc of a multiarch install (/usr, library folder lib/<triplet>): the
# prefix is found from the .pc's real depth. Configuring is enough.
cmake -S "$src" -B "$tmp/usr-tree" -DCMAKE_INSTALL_PREFIX=/usr -DK4I_TESTS=OFF >/dev/null
multi=$(sed -n 's/^libdir=${prefix}\///p' "$tmp/usr-tree/kelvra4image.pc")
case "$multi" in lib/*-linux-gnu*) ;; *) echo "the /usr tree's library folder is \"$multi\"" >&2; exit 1 ;; esac
mkdir -p "$tmp/fake/usr/$multi/pkgconfig" "$tmp/fake/usr/include"
cp "$tmp/usr-tree/kelvra4image.pc" "$tmp/fake/usr/$multi/pkgconfig/"
# The folders a .pc names, made absolute and free of "..".
pc_dir() { (cd "$(PKG_CONFIG_PATH=$1 pkg-config "$2" kelvra4image | sed "s/^$3//; s/ .*//")" && pwd -P); }
real() { (cd "$1" && pwd -P); }
[ "$(pc_dir "$tmp/fake/usr/$multi/pkgconfig" --cflags-only-I -I)" = "$(real "$tmp/fake/usr/include")" ] ||
  { echo "the multiarch .pc's include folder is wrong" >&2; exit 1; }
[ "$(pc_dir "$tmp/fake/usr/$multi/pkgconfig" --libs-only-L -L)" = "$(real "$tmp/fake/usr/$multi")" ] ||
  { echo "the multiarch .pc's library folder is wrong" >&2; exit 1; }
# And the default layout's (lib) gives the scratch prefix's folders.
[ "$(pc_dir "$libdir/pkgconfig" --cflags-only-I -I)" = "$(real "$prefix/include")" ] ||
  { echo "the .pc's include folder is wrong" >&2; exit 1; }
echo "install checks passed"
