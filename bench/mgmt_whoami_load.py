#!/usr/bin/python3
"""Management server load: authenticated GET /api/auth/whoami with wrk against the release daemon
pinned to two cores while 500 simulated devices poll, then the daemon's peak RSS under a login
storm (Argon2 work is bounded by the gate, so memory stays bounded however many clients log in).

Usage: bench/mgmt_whoami_load.py [path/to/brenvo-daemon] (default build/bench/daemon/bin/brenvo-daemon)
"""

import json
import os
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
BIN = Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build/bench/daemon/bin/brenvo-daemon")
DEVICES = 500


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(data, port):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "BRENVO_DATA_DIR": str(data), "NO_COLOR": "1",
           "BRENVO_LOG_LEVEL": "warn"}
    cmd = ["taskset", "-c", "0,1", str(BIN), "--bind", f"127.0.0.1:{port}"]
    return subprocess.Popen(cmd, env=env, cwd=data.parent, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def call(port, path, body=None, token=None):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=body)
    if token:
        req.add_header("Authorization", f"Bearer {token}")
    try:
        with urllib.request.urlopen(req, timeout=120) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def wait_serving(port):
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        try:
            call(port, "/api/auth/state")
            return
        except OSError:
            time.sleep(0.2)
    sys.exit("daemon never served")


def seed(db_path):
    db = sqlite3.connect(db_path)
    for i in range(DEVICES):
        dev = f"sim-{i:03}"
        db.execute("INSERT INTO devices(device_id, name, enabled, protocol, endpoint, poll_interval_ms, custom_json)"
                   " VALUES (?, ?, 1, 'modbus-tcp', '127.0.0.1:1', 1000, '{}')", (dev, dev))
        db.execute("INSERT INTO points(device_id, point_id, protocol, address, endpoint, frequency_ms, data_type,"
                   " sim_enabled, sim_mode, sim_min, sim_max) VALUES (?, 'p1', 'modbus-tcp', '40001', '127.0.0.1:1',"
                   " 1000, 'float32', 1, 'random', 0, 100)", (dev,))
    db.commit()
    db.close()


def rss_kib(pid, key="VmRSS"):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    return 0


def daemon_pid(wrapper):
    # taskset execs the daemon in place, so the wrapper's pid is the daemon's.
    return wrapper.pid


def main():
    if not BIN.exists():
        sys.exit(f"no daemon binary at {BIN}; build it with: cmake --preset bench && cmake --build build/bench")
    tmp = Path(tempfile.mkdtemp(prefix="mgmt-bench-"))
    data, port = tmp / "data", free_port()
    try:
        d = start(data, port)
        wait_serving(port)
        d.send_signal(signal.SIGTERM)
        d.wait(timeout=60)
        seed(data / "brenvo.db")

        d = start(data, port)
        wait_serving(port)
        status, body = call(port, "/api/auth/bootstrap", json.dumps({"username": "bench", "password": "bench-pass-1"}).encode())
        assert status == 200, body
        token = json.loads(body)["token"]
        assert call(port, "/api/auth/whoami", token=token)[0] == 200
        time.sleep(3)  # let the 500 devices' polling settle in
        lua = tmp / "auth.lua"
        lua.write_text(f'wrk.headers["Authorization"] = "Bearer {token}"\n')
        run = subprocess.run(["taskset", "-c", "2-7", "wrk", "-t2", "-c64", "-d10s", "--latency", "-s", str(lua),
                              f"http://127.0.0.1:{port}/api/auth/whoami"], capture_output=True, text=True, check=True)
        rps = re.search(r"Requests/sec:\s+([\d.]+)", run.stdout).group(1)
        p99 = re.search(r"99%\s+(\S+)", run.stdout).group(1)
        non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", run.stdout)
        print(f"whoami (2 cores, {DEVICES} polling devices, 64 connections): {rps} requests/s, p99 {p99}"
              + (f", non-2xx {non2xx.group(1)}" if non2xx else ""))

        pid = daemon_pid(d)
        before = rss_kib(pid)
        stop = threading.Event()
        logins = [0]

        def storm():
            while not stop.is_set():
                call(port, "/api/auth/login", json.dumps({"username": "bench", "password": "bench-pass-1"}).encode())
                logins[0] += 1

        clients = [threading.Thread(target=storm) for _ in range(64)]
        for c in clients:
            c.start()
        peak = before
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            peak = max(peak, rss_kib(pid))
            time.sleep(0.1)
        stop.set()
        for c in clients:
            c.join()
        print(f"login storm (64 clients, 15 s, {logins[0]} logins): RSS {before // 1024} MiB before, "
              f"peak {peak // 1024} MiB (VmHWM {rss_kib(pid, 'VmHWM') // 1024} MiB)")
        d.send_signal(signal.SIGTERM)
        d.wait(timeout=60)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
