"""Shared driver of the management load scripts: a release daemon pinned to cores 0-1 with 500
simulated devices seeded in brenvo.db, and wrk on the other cores with the machine's load beside
each figure.
"""

import argparse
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


def split_cores():
    """The daemon on two cores and wrk on the rest of those this process may use; with fewer than
    four (a small CI machine) both share them all, and the figures then say little."""
    cores = sorted(os.sched_getaffinity(0))
    if len(cores) < 4:
        shared = ",".join(map(str, cores))
        return shared, shared
    return ",".join(map(str, cores[:2])), ",".join(map(str, cores[2:]))


DAEMON_CORES, WRK_CORES = split_cores()
# wrk's own nice value. On a loaded machine wrk waits for its cores too, and that wait lands in the
# latencies it reports; --wrk-nice -20 (root) takes it out, leaving the daemon's and the kernel's part.
WRK_NICE = 0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def call(port, path, body=None, token=None):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=body)
    if body is not None:
        req.add_header("Content-Type", "application/json")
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


def thread_times(pid):
    """name -> [threads, CPU ticks, voluntary switches, involuntary switches] summed over the daemon's
    threads of that name."""
    out = {}
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            stat = (task / "stat").read_text()
            status = (task / "status").read_text()
        except OSError:
            continue  # the thread ended meanwhile
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        switches = dict(line.split(":\t") for line in status.splitlines() if "ctxt_switches" in line)
        row = out.setdefault(name, [0, 0, 0, 0])
        row[0] += 1
        row[1] += int(fields[11]) + int(fields[12])
        row[2] += int(switches["voluntary_ctxt_switches"])
        row[3] += int(switches["nonvoluntary_ctxt_switches"])
    return out


def thread_census(pid, label, seconds=5.0, during=None):
    """Prints the daemon's threads by name with their CPU share and context switches per second over
    `seconds`, or over the call `during()` when given."""
    before, start = thread_times(pid), time.monotonic()
    if during:
        during()
    else:
        time.sleep(seconds)
    after, wall = thread_times(pid), time.monotonic() - start
    hz = os.sysconf("SC_CLK_TCK")
    print(f"threads {label} ({wall:.1f} s): {sum(r[0] for r in after.values())} in all", flush=True)
    for name, (n, ticks, vol, invol) in sorted(after.items(), key=lambda kv: -(kv[1][1] - before.get(kv[0], [0] * 4)[1])):
        b = before.get(name, [0, 0, 0, 0])
        print(f"  {name:<20} x{n:<3} CPU {100 * (ticks - b[1]) / hz / wall:5.1f} %, switches/s voluntary "
              f"{(vol - b[2]) / wall:8.0f}, involuntary {(invol - b[3]) / wall:6.0f}", flush=True)


def load_average():
    return f"{os.getloadavg()[0]:.1f}"


class Daemon:
    """The release daemon on DAEMON_CORES with its own data directory and port."""

    def __init__(self, binary, data):
        self.binary, self.data, self.port, self.proc = Path(binary), data, free_port(), None
        # Written only by a daemon built with -DBRENVO_MGMT_LATENCY_PROBE=ON.
        self.probe = data.parent / "mgmt-latency.txt"

    def start(self):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "BRENVO_DATA_DIR": str(self.data),
               "NO_COLOR": "1", "BRENVO_LOG_LEVEL": "warn",
               "BRENVO_MGMT_LATENCY_FILE": str(self.probe)}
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


def seed(db_path, devices):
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
def seeded_daemon(binary, prefix, devices=DEVICES):
    """A daemon serving `devices` simulated devices, every one of them online."""
    if not Path(binary).exists():
        sys.exit(f"no daemon binary at {binary}; build it with: cmake --preset bench && cmake --build build/bench")
    tmp = Path(tempfile.mkdtemp(prefix=prefix))
    daemon = Daemon(binary, tmp / "data")
    try:
        # The first start creates brenvo.db and its tables; the devices go in while it is down.
        daemon.start()
        daemon.stop()
        seed(daemon.data / "brenvo.db", devices)
        daemon.start()
        deadline = time.monotonic() + 60
        last = f"/api/devices/sim-{devices - 1:03}"
        while b'"status":"online"' not in call(daemon.port, last)[1]:
            if time.monotonic() > deadline:
                sys.exit("the simulated devices never came online")
            time.sleep(0.5)
        yield daemon
    finally:
        daemon.stop()
        shutil.rmtree(tmp, ignore_errors=True)


