#!/bin/bash
# The console's main script under load (`make bench-console`): wrk asks
# the release program's management listener for it with gzip accepted, then
# asks Debian's nginx serving the same dist/ with gzip_static, in the same
# run, with the same connections and threads. Prints both rates and their
# ratio; fails when the program serves less than MIN_RATIO (0.7) of nginx.
#
#   bench/console/run.sh [build dir]       (default build/release)
#
# Settings (environment): DURATION seconds per server (10), CONNECTIONS
# (32), THREADS of wrk (2), KEEP=1 keeps the temporary directory.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-build/release}
program=$build/src/cmd/quorvane/quorvane
duration=${DURATION:-10}
connections=${CONNECTIONS:-32}
threads=${THREADS:-2}
min_ratio=${MIN_RATIO:-0.7}
NGINX_WORKERS=${NGINX_WORKERS:-auto}

[ -x "$program" ] || { echo "bench-console: $program is missing; build it first" >&2; exit 1; }
for c in wrk nginx curl; do
  command -v $c >/dev/null || [ -x /usr/sbin/$c ] ||
    { echo "bench-console: $c is missing (make deps)" >&2; exit 1; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

tmp=$(mktemp -d /tmp/quorvane-console-XXXXXX)
service_pid=
nginx_pid=
cleanup() {
  [ -n "$service_pid" ] && kill -TERM "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill -TERM "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  if [ "${KEEP:-}" = 1 ]; then echo "kept $tmp"; else rm -rf "$tmp"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
  local p
  for _ in $(seq 100); do
    p=$((20000 + RANDOM % 40000))
    if [ -z "$(ss -Htln "sport = :$p")" ]; then echo "$p"; return; fi
  done
  echo "bench-console: no free port" >&2; exit 1
}

# nginx's copy of dist/ with the twins the program makes at build time
# (the strongest gzip level, no name or time in the header).
cp -r "$root/src/web/dist" "$tmp/dist"
# nginx's workers run as an unprivileged user.
chmod -R a+rX "$tmp"
find "$tmp/dist" -type f \( -name '*.js' -o -name '*.css' \) -exec gzip -9 -n -k {} \;
script=$(grep -o 'assets/app-[0-9a-f]*\.js' "$tmp/dist/index.html")

# --- nginx, one worker process per core as it ships, in the foreground
nginx_port=$(free_port)
mkdir -p "$tmp/nginx"
cat >"$tmp/nginx/nginx.conf" <<CONF
daemon off;
worker_processes ${NGINX_WORKERS};
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  types { text/javascript js; text/css css; text/html html; }
  server {
    listen 127.0.0.1:$nginx_port;
    root $tmp/dist;
    gzip_static on;
    gzip_vary on;
  }
}
CONF
"$nginx_bin" -c "$tmp/nginx/nginx.conf" -p "$tmp/nginx" &
nginx_pid=$!

# --- the program
admin=127.0.0.1:$(free_port)
ingest=127.0.0.1:$(free_port)
mkdir -p "$tmp/data"
QUORVANE_ADMIN_PASSWORD=$(head -c 18 /dev/urandom | base64) "$program" \
  -data-dir "$tmp/data" -admin-listen "$admin" -ingest-listen "$ingest" \
  2>"$tmp/service.log" &
service_pid=$!

for url in "http://$admin/$script" "http://127.0.0.1:$nginx_port/$script"; do
  for _ in $(seq 200); do
    curl -fs -o /dev/null "$url" && break
    sleep 0.05
  done
  enc=$(curl -fsS -o /dev/null -D - -H 'Accept-Encoding: gzip' "$url" | tr -d '\r' |
        sed -n 's/^[Cc]ontent-[Ee]ncoding: //p')
  [ "$enc" = gzip ] || { echo "bench-console: $url is not served gzip-coded" >&2; exit 1; }
done

rate() {  # url
  wrk -t "$threads" -c "$connections" -d "${duration}s" \
      -H 'Accept-Encoding: gzip' "$1" | tee -a "$tmp/wrk.txt" |
    awk '/^Requests\/sec:/ {print $2}'
}
echo "== main script $script, gzip accepted, $connections connections, ${duration}s each"
ours=$(rate "http://$admin/$script")
theirs=$(rate "http://127.0.0.1:$nginx_port/$script")
ratio=$(awk -v a="$ours" -v b="$theirs" 'BEGIN {printf "%.2f", a / b}')
echo "quorvane: $ours requests/s"
echo "nginx:    $theirs requests/s"
echo "ratio:    $ratio (at least $min_ratio)"
awk -v r="$ratio" -v m="$min_ratio" 'BEGIN {exit !(r >= m)}' ||
  { echo "bench-console: below $min_ratio of nginx" >&2; exit 1; }
