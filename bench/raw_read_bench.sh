#!/usr/bin/env bash
# Raw formats read through the export, one build against another, as medians
# of alternating runs: 24 MP BMP, PPM and Targa, each converted to BMP (the
# same writer in both builds, so the difference is the reading).
# Usage: bench/raw_read_bench.sh BEFORE_DIR AFTER_DIR CORPUS_DIR [RUNS]
#   BEFORE_DIR/AFTER_DIR hold a kelvra4image command line and its library.
# CORPUS_DIR comes from ../shared/bench/make_corpus.sh; the PPM and Targa are
# made from its photo24mp.bmp with ImageMagick when missing.
set -euo pipefail
before=$1 after=$2 corpus=$3 runs=${4:-7}
# Output in memory when the system has it, so that disk write-back does not
# swamp the reading.
out=$(mktemp -d -p /dev/shm 2>/dev/null || mktemp -d)
trap 'rm -rf "$out"' EXIT
[ -f "$corpus/photo24mp.ppm" ] || convert "$corpus/photo24mp.bmp" "$corpus/photo24mp.ppm"
[ -f "$corpus/photo24mp.tga" ] || convert "$corpus/photo24mp.bmp" -compress none "$corpus/photo24mp.tga"

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
t() { local s e; s=$(date +%s.%N); "$@" >/dev/null 2>&1; e=$(date +%s.%N); echo "$e - $s" | bc; }

echo "| source | before (s) | after (s) | after / before |"
echo "|---|---|---|---|"
for ext in bmp ppm tga; do
  a=() b=()
  for ((i = 0; i < runs; i++)); do
    a+=("$(t env LD_LIBRARY_PATH="$before" "$before/kelvra4image" "$corpus/photo24mp.$ext" "$out/a.bmp")")
    b+=("$(t env LD_LIBRARY_PATH="$after" "$after/kelvra4image" "$corpus/photo24mp.$ext" "$out/b.bmp")")
  done
  ma=$(printf '%s\n' "${a[@]}" | median)
  mb=$(printf '%s\n' "${b[@]}" | median)
  printf '| 24 MP %s | %.3f | %.3f | %.2f |\n' "$ext" "$ma" "$mb" "$(echo "$mb / $ma" | bc -l)"
done
