#!/bin/sh
# Installs the Debian packages that the build and the tests use
# (scripts/setup-bench.sh adds the tools the benchmarks compare with).
# Idempotent: when everything is present it only runs dpkg-query.
# Further package names given as arguments are installed the same way.
# file and dpkg-dev: CPack finds the Debian packages' library dependencies
# with them (the package test), and a minimal Debian lacks both; lintian
# checks those packages.
set -e
PKGS="$* build-essential cmake pkg-config libjpeg62-turbo-dev libpng-dev zlib1g-dev libdeflate-dev \
libgtest-dev libgmock-dev libbenchmark-dev imagemagick netpbm libjpeg-turbo-progs pngcheck giflib-tools \
ghostscript qpdf poppler-utils libtiff-tools groff libopenjp2-7-dev libopenjp2-tools \
libimage-exiftool-perl icc-profiles-free gifsicle \
libavformat-dev libavcodec-dev libswscale-dev libavutil-dev ffmpeg libcairo2-dev libfontconfig-dev fonts-dejavu-core inkscape \
libcurl4-openssl-dev python3 python3-pytest python3-distributed openssl ca-certificates file dpkg-dev lintian"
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
