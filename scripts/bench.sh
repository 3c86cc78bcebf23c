#!/usr/bin/env bash
# Set-up, release build of the benchmarks in bench/, and one run of each (figures on stdout).
#   scripts/bench.sh [benchmark args]   every microbenchmark (given the args), then the end-to-end
#                                       one, then the management server's load scripts
#   scripts/bench.sh e2e [e2e args]     only the end-to-end benchmark of the daemon, e.g.
#                                       scripts/bench.sh e2e --mode modbus --window 60
#                                       (bench/e2e/e2e_bench.py --help lists its options)
#   scripts/bench.sh mgmt [load args]   only the management server's load scripts (whoami, then
#                                       the device views), e.g. scripts/bench.sh mgmt --reps 1
#                                       (bench/mgmt_whoami_load.py --help lists their options)
# CI runs every one of them once with the smallest sizes (the bench_* tests of the ci build).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
bash "$ROOT/scripts/setup-deps.sh"
cmake --preset bench -S "$ROOT" >/dev/null
daemon="$ROOT/build/bench/daemon/bin/brenvo-daemon"

e2e() {
  cmake --build "$ROOT/build/bench" --target brenvo-daemon libmodbus_server
  echo "== e2e"
  "$PYTHON" "$ROOT/bench/e2e/e2e_bench.py" --daemon "$daemon" \
    --server "$ROOT/build/bench/bench/libmodbus_server" "$@"
}

mgmt() {
  cmake --build "$ROOT/build/bench" --target brenvo-daemon
  for script in mgmt_whoami_load mgmt_views_load; do
    echo "== $script"
    "$PYTHON" "$ROOT/bench/$script.py" "$daemon" "$@"
  done
}

case "${1:-}" in
  e2e | mgmt)
    mode=$1
    shift
    "$mode" "$@"
    exit
    ;;
esac
cmake --build "$ROOT/build/bench"
for b in "$ROOT"/build/bench/bench/*_bench; do
  echo "== $(basename "$b")"
  "$b" "$@"
done
e2e
mgmt
