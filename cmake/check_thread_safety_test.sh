#!/bin/bash
# Checks that cmake/check_thread_safety.sh fails on real violations, both
# in a file that uses the annotations itself and in one that only reaches
# them through a header it includes, and passes correct and unannotated
# files.
#
#   cmake/check_thread_safety_test.sh <checkout> <clang++>
set -euo pipefail

checkout=$1
clang=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src" "$work/build"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

cat >"$work/src/counter.h" <<'CODE'
#pragma once
#include "src/base/mutex.h"
#include "src/base/thread_annotations.h"

struct Counter {
  quorvane::base::Mutex mu;
  int value QV_GUARDED_BY(mu) = 0;
};
CODE
cat >"$work/src/bad.cc" <<'CODE'
#include "src/base/mutex.h"
#include "src/base/thread_annotations.h"

class Box {
 public:
  int Get() { return value_; }  // read without the lock

 private:
  quorvane::base::Mutex mu_;
  int value_ QV_GUARDED_BY(mu_) = 0;
};

int Use() { return Box().Get(); }
CODE
cat >"$work/src/header_bad.cc" <<'CODE'
#include "src/counter.h"

int Read(Counter& c) { return c.value; }
CODE
cat >"$work/src/good.cc" <<'CODE'
#include "src/counter.h"

int Read(Counter& c) {
  quorvane::base::MutexLock l(&c.mu);
  return c.value;
}
CODE
cat >"$work/src/plain.cc" <<'CODE'
#include <string>

std::string Plain() { return "plain"; }
CODE

{
  echo "["
  sep=""
  for f in bad header_bad good plain; do
    printf '%s{\n' "$sep"
    printf '  "directory": "%s",\n' "$work/build"
    printf '  "command": "c++ -I%s -I%s -std=c++20 -Wall -Werror -o %s.o -c %s",\n' \
      "$checkout" "$work" "$f" "$work/src/$f.cc"
    printf '  "file": "%s"\n' "$work/src/$f.cc"
    printf '}'
    sep=","
  done
  echo
  echo "]"
} >"$work/build/compile_commands.json"

check() {
  QUORVANE_TSA_CACHE= sh "$checkout/cmake/check_thread_safety.sh" "$work" \
    "$work/build/compile_commands.json" "$clang" 2 2>&1
}

# The failed units are those ninja names after FAILED.
failed() {
  grep -o 'FAILED: src_[a-z_]*\.cc\.ok' <<<"$1" | sed 's/^FAILED: //' | sort | tr '\n' ' '
}

if out=$(check); then fail "passed with two violations: $out"; fi
[ "$(failed "$out")" = "src_bad.cc.ok src_header_bad.cc.ok " ] ||
  fail "failed units: $(failed "$out"); output: $out"
grep -q "requires holding mutex 'mu_'" <<<"$out" || fail "no diagnostic: $out"
grep -q "requires holding mutex 'c.mu'" <<<"$out" || fail "no diagnostic: $out"

# Mended, the file is checked again and passes; the other violation stays.
cat >"$work/src/header_bad.cc" <<'CODE'
#include "src/counter.h"

int Read(Counter& c) {
  quorvane::base::MutexLock l(&c.mu);
  return c.value;
}
CODE
if out=$(check); then fail "passed with a violation: $out"; fi
[ "$(failed "$out")" = "src_bad.cc.ok " ] ||
  fail "failed units: $(failed "$out"); output: $out"
echo "ok"
