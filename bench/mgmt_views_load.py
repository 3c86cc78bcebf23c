#!/usr/bin/python3
"""Management read load: GET /api/devices/:id and GET /api/status with wrk against the release
daemon pinned to two cores while 500 simulated devices poll; requests per second and p99 latency.
wrk runs on other cores; the machine's load average is printed beside the figures.

Usage: bench/mgmt_views_load.py [path/to/brenvo-daemon] (default build/bench/daemon/bin/brenvo-daemon)
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from mgmt_whoami_load import BIN, DEVICES, call, free_port, seed, start, wait_serving  # noqa: E402

TARGETS = ["/api/devices/sim-250", "/api/status", "/api/devices"]


def wrk(port, path, seconds=10):
    run = subprocess.run(["taskset", "-c", "2-7", "wrk", "-t2", "-c64", f"-d{seconds}s", "--latency",
                          f"http://127.0.0.1:{port}{path}"], capture_output=True, text=True, check=True)
    rps = re.search(r"Requests/sec:\s+([\d.]+)", run.stdout).group(1)
    p99 = re.search(r"99%\s+(\S+)", run.stdout).group(1)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", run.stdout)
    return rps, p99, non2xx.group(1) if non2xx else "0"


def main():
    if not BIN.exists():
        sys.exit(f"no daemon binary at {BIN}; build it with: cmake --preset bench && cmake --build build/bench")
    tmp = Path(tempfile.mkdtemp(prefix="mgmt-views-bench-"))
    data, port = tmp / "data", free_port()
    try:
        d = start(data, port)
        wait_serving(port)
        d.send_signal(signal.SIGTERM)
        d.wait(timeout=60)
        seed(data / "brenvo.db")
        d = start(data, port)
        wait_serving(port)
        deadline = time.monotonic() + 60
        while b'"status":"online"' not in call(port, "/api/devices/sim-250")[1]:
            if time.monotonic() > deadline:
                sys.exit("the simulated devices never came online")
            time.sleep(0.5)
        print(f"load average before: {os.getloadavg()[0]:.2f} (cpus {os.cpu_count()})")
        for path in TARGETS:
            rps, p99, non2xx = wrk(port, path)
            print(f"GET {path} (daemon on cores 0-1, {DEVICES} polling devices, 64 connections): "
                  f"{rps} requests/s, p99 {p99}, non-2xx {non2xx}")
        print(f"load average after: {os.getloadavg()[0]:.2f}")
        d.send_signal(signal.SIGTERM)
        d.wait(timeout=60)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
