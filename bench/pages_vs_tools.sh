#!/usr/bin/env bash
# PostScript and PDF pages through the command line (the export) next to
# GraphicsMagick and ImageMagick doing the same job, as medians of
# alternating runs. ImageMagick writes PDF through its EPDF coder, since
# Debian's policy file forbids its PDF coder. Its PostScript coders are
# forbidden too (they write an empty file), so PostScript is compared with
# GraphicsMagick alone.
# Usage: bench/pages_vs_tools.sh BUILD_DIR CORPUS_DIR [RUNS]
# CORPUS_DIR comes from ../shared/bench/make_corpus.sh; tools from scripts/setup-bench.sh.
set -euo pipefail
build=$1 corpus=$2 runs=${3:-9}
k4i=$build/kelvra4image
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

. "$(dirname "$0")/timing.sh"

triple() {  # name, ours, gm, imagemagick
  local name=$1 ma mb mc best
  medians "$runs" "$2" "$3" "$4"
  ma=${MEDIANS[0]} mb=${MEDIANS[1]} mc=${MEDIANS[2]}
  best=$(echo "if ($mb < $mc) $mb else $mc" | bc -l)
  printf '| %s | %.3f | %.3f | %.3f | %.2f |\n' "$name" "$ma" "$mb" "$mc" "$(echo "$ma / $best" | bc -l)"
}

echo "| job | ours (s) | gm convert (s) | ImageMagick (s) | ours / faster tool |"
echo "|---|---|---|---|---|"
triple "2 MP JPEG -> PDF" "$k4i $corpus/photo2mp.jpg $out/a.pdf" "gm convert $corpus/photo2mp.jpg $out/b.pdf" \
  "/usr/bin/convert $corpus/photo2mp.jpg EPDF:$out/c.pdf"
medians "$runs" "$k4i $corpus/photo2mp.jpg $out/a.ps" "gm convert $corpus/photo2mp.jpg $out/b.ps"
printf '| 2 MP JPEG -> PostScript | %.3f | %.3f | - | %.2f |\n' "${MEDIANS[0]}" "${MEDIANS[1]}" \
  "$(echo "${MEDIANS[0]} / ${MEDIANS[1]}" | bc -l)"
triple "300-dpi page PNG -> PDF (Group 4)" "$k4i $corpus/page300.png $out/p.pdf" \
  "gm convert $corpus/page300.png -compress Group4 $out/q.pdf" \
  "/usr/bin/convert $corpus/page300.png -compress Group4 EPDF:$out/r.pdf"
