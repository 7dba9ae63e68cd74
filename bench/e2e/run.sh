#!/bin/bash
# End-to-end load run of the whole service (`make bench-e2e`): 100-event
# pushes in the event-collector form over 16 connections to the ingest
# listener of a fresh service whose journal syncs every commit, while the
# engine delivers to a loopback gateway sink.
#
#   bench/e2e/run.sh [build dir]       (default build/release)
#
# Settings (environment): DURATION seconds of load (20), CONNECTIONS (16),
# DRAIN seconds to wait for delivery after the load (60), DELIVERY_BOUND
# seconds after the load within which every answered record must have
# reached the sink, else the run fails (5), QUEUE_BYTES the
# flow's queue quota (8 GiB; empty for the service's default of 1 GiB, which
# a 20 s run fills, since delivery drains more slowly than intake fills, and
# which is then answered 503),
# THREADS of wrk (4), SCRIPT=grok to run a five-statement script (grok,
# cast, set_tag, add_key, drop_key) over every logging record of the flow,
# PERF_DATA=<file> to record the service with
# `perf record -g` while the load runs, PERF_DRAIN_DATA=<file> the same
# while the drain after it runs, KEEP=1 to keep the temporary
# directory (data, logs).
#
# Prints requests/s, the latency percentiles, the service's peak and
# current resident memory at the end, the points the sink received against
# the records the service acknowledged (during the load, as a rate beside
# the accepted records/s; from the start of the load to the last one; and
# the time after the load until all had arrived), the service's CPU per
# delivered record, and the raw latency of a 4 KiB append with fdatasync on
# the same disk.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build/release}
program=$build/src/cmd/quorvane/quorvane
sink=$build/bench/e2e/quorvane_gateway_sink
sync_probe=$build/bench/e2e/quorvane_sync_latency
duration=${DURATION:-20}
connections=${CONNECTIONS:-16}
QUEUE_BYTES=${QUEUE_BYTES-8589934592}
threads=${THREADS:-4}
script=${SCRIPT:-}

# The flow's scripts, as the "pipelines" member of the flow (JSON).
case $script in
  "") pipelines= ;;
  grok)
    # The message of every event is "GET /api/v1/items/<n> completed".
    pipelines='"pipelines":{"logging":"grok(_, \"%{WORD:method} %{URIPATH:path} %{WORD:outcome}\")\ncast(latency_ms, \"float\")\nset_tag(level)\nadd_key(pipeline, \"bench\")\ndrop_key(user)\n"},' ;;
  *) echo "bench-e2e: SCRIPT is empty or grok, not $script" >&2; exit 1 ;;
esac

for f in "$program" "$sink" "$sync_probe"; do
  [ -x "$f" ] || { echo "bench-e2e: $f is missing; build it first" >&2; exit 1; }
done
command -v wrk >/dev/null || { echo "bench-e2e: wrk is missing (make deps)" >&2; exit 1; }

tmp=$(mktemp -d /tmp/quorvane-e2e-XXXXXX)
service_pid=
sink_pid=

stop() {
  # Only the processes this script started, by their IDs.
  if [ -n "$service_pid" ] && kill -0 "$service_pid" 2>/dev/null; then
    kill -TERM "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  if [ -n "$sink_pid" ] && kill -0 "$sink_pid" 2>/dev/null; then
    kill -TERM "$sink_pid" 2>/dev/null || true
    wait "$sink_pid" 2>/dev/null || true
  fi
  service_pid=
  sink_pid=
}
cleanup() {
  stop
  if [ "${KEEP:-0}" = 1 ]; then
    echo "bench-e2e: kept $tmp"
  else
    rm -rf "$tmp"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
  echo "bench-e2e: $*" >&2
  if [ -f "$tmp/service.log" ]; then
    echo "--- service log (last lines)" >&2
    tail -n 20 "$tmp/service.log" >&2
  fi
  exit 1
}

# A loopback port nothing listens on at the moment.
free_port() {
  local p
  for _ in $(seq 100); do
    p=$((20000 + RANDOM % 40000))
    if [ -z "$(ss -Htln "sport = :$p")" ]; then
      echo "$p"
      return
    fi
  done
  fail "no free port found"
}

# --- the gateway sink
"$sink" 127.0.0.1:0 "$tmp/sink.addr" >"$tmp/sink.out" 2>"$tmp/sink.log" &
sink_pid=$!
for _ in $(seq 100); do [ -f "$tmp/sink.addr" ] && break; sleep 0.05; done
[ -f "$tmp/sink.addr" ] || fail "the gateway sink did not start"
sink_addr=$(<"$tmp/sink.addr")

# --- the service
admin=127.0.0.1:$(free_port)
ingest=127.0.0.1:$(free_port)
password=$(head -c 18 /dev/urandom | base64 | tr '+/' '-_')
mkdir -p "$tmp/data"
QUORVANE_ADMIN_PASSWORD=$password "$program" -data-dir "$tmp/data" \
  -admin-listen "$admin" -ingest-listen "$ingest" 2>"$tmp/service.log" &
