#!/bin/sh
# Converts a table of corpus files to every written format twice: through
# the Windows DLL (the 32-bit host under Wine, by name and by ordinal 1) and
# through the Linux library (the same host built for Linux), and requires
# byte-identical outputs; then the corpus metafiles, compared with a
# tolerance (see below). PostScript and PDF carry the time of writing, so
# their date lines are left out of the comparison.
#   sh scripts/compare-windows-outputs.sh WINDOWS_BUILD LINUX_BUILD
# Exits 77 (skipped) when the corpus or the Linux library is absent.
set -e
top="$(cd "$(dirname "$0")/.." && pwd)"
win="$(cd "$1" && pwd)" lin="$2"
corpus="$top/../shared/corpus"
[ -d "$corpus" ] || { echo "no corpus at $corpus: skipped"; exit 77; }
[ -f "$lin/libkelvra4image.so" ] || { echo "no Linux library in $lin: skipped"; exit 77; }
lin="$(cd "$lin" && pwd)"
work="$win/compare"
rm -rf "$work"
mkdir -p "$work/win" "$work/lin"
cc -O1 -I"$top/include" -I"$lin/include" "$top/tests/windows/host.c" -ldl -o "$work/host-linux"

# Every written format, by its first extension, from the library's own table.
exts=$("$lin/kelvra4image" --formats | awk 'NR > 1 && $NF == "yes" { for (i = 1; i <= NF; ++i) if ($i ~ /^\./) { print $i; break } }')
# AVI frames: uncompressed and palette streams decode exactly on both sides.
sources="bmp/hopper.bmp png/basn6a08.png png/basn0g08.png gif/hopper.gif jpeg/3.jpg pcx/gen-netpbm-256c.pcx pnm/gen-im-comment.ppm
  avi/raw_pal8.avi avi/raw_rgb555.avi avi/raw_bgr24_topdown.avi"
for side in win lin; do
  : >"$work/$side.list"
  for s in $sources; do
    [ -f "$corpus/$s" ] || continue
    stem=$(echo "$s" | tr '/.' '__')
    for e in $exts; do
      printf '%s\t%s\t0\n' "$corpus/$s" "$work/$side/$stem$e" >>"$work/$side.list"
    done
    # The depth codes that reduce colours take their own paths.
    printf '%s\t%s\t-8\n' "$corpus/$s" "$work/$side/${stem}_gray.bmp" >>"$work/$side.list"
    printf '%s\t%s\t8\n' "$corpus/$s" "$work/$side/${stem}_8.png" >>"$work/$side.list"
    printf '%s\t%s\t1\n' "$corpus/$s" "$work/$side/${stem}_1.gif" >>"$work/$side.list"
  done
