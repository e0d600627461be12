#!/bin/sh
# Set-up, build and the whole test suite, in three passes: a Release build
# (build/), a build with AddressSanitizer and UndefinedBehaviorSanitizer
# (build-asan/), so that tests whose value is "no sanitizer report" count,
# and the 32-bit Windows DLL with its suite under Wine (build-windows/,
# scripts/test-windows.sh).
#   sh scripts/test.sh            all three
#   sh scripts/test.sh release    only the Release build
#   sh scripts/test.sh asan       only the sanitizer build
#   sh scripts/test.sh windows    only the Windows build
#   sh scripts/test.sh tsan       a ThreadSanitizer build (build-tsan/) and
#                                 the tests that run work on several threads;
#                                 not part of "all"
# K4I_JOBS sets the parallelism of builds and tests (default: the cores).
# K4I_NO_INSTALL=1 skips the package installation (for a machine that has
# run it once).
set -e
cd "$(dirname "$0")/.."
which="${1:-all}"
case "$which" in all|release|asan|windows|tsan) ;; *) echo "usage: sh scripts/test.sh [all|release|asan|windows|tsan]" >&2; exit 2 ;; esac
[ "${K4I_NO_INSTALL:-0}" = 1 ] || sh scripts/setup.sh
sh scripts/check_layers.sh
JOBS="${K4I_JOBS:-$(nproc)}"
SAN_FLAGS="-O1 -g1 -DNDEBUG"

if [ "$which" = all ] || [ "$which" = release ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build -j"$JOBS"
  (cd build && ctest --output-on-failure -j"$JOBS")
fi

if [ "$which" = all ] || [ "$which" = asan ]; then
  # -O1 -g1: line tables are all the reports need, and the build costs half
  # the processor time of -O2 -g (the largest part of this command).
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DK4I_SANITIZE=ON \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$SAN_FLAGS" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$SAN_FLAGS" >/dev/null
  cmake --build build-asan -j"$JOBS"
  # Exported, so the command-line tool that tests start reports the same
  # way; tools that are not built with the sanitizers ignore them.
  # intercept_tls_get_addr=0: GCC 12's LeakSanitizer guesses the layout of
  # the thread-local blocks glibc allocates for libraries loaded with dlopen
  # (FFmpeg's and cairo's dependencies, under the modules) and, when a block
  # lands 16 bytes past a page boundary, scans a wild range at exit and
  # crashes ("Tracer caught signal 11"), depending only on the process's
  # layout. Our own modules hold no thread-local data
  # (ModuleLoader.ModulesHoldNoThreadLocalData); the libraries' blocks are
  # then simply not scanned for pointers.
  ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:intercept_tls_get_addr=0}"
  UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
  export ASAN_OPTIONS UBSAN_OPTIONS
  (cd build-asan && ctest --output-on-failure -j"$JOBS")
fi

if [ "$which" = tsan ]; then
  cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DK4I_TSAN=ON \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$SAN_FLAGS" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$SAN_FLAGS" >/dev/null
  cmake --build build-tsan -j"$JOBS"
  TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
  export TSAN_OPTIONS
  # The whole suite: it holds the tests that put one conversion's work, or
  # several conversions, on several threads (TIFF strips, JPEG 2000, the
  # PDF and PostScript writers, the export and the URL loader on many
  # threads, the component's I/O thread, the command line's batch mode),
  # and under ThreadSanitizer it costs little more than those alone.
  (cd build-tsan && ctest --output-on-failure -j"$JOBS")
fi

if [ "$which" = all ] || [ "$which" = windows ]; then
  K4I_JOBS="$JOBS" sh scripts/test-windows.sh
fi
