#!/usr/bin/env bash
# Set-up, release build of the benchmarks in bench/, and one run of each (figures on stdout).
#   scripts/bench.sh [benchmark args]   every microbenchmark (given the args), then the end-to-end one
#   scripts/bench.sh e2e [e2e args]     only the end-to-end benchmark of the daemon, e.g.
#                                       scripts/bench.sh e2e --mode modbus --window 60
#                                       (bench/e2e/e2e_bench.py --help lists its options)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
bash "$ROOT/scripts/setup-deps.sh"
cmake --preset bench -S "$ROOT" >/dev/null

e2e() {
  cmake --build "$ROOT/build/bench" --target brenvo-daemon libmodbus_server
  echo "== e2e"
  "$PYTHON" "$ROOT/bench/e2e/e2e_bench.py" --daemon "$ROOT/build/bench/daemon/bin/brenvo-daemon" \
    --server "$ROOT/build/bench/bench/libmodbus_server" "$@"
}

if [[ "${1:-}" == e2e ]]; then
  shift
  e2e "$@"
  exit
fi
cmake --build "$ROOT/build/bench"
for b in "$ROOT"/build/bench/bench/*_bench; do
  echo "== $(basename "$b")"
  "$b" "$@"
done
e2e
