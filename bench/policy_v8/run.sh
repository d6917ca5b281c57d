#!/bin/sh
# Builds the modules and their metered forms into OUT_DIR (default bench/policy_v8/out) and
# runs the V8 benchmark on each tier: the default (Liftoff, then TurboFan for hot functions),
# Liftoff only and TurboFan only. Extra arguments go to bench.mjs (runs, policies, variants).
set -eu
here=$(dirname "$0")
out=${OUT_DIR:-$here/out}
python3 "$here/make_modules.py" "$out" >/dev/null
for policy in bytewise wordwise; do
  for mode in none loops blocks exact; do
    python3 "$here/instrument_fuel.py" "$mode" "$out/$policy.wasm" "$out/$policy.$mode.wasm"
    python3 "$here/instrument_fuel.py" "$mode" --import-memory "$out/$policy.wasm" "$out/$policy.$mode.pooled.wasm"
  done
done
for flags in "" "--liftoff-only" "--no-liftoff"; do
  # shellcheck disable=SC2086
  nice -n 5 node $flags "$here/bench.mjs" "$out" "$@"
done
