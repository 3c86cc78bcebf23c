#!/usr/bin/env bash
# Installs the Debian packages a command needs: `setup-deps.sh run` what building and running the
# daemon needs; `setup-deps.sh` (or `test`) that and everything the tests, the benchmarks and the
# test peers need, the npm peers included.
# Idempotent: does nothing (and prints nothing) when everything is present.
set -euo pipefail

BUILD_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config
  libboost1.81-dev libboost-system1.81-dev
  nlohmann-json3-dev libtomlplusplus-dev libfmt-dev
  libsqlite3-dev libssl-dev libargon2-dev libsodium-dev
  libmosquitto-dev duktape-dev
  lld
  mold
)
TEST_PACKAGES=(
  git sqlite3 openssl mosquitto mosquitto-clients
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libmodbus-dev protobuf-compiler
  python3 python3-pytest python3-requests python3-paho-mqtt python3-pymodbus python3-serial-asyncio python3-protobuf
  python3-jwt python3-argon2 wrk
  python3-pytest-xdist
  strace
)

case "${1:-test}" in
  run) PACKAGES=("${BUILD_PACKAGES[@]}") ;;
  test) PACKAGES=("${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}") ;;
  *) echo "usage: $0 [run|test]" >&2; exit 2 ;;
esac

# Protocol peers from the npm registry: one folder per peer under tests/peers/npm, each with a
# committed package-lock.json, installed locally (never globally) and only when the lock changed.
install_npm_peers() {
  [ "${1:-test}" = test ] || return 0
  local dir
  for dir in "$(dirname "$0")"/../tests/peers/npm/*/; do
    [ -f "$dir/package-lock.json" ] || continue
    if [ ! -f "$dir/node_modules/.package-lock.json" ] || [ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
      echo "setup-deps: npm ci in ${dir}"
      # Native addons build against the installed Node headers; nothing is downloaded for them.
      (cd "$dir" && npm_config_nodedir=/usr npm ci --no-audit --no-fund --loglevel=error >/dev/null)
    fi
  done
}

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# The npm peers need Node.js, npm and Node's headers (their native addons build against them).
# Any Node.js already installed is kept: Debian's npm would conflict with a Node.js that brings its own.
if [ "${1:-test}" = test ]; then
  command -v node >/dev/null 2>&1 || missing+=(nodejs)
  command -v npm >/dev/null 2>&1 || missing+=(npm)
  [ -d /usr/include/node ] || missing+=(libnode-dev)
fi
[ ${#missing[@]} -eq 0 ] && { install_npm_peers "${1:-test}"; exit 0; }

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "setup-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# The broker is started by the tests themselves on a free port, never as a system service.
if command -v systemctl >/dev/null 2>&1; then $SUDO systemctl disable --now mosquitto >/dev/null 2>&1 || true; fi
install_npm_peers "${1:-test}"
