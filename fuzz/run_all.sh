#!/usr/bin/env bash
# Runs every fuzzer (or the ones named) side by side for a fixed time each,
# in fork mode so that a run goes on past its findings, and prints the
# executions and findings per fuzzer, for fuzz/README.md.
# Usage: fuzz/run_all.sh BUILD_FUZZ_DIR [SECONDS_EACH (3600)] [NAME...]
#   e.g. fuzz/run_all.sh build-fuzz 300 bmp_reader pcx_reader
# Work folders (new inputs, findings, logs) go to ${K4I_FUZZ_WORK:-/tmp/k4i-fuzz}.
# Findings are libFuzzer artifacts (crash-*, leak-*, timeout-*, oom-*) in
# WORK/<name>/; minimise them and keep them under tests/data/crashers/.
# The timeout is wall-clock time: give each fuzzer a core of its own.
set -uo pipefail
build=${1:?usage: run_all.sh BUILD_FUZZ_DIR [SECONDS_EACH] [NAME...]}
secs=${2:-3600}
shift $(( $# >= 2 ? 2 : 1 ))
here=$(cd "$(dirname "$0")" && pwd)
shared=$here/../../shared/corpus
work=${K4I_FUZZ_WORK:-/tmp/k4i-fuzz}

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for f in "$build"/fuzz/*_fuzzer; do
    n=$(basename "$f"); names+=("${n%_fuzzer}")
  done
fi

# The shared corpus folders that seed each fuzzer (the decoders of parts of
# a format start from nothing).
seeds_for() {
  case $1 in
    pxm_reader) echo "$shared/pnm" ;;
    ico_reader) echo "$shared/ico $shared/cur" ;;
    metafile_parser) echo "$shared/emf $shared/wmf" ;;
    *_reader) echo "$shared/${1%_reader}" ;;
  esac
}

for n in "${names[@]}"; do
  bin=$build/fuzz/${n}_fuzzer
  [ -x "$bin" ] || { echo "no fuzzer $bin" >&2; continue; }
  dir=$work/$n
  mkdir -p "$dir/corpus"
  extra=()
  for s in $(seeds_for "$n"); do [ -d "$s" ] && extra+=("$s"); done
  len=65536
  [ "$n" = metafile_parser ] && len=262144
  "$bin" -fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 -max_total_time="$secs" \
    -rss_limit_mb=2048 -malloc_limit_mb=1024 -timeout=10 -max_len=$len -print_final_stats=1 \
    -artifact_prefix="$dir/" "$dir/corpus" "${extra[@]}" >"$dir/log.txt" 2>&1 &
done
wait

printf '| fuzzer | seconds | executions | crashes | leaks | timeouts | out of memory |\n|---|---|---|---|---|---|---|\n'
for n in "${names[@]}"; do
  dir=$work/$n
  [ -f "$dir/log.txt" ] || continue
  # Fork mode prints "#<executions>: cov: ..." lines; the last one counts.
  execs=$(grep -o '^#[0-9]*' "$dir/log.txt" | tail -1 | tr -d '#')
  count() { find "$dir" -maxdepth 1 -name "$1-*" | wc -l; }
  printf '| %s | %s | %s | %s | %s | %s | %s |\n' "$n" "$secs" "${execs:-?}" "$(count crash)" "$(count leak)" \
    "$(count timeout)" "$(count oom)"
done
