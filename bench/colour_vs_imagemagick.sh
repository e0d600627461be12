#!/usr/bin/env bash
# Times the colour-reduction benchmarks and ImageMagick doing the same jobs on
# the 24-megapixel photograph, in the same run. ImageMagick's figures are the
# whole command minus a decode-only run of the same file (best of 3 each).
# usage: bench/colour_vs_imagemagick.sh BUILD_DIR [CORPUS_DIR]
set -euo pipefail
build=${1:?build directory with color_bench}
corpus=${2:-/work/bench-corpus}
photo=$corpus/photo24mp.bmp
[ -f "$photo" ] || { echo "missing $photo (run make_corpus.sh)" >&2; exit 1; }

best() {  # best wall time of 3 runs, in ms
  local b=999999999 t
  for _ in 1 2 3; do
    local s e
    s=$(date +%s%N); "$@" >/dev/null 2>&1; e=$(date +%s%N)
    t=$(( (e - s) / 1000000 )); (( t < b )) && b=$t
  done
  echo "$b"
}

ours=$(K4I_BENCH_CORPUS=$corpus "$build/color_bench" --benchmark_format=csv 2>/dev/null |
       awk -F, '/^"BM_/ {gsub(/"/,"",$1); sub(/\/.*/,"",$1); printf "%s=%.0f\n", $1, $3}')
get() { echo "$ours" | awk -F= -v k="$1" '$1==k {print $2}'; }

for threads in 1 0; do
  if [ "$threads" = 1 ]; then export MAGICK_THREAD_LIMIT=1; label="ImageMagick, 1 thread"
  else unset MAGICK_THREAD_LIMIT; label="ImageMagick, all threads"; fi
  decode=$(best convert "$photo" null:)
  echo "## $label (decode-only run: ${decode} ms, subtracted)"
  printf '%-34s %10s %12s %8s\n' job ours_ms magick_ms ratio
  row() {  # job, our benchmark, ImageMagick operators...
    local job=$1 bm=$2; shift 2
    local m; m=$(best convert "$photo" "$@" null:); m=$(( m - decode ))
    local o; o=$(get "$bm")
    printf '%-34s %10s %12s %8s\n' "$job" "$o" "$m" "$(awk -v m="$m" -v o="$o" 'BEGIN{printf "%.1fx", m/o}')"
  }
  row "256 colours (NeuQuant / -colors)" BM_NeuQuant256 -colors 256 +dither
  row "16 colours (boxes / -colors)" BM_BoxSplit16 -colors 16 +dither
  row "1-bit ordered dither" BM_ChangeFormat1BitDither -colorspace gray -ordered-dither o8x8
  row "1-bit mean threshold" BM_ChangeFormat1BitThreshold -colorspace gray -threshold 50%
  row "halving (fast linear / -resize)" BM_ResampleFastLinearHalf -resize 50%
  echo
done
echo "exact path, 200 colours: $(get BM_Exact200) ms; NeuQuant training alone: $(get BM_NeuQuant256TrainOnly) ms"
