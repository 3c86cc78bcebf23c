#!/usr/bin/env bash
# Set-up, release build of the benchmarks in bench/, and one run of each (figures on stdout).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
bash "$ROOT/scripts/setup-deps.sh"
cmake --preset bench -S "$ROOT" >/dev/null
cmake --build "$ROOT/build/bench"
for b in "$ROOT"/build/bench/bench/*_bench; do
  echo "== $(basename "$b")"
  "$b" "$@"
done
