#!/bin/bash
# Starts the service for local use (`make run`): the server role with its
# local worker, both listeners on 127.0.0.1, on the data directory given.
#
#   tools/run.sh <program> <data dir> [options...]
#
# The service takes its first administrator password from
# QUORVANE_ADMIN_PASSWORD and refuses a first start without one. So that
# `make run` needs no setting, a first start without the variable gets a
# random password, kept in <data dir>/admin-password (readable only by its
# owner) and used again by later runs; the password itself is never
# printed.
set -euo pipefail

program=$1
data=$2
shift 2

mkdir -p "$data"
password_file=$data/admin-password

if [ -z "${QUORVANE_ADMIN_PASSWORD:-}" ]; then
  if [ -f "$password_file" ]; then
    echo "quorvane: the administrator password is in $password_file"
    QUORVANE_ADMIN_PASSWORD=$(<"$password_file")
    export QUORVANE_ADMIN_PASSWORD
  elif [ ! -e "$data/manager" ]; then
    # 24 characters from 18 random bytes; the service wants at least 12.
    (umask 077 && head -c 18 /dev/urandom | base64 | tr '+/' '-_' >"$password_file")
    echo "quorvane: first start; the administrator password is in $password_file (readable only by you)"
    QUORVANE_ADMIN_PASSWORD=$(<"$password_file")
    export QUORVANE_ADMIN_PASSWORD
  fi
fi

exec "$program" -data-dir "$data" "$@"
