"""What the two README commands install before they build: the run command only what building and
running the daemon needs, never the test peers; the test command everything the tests need, the
npm peers included. Run against a copy of the set-up script whose package tools (dpkg-query,
apt-get, npm) are stand-ins that log their calls, so nothing is installed on the machine."""

import os
import shutil
import stat
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

# Every package present, unless listed in MISSING; every call logged.
STUB = """#!/bin/sh
echo "$(basename "$0") $*" >> "{log}"
if [ "$(basename "$0")" = dpkg-query ]; then
  for p in $MISSING; do [ "$p" = "$3" ] && exit 1; done
  printf 'install ok installed'
fi
exit 0
"""


@pytest.fixture
def checkout(tmp_path):
    """The set-up script in a checkout of its own with one npm peer not yet installed; the tools it
    calls stubbed on PATH."""
    (tmp_path / "scripts").mkdir()
    shutil.copy(ROOT / "scripts" / "setup-deps.sh", tmp_path / "scripts")
    peer = tmp_path / "tests" / "peers" / "npm" / "peer"
    peer.mkdir(parents=True)
    (peer / "package-lock.json").write_text("{}")
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    log = tmp_path / "calls.log"
    log.touch()
    for tool in ("dpkg-query", "apt-get", "npm", "sudo", "systemctl"):
        stub = bin_dir / tool
        stub.write_text(STUB.format(log=log))
        stub.chmod(stub.stat().st_mode | stat.S_IEXEC)
    return tmp_path


def run_setup(checkout, *args, missing=""):
    env = {"PATH": f"{checkout / 'bin'}:/usr/bin:/bin", "MISSING": missing}
    done = subprocess.run(["bash", str(checkout / "scripts" / "setup-deps.sh"), *args], env=env,
                          capture_output=True, text=True, timeout=120)
    calls = (checkout / "calls.log").read_text().splitlines()
    return done, calls


def asked(calls):
    return [c.split()[-1] for c in calls if c.startswith("dpkg-query")]


@pytest.mark.parametrize("args", [("test",), ()])
def test_the_test_command_installs_the_test_peers(checkout, args):
    done, calls = run_setup(checkout, *args)
    assert done.returncode == 0, done.stderr
    assert "npm ci --no-audit --no-fund --loglevel=error" in calls
    assert {"python3-pytest", "mosquitto", "libgtest-dev", "libboost1.81-dev"} <= set(asked(calls))


def test_the_run_command_installs_what_the_daemon_needs_and_no_test_peer(checkout):
    done, calls = run_setup(checkout, "run")
    assert done.returncode == 0, done.stderr
    assert not [c for c in calls if c.startswith("npm")]
    packages = set(asked(calls))
    assert {"libboost1.81-dev", "libsqlite3-dev", "libmosquitto-dev", "duktape-dev", "cmake"} <= packages
    assert not packages & {"python3-pytest", "mosquitto", "libgtest-dev", "libbenchmark-dev", "wrk"}

    # A package the build needs that is missing is installed with apt, and only that one.
    done, calls = run_setup(checkout, "run", missing="libfmt-dev")
    assert done.returncode == 0, done.stderr
    installs = [c for c in calls if c.startswith("apt-get install")]
    assert installs and installs[-1].split()[-1] == "libfmt-dev", calls
    assert not [c for c in calls if c.startswith("npm")]


def test_an_unknown_command_is_refused(checkout):
    done, calls = run_setup(checkout, "bench")
    assert done.returncode == 2
    assert "usage:" in done.stderr
    assert calls == []
