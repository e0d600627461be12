#!/bin/sh
# The public header compiles as every dialect a host may use (C89, C99, C11,
# C++98, C++11, C++20) without a warning, and the README's C example
# compiles as C89.
# Usage: scripts/check_header_dialects.sh SOURCE_DIR BUILD_DIR
set -eu
src=$1 build=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
inc="-I$src/include -I$build/include"
printf '#include <kelvra4image.h>\nint main(void) { TConvertParams p = K4I_DEFAULT_PARAMS; K4IConvertOptions o = K4I_DEFAULT_OPTIONS; return p.JpegQuality + (int)o.StructSize == 0; }\n' > "$tmp/h.c"
cp "$tmp/h.c" "$tmp/h.cpp"
for std in c89 c99 c11; do
  cc -std=$std -pedantic-errors -Wall -Wextra -Werror $inc -c "$tmp/h.c" -o "$tmp/h.o" || { echo "header fails as $std" >&2; exit 1; }
done
for std in c++98 c++03 c++11 c++20; do
  c++ -std=$std -pedantic-errors -Wall -Wextra -Werror $inc -c "$tmp/h.cpp" -o "$tmp/h.o" || { echo "header fails as $std" >&2; exit 1; }
done
awk '/^```c$/ {n++; if (n == 2) {on = 1; next}} /^```$/ {on = 0} on' "$src/README.md" > "$tmp/host.c"
grep -q ConvertFilesWithImageIE "$tmp/host.c"
cc -std=c89 -pedantic-errors -Wall -Wextra -Werror $inc -c "$tmp/host.c" -o "$tmp/host.o" || { echo "the README's example fails as C89" >&2; exit 1; }
echo "header dialects passed"
