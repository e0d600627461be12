#!/usr/bin/env bash
# make_gif_corpus.sh [DIR] -- the 256-colour GIFs of bench/gif_bench.cpp,
# made with ImageMagick from the photographs of the benchmark corpus.
# DIR defaults to $K4I_GIF_BENCH_DIR or /tmp/k4i-gif-bench. The corpus is
# /work/bench-corpus, or $K4I_BENCH_CORPUS (build it with
# ../shared/bench/make_corpus.sh).
set -euo pipefail
out=${1:-${K4I_GIF_BENCH_DIR:-/tmp/k4i-gif-bench}}
corpus=${K4I_BENCH_CORPUS:-/work/bench-corpus}
mkdir -p "$out"
for mp in 2 24; do
  gif="$out/photo${mp}mp_256.gif"
  [[ -s $gif ]] && continue
  if [[ $mp == 2 && -s $corpus/photo2mp_256.gif ]]; then
    cp "$corpus/photo2mp_256.gif" "$gif"
  else
    convert "$corpus/photo${mp}mp.png" -dither FloydSteinberg -colors 256 "$gif"
  fi
  convert "$gif" "$out/photo${mp}mp_256.miff"
done
ls -l "$out"
