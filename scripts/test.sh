#!/usr/bin/env bash
# Set-up, sanitizer build, every unit test and every black-box test. Non-zero on any failure.
# Each phase reports its wall and CPU time, so a slow CI run shows where the time went.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
bash "$ROOT/scripts/setup-deps.sh" test

# nproc honours the CPU affinity (taskset, container limits), unlike the hardware count.
jobs=$(nproc)
TIMEFORMAT="test.sh: %lR wall, %lU user, %lS sys"
# Other work on the machine stretches wall times; the load beside them tells how much.
echo "test.sh: $jobs cores, load $(cut -d' ' -f1-3 /proc/loadavg)"

echo "test.sh: build"
# Every compile and link logs its CPU seconds (cmake/step-cpu.sh): the costliest steps of this
# build are printed below, so a slow run shows which files to look at.
steps="$ROOT/build/ci/step-cpu.log"
mkdir -p "$ROOT/build/ci"
: >"$steps"
time {
  cmake --preset ci -S "$ROOT" -DBRENVO_STEP_TIMES="$steps" >/dev/null
  cmake --build "$ROOT/build/ci"
}
awk '{ cpu += $1 + $2; n++ } END { printf "test.sh: %d build steps ran, %.0f CPU-s in all; the costliest:\n", n, cpu }' "$steps"
awk '{ printf "  %7.1f CPU-s  %s\n", $1 + $2, $3 }' "$steps" | sort -rn | awk 'NR <= 10'

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

status=0
# One ctest entry per test executable (cmake/modules.cmake), each with its own time limit. Two per
# core: many of them wait on peers, sockets and timers (on two cores, one per core kept them 57 %
# busy). Not beside the black-box tests: a unit test that holds a port for a peer it starts later
# takes it from the kernel's ephemeral range, where any outgoing connection of theirs can take it.
echo "test.sh: unit tests"
time ctest --test-dir "$ROOT/build/ci" --output-on-failure -j"$(( jobs * 2 ))" || status=1

if compgen -G "$ROOT/tests/e2e/test_*.py" >/dev/null; then
  export BRENVO_BIN="$ROOT/build/ci/daemon/bin/brenvo-daemon"
  echo "test.sh: black-box tests"
  # Every black-box test has its own data directory, ports and peers, so they run side by side,
  # four per core: most of their time is spent waiting on the daemon and its peers, not on a core
  # (on two cores, at two per core, they kept the cores 53 % busy).
  time "$PYTHON" -m pytest -q -p no:cacheprovider --durations=10 -n "$(( jobs < 2 ? 4 : jobs * 4 ))" \
    "$ROOT/tests/e2e" || status=1
fi
exit $status
