#!/bin/sh
# Installs what the 32-bit Windows build needs: Debian's mingw-w64 i686
# cross compiler, nasm for the SIMD of libjpeg-turbo, and Wine (32-bit) to
# run the results. Adds the i386 architecture and a deb-src entry for the
# archive already configured, so the codec libraries can be cross-built
# from Debian's own source packages. Installing wine32:i386 upgrades some
# shared system packages to the archive's newest point release.
# Idempotent: when everything is present it only runs dpkg-query.
set -e
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
PKGS="g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix binutils-mingw-w64-i686 \
libz-mingw-w64-dev nasm wine wine32:i386 dpkg-dev zip llvm"
missing=""
for p in $PKGS; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
src_list=/etc/apt/sources.list.d/k4i-deb-src.sources
need_update=""
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
  need_update=1
fi
if [ ! -f "$src_list" ]; then
  # The same archive as the binary entries, as source.
  for f in /etc/apt/sources.list.d/debian.sources; do
    [ -f "$f" ] && sed -n 's/^Types: deb$/Types: deb-src/;p' "$f"
  done | $SUDO tee "$src_list" >/dev/null
  need_update=1
fi
if [ -n "$missing" ] || [ -n "$need_update" ]; then
  $SUDO apt-get update -qq
fi
if [ -n "$missing" ]; then
  echo "installing:$missing"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing >/dev/null
fi
