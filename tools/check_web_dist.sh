#!/bin/bash
# The committed console (src/web/dist) is what web/ builds, byte for byte:
# builds web/ into a temporary folder and compares. Skipped (77) when the
# front end's npm packages are not installed (make deps).
set -euo pipefail
root=$1
[ -d "$root/web/node_modules/codejar" ] || { echo "web/node_modules missing (make deps)"; exit 77; }
command -v node >/dev/null || { echo "node missing"; exit 77; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
node "$root/web/build.mjs" "$tmp/dist"
if ! diff -r "$root/src/web/dist" "$tmp/dist"; then
  echo "src/web/dist is not what web/ builds: run 'make web' and commit src/web/dist" >&2
  exit 1
fi
