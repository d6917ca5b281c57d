# Shell functions shared by the HTTP benchmarks (bench/http_server_bench.sh, bench/daemon_bench.sh):
# GET /healthz driven by wrk (HTTP/1.1 keep-alive) and h2load (h2c), against the program under test
# and against nghttpd serving a file of the same body. Sourced, never run; the caller sets `seconds`
# (the length of one run) and `work` (a scratch folder it removes).

# Fails unless wrk, h2load and nghttpd are on PATH.
require_load_tools() {
  local tool
  for tool in wrk h2load nghttpd; do
    command -v "$tool" >/dev/null || { echo "bench: $tool is missing (apt-get install wrk nghttp2-client nghttp2-server)"; exit 1; }
  done
}

# Starts nghttpd (--no-tls, one worker per core) on 127.0.0.1 port $1, serving /healthz.
start_reference_server() {
  mkdir -p "$work/htdocs"
  printf '{"status":"ok"}' >"$work/htdocs/healthz"
  nghttpd --no-tls --address=127.0.0.1 -n "$(nproc)" -d "$work/htdocs" "$1" >/dev/null 2>&1 &
  sleep 0.5
}

threads_for() { if [ "$1" -lt 4 ]; then echo "$1"; else echo 4; fi; }

to_us() {
  awk -v t="$1" 'BEGIN { v = t + 0; if (t ~ /us$/) f = 1; else if (t ~ /ms$/) f = 1000; else if (t ~ /s$/) f = 1000000; printf "%.0f", v * f }'
}

# requests/s, p50 and p99 in microseconds from wrk's latency distribution, at port $1 with $2
# connections.
run_wrk() {
  local port=$1 connections=$2 out
  out=$(wrk -t "$(threads_for "$connections")" -c "$connections" -d "${seconds}s" --latency "http://127.0.0.1:$port/healthz")
  local rate p50 p99
  rate=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  echo "$rate $(to_us "$p50") $(to_us "$p99")"
}

# requests/s, p50 and p99 in microseconds from h2load's per-request log, at port $1 with $2
# connections.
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

# The table of both protocols at 1 and 64 connections: the program named $1 at port $2 beside
# the reference server at port $3.
healthz_table() {
  local name=$1 port=$2 reference=$3 connections rate p50 p99
  printf '%-28s %12s %10s %10s\n' "case" "requests/s" "p50 (us)" "p99 (us)"
  for connections in 1 64; do
    read -r rate p50 p99 <<<"$(run_wrk "$port" "$connections")"
    printf '%-28s %12s %10s %10s\n' "$name HTTP/1.1, $connections conn" "$rate" "$p50" "$p99"
    read -r rate p50 p99 <<<"$(run_h2load "$port" "$connections")"
    printf '%-28s %12s %10s %10s\n' "$name h2c, $connections conn" "$rate" "$p50" "$p99"
    read -r rate p50 p99 <<<"$(run_h2load "$reference" "$connections")"
    printf '%-28s %12s %10s %10s\n' "nghttpd h2c, $connections conn" "$rate" "$p50" "$p99"
  done
}