done
# Failures to convert must match too, so neither run's status stops the script.
: "${WINEPREFIX:=$win/wineprefix}"
export WINEPREFIX
(cd "$win" && "$top/scripts/wine-run.sh" ./k4i_win_host.exe "$work/win.list" >"$work/win.log" 2>&1) || true
LD_LIBRARY_PATH="$lin" "$work/host-linux" "$work/lin.list" "$lin/libkelvra4image.so" >"$work/lin.log" 2>&1 || true
grep -q "^ordinal 1 is ConvertFilesWithImageIE" "$work/win.log" || { cat "$work/win.log" >&2; exit 1; }
count=$(wc -l <"$work/win.list")
grep -q "^$count conversions" "$work/win.log" || { echo "the Windows host did not finish:" >&2; tail "$work/win.log" >&2; exit 1; }
# Same successes and failures, file by file (the logs name their own folders).
tr -d "\r" <"$work/win.log" | sed "s|$work/win/||" | grep -v "^ordinal\|^wine:" >"$work/win.sum"
sed "s|$work/lin/||" "$work/lin.log" >"$work/lin.sum"
diff "$work/lin.sum" "$work/win.sum" >&2 || { echo "the two forms succeed and fail differently" >&2; exit 1; }
bad=0 same=0
for f in "$work/lin"/*; do
  n=$(basename "$f")
  w="$work/win/$n"
  [ -f "$w" ] || { echo "missing from the Windows run: $n" >&2; bad=$((bad + 1)); continue; }
  case "$n" in
    *.ps|*.eps) strip='/^%%CreationDate:/d' ;;
    *.pdf) strip='/CreationDate/d' ;;
    *) strip='' ;;
  esac
  if [ -n "$strip" ]; then
    LC_ALL=C sed "$strip" "$f" >"$work/a" && LC_ALL=C sed "$strip" "$w" >"$work/b"
    cmp -s "$work/a" "$work/b" || { echo "differs: $n" >&2; bad=$((bad + 1)); continue; }
  else
    cmp -s "$f" "$w" || { echo "differs: $n" >&2; bad=$((bad + 1)); continue; }
  fi
  same=$((same + 1))
done
echo "$same outputs byte-identical, $bad differ ($(grep -c '^ok' "$work/win.log") conversions succeeded of $count)"

# Metafiles: GDI draws them on Windows, our cairo canvas on Linux, so their
# pixels are compared with a tolerance (anti-aliased edges, fonts and
# rounding differ): the same size always, and at least 80 % of the pixels
# within 16 levels, except for the files listed below. A metafile whose
# picture does not fit the 32-bit address space fails there with "out of
# memory" only.
cc -O1 "$top/tests/windows/pnm_share.c" -o "$work/pnm_share"
mkdir -p "$work/mf-win" "$work/mf-lin"
: >"$work/mf-win.list"
: >"$work/mf-lin.list"
for f in "$corpus"/emf/*.emf "$corpus"/wmf/*.wmf; do
  stem=$(basename "$f" | tr '.' '_')
  printf '%s\t%s\t0\n' "$f" "$work/mf-win/$stem.ppm" >>"$work/mf-win.list"
  printf '%s\t%s\t0\n' "$f" "$work/mf-lin/$stem.ppm" >>"$work/mf-lin.list"
done
(cd "$win" && "$top/scripts/wine-run.sh" ./k4i_win_host.exe "$work/mf-win.list" >"$work/mf-win.log" 2>&1) || true
LD_LIBRARY_PATH="$lin" "$work/host-linux" "$work/mf-lin.list" "$lin/libkelvra4image.so" >"$work/mf-lin.log" 2>&1 || true
grep -q "^$(wc -l <"$work/mf-win.list") conversions" "$work/mf-win.log" || { echo "the Windows host did not finish the metafiles:" >&2; tail "$work/mf-win.log" >&2; exit 1; }
# Where Wine's GDI departs from the Linux side, measured, not yet analysed
# file by file: the picture of the EA test files, drawing.emf, test-173 and
# test-182 (60 to 73 % within 16 levels), and the fixed metric mapping
# modes (MM_HIMETRIC, LOMETRIC, HIENGLISH, LOENGLISH, TWIPS), whose
# y-up pictures Wine's playback leaves off the output. Their sizes must
# still be equal.
size_only=" $(echo "EA-test-file-001_emf EA-test-file-002_emf EA-test-file-003_emf EA-test-file-005_emf drawing_emf
  test-173_emf test-182_emf test_mm_hienglish_ref_emf test_mm_himetric_ref_emf test_mm_loenglish_ref_emf
  test_mm_lometric_ref_emf test_mm_twips_ref_emf" | tr -s ' \n' '  ') "
mf_bad=0 mf_close=0 mf_size=0
for w in "$work"/mf-lin/*.ppm; do
  n=$(basename "$w" .ppm)
  if [ ! -f "$work/mf-win/$n.ppm" ]; then
    grep -q "mf-win/$n.ppm: .*out of memory" "$work/mf-win.log" ||
      { echo "metafile $n: converted on Linux only" >&2; mf_bad=$((mf_bad + 1)); }
    continue
  fi
  r=$("$work/pnm_share" "$w" "$work/mf-win/$n.ppm" 16) || { echo "metafile $n: $r" >&2; mf_bad=$((mf_bad + 1)); continue; }
  case "$size_only" in
    *" $n "*) mf_size=$((mf_size + 1)); continue ;;
  esac
  share=${r#* }
  if awk "BEGIN { exit !($share >= 0.80) }"; then
    mf_close=$((mf_close + 1))
  else
    echo "metafile $n: only $share of the pixels within 16 levels" >&2
    mf_bad=$((mf_bad + 1))
  fi
done
for w in "$work"/mf-win/*.ppm; do
  [ -f "$work/mf-lin/$(basename "$w")" ] || { echo "metafile $(basename "$w"): converted on Windows only" >&2; mf_bad=$((mf_bad + 1)); }
done
echo "metafiles: $mf_close close to the Linux render, $mf_size of equal size only, $mf_bad wrong"
[ "$bad" -eq 0 ] && [ "$same" -gt 0 ] && [ "$mf_bad" -eq 0 ] && [ "$mf_close" -gt 30 ]