service_pid=$!

for _ in $(seq 200); do
  curl -fs -o /dev/null "http://$admin/healthz" && break
  kill -0 "$service_pid" 2>/dev/null || fail "the service exited"
  sleep 0.05
done

api() {  # method path [body]
  local out
  out=$(curl -sS -w '\n%{http_code}' -b "$tmp/cookies" -X "$1" \
    -H "X-CSRF-Token: $csrf" -H 'Content-Type: application/json' \
    ${3:+--data-binary "$3"} "http://$admin$2") || fail "$1 $2: no answer"
  local status=${out##*$'\n'}
  [ "${status:0:1}" = 2 ] || fail "$1 $2: $status ${out%$'\n'*}"
}

csrf=$(curl -fsS -c "$tmp/cookies" -H 'Content-Type: application/json' \
  --data-binary "{\"password\":\"$password\"}" "http://$admin/api/v1/login" |
  sed -n 's/.*"csrf":"\([0-9a-f]*\)".*/\1/p')
[ -n "$csrf" ] || fail "login failed"

flow=bench
token=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
api PUT /api/v1/destinations/gw \
  "{\"name\":\"sink\",\"url\":\"http://$sink_addr\",\"token\":\"sink-token\"}"
api PUT /api/v1/flows/$flow \
  "{\"name\":\"bench\",\"source\":{\"type\":\"splunk_hec\",\"config\":{\"token\":\"$token\"}},\"destination_id\":\"gw\",$pipelines${QUEUE_BYTES:+\"queue_bytes\":$QUEUE_BYTES,}\"revision\":0}"
api POST /api/v1/flows/$flow/publish

# Running once an empty push (no records) is accepted.
url=http://$ingest/ingest/$flow/services/collector/event
running=
for _ in $(seq 300); do
  status=$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Splunk $token" \
    --data-binary '' "$url" || true)
  if [ "$status" = 200 ]; then running=1; break; fi
  sleep 0.1
done
[ -n "$running" ] || fail "the flow did not start (last answer $status)"

# --- load
echo "bench-e2e: $connections connections, $threads wrk threads, ${duration}s, script ${script:-none}; load average $(cut -d' ' -f1-3 /proc/loadavg)"
# utime + stime of the service, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$service_pid/stat"; }
sink_points() {
  local n
  n=$(curl -fs "http://$sink_addr/count" | sed -n 's/.*"points":\([0-9]*\).*/\1/p')
  echo "${n:-0}"
}
delivery_bound=${DELIVERY_BOUND:-5}
ticks_before=$(cpu_ticks)
points_before=$(sink_points)
load_start=$(date +%s.%N)
if [ -n "${PERF_DATA:-}" ]; then
  perf record ${PERF_ARGS:--g} -o "$PERF_DATA" -p "$service_pid" -- sleep "$duration" \
    >"$tmp/perf.log" 2>&1 &
  perf_pid=$!
fi
QUORVANE_FLOW=$flow QUORVANE_TOKEN=$token \
  wrk -t"$threads" -c"$connections" -d"${duration}s" --latency \
  -s "$here/hec_push.lua" "http://$ingest" >"$tmp/wrk.out" 2>&1 ||
  fail "wrk failed: $(cat "$tmp/wrk.out")"
ticks_after=$(cpu_ticks)
load_end=$(date +%s.%N)
points_load=$(( $(sink_points) - points_before ))
if [ -n "${PERF_DATA:-}" ]; then wait "$perf_pid" || true; fi
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

requests=$(awk '/requests in/ {print $1}' "$tmp/wrk.out")
non2xx=$(awk '/Non-2xx/ {print $NF}' "$tmp/wrk.out")
errors=$(grep -E '^ +Socket errors' "$tmp/wrk.out" || true)
rps=$(awk '/^Requests\/sec/ {print $2}' "$tmp/wrk.out")
p50=$(awk '$1 == "50%" {print $2}' "$tmp/wrk.out")
p99=$(awk '$1 == "99%" {print $2}' "$tmp/wrk.out")
answered=$(( (requests - ${non2xx:-0}) * 100 ))
# Refusals (a full queue answers 503 at once) would flatter the rate.
elapsed=$(awk '/requests in/ {sub(/s,$/, "", $4); print $4}' "$tmp/wrk.out")
accepted_rps=$(awk -v n=$((requests - ${non2xx:-0})) -v t="$elapsed" \
  'BEGIN {printf "%.2f", (t > 0 ? n / t : 0)}')
cpu=$(awk -v t=$((ticks_after - ticks_before)) -v hz="$(getconf CLK_TCK)" \
  -v d="$duration" -v n="$requests" \
  'BEGIN {printf "%.2f cores, %.0f us per request", t / hz / d, n ? t / hz / n * 1e6 : 0}')

# What the engine still has to deliver arrives after the load ends: wait
# for it up to DRAIN seconds (60), or until nothing arrives for 10 s.
if [ -n "${PERF_DRAIN_DATA:-}" ]; then
  perf record ${PERF_ARGS:--g} -o "$PERF_DRAIN_DATA" -p "$service_pid" \
    >"$tmp/perf-drain.log" 2>&1 &
  perf_drain_pid=$!
fi
points=0
drain_start=$SECONDS
progress_at=$SECONDS
last_point_at=$(date +%s.%N)
while [ $((SECONDS - drain_start)) -lt "${DRAIN:-60}" ]; do
  now=$(curl -fs "http://$sink_addr/count" | sed -n 's/.*"points":\([0-9]*\).*/\1/p')
  now=${now:-0}
  [ "$now" -ge "$answered" ] && { points=$now; last_point_at=$(date +%s.%N); break; }
  if [ "$now" != "$points" ]; then
    progress_at=$SECONDS
    last_point_at=$(date +%s.%N)
  fi
  [ $((SECONDS - progress_at)) -ge 10 ] && break
  points=$now
  sleep 0.2
done
[ "$points" -ge "$answered" ] || points=$(sink_points)
drain_seconds=$(awk -v a="$load_end" -v b="$(date +%s.%N)" 'BEGIN {printf "%.1f", b - a}')
delivered_rate=$(awk -v n="$points" -v a="$load_start" -v b="$last_point_at" \
  'BEGIN {printf "%.0f", (b > a ? n / (b - a) : 0)}')
sink_count=$(curl -fs "http://$sink_addr/count" || echo '?')
ticks_drained=$(cpu_ticks)
if [ -n "${PERF_DRAIN_DATA:-}" ]; then
  kill -INT "$perf_drain_pid" 2>/dev/null || true
  wait "$perf_drain_pid" || true
fi
delivered_rps=$(awk -v n="$points_load" -v t="$elapsed" \
  'BEGIN {printf "%.0f", (t > 0 ? n / t : 0)}')
delivery_share=$(awk -v d="$delivered_rps" -v a="$accepted_rps" \
  'BEGIN {printf "%.2f", (a > 0 ? d / a / 100 : 0)}')
cpu_per_point=$(awk -v t=$((ticks_drained - ticks_before)) \
  -v hz="$(getconf CLK_TCK)" -v n="$points" \
  'BEGIN {printf "%.1f us", n ? t / hz / n * 1e6 : 0}')

# The service's own counters of the flow: wrk leaves uncounted the requests
# still in flight when it stops, which the service may have accepted and
# delivered, so the sink may count more than wrk saw answered.
flow_stats=$(curl -fsS -b "$tmp/cookies" \
  "http://$admin/api/v1/flows/$flow/observe" 2>/dev/null |
  sed -n 's/.*"stats":{\([^}]*\)}.*/\1/p' |
  tr ',' '\n' | sed -n 's/^"\(received\|sent\|pending\|failed\)":/\1 /p' |
  tr '\n' ' ' || true)
hwm=$(awk '/^VmHWM/ {print $2, $3}' "/proc/$service_pid/status")
rss=$(awk '/^VmRSS/ {print $2, $3}' "/proc/$service_pid/status")
stop
sync_line=$("$sync_probe" "$tmp/data" 300)

echo
sed -n '/Thread Stats/,/Transfer\/sec/p' "$tmp/wrk.out"
echo
printf '%-22s %s\n' \
  "requests/s" "$rps (answered 2xx: $accepted_rps)" \
  "p50 latency" "$p50" \
  "p99 latency" "$p99" \
  "requests" "$requests (non-2xx: ${non2xx:-0})" \
  "service CPU" "$cpu" \
  "service VmHWM" "$hwm" \
  "service VmRSS" "$rss" \
  "records answered" "$answered" \
  "delivered in load" "$points_load points, $delivered_rps points/s ($delivery_share of accepted records/s)" \
  "points delivered" "$points (sink: $sink_count), ${drain_seconds}s after the load" \
  "flow counters" "${flow_stats:-?}(the service's own)" \
  "CPU per delivered" "$cpu_per_point (service, load and drain)" \
  "delivered points/s" "$delivered_rate (load start to last point)" \
  "disk" "$sync_line" \
  "load average after" "$load_after"
[ -n "$errors" ] && echo "wrk:$errors"
grep "^status " "$tmp/wrk.out" || true
if [ "$points" -lt "$answered" ]; then
  echo "bench-e2e: FAIL: $points of $answered answered records delivered, ${drain_seconds}s after the load (bound ${delivery_bound}s)" >&2
  exit 1
fi
if awk -v d="$drain_seconds" -v b="$delivery_bound" 'BEGIN {exit !(d > b)}'; then
  echo "bench-e2e: FAIL: every answered record arrived ${drain_seconds}s after the load, beyond the bound of ${delivery_bound}s" >&2
  exit 1
fi
echo "bench-e2e: every answered record arrived ${drain_seconds}s after the load (bound ${delivery_bound}s)"
