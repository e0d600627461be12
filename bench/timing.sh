# Sourced by the comparison scripts: wall times of whole commands and the
# medians of alternating runs (alternating, so that a busy spell of the
# shared machine falls on every command alike).
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
t() { local s e; s=$(date +%s.%N); "$@" >/dev/null 2>&1; e=$(date +%s.%N); echo "$e - $s" | bc; }

# medians RUNS CMD...: runs the commands RUNS times in turn; MEDIANS holds
# each command's median time, in the order given.
medians() {
  local runs=$1 i j
  shift
  local -a cmds=("$@") times=()
  for ((i = 0; i < runs; i++)); do
    for j in "${!cmds[@]}"; do times[j]+="$(t bash -c "${cmds[j]}") "; done
  done
  MEDIANS=()
  for j in "${!cmds[@]}"; do MEDIANS+=("$(printf '%s\n' ${times[j]} | median)"); done
}
