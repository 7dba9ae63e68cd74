#!/bin/sh
# Refuses every include of "src/<package>/..." that the including file's
# target does not declare, and every include of a package in a higher layer
# than the including file's (cmake/layers.txt); the declarations come from
# the DEPS of each target (see cmake/quorvane.cmake), written into
# layering.txt at configure time.
#
#   check_layering.sh <source dir> <build dir>/layering.txt
set -eu
src_dir=$1
manifest=$2
list=$(mktemp)
trap 'rm -f "$list"' EXIT
cd "$src_dir"
find src bench fuzz -type f \( -name '*.cc' -o -name '*.h' -o -name '*.inc' \) \
  2>/dev/null | LC_ALL=C sort >"$list"
awk -v list="$list" -v layers=cmake/layers.txt -f cmake/check_layering.awk \
  "$manifest"
