#!/bin/sh
# Builds the Debian packages as Debian lays them out (a tree configured for
# /usr, so the library folder is lib/<triplet>), checks them with lintian
# (no error allowed), installs them with dpkg into a scratch root (never
# onto this machine), builds the README's C example against that root,
# converts with it and with the tool, and removes the packages again.
# Usage: scripts/test_packages.sh WORK_DIR   (the packaging build tree is
# kept there, so a second run only rebuilds what changed)
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
work=$1
mkdir -p "$work"
work=$(cd "$work" && pwd)
build=$work/build
jobs=${K4I_JOBS:-4}
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DK4I_TESTS=OFF >/dev/null
cmake --build "$build" -j "$jobs" >/dev/null
rm -rf "$work/debs" "$work/root" "$work/host"
# Its notes (modules have no soname, so no shlibs line) go to a log.
(cd "$build" && cpack -G DEB -B "$work/debs" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; exit 1; }
rm -rf "$work/debs/_CPack_Packages"
triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
ls "$work/debs"/*.deb | sed 's|.*/||' | sort > "$work/names"
for p in libkelvra4image1 libkelvra4image1-avi libkelvra4image1-http libkelvra4image1-metafile libkelvra4image-dev \
  kelvra4image-tools python3-kelvra4image; do
  grep -q "^${p}_" "$work/names" || { echo "no package $p" >&2; exit 1; }
done

# The library package pulls none of the modules' libraries; each module
# package pulls its own.
field() { dpkg-deb -f "$work/debs/$1"_*.deb "$2"; }
for lib in libav libswscale libcurl libcairo libuemf; do
  if field libkelvra4image1 Depends | grep -q "$lib"; then
    echo "libkelvra4image1 depends on $lib" >&2; exit 1
  fi
done
field libkelvra4image1-avi Depends | grep -q libavformat
field libkelvra4image1-http Depends | grep -q libcurl
field libkelvra4image1-metafile Depends | grep -q libcairo
field libkelvra4image1 Recommends | grep -q libkelvra4image1-avi
field kelvra4image-tools Depends | grep -q "libkelvra4image1 ("
field python3-kelvra4image Depends | grep -q "libkelvra4image1 ("
[ "$(field python3-kelvra4image Architecture)" = all ]
# shlibs and the ldconfig trigger; stripped objects; the man page compressed.
dpkg-deb -e "$work/debs"/libkelvra4image1_*.deb "$work/control"
grep -q "^libkelvra4image 1 libkelvra4image1" "$work/control/shlibs"
grep -qx "activate-noawait ldconfig" "$work/control/triggers"
rm -rf "$work/control"
dpkg-deb -c "$work/debs"/kelvra4image-tools_*.deb | grep -q "usr/share/man/man1/kelvra4image.1.gz$"
dpkg-deb -c "$work/debs"/libkelvra4image1-avi_*.deb | grep -q "usr/lib/$triplet/kelvra4image/kelvra4image-avi.so$"

if command -v lintian >/dev/null 2>&1; then
  # Warnings are kept (README, "Debian packages", says which and why);
  # an error fails.
  lintian --tag-display-limit 0 \
    "$work/debs"/*.deb > "$work/lintian.txt" 2>&1 || true
  if grep -q '^E: ' "$work/lintian.txt"; then
    cat "$work/lintian.txt" >&2
    echo "lintian reports errors" >&2
    exit 1
  fi
else
  echo "lintian is missing: the packages are not checked" >&2
fi

# dpkg into a scratch root: its own database; the system's libraries are
# used from the machine, so dependencies are not resolved there.
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
: > "$root/var/lib/dpkg/status"
: > "$root/var/lib/dpkg/available"
# Its notes on the unmet dependencies go to a log.
dpkg_root() {
  dpkg --root="$root" --log=/dev/null --force-depends --force-script-chrootless --force-not-root "$@" \
    >>"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; return 1; }
}
: > "$work/dpkg.log"
dpkg_root -i "$work/debs"/*.deb
libdir=$root/usr/lib/$triplet
test -f "$libdir/libkelvra4image.so.1"
test -L "$libdir/libkelvra4image.so"
test -f "$root/usr/share/doc/libkelvra4image1/copyright"

mkdir "$work/host"
awk '/^```c$/ {n++; if (n == 2) {on = 1; next}} /^```$/ {on = 0} on' "$src/README.md" > "$work/host/host.c"
cp "$src/samples/sample.bmp" "$work/host/in.bmp"
inc=$(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags-only-I kelvra4image | sed 's/^-I//; s/ .*//')
[ "$(cd "$inc" && pwd -P)" = "$(cd "$root/usr/include" && pwd -P)" ] || { echo "the .pc names $inc" >&2; exit 1; }
# shellcheck disable=SC2046
cc "$work/host/host.c" -o "$work/host/host" $(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags --libs kelvra4image)
(cd "$work/host" && LD_LIBRARY_PATH=$libdir ./host && test -s out.jpg)
LD_LIBRARY_PATH=$libdir "$root/usr/bin/kelvra4image" "$work/host/in.bmp" "$work/host/x.gif"
test -s "$work/host/x.gif"
if command -v ffmpeg >/dev/null 2>&1; then
  # The AVI module, from the library's private folder.
  ffmpeg -nostdin -v error -f lavfi -i testsrc=size=32x24 -frames:v 1 -c:v rawvideo -pix_fmt bgr24 "$work/host/clip.avi"
  LD_LIBRARY_PATH=$libdir "$root/usr/bin/kelvra4image" "$work/host/clip.avi" "$work/host/clip.png"
  test -s "$work/host/clip.png"
fi

# The Python package from the root's Python path, over the root's library.
PYTHONPATH=$root/usr/lib/python3/dist-packages LD_LIBRARY_PATH=$libdir PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -c \
  'import sys, kelvra4image as k; k.convert(sys.argv[1], sys.argv[2])' "$work/host/in.bmp" "$work/host/p.png"
test -s "$work/host/p.png"

dpkg_root -r python3-kelvra4image kelvra4image-tools libkelvra4image-dev libkelvra4image1-avi libkelvra4image1-http \
  libkelvra4image1-metafile libkelvra4image1
left=$(find "$root/usr" -type f 2>/dev/null | head -n 1)
[ -z "$left" ] || { echo "left after removal: $left" >&2; exit 1; }
echo "package checks passed"
