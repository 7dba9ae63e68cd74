#!/bin/sh
# Clang's thread-safety analysis over every .cc file under src/, parsing only
# (-fsyntax-only), with the flags the file is built with in this build
# (compile_commands.json), -Werror included: clang must accept what g++
# accepts. Every file is preprocessed; only those whose preprocessed text
# holds a thread-safety attribute (from any header) are parsed, since the
# analysis finds nothing in the others. cmake/check_thread_safety_test.sh
# shows that it still fails on a violation.
#
# The files are checked by a small ninja build in <build dir>/thread_safety,
# so they run in parallel and a file is checked again only when it, a header
# it includes or its flags change. A pass is also remembered by the hash of
# clang's version, the flags (source folder masked) and the preprocessed
# file, in $QUORVANE_TSA_CACHE (default ~/.cache/quorvane/thread-safety), so
# that a fresh clone of unchanged code preprocesses instead of parsing.
#
#   check_thread_safety.sh <source dir> <compile_commands.json> <clang++> <jobs>
#
# <jobs> is capped at the number of cores.
set -eu

if [ "${1:-}" = "--one" ]; then
  # One file: the job file holds the compile folder, then the command; the
  # stamp is written on success, with its depfile beside it.
  job=$2
  case $3 in
    /*) stamp=$3 ;;
    *) stamp=$(pwd)/$3 ;;
  esac
  dir=$(sed -n 1p "$job")
  cmd=$(sed -n 2p "$job")
  cd "$dir"
  eval "set -- $cmd"
  shift  # the compiler
  skip=0
  for arg do
    shift
    if [ "$skip" = 1 ]; then skip=0; continue; fi
    case $arg in
      -o) skip=1; continue ;;
      -c) continue ;;
      -fsanitize*|-fno-sanitize*) continue ;;  # no code is made
      # g++'s precompiled header (cmake/quorvane.cmake) is no use to clang,
      # and without it a file must include what it uses.
      -include)
        case $1 in *cmake_pch.hxx) skip=1; continue ;; esac ;;
      -Winvalid-pch|-fpch-preprocess) continue ;;
    esac
    set -- "$@" "$arg"
  done
  set -- "$@" -Wthread-safety -Wthread-safety-beta -Werror=thread-safety \
    -Werror=thread-safety-beta -Wno-unknown-warning-option
  deps="-MD -MF $stamp.d -MT $stamp"
  # The analysis has nothing to check in a unit that declares no capability
  # and uses no thread-safety attribute: such a unit passes once it
  # preprocesses, and only the others are parsed. The test is on the
  # preprocessed text, so an attribute that reaches the unit through any
  # header, ours or a library's, counts.
  pre=$stamp.i
  # shellcheck disable=SC2086
  "$TSA_CLANG" "$@" -E -P $deps -o "$pre"
  annotated=1
  grep -q -E "$TSA_ATTRIBUTES" "$pre" || annotated=0
  key=""
  if [ -n "$TSA_CACHE" ]; then
    key=$({ echo "$TSA_CLANG_VERSION"
            printf '%s\n' "$@" | sed "s|$TSA_SRC|@SRC@|g"
            cat "$pre"; } | sha256sum | cut -c1-64)
  fi
  rm -f "$pre"
  if [ "$annotated" = 0 ]; then
    [ -z "$key" ] || : >"$TSA_CACHE/$key"
    : >"$stamp"
    exit 0
  fi
  if [ -n "$key" ] && [ -e "$TSA_CACHE/$key" ]; then
    touch "$TSA_CACHE/$key"
    : >"$stamp"
    exit 0
  fi
  "$TSA_CLANG" "$@" -fsyntax-only
  [ -z "$key" ] || : >"$TSA_CACHE/$key"
  : >"$stamp"
  exit 0
fi

src_dir=$1
commands=$2
clang=$3
jobs=$4
cores=$(nproc 2>/dev/null || echo 1)
[ "$jobs" -le "$cores" ] || jobs=$cores
if [ -z "$clang" ] || ! command -v "$clang" >/dev/null 2>&1; then
  echo "thread-safety: clang++ is not installed (make deps installs it)" >&2
  exit 1
fi
cache=${QUORVANE_TSA_CACHE-${XDG_CACHE_HOME:-$HOME/.cache}/quorvane/thread-safety}
[ -z "$cache" ] || mkdir -p "$cache" 2>/dev/null || cache=""
# Passes not seen for a month are forgotten.
[ -z "$cache" ] || find "$cache" -type f -mtime +30 -exec rm -f {} + 2>/dev/null || :
out=$(dirname "$commands")/thread_safety
mkdir -p "$out/jobs"
script=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")

# compile_commands.json as CMake writes it: one member per line. A job file
# is rewritten only when its command changes, so that ninja sees the change.
awk -v src="$src_dir/" -v out="$out" -v script="$script" '
  function unjson(s,    r, i, c) {
    r = ""
    for (i = 1; i <= length(s); i++) {
      c = substr(s, i, 1)
      if (c == "\\") {
        i++
        c = substr(s, i, 1)
        if (c == "n") c = "\n"
        if (c == "t") c = "\t"
      }
      r = r c
    }
    return r
  }
  function value(line) {
    sub(/^[ \t]*"[a-z]+"[ \t]*:[ \t]*"/, "", line)
    sub(/"[ \t]*,?[ \t]*$/, "", line)
    return unjson(line)
  }
  BEGIN {
    ninja = out "/build.ninja.new"
    print "rule tsa" > ninja
    print "  command = sh " script " --one $job $out" > ninja
    print "  depfile = $out.d" > ninja
    print "  deps = gcc" > ninja
    print "  description = clang thread-safety $in" > ninja
  }
  /^[ \t]*"directory"[ \t]*:/ { dir = value($0) }
  /^[ \t]*"command"[ \t]*:/ { cmd = value($0) }
  /^[ \t]*"file"[ \t]*:/ { file = value($0) }
  # The command of `file` alone, made from the command of the unit that
  # compiles it (itself or a unity file that includes it).
  function add(file, unit, cmd,    rel, name, job, old, l1, l2, at) {
    if (index(file, src "src/") != 1 || file !~ /\.cc$/ || (file in seen)) {
      return
    }
    seen[file] = 1
    at = index(cmd, unit)
    if (at > 0) {
      cmd = substr(cmd, 1, at - 1) file substr(cmd, at + length(unit))
    }
    rel = substr(file, length(src) + 1)
    name = rel
    gsub(/\//, "_", name)
    job = out "/jobs/" name
    old = ""
    if ((getline l1 < job) > 0 && (getline l2 < job) > 0) old = l1 "\n" l2
    close(job)
    if (old != dir "\n" cmd) {
      print dir > job
      print cmd > job
      close(job)
    }
    print "build " name ".ok: tsa " file " | " job > ninja
    print "  job = " job > ninja
  }
  /^[ \t]*}/ {
    if (file ~ /\/Unity\/unity_[0-9]+_cxx\.cxx$/) {
      # A unity build file (cmake/quorvane.cmake): one #include "<file>"
      # a line.
      while ((getline line < file) > 0) {
        if (line ~ /^#include "/) {
          sub(/^#include "/, "", line)
          sub(/".*$/, "", line)
          add(line, file, cmd)
        }
      }
      close(file)
    } else {
      add(file, file, cmd)
    }
    dir = cmd = file = ""
  }
' "$commands"
mv "$out/build.ninja.new" "$out/build.ninja"
if ! grep -q '^build ' "$out/build.ninja"; then
  echo "thread-safety: no .cc file of src/ in $commands" >&2
  exit 1
fi

TSA_CLANG_VERSION=$("$clang" --version | head -n 1)
# The thread-safety attributes, current and old spellings, inside an
# attribute list: a preprocessed unit without any has nothing to analyse.
TSA_ATTRIBUTES='(__attribute__|\[\[)[^;{]*\b_*(capability|shared_capability|lockable|scoped_lockable|guarded_by|pt_guarded_by|guarded_var|pt_guarded_var|acquired_before|acquired_after|requires_capability|requires_shared_capability|exclusive_locks_required|shared_locks_required|acquire_capability|acquire_shared_capability|exclusive_lock_function|shared_lock_function|release_capability|release_shared_capability|release_generic_capability|unlock_function|try_acquire_capability|try_acquire_shared_capability|exclusive_trylock_function|shared_trylock_function|locks_excluded|lock_returned|assert_capability|assert_shared_capability|assert_exclusive_lock|assert_shared_lock|no_thread_safety_analysis)_*\b'
export TSA_CLANG="$clang" TSA_CLANG_VERSION TSA_CACHE="$cache" TSA_SRC="$src_dir" TSA_ATTRIBUTES
exec ninja -C "$out" -j "$jobs" -k 0
