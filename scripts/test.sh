#!/bin/sh
# Set-up, build and the whole test suite.
set -e
cd "$(dirname "$0")/.."
sh scripts/setup.sh
sh scripts/check_layers.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)"
cd build && ctest --output-on-failure -j"$(nproc)"
