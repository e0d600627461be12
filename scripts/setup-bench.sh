#!/bin/sh
# The tools the benchmarks compare with, and what the benchmark corpus script needs.
set -e
sh "$(dirname "$0")/setup.sh"
PKGS="bc libvips-tools graphicsmagick libtiff-tools groff ghostscript"
missing=""
for p in $PKGS; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  echo "installing:$missing"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing >/dev/null
fi
