#!/usr/bin/env bash
# The daemon itself (the real talvo-clientd against the gateway simulator program, which attests
# no TEE): the time from start to the listening line, the resident memory when idle and after
# 10,000 requests, and GET /healthz at 1 and 64 connections over HTTP/1.1 keep-alive (wrk) and
# h2c (h2load), beside nghttpd (--no-tls, one worker per core) serving a file of the same body.
#   bash bench/daemon_bench.sh [build-dir] [seconds]
# Needs wrk, h2load (nghttp2-client) and nghttpd (nghttp2-server). Traffic stays on 127.0.0.1.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
seconds=${2:-10}
daemon="$build/clientd/src/main/talvo-clientd"
simulator="$build/tools/gateway-sim/talvo-gateway-sim"
for program in "$daemon" "$simulator"; do
  [ -x "$program" ] || { echo "bench: $program is missing; build the tree first"; exit 1; }
done
source bench/load_drivers.sh
require_load_tools
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

vault=0x1111111111111111111111111111111111111111
master=0x2222222222222222222222222222222222222222
write_config() {
  cat >"$work/clientd.toml" <<TOML
gateway_url = "$1"
chain_id = 84532
vault = "$vault"
master = "$master"
listen = "127.0.0.1:0"
key_file = "$work/session.key"
state_file = "$work/state.json"
TOML
}
write_config "https://gateway.invalid"
HOME="$work" "$daemon" --config "$work/clientd.toml" keys new >/dev/null

"$simulator" --chain-id 84532 --vault "$vault" --master "$master" --session-key-file "$work/session.key" \
  >"$work/sim.out" 2>/dev/null &
for _ in $(seq 100); do [ -s "$work/sim.out" ] && break; sleep 0.05; done
write_config "$(head -n1 "$work/sim.out")"

start=$(date +%s%N)
HOME="$work" NO_COLOR=1 "$daemon" --config "$work/clientd.toml" run >"$work/daemon.out" 2>&1 &
pid=$!
until grep -q "talvo-clientd listening" "$work/daemon.out"; do
  kill -0 "$pid" 2>/dev/null || { cat "$work/daemon.out"; exit 1; }
  sleep 0.001
done
# The line's own time stamp, so that the polling above adds nothing.
stamp=$(grep "talvo-clientd listening" "$work/daemon.out" | head -n1 | cut -d' ' -f1)
listening_ms=$(( ($(date -d "$stamp" +%s%N) - start) / 1000000 ))
address=$(sed -n 's/.*point agents at http:\/\/\([^ ]*\)\/v1.*/\1/p' "$work/daemon.out" | head -n1)
port=${address##*:}

rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$pid/status"; }
# Of the resident memory, what is the daemon's own (anonymous) and its proportional share.
own_kib() { awk '/^RssAnon/ {print $2}' "/proc/$pid/status"; }
pss_kib() { awk '/^Pss:/ {print $2}' "/proc/$pid/smaps_rollup"; }
sleep 1
idle_rss=$(rss_kib)
idle_own=$(own_kib)
idle_pss=$(pss_kib)
h2load -n 10000 -c 16 -m 1 "http://127.0.0.1:$port/healthz" >/dev/null
sleep 1
busy_rss=$(rss_kib)
busy_own=$(own_kib)

reference=$((port + 1))
start_reference_server "$reference"

echo "start to listening: ${listening_ms} ms (goal <= 200)"
echo "RSS idle: ${idle_rss} KiB (goal <= 15 MB; anonymous ${idle_own} KiB, proportional ${idle_pss} KiB)"
echo "RSS after 10,000 requests: ${busy_rss} KiB (anonymous ${busy_own} KiB)"
healthz_table daemon "$port" "$reference"
kill -INT "$pid"
wait "$pid"
