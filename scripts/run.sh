#!/usr/bin/env bash
# The packages the daemon needs, release build, and brenvo-daemon in the foreground with its defaults
# (data in ./data beside the checkout, management API on 127.0.0.1:29105).
# BRENVO_RUN_BIN names a daemon binary built elsewhere: then nothing is installed or built.
#
# A restart the daemon asks for (exit 70: POST /api/ops/restart, the scheduled daily restart, the
# restart that applies a restore) starts it again at once, as the service units do. Any other exit
# ends the script with the daemon's code; SIGINT (Ctrl-C), SIGTERM and SIGHUP (the terminal closed)
# are passed on to the daemon, which stops gracefully, and are never followed by a new start, also
# when they come while the daemon restarts.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
if [[ -n "${BRENVO_RUN_BIN:-}" ]]; then
  bin="$(realpath -- "$BRENVO_RUN_BIN")"
else
  bash "$ROOT/scripts/setup-deps.sh" run
  cmake --preset release -S "$ROOT" >/dev/null
  cmake --build "$ROOT/build/release" --target brenvo-daemon
  bin="$(realpath -- "$ROOT/build/release/daemon/bin/brenvo-daemon")"
fi
cd "$ROOT"
export BRENVO_DATA_DIR="${BRENVO_DATA_DIR:-$ROOT/data}"

readonly restart_requested=70
daemon=""
stopping=""
woke=""
# Whether the daemon catches SIGTERM yet, or holds it back until it does (Linux: its status in
# /proc; true where that cannot be told). Until then a SIGTERM would end the process it is about to
# become by the signal's default action: no graceful stop, and the stop lost.
catches_stop() {
  local status mask field
  status="$(cat "/proc/$daemon/status" 2>/dev/null)" || return 0
  # Ended already: nothing left to catch it.
  [[ "$status" == *$'\nState:\tZ'* ]] && return 0
  # Still this shell's copy, before the program replaced it: this shell's own handler is inherited.
  [[ "$(readlink "/proc/$daemon/exe" 2>/dev/null)" != "$(readlink "/proc/$$/exe" 2>/dev/null)" ]] || return 1
  for field in SigBlk SigCgt; do
    mask="$(sed -n "s/^$field:[[:space:]]*//p" <<<"$status")"
    [[ -n "$mask" ]] && (( (16#$mask >> 14) & 1 )) && return 0
  done
  return 1
}
# Passed on as SIGTERM, the same graceful stop: a background command of a script starts with SIGINT
# ignored, and one sent before the daemon catches it would be lost. A daemon that has only just
# started is given up to 10 s to begin catching it.
stop_daemon() {
  [[ -n "$daemon" ]] || return 0
  local tries=200
  while ((tries-- > 0)) && kill -0 "$daemon" 2>/dev/null && ! catches_stop; do sleep 0.05; done
  kill -s TERM "$daemon" 2>/dev/null || true
}
pass_on() {
  stopping=1
  woke=1
  stop_daemon
}
trap pass_on INT TERM HUP

code=0
while :; do
  # A stop that came while the daemon restarted: it is not started again.
  if [[ -n "$stopping" ]]; then exit "$code"; fi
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
