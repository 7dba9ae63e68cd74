#!/bin/bash
# Checks tools/run.sh, the password step of `make run`, with a stand-in
# program that prints what it was given.
#
#   tools/run_test.sh <checkout>
set -euo pipefail

checkout=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/program" <<'PROGRAM'
#!/bin/bash
echo "args: $*"
echo "password: ${QUORVANE_ADMIN_PASSWORD-<unset>}"
PROGRAM
chmod +x "$work/program"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
# tools/run.sh over the stand-in, without QUORVANE_ADMIN_PASSWORD.
run() {
  env -u QUORVANE_ADMIN_PASSWORD "$checkout/tools/run.sh" "$work/program" "$@"
}

# First start without the variable: a random password, kept for the owner
# only, handed to the program and never printed.
data=$work/data
out=$(run $data -role server)
file=$data/admin-password
[ -f "$file" ] || fail "no password file"
[ "$(stat -c %a "$file")" = 600 ] || fail "mode $(stat -c %a "$file")"
password=$(<"$file")
[ ${#password} -ge 12 ] || fail "password of ${#password} characters"
grep -qx "args: -data-dir $data -role server" <<<"$out" || fail "args: $out"
grep -qx "password: $password" <<<"$out" || fail "not handed over: $out"
grep -q "is in $file" <<<"$out" || fail "location not said: $out"
[ "$(grep -c -- "$password" <<<"$out")" = 1 ] || fail "password printed: $out"

# Later starts read it again.
mkdir -p "$data/manager"
out=$(run $data)
grep -qx "password: $password" <<<"$out" || fail "not reused: $out"

# A set variable wins and nothing is written.
data2=$work/data2
out=$(QUORVANE_ADMIN_PASSWORD=given-password-123 \
  "$checkout/tools/run.sh" "$work/program" "$data2")
grep -qx "password: given-password-123" <<<"$out" || fail "variable: $out"
[ ! -e "$data2/admin-password" ] || fail "file written with the variable set"

# A directory started before without a kept password gets none: the stored
# administrator hash holds.
data3=$work/data3
mkdir -p "$data3/manager"
out=$(run $data3)
grep -qx "password: <unset>" <<<"$out" || fail "existing directory: $out"
[ ! -e "$data3/admin-password" ] || fail "file written for an existing directory"

echo "ok"
