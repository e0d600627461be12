#!/bin/bash
# Times PNG decoding and encoding of the benchmark photograph: our PNG codec
# (bench/png_bench, whole jobs PNG->PPM and PPM->PNG with default parameters)
# next to ImageMagick's convert and libvips' vips copy (one thread) on the
# same files. Best of RUNS wall-clock times per job.
#
#   bash bench/png_tools.sh BUILD_DIR [CORPUS_DIR] [RUNS]
# BUILD_DIR must have been configured with -DK4I_BENCH=ON.
set -euo pipefail
build=${1:?build directory}
corpus=${2:-/work/bench-corpus}
runs=${3:-3}
bench="$build/png_bench"
[ -x "$bench" ] || { echo "no $bench (configure with -DK4I_BENCH=ON)" >&2; exit 1; }
if [ ! -f "$corpus/photo24mp.jpg" ]; then
  corpus=/tmp/png-corpus
  [ -f "$corpus/photo24mp.jpg" ] || bash "$(dirname "$0")/../../shared/bench/make_corpus.sh" "$corpus"
fi
magick=/usr/bin/convert
[ -x "$magick" ] || magick=$(command -v convert)
work=$(mktemp -d /tmp/png-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

# The inputs: the corpus JPEG as PNG (ImageMagick, its defaults) and as PPM.
"$magick" "$corpus/photo24mp.jpg" "$work/photo.png"
"$magick" "$corpus/photo24mp.jpg" "$work/photo.ppm"

best() {  # best wall time in seconds of "$@" over $runs runs
  local b=
  for _ in $(seq "$runs"); do
    local s e t
    s=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    e=$(date +%s.%N)
    t=$(awk -v a="$s" -v b="$e" 'BEGIN{print b-a}')
    if [ -z "$b" ] || awk -v t="$t" -v b="$b" 'BEGIN{exit !(t<b)}'; then b=$t; fi
  done
  printf '%.3f' "$b"
}

div() { awk -v a="$1" -v b="$2" 'BEGIN{print a/b}'; }

export VIPS_CONCURRENCY=1
dec_ours=$(best "$bench" decode "$work/photo.png" "$work/o1.ppm")
dec_im=$(best "$magick" "$work/photo.png" "$work/o2.ppm")
dec_vips=$(best vips copy "$work/photo.png" "$work/o3.ppm")
enc_ours=$(best "$bench" encode "$work/photo.ppm" "$work/o1.png")
enc_im=$(best "$magick" "$work/photo.ppm" "$work/o2.png")
enc_vips=$(best vips copy "$work/photo.ppm" "$work/o3.png")
cmp -s "$work/o1.ppm" "$work/o2.ppm" && same=yes || same=no

echo "input: $(identify -format '%wx%h' "$work/photo.png") PNG $(stat -c %s "$work/photo.png") bytes, PPM $(stat -c %s "$work/photo.ppm") bytes; best of $runs"
printf '%-10s %8s %8s %8s %10s %10s\n' job ours convert vips convert/ours vips/ours
printf '%-10s %8s %8s %8s %10.2f %10.2f\n' PNG-PPM "$dec_ours" "$dec_im" "$dec_vips" \
  "$(div "$dec_im" "$dec_ours")" "$(div "$dec_vips" "$dec_ours")"
printf '%-10s %8s %8s %8s %10.2f %10.2f\n' PPM-PNG "$enc_ours" "$enc_im" "$enc_vips" \
  "$(div "$enc_im" "$enc_ours")" "$(div "$enc_vips" "$enc_ours")"
echo "output PNG bytes: ours $(stat -c %s "$work/o1.png"), convert $(stat -c %s "$work/o2.png"), vips $(stat -c %s "$work/o3.png")"
echo "decoded PPM identical to ImageMagick's: $same"
