#!/bin/sh
# Checks the include structure of src/ as the compiler sees it:
#  - every file of src/ sits in a folder of one of the layers below;
#  - an include between folders of src/ runs to the includer's own layer or
#    a lower one (layers lowest first; a folder may include its own layer
#    and those below);
#  - the folders of one layer (src/codecs/bmp, src/codecs/png, ..., or
#    src/io and src/io/adapters) do not include each other in a circle.
# Headers of the system and of other libraries do not count.
#
# The include edges come from the preprocessor (g++ -MM -MG -H), not from
# reading the #include lines: it resolves angle brackets and quotes through
# the build's include path (include/ and src/), expands an include given by
# a macro, and follows only the branches of #if that are taken. -H prints
# the tree of the headers it opens, so each edge is known with the file
# that includes.
#
# Sources and headers are each preprocessed on its own. -H does not print a
# header again that the unit opened before (include guard, #pragma once),
# so the sources' units alone could hide a header's include of a header
# that its includer had opened first. Within a file's own unit everything
# it includes is entered below it, so each of its includes shows as an edge
# or as a path of edges from the file, which is all the checks need (a path
# upwards has an edge upwards; a path between two folders of one layer
# stays in that layer unless it has an edge upwards, so circles are kept).
# A header that no source includes is checked as well, and since edges are
# collected from every unit, a header is also checked in the context of
# each file that includes it. Every file of src/ must therefore get through
# the preprocessor on its own, in both passes.
#
# Only the Linux sources, the units the main build compiles, are
# preprocessed with the system headers, whose macros may decide an #if.
# The other units are preprocessed without them (-nostdinc): a header's own
# unit is a made-up context in any case (no includer defines anything
# before it), and reading <windows.h> alone takes more than half a second
# a unit. There the macros of the system headers are undefined; the
# compiler's predefined macros are kept. Library headers (openjpeg, cairo,
# ...) are not looked up. -MG lets the preprocessor go on past a header it
# cannot find (those, the generated version header before a build); none
# of them is in src/.
#
# The Windows pass follows the project's #ifdef _WIN32 branches and the
# *_win32.cpp sources. With the mingw-w64 cross compiler installed it runs
# that, so _WIN32, __MINGW32__, __i386__ and the other predefined macros are
# those of the DLL build; without it, the host compiler is told -D_WIN32
# and loses its Linux and Unix macros. Each pass takes the sources its
# build compiles: the Linux build leaves out *_win32.cpp, the Windows build
# the *_posix, *_curl, *_ffmpeg and *_cairo sources. Headers go through
# both.
#
# Usage: scripts/check_layers.sh   (from anywhere; exits 1 on a violation)
# CXX and K4I_MINGW_CXX name other compilers; K4I_MINGW_CXX=none forces
# the -D_WIN32 pass.
set -e
cd "$(dirname "$0")/.."

LAYERS="platform image codec_api color codecs io entry"

# Folders allowed to form a circle, as space-separated pairs' folders (none
# today). An allowance that no circle uses any more fails the check, so it
# cannot stay behind.
KNOWN_CYCLES=""

HOST_CXX=${CXX:-g++}
MINGW_CXX=${K4I_MINGW_CXX:-i686-w64-mingw32-g++}
JOBS=$(nproc 2>/dev/null || echo 2)

if ! command -v "$HOST_CXX" >/dev/null 2>&1; then
  echo "check_layers: no C++ compiler ($HOST_CXX) to read the includes with"
  exit 1
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/check_layers.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
trap 'exit 1' HUP INT TERM

# The units to preprocess, one line each: pass, kind, file. Sources first,
# as they take longest.
find src -type f \( -name '*.c' -o -name '*.cc' -o -name '*.cpp' -o -name '*.cxx' \) |
  LC_ALL=C sort >"$tmp/sources"
find src -type f \( -name '*.h' -o -name '*.hh' -o -name '*.hpp' -o -name '*.hxx' \
  -o -name '*.inl' -o -name '*.ipp' -o -name '*.tpp' \) | LC_ALL=C sort >"$tmp/headers"
{
  grep -Ev '_win32\.[^/.]+$' "$tmp/sources" | sed 's/^/linux source /'
  grep -Ev '_(posix|curl|ffmpeg|cairo)\.[^/.]+$' "$tmp/sources" | sed 's/^/windows source /'
  sed 's/^/linux header /' "$tmp/headers"
  sed 's/^/windows header /' "$tmp/headers"
} >"$tmp/units"

