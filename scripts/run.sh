#!/usr/bin/env bash
# The packages the daemon needs, release build, and brenvo-daemon in the foreground with its defaults
# (data in ./data beside the checkout, management API on 127.0.0.1:29105).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
bash "$ROOT/scripts/setup-deps.sh" run
cmake --preset release -S "$ROOT" >/dev/null
cmake --build "$ROOT/build/release" --target brenvo-daemon
cd "$ROOT"
export BRENVO_DATA_DIR="${BRENVO_DATA_DIR:-$ROOT/data}"
exec "$ROOT/build/release/daemon/bin/brenvo-daemon" "$@"
