"""Shared driver of the management load scripts: a release daemon pinned to cores 0-1 with 500
simulated devices seeded in brenvo.db, and wrk on the other cores with the machine's load beside
each figure.
"""

import os
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
from contextlib import contextmanager
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
DEFAULT_BIN = ROOT / "build/bench/daemon/bin/brenvo-daemon"
DEVICES = 500
DAEMON_CORES = "0,1"
WRK_CORES = "2-7"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def call(port, path, body=None, token=None):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=body)
    if token:
        req.add_header("Authorization", f"Bearer {token}")
    try:
        with urllib.request.urlopen(req, timeout=120) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def rss_kib(pid, key="VmRSS"):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    return 0


def load_average():
    return f"{os.getloadavg()[0]:.1f}"


class Daemon:
    """The release daemon on DAEMON_CORES with its own data directory and port."""

    def __init__(self, binary, data):
        self.binary, self.data, self.port, self.proc = Path(binary), data, free_port(), None

    def start(self):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "BRENVO_DATA_DIR": str(self.data),
               "NO_COLOR": "1", "BRENVO_LOG_LEVEL": "warn"}
        cmd = ["taskset", "-c", DAEMON_CORES, str(self.binary), "--bind", f"127.0.0.1:{self.port}"]
        # taskset execs the daemon in place, so the process's pid is the daemon's.
        self.proc = subprocess.Popen(cmd, env=env, cwd=self.data.parent, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            try:
                call(self.port, "/api/auth/state")
                return
            except OSError:
                if self.proc.poll() is not None:
                    sys.exit(f"daemon exited with {self.proc.returncode} at start")
                time.sleep(0.2)
        sys.exit("daemon never served")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(timeout=60)

    @property
    def pid(self):
        return self.proc.pid


def seed(db_path, devices=DEVICES):
    db = sqlite3.connect(db_path)
    for i in range(devices):
        dev = f"sim-{i:03}"
        db.execute("INSERT INTO devices(device_id, name, enabled, protocol, endpoint, poll_interval_ms, custom_json)"
                   " VALUES (?, ?, 1, 'modbus-tcp', '127.0.0.1:1', 1000, '{}')", (dev, dev))
        db.execute("INSERT INTO points(device_id, point_id, protocol, address, endpoint, frequency_ms, data_type,"
                   " sim_enabled, sim_mode, sim_min, sim_max) VALUES (?, 'p1', 'modbus-tcp', '40001', '127.0.0.1:1',"
                   " 1000, 'float32', 1, 'random', 0, 100)", (dev,))
    db.commit()
    db.close()


@contextmanager
def seeded_daemon(binary, prefix):
    """A daemon serving 500 simulated devices, every one of them online."""
    if not Path(binary).exists():
        sys.exit(f"no daemon binary at {binary}; build it with: cmake --preset bench && cmake --build build/bench")
    tmp = Path(tempfile.mkdtemp(prefix=prefix))
    daemon = Daemon(binary, tmp / "data")
    try:
        # The first start creates brenvo.db and its tables; the devices go in while it is down.
        daemon.start()
        daemon.stop()
        seed(daemon.data / "brenvo.db")
        daemon.start()
        deadline = time.monotonic() + 60
        last = f"/api/devices/sim-{DEVICES - 1:03}"
        while b'"status":"online"' not in call(daemon.port, last)[1]:
            if time.monotonic() > deadline:
                sys.exit("the simulated devices never came online")
            time.sleep(0.5)
        yield daemon
    finally:
        daemon.stop()
        shutil.rmtree(tmp, ignore_errors=True)


def wrk(port, path, seconds=10, connections=64, token=None):
    """One wrk run: (requests/s, p99 text, non-2xx count, load average when it ended)."""
    cmd = ["taskset", "-c", WRK_CORES, "wrk", "-t2", f"-c{connections}", f"-d{seconds}s", "--latency"]
    with tempfile.NamedTemporaryFile("w", suffix=".lua") as lua:
        if token:
            lua.write(f'wrk.headers["Authorization"] = "Bearer {token}"\n')
            lua.flush()
            cmd += ["-s", lua.name]
        run = subprocess.run(cmd + [f"http://127.0.0.1:{port}{path}"], capture_output=True, text=True, check=True)
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", run.stdout).group(1))
    p99 = re.search(r"99%\s+(\S+)", run.stdout).group(1)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", run.stdout)
    return rps, p99, int(non2xx.group(1)) if non2xx else 0, load_average()


def report(label, path, runs):
    """Prints every repetition and the median requests/s."""
    for i, (rps, p99, non2xx, load) in enumerate(runs, 1):
        print(f"GET {path} {label} run {i}: {rps:,.0f} requests/s, p99 {p99}, non-2xx {non2xx}, load {load}")
    rates = sorted(r[0] for r in runs)
    print(f"GET {path} {label}: median {rates[len(rates) // 2]:,.0f} requests/s")


def parse_args(argv):
    """[path/to/brenvo-daemon] [--reps N] [--seconds S]"""
    binary, reps, seconds = DEFAULT_BIN, 3, 10
    args = list(argv)
    while args:
        a = args.pop(0)
        if a == "--reps":
            reps = int(args.pop(0))
        elif a == "--seconds":
            seconds = int(args.pop(0))
        else:
            binary = Path(a)
    return binary, reps, seconds