common="-x c++ -std=gnu++20 -Iinclude -Isrc -MM -MG -MF /dev/null -H"
bare="-nostdinc -nostdinc++"
if [ "$MINGW_CXX" != none ] && command -v "$MINGW_CXX" >/dev/null 2>&1; then
  windows_how="$MINGW_CXX"
  windows="$MINGW_CXX $common -DOPJ_STATIC"
else
  windows_how="$HOST_CXX -D_WIN32"
  windows="$HOST_CXX $common -D_WIN32 -DOPJ_STATIC -U__linux__ -U__linux -Ulinux -U__unix__ -U__unix -Uunix -U__gnu_linux__"
fi
K4I_PP_linux_source="$HOST_CXX $common"
K4I_PP_linux_header="$HOST_CXX $common $bare"
K4I_PP_windows_source="$windows $bare"
K4I_PP_windows_header="$windows $bare"
export K4I_PP_linux_source K4I_PP_linux_header K4I_PP_windows_source K4I_PP_windows_header

# Each worker takes a batch of units and writes its own output file:
#   = pass file        a unit starts
#   .. path            -H: a header the unit opens, one dot a level of nesting
#   other lines        the rest of what the preprocessor said (-MM shows
#                      errors only, and a list of headers without guards)
#   ! failed           the preprocessor failed on the unit
# shellcheck disable=SC2016
worker='
set -f
while [ $# -ge 3 ]; do
  pass=$1 kind=$2 f=$3
  shift 3
  eval "cmd=\$K4I_PP_${pass}_$kind"
  printf "= %s %s\n" "$pass" "$f"
  $cmd "$f" 2>&1 || echo "! failed"
done >"$(mktemp "$0/pp.XXXXXX")"
'
mkdir "$tmp/out"
if ! xargs -P "$JOBS" -n 24 sh -c "$worker" "$tmp/out" <"$tmp/units"; then
  echo "check_layers: the preprocessor could not be run ($HOST_CXX, $windows_how)"
  exit 1
fi

find src -type f | LC_ALL=C sort >"$tmp/all"
status=0
cat "$tmp/out"/pp.* | LC_ALL=C awk -v layers="$LAYERS" -v known="$KNOWN_CYCLES" \
  -v root="$(pwd)" -v all="$tmp/all" -v sorted="$tmp/edges" -v windows_how="$windows_how" '
function norm(p,   n, i, k, part, out) {
  if (index(p, root "/") == 1) p = substr(p, length(root) + 2)
  n = split(p, part, "/")
  k = 0
  for (i = 1; i <= n; i++) {
    if (part[i] == "" || part[i] == ".") continue
    if (part[i] == ".." && k > 0 && out[k] != "..") { k--; continue }
    out[++k] = part[i]
  }
  p = ""
  for (i = 1; i <= k; i++) p = p (i > 1 ? "/" : "") out[i]
  return p
}
function insrc(p) { return substr(p, 1, 4) == "src/" }
# "codecs/bmp" for src/codecs/bmp/bmp_codec.h, "io" for src/io/registry.h
function folder(p) { sub(/^src\//, "", p); if (p !~ /\//) return ""; sub(/\/[^\/]*$/, "", p); return p }
function layer(f) { sub(/\/.*/, "", f); return f }
# Each line of the report goes out behind a key that sorts it: the report
# reads the same whatever order the workers finished in.
function say(key, msg) { printf "%s\t%s\n", key, msg }
function fail(key, msg) { say(key, "check_layers: " msg); bad = 1 }

# Tarjan: the strongly connected components of the folder graph.
function connect(v,   i, w) {
  index_of[v] = low[v] = ++counter
  stack[++sp] = v; on_stack[v] = 1
  for (i = 1; i <= nsucc[v]; i++) {
    w = succ[v, i]
    if (!(w in index_of)) { connect(w); if (low[w] < low[v]) low[v] = low[w] }
    else if (on_stack[w] && index_of[w] < low[v]) low[v] = index_of[w]
  }
  if (low[v] == index_of[v]) {
    ncomp++; size[ncomp] = 0
    do { w = stack[sp--]; on_stack[w] = 0; comp[w] = ncomp; size[ncomp]++ } while (w != v)
  }
}
# The shortest circle through v inside its component, as "v → ... → v".
function circle(v,   q, head, tail, seen, from, x, i, w, path) {
  head = 1; tail = 0
  for (i = 1; i <= nsucc[v]; i++) {
    w = succ[v, i]
    if (comp[w] == comp[v] && !(w in seen)) { seen[w] = 1; from[w] = v; q[++tail] = w }
  }
  while (head <= tail && !(v in seen)) {
    x = q[head++]
    for (i = 1; i <= nsucc[x]; i++) {
      w = succ[x, i]
      if (comp[w] == comp[v] && !(w in seen)) { seen[w] = 1; from[w] = x; q[++tail] = w }
    }
  }
  path = v; x = v
  do { x = from[x]; path = x " → " path; steps[++nsteps] = x } while (x != v)
  return path
}

BEGIN {
  n = split(layers, l, " ")
  for (i = 1; i <= n; i++) rank[l[i]] = i
  while ((getline f < all) > 0) {
    d = folder(f)
    if (!(layer(d) in rank)) fail("1 " f, f " is in a folder that is not a layer (" (d == "" ? "src/" : d) ")")
  }
}
/^= / { pass = $2; unit = norm(substr($0, length(pass) + 4)); top[0] = unit; units++; nsaid = 0; next }
/^! failed$/ {
  fail("2 " unit " " pass, "the preprocessor failed on " unit " (" pass " pass):")
  for (i = 1; i <= nsaid; i++) say("2 " unit " " pass, "  " said[i])
  next
}
!/^\.+ / { if (nsaid < 40) said[++nsaid] = $0; next }
{
  depth = match($0, /[^.]/) - 1
  file = norm(substr($0, depth + 2))
  top[depth] = file
  from = top[depth - 1]
  if (!insrc(from) || !insrc(file) || from == file) next
  key = from SUBSEP file
  if (!(key in seen_in)) { seen_in[key] = pass; edges[++nedges] = key }
  else if (index(seen_in[key], pass) == 0) seen_in[key] = seen_in[key] " " pass
}
END {
  if (units == 0) fail("0", "no file of src/ was preprocessed")
  # The edges in a fixed order, so that the examples and the circle shown
  # are the same every time.
  sorter = "LC_ALL=C sort >" sorted
  for (e = 1; e <= nedges; e++) print edges[e] | sorter
  close(sorter)
  e = 0
  while ((getline line < sorted) > 0) edges[++e] = line
  close(sorted)
  for (e = 1; e <= nedges; e++) {
    split(edges[e], ft, SUBSEP)
    a = folder(ft[1]); b = folder(ft[2])
    la = layer(a); lb = layer(b)
    where = seen_in[edges[e]] == "windows" ? " (seen for Windows, " windows_how ")" : ""
    if (!(la in rank) || !(lb in rank)) continue  # the file is reported above
    if (rank[lb] > rank[la]) {
      fail("3 " ft[1] " " ft[2], ft[1] " (" la ") includes " ft[2] " (" lb "), a higher layer" where)
      continue
    }
    if (la != lb || a == b) continue
    if (!((a, b) in example)) {
      example[a, b] = ft[1] " includes " ft[2] where
      succ[a, ++nsucc[a]] = b
      node[a] = node[b] = 1
    }
  }
  # Folders in a fixed order, so that the report is the same every time.
  nn = 0
  for (v in node) names[++nn] = v
  for (i = 2; i <= nn; i++) { v = names[i]; for (j = i - 1; j >= 1 && names[j] > v; j--) names[j + 1] = names[j]; names[j + 1] = v }
  for (i = 1; i <= nn; i++) if (!(names[i] in index_of)) connect(names[i])
  nk = split(known, kf, " ")
  known_seen = 0
  for (i = 1; i <= nn; i++) {
    v = names[i]; c = comp[v]
    if (size[c] < 2 || (c in reported)) continue
    reported[c] = 1
    members = ""; cnt = 0
    for (j = 1; j <= nn; j++) if (comp[names[j]] == c) { members = members (cnt++ ? " " : "") names[j] }
    if (nk > 0 && cnt == nk) {
      all_known = 1
      for (j = 1; j <= nk; j++) if (!(kf[j] in node) || comp[kf[j]] != c) all_known = 0
      if (all_known) { known_seen = 1; continue }
    }
    nsteps = 0
    path = circle(v)
    fail("4 " v, "folders of one layer include each other in a circle: " path)
    x = v
    for (j = nsteps; j >= 1; j--) { y = (j > 1 ? steps[j - 1] : v); say("4 " v, "  " example[steps[j], y]) }
    if (cnt > nsteps) say("4 " v, "  (all of these are on circles with each other: " members ")")
  }
  if (nk > 0 && !known_seen)
    fail("5", "KNOWN_CYCLES allows a circle between " known ", but they form none now: empty KNOWN_CYCLES in scripts/check_layers.sh")
  if (!bad) say("6", "check_layers: " units " units, " nedges " include edges in src/; every include runs downwards (" layers ") and no folders of one layer form a circle")
  exit bad
}
' >"$tmp/report" || status=$?
tab=$(printf '\t')
LC_ALL=C sort -s -t "$tab" -k1,1 "$tmp/report" | cut -f2-
exit "$status"
