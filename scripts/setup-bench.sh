#!/bin/sh
# The tools the benchmarks compare with, and what the benchmark corpus script needs.
set -e
exec sh "$(dirname "$0")/setup.sh" bc python3-pil libvips-tools graphicsmagick libtiff-tools libtiff-dev groff ghostscript
