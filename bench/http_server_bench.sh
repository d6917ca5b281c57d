#!/usr/bin/env bash
# GET /healthz at 1 and 64 connections: over HTTP/1.1 keep-alive with wrk and over h2c with
# h2load against the server (bench/http_server_bench_healthz, built by the test command), and
# over h2c against nghttpd (--no-tls, one worker per core) serving a file of the same body.
# nghttpd speaks HTTP/2 only, so it is the reference for both rows.
#   bash bench/http_server_bench.sh [build-dir] [seconds]
# Needs wrk, h2load (nghttp2-client) and nghttpd (nghttp2-server).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
seconds=${2:-10}
program="$build/bench/http_server_bench_healthz"
[ -x "$program" ] || { echo "bench: $program is missing; build the tree first"; exit 1; }
for tool in wrk h2load nghttpd; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (apt-get install wrk nghttp2-client nghttp2-server)"; exit 1; }
done
cores=$(nproc)
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

"$program" 0 "$cores" >"$work/port" &
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
ours=$(head -n1 "$work/port")

mkdir "$work/htdocs"
printf '{"status":"ok"}' >"$work/htdocs/healthz"
reference=$((ours + 1))
nghttpd --no-tls --address=127.0.0.1 -n "$cores" -d "$work/htdocs" "$reference" >/dev/null 2>&1 &
sleep 0.5

threads_for() { if [ "$1" -lt 4 ]; then echo "$1"; else echo 4; fi; }

# requests/s, p50 and p99 in microseconds from wrk's latency distribution.
run_wrk() {
  local port=$1 connections=$2 out
  out=$(wrk -t "$(threads_for "$connections")" -c "$connections" -d "${seconds}s" --latency "http://127.0.0.1:$port/healthz")
  local rate p50 p99
  rate=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  echo "$rate $(to_us "$p50") $(to_us "$p99")"
}
to_us() {
  awk -v t="$1" 'BEGIN { v = t + 0; if (t ~ /us$/) f = 1; else if (t ~ /ms$/) f = 1000; else if (t ~ /s$/) f = 1000000; printf "%.0f", v * f }'
}

# requests/s, p50 and p99 in microseconds from h2load's per-request log.
run_h2load() {
  local port=$1 connections=$2 out
  out=$(h2load -D "$seconds" -c "$connections" -t "$(threads_for "$connections")" -m 1 \
    --log-file="$work/h2load.log" "http://127.0.0.1:$port/healthz")
  local rate
  rate=$(awk '/^finished in/ {gsub(",", "", $4); print $4}' <<<"$out")
  local percentiles
  percentiles=$(awk -F'\t' '{print $3}' "$work/h2load.log" | sort -n |
    awk '{v[NR] = $1} END { if (NR == 0) { print "0 0"; exit } i50 = int(NR * 0.50); i99 = int(NR * 0.99); if (i50 < 1) i50 = 1; if (i99 < 1) i99 = 1; print v[i50], v[i99] }')
  echo "$rate $percentiles"
}

printf '%-28s %12s %10s %10s\n' "case" "requests/s" "p50 (us)" "p99 (us)"
for connections in 1 64; do
  read -r rate p50 p99 <<<"$(run_wrk "$ours" "$connections")"
  printf '%-28s %12s %10s %10s\n' "server HTTP/1.1, $connections conn" "$rate" "$p50" "$p99"
  read -r rate p50 p99 <<<"$(run_h2load "$ours" "$connections")"
  printf '%-28s %12s %10s %10s\n' "server h2c, $connections conn" "$rate" "$p50" "$p99"
  read -r rate p50 p99 <<<"$(run_h2load "$reference" "$connections")"
  printf '%-28s %12s %10s %10s\n' "nghttpd h2c, $connections conn" "$rate" "$p50" "$p99"
done
