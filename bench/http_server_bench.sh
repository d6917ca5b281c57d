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
source bench/load_drivers.sh
require_load_tools
cores=$(nproc)
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

"$program" 0 "$cores" >"$work/port" &
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
ours=$(head -n1 "$work/port")

reference=$((ours + 1))
start_reference_server "$reference"
healthz_table server "$ours" "$reference"