def to_ms(text):
    """wrk's latency text ("812.00us", "1.20ms", "1.02s") in milliseconds."""
    m = re.fullmatch(r"([\d.]+)(us|ms|s|m)", text)
    return float(m.group(1)) * {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60000.0}[m.group(2)]


def probe_counts(path):
    """The cumulative histogram of a daemon built with BRENVO_MGMT_LATENCY_PROBE (µs bound -> count)."""
    counts = {}
    if path and Path(path).exists():
        for line in Path(path).read_text().split("\n"):
            if line:
                bound, n = line.split()
                counts[int(bound)] = int(n)
    return counts


def probe_percentiles(before, after, marks=(50, 90, 99, 99.9)):
    """Percentiles in ms of the requests the daemon served between two histogram snapshots."""
    diff = sorted((b if b >= 0 else 1 << 62, after[b] - before.get(b, 0)) for b in after)
    total = sum(n for _, n in diff)
    out = {}
    for mark in marks:
        want, seen = total * mark / 100, 0
        for bound, n in diff:
            seen += n
            if seen >= want:
                out[mark] = bound / 1000
                break
    return out, total


def wrk(port, path, seconds=10, connections=64, token=None, probe=None):
    """One wrk run: requests/s, wrk's p50/p90/p99 in ms, non-2xx count, the load average when it ended
    and, with a probe file, the daemon's own percentiles for the same requests."""
    cmd = ["nice", "-n", str(WRK_NICE), "taskset", "-c", WRK_CORES, "wrk", "-t2", f"-c{connections}", f"-d{seconds}s", "--latency"]
    before = probe_counts(probe)
    with tempfile.NamedTemporaryFile("w", suffix=".lua") as lua:
        if token:
            lua.write(f'wrk.headers["Authorization"] = "Bearer {token}"\n')
            lua.flush()
            cmd += ["-s", lua.name]
        run = subprocess.run(cmd + [f"http://127.0.0.1:{port}{path}"], capture_output=True, text=True, check=True)
    out = {"rps": float(re.search(r"Requests/sec:\s+([\d.]+)", run.stdout).group(1)), "load": load_average(),
           "connections": connections}
    for mark in (50, 90, 99):
        out[f"p{mark}"] = to_ms(re.search(rf"\s{mark}%\s+(\S+)", run.stdout).group(1))
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", run.stdout)
    out["non2xx"] = int(non2xx.group(1)) if non2xx else 0
    if before:
        time.sleep(1.2)  # the probe rewrites its file twice a second
        out["own"], out["own_count"] = probe_percentiles(before, probe_counts(probe))
    return out


def report(label, path, runs):
    if WRK_NICE:
        label += f", wrk at nice {WRK_NICE}"
    """Prints every repetition and the median requests/s and p99."""
    for i, r in enumerate(runs, 1):
        line = (f"GET {path} {label}, {r['connections']} connections, run {i}: {r['rps']:,.0f} requests/s, "
                f"p50 {r['p50']:.2f} ms, p90 {r['p90']:.2f} ms, p99 {r['p99']:.2f} ms, non-2xx {r['non2xx']}, "
                f"load {r['load']}")
        if "own" in r:
            own = ", ".join(f"p{k:g} {v:.3f}" for k, v in r["own"].items())
            line += f"; in the daemon ({r['own_count']:,} requests): {own} ms"
        print(line, flush=True)
    med = lambda key: sorted(r[key] for r in runs)[len(runs) // 2]  # noqa: E731
    print(f"GET {path} {label}: median {med('rps'):,.0f} requests/s, p99 {med('p99'):.2f} ms", flush=True)


def parse_args(argv, connections=(64,), extra=None):
    """[path/to/brenvo-daemon] [--reps N] [--seconds S] [--connections C[,C...]] [--wrk-nice N]
    [--devices N], and what `extra(parser)` adds."""
    global WRK_NICE
    parser = argparse.ArgumentParser()
    parser.add_argument("binary", nargs="?", type=Path, default=DEFAULT_BIN)
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--connections", default=connections,
                        type=lambda text: tuple(int(c) for c in text.split(",")))
    parser.add_argument("--wrk-nice", type=int, default=0)
    parser.add_argument("--devices", type=int, default=DEVICES, help="simulated devices polling meanwhile")
    if extra:
        extra(parser)
    args = parser.parse_args(argv)
    WRK_NICE = args.wrk_nice
    return args
