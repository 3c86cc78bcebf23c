#!/usr/bin/env bash
# The packages the daemon needs, release build, and brenvo-daemon in the foreground with its defaults
# (data in ./data beside the checkout, management API on 127.0.0.1:29105).
# BRENVO_RUN_BIN names a daemon binary built elsewhere: then nothing is installed or built.
#
# A restart the daemon asks for (exit 70: POST /api/ops/restart, the scheduled daily restart, the
# restart that applies a restore) starts it again at once, as the service units do. Any other exit
# ends the script with the daemon's code; SIGINT (Ctrl-C) and SIGTERM are passed on to the daemon,
# which stops gracefully, and are never followed by a new start.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
if [[ -n "${BRENVO_RUN_BIN:-}" ]]; then
  bin="$(realpath -- "$BRENVO_RUN_BIN")"
else
  bash "$ROOT/scripts/setup-deps.sh" run
  cmake --preset release -S "$ROOT" >/dev/null
  cmake --build "$ROOT/build/release" --target brenvo-daemon
  bin="$ROOT/build/release/daemon/bin/brenvo-daemon"
fi
cd "$ROOT"
export BRENVO_DATA_DIR="${BRENVO_DATA_DIR:-$ROOT/data}"

readonly restart_requested=70
daemon=""
stopping=""
woke=""
# Passed on as SIGTERM, the same graceful stop: a background command of a script starts with SIGINT
# ignored, and one sent before the daemon catches it would be lost.
stop_daemon() {
  if [[ -n "$daemon" ]]; then kill -s TERM "$daemon" 2>/dev/null || true; fi
}
pass_on() {
  stopping=1
  woke=1
  stop_daemon
}
trap pass_on INT TERM

while :; do
  # In the background, so that this shell can pass a stop on.
  "$bin" "$@" &
  daemon=$!
  # A stop that came before the daemon's id was known.
  if [[ -n "$stopping" ]]; then stop_daemon; fi
  while :; do
    woke=""
    code=0
    wait "$daemon" || code=$?
    [[ -z "$woke" ]] && break
    # A signal ended the wait, not the daemon: wait on for its own exit code.
    if kill -0 "$daemon" 2>/dev/null; then continue; fi
    again=0
    wait "$daemon" 2>/dev/null || again=$?
    # 127: the first wait already took the code.
    [[ "$again" != 127 ]] && code=$again
    break
  done
  daemon=""
  if [[ "$code" != "$restart_requested" || -n "$stopping" ]]; then exit "$code"; fi
  echo "[run.sh] brenvo-daemon asked for a restart (exit $restart_requested); starting it again" >&2
done
