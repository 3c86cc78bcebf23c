#!/usr/bin/python3
"""End-to-end benchmark of the release daemon: what a point costs from the field to the broker.

Modes (each in a fresh data directory, every process it starts ended at the finish):
  modbus    DEVICES x POINTS holding registers polled every INTERVAL ms (default 1000) from a
            libmodbus server (one connection per device), history on, one JSON outlet to a local
            mosquitto: daemon CPU-s per million points counted in the payloads at the broker, RSS,
            batches, failed polls, ticks skipped while polls still ran (devices polled back to back).
  sim       the same table of points simulated (no device I/O) at 1 s, history on, no outlet:
            CPU-s per million points written to the history.
  sim-fast  the same at 100 ms: RSS every 5 s, failed polls and polls behind their schedule.
  write-after-change
            one libmodbus device with one register: the time a register write takes through
            POST /api/control/issue with no change pending, and sent the moment a configuration
            change (another device's poll interval) was answered, which it waits for.
  plant-change
            the same on a plant-sized configuration: DEVICES x POINTS holding registers polled every
            INTERVAL ms from a libmodbus server beside the written device, and WRITES / 2 changes of
            each kind, one kind after the other, each on a device of its own: a device's poll
            interval, a device's endpoint (moved between two servers), a point's formula, a point's
            unit, a point added, and those points deleted again. Per kind the time a change takes,
            the daemon's CPU per change (beyond a phase of writes without changes), and the time of
            a write sent the moment it answered, against a write with no change pending (sent 200 ms
            after the last change's write) and a write before any change.

Each mode also splits the daemon's resident memory at the end of its window into heap (allocator
arenas and large blocks), thread stacks and mapped files (the binary and its libraries), from
/proc/PID/smaps.

Devices are made through the management API (one POST /api/devices each), their points with
points CSV imports (whole devices, at most 10000 rows each) and the outlet with POST /api/forwarders. The API has no bulk route for a point's
simulation settings (a PUT per point reloads the configuration each time), so the simulated modes
switch them on in the stored configuration while the daemon is stopped, and start it again.

Usage: e2e_bench.py --daemon BIN --server BIN [--mode modbus,sim,sim-fast] [--window 60] ...
"""

import argparse
import json
import os
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request
from pathlib import Path

TICK = os.sysconf("SC_CLK_TCK")
PASSWORD = "bench-password-1"


# ---- processes --------------------------------------------------------------------------------


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(cond, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = cond()
        if value:
            return value
        time.sleep(0.2)
    raise RuntimeError(f"timed out after {timeout:.0f} s waiting for {what}")


class Processes:
    """Every process the benchmark starts, ended (by its own id) when the benchmark ends."""

    def __init__(self):
        self.procs = []

    def start(self, argv, **kw):
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, **kw)
        self.procs.append(proc)
        return proc

    def stop(self, proc, sig=signal.SIGTERM, timeout=30):
        if proc.poll() is None:
            proc.send_signal(sig)
            try:
                proc.wait(timeout)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(10)
        if proc in self.procs:
            self.procs.remove(proc)

    def stop_all(self):
        for proc in reversed(list(self.procs)):
            self.stop(proc)


def cpu_seconds(pid):
    # utime and stime, fields 14 and 15, counted after the command name (which may hold spaces).
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def thread_seconds(pid):
    """{thread name: [seconds on a core, seconds runnable but waiting for a core]} of a process's
    threads, summed by name (from each thread's schedstat): a thread that falls behind while it
    waits long for a core is short of CPU, not of work it could do."""
    by_name = {}
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            name = (task / "comm").read_text().strip()
            ran_ns, waited_ns = (int(x) for x in (task / "schedstat").read_text().split()[:2])
        except (OSError, ValueError):
            continue  # a thread that ended meanwhile
        figures = by_name.setdefault(name, [0.0, 0.0])
        figures[0] += ran_ns / 1e9
        figures[1] += waited_ns / 1e9
    return by_name


def tree_cpu_seconds(pid):
    """CPU of a process and its direct children (the Modbus server's workers)."""
    children = Path(f"/proc/{pid}/task/{pid}/children").read_text().split()
    return sum(cpu_seconds(p) for p in [pid, *children])


def rss_mib(pid, key="VmRSS"):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1]) / 1024
    return 0.0


def memory_breakdown(pid):
    """Resident MiB of a process by kind of mapping (from /proc/PID/smaps), and its thread count.

    heap: the allocator's arenas (the main one and those of other threads, which start on 64 MiB
    boundaries) and its large blocks (mapped one by one); stacks: thread stacks (after their guard
    page); files: the binary and its libraries."""
    kinds = {"heap": 0, "stacks": 0, "files": 0}
    maps = []
    for line in Path(f"/proc/{pid}/smaps").read_text().splitlines():
        head = line.split(maxsplit=5)
        if len(head) >= 5 and "-" in head[0] and ":" in head[3]:
            lo, hi = (int(x, 16) for x in head[0].split("-"))
            maps.append({"lo": lo, "hi": hi, "perm": head[1], "name": head[5].strip() if len(head) > 5 else "",
                         "rss": 0})
        elif line.startswith("Rss:") and maps:
            maps[-1]["rss"] = int(line.split()[1])
    for i, m in enumerate(maps):
        prev = maps[i - 1] if i else None
        if m["name"] == "[heap]":
            kind = "heap"
        elif m["name"].startswith("["):
            kind = "stacks" if m["name"] == "[stack]" else "files"
        elif m["name"]:
            kind = "files"
        elif prev and prev["perm"] == "---p" and prev["hi"] == m["lo"] and prev["hi"] - prev["lo"] == 4096:
            kind = "stacks"
        else:
            kind = "heap"
        kinds[kind] += m["rss"]
    threads = len(list(Path(f"/proc/{pid}/task").iterdir()))
    return {k: v / 1024 for k, v in kinds.items()}, threads


# ---- peers ------------------------------------------------------------------------------------


def start_modbus_server(procs, server):
    proc = procs.start([server, "0", "2", "1"], stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline().split()
    if line[:1] != ["LISTENING"]:
        raise RuntimeError(f"modbus server did not start: {line}")
    return proc, int(line[1])


def start_mosquitto(procs, work):
    port = free_port()
    conf = work / "mosquitto.conf"
    lines = ["persistence false", "allow_anonymous true", f"listener {port} 127.0.0.1"]
    if os.geteuid() == 0:
        lines.append("user root")
    conf.write_text("\n".join(lines) + "\n")
    procs.start(["/usr/sbin/mosquitto", "-c", str(conf)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for(lambda: accepts(port), 15, "mosquitto")
    return port


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


class BrokerCounter:
    """Subscribes to the outlet's topics and counts payloads and the points in them, and how often
    the order broke: a batch number below one already received, a device's cycle older than one
    already received for that device."""

    def __init__(self, port, topic):
        import paho.mqtt.client as mqtt

        self.lock = threading.Lock()
        self.batches = self.points = self.bad = 0
        self.highest = 0
        self.inversions = self.older_cycles = 0
        self.latest = {}  # device -> newest ts received
        self.client = mqtt.Client(client_id="e2e-bench-counter")
        self.client.on_connect = lambda c, *_: c.subscribe(topic, qos=0)
        self.client.on_message = self._on_message
        self.client.connect("127.0.0.1", port)
        self.client.loop_start()

    def _on_message(self, _client, _userdata, msg):
        try:
            doc = json.loads(msg.payload)
            n = len(doc["points"])
            number = int(msg.topic.rsplit("/", 1)[1])
            device, ts = doc["device_id"], int(doc["ts"])
        except (ValueError, KeyError, TypeError):
            with self.lock:
                self.bad += 1
            return
        with self.lock:
            self.batches += 1
            self.points += n
            if number < self.highest:
                self.inversions += 1
            self.highest = max(self.highest, number)
            if ts < self.latest.get(device, ts):
                self.older_cycles += 1
            self.latest[device] = max(ts, self.latest.get(device, ts))

    def snapshot(self):
        with self.lock:
            return self.batches, self.points

    def order(self):
        with self.lock:
            return self.inversions, self.older_cycles

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


# ---- the daemon and its management API ----------------------------------------------------------


class Daemon:
    def __init__(self, procs, binary, data, work):
        self.procs, self.binary, self.data = procs, binary, data
        self.log = work / "daemon.log"
        self.proc = None
        self.token = None

    def start(self):
        self.port = free_port()
        env = {"PATH": "/usr/bin:/bin", "BRENVO_DATA_DIR": str(self.data), "BRENVO_LOG_JSON": "1",
               "NO_COLOR": "1"}
        with open(self.log, "ab") as log:
            self.proc = self.procs.start([self.binary, "--bind", f"127.0.0.1:{self.port}"], env=env,
                                         cwd=self.data.parent, stdout=log, stderr=subprocess.STDOUT)
        wait_for(lambda: self.proc.poll() is not None or self.answers(), 60, "the management API")
        if self.proc.poll() is not None:
            raise RuntimeError(f"daemon exited with {self.proc.returncode}; see {self.log}")

    def answers(self):
        try:
            return self.call("GET", "/api/auth/state")[0] == 200
        except OSError:
            return False

    def stop(self):
        # SIGINT is the daemon's graceful stop: it writes what it holds before it exits.
        self.procs.stop(self.proc, signal.SIGINT, timeout=60)

    def call(self, method, path, body=None, raw=None, content_type="application/json"):
        data = raw if raw is not None else None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, method=method)
        if data is not None:
            req.add_header("Content-Type", content_type)
        if self.token:
            req.add_header("Authorization", "Bearer " + self.token)
        try:
            with urllib.request.urlopen(req, timeout=120) as reply:
                return reply.status, reply.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    def must(self, method, path, body=None, **kw):
        status, text = self.call(method, path, body, **kw)
        if status not in (200, 201):
            raise RuntimeError(f"{method} {path}: {status} {text[:400]!r}")
        return json.loads(text) if text else None

    def log_in(self):
        if self.call("POST", "/api/auth/bootstrap", {"username": "bench", "password": PASSWORD})[0] not in (200, 409):
            raise RuntimeError("bootstrap refused")
        self.token = self.must("POST", "/api/auth/login", {"username": "bench", "password": PASSWORD})["token"]

    def polls(self):
        """Polls made so far (failed ones included): one duration sample each."""
        drivers = self.must("GET", "/api/metrics").get("drivers", {}).get("by_driver", {})
        return sum(int(d["count"]) for d in drivers.values())

    def points_acquired(self, since_ns, until_ns):
        """Points the daemon counted in its 1 s throughput slices that began inside [since, until)."""
        slices = self.must("GET", "/api/metrics").get("throughput", {}).get("slices", [])
        return sum(int(s["points"]) for s in slices if since_ns <= int(s["t"]) < until_ns)

    def devices_offline(self):
        return sum(1 for d in self.must("GET", "/api/devices") if d.get("status") != "online")

    def polling(self):
        """(failed polls, ticks skipped while polls still ran, history rows left out) so far."""
        metrics = self.must("GET", "/api/metrics")
        polling, history = metrics.get("polling", {}), metrics.get("history", {})
        return (int(polling.get("failed_polls", 0)), int(polling.get("skipped_ticks", 0)),
                int(history.get("dropped_rows", 0)))


def seed(daemon, args, endpoint, interval_ms):
    t0 = time.monotonic()
    for i in range(args.devices):
        device = {"id": f"dev{i:03d}", "protocol": "modbus-tcp", "endpoint": endpoint, "poll_interval_ms": interval_ms}
        if args.max_outstanding > 1:
            device["custom"] = {"max_outstanding": str(args.max_outstanding)}
        daemon.must("POST", "/api/devices", device)
    # An import takes at most 10000 rows: whole devices per file.
    per_file = max(1, 10000 // args.points)
    for first in range(0, args.devices, per_file):
        rows = [f"dev{i:03d},{40001 + k},modbus-tcp,{endpoint},{interval_ms},1"
                for i in range(first, min(first + per_file, args.devices)) for k in range(args.points)]
        csv = "device_id,point_id,protocol,endpoint,frequency_ms,push\n" + "\n".join(rows) + "\n"
        daemon.must("POST", "/api/points/import", raw=csv.encode(), content_type="text/csv")
    print(f"  seeded {args.devices} devices x {args.points} points in {time.monotonic() - t0:.1f} s", flush=True)


def history_rows(data):
    path = data / "telemetry.db"
    if not path.exists():
        return 0
    with sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=10) as db:
        try:
            return db.execute("SELECT COALESCE(MAX(seq), 0) FROM telemetry").fetchone()[0]
        except sqlite3.OperationalError:
            return 0


# ---- modes ------------------------------------------------------------------------------------


def reading(daemon, counter):
    """The cumulative figures a window is measured between."""
    failed, skipped, left_out = daemon.polling()
    return {"t": time.monotonic(), "wall_ns": time.time_ns(), "cpu": cpu_seconds(daemon.proc.pid),
            "threads": thread_seconds(daemon.proc.pid), "left_out": left_out,
            "polls": daemon.polls(), "failed": failed, "skipped": skipped, "rows": history_rows(daemon.data),
            "broker": counter.snapshot() if counter else (0, 0)}


def measure(daemon, args, sample_every, counter=None):
    """Figures of one window: CPU, RSS samples, polls, failures, history rows, broker counts."""
    pid = daemon.proc.pid
    start = reading(daemon, counter)
    rss = []
    end_at = start["t"] + args.window
    while (now := time.monotonic()) < end_at:
        time.sleep(min(sample_every, end_at - now))
        rss.append(rss_mib(pid))
        if daemon.proc.poll() is not None:
            raise RuntimeError(f"daemon exited during the window; see {daemon.log}")
    end = reading(daemon, counter)
    return {
        "seconds": end["t"] - start["t"],
        "cpu": end["cpu"] - start["cpu"],
        "threads": {name: [b - a for a, b in zip(start["threads"].get(name, [0.0, 0.0]), figures)]
                    for name, figures in end["threads"].items()},
        "left_out": end["left_out"] - start["left_out"],
        "rss": rss,
        "rss_end": rss_mib(pid),
        "rss_peak": rss_mib(pid, "VmHWM"),
        "memory": memory_breakdown(pid),
        "polls": end["polls"] - start["polls"],
        "failed": end["failed"] - start["failed"],
        "skipped": end["skipped"] - start["skipped"],
        "rows": end["rows"] - start["rows"],
        "acquired": daemon.points_acquired(start["wall_ns"], end["wall_ns"]),
        "offline": daemon.devices_offline(),
        "batches": end["broker"][0] - start["broker"][0],
        "broker_points": end["broker"][1] - start["broker"][1],
    }


def outlet_spills(log):
    """(times the outlet's send queue reached its high-water mark, batches it spilled to the offline
    queue) so far, from the backpressure events in the daemon's log."""
    entered = spilled = 0
    with open(log, "rb") as f:
        for line in f:
            if b"north backpressure audit" not in line:
                continue
            try:
                event = json.loads(json.loads(line)["message"].split(": ", 1)[1])
            except (ValueError, KeyError, IndexError):
                continue
            if event.get("kind") == "HighWaterEntered":
                entered += 1
            elif event.get("kind") == "SlowConsumerSpilled":
                spilled += int(event.get("spilled", 0))
    return entered, spilled


def per_million(cpu, points):
    return f"{cpu / points * 1e6:.2f}" if points else "n/a (no points)"


def table(title, rows):
    width = max(len(name) for name, _ in rows)
    print(f"\n{title}")
    print("-" * (width + 24))
    for name, value in rows:
        print(f"{name:<{width}}  {value}")
    print(flush=True)


def common_rows(args, m, interval_ms):
    expected = args.devices * m["seconds"] * 1000 / interval_ms
    return [
        ("window (s)", f"{m['seconds']:.1f}"),
        ("daemon CPU (s)", f"{m['cpu']:.2f}  ({m['cpu'] / m['seconds'] * 100:.0f} % of one core)"),
        ("RSS max in window / end (MiB)", f"{max(m['rss']):.1f} / {m['rss_end']:.1f}"),
        ("RSS peak since start, VmHWM (MiB)", f"{m['rss_peak']:.1f}"),
        ("RSS at the end: heap / thread stacks / files (MiB)",
         " / ".join(f"{m['memory'][0][k]:.1f}" for k in ("heap", "stacks", "files"))
         + f"  ({m['memory'][1]} threads)"),
        ("polls made / due", f"{m['polls']} / {expected:.0f}"),
        ("polls behind schedule (due - made)", f"{max(0, round(expected - m['polls']))}"),
        ("failed polls", f"{m['failed']}"),
        ("ticks skipped while polls still ran", f"{m['skipped']}"),
        ("devices not online at the end", f"{m['offline']}"),
        ("points acquired (daemon's throughput slices)", f"{m['acquired']}"),
        ("history rows written", f"{m['rows']}"),
        ("history rows left out (counted by the daemon)", f"{m['left_out']}"),
        ("daemon threads: % of the window on a core / waiting for one", ", ".join(
            f"{name} {ran / m['seconds'] * 100:.0f}/{waited / m['seconds'] * 100:.0f}" for name, (ran, waited) in
            sorted(m["threads"].items(), key=lambda kv: -kv[1][0]) if ran / m["seconds"] >= 0.005)),
    ]


def run_modbus(procs, work, args):
    server, server_port = start_modbus_server(procs, args.server)
    broker_port = start_mosquitto(procs, work)
    daemon = Daemon(procs, args.daemon, work / "data", work)
    daemon.start()
    daemon.log_in()
    if args.history_mb:
        # The history's cap is read at start.
        daemon.must("PUT", "/api/settings", {"storage": {"max_size_mb": args.history_mb}})
        daemon.stop()
        daemon.start()
        daemon.log_in()
    seed(daemon, args, f"127.0.0.1:{server_port}", args.interval)
    daemon.must("POST", "/api/forwarders", {"name": "bench", "broker": f"mqtt://127.0.0.1:{broker_port}",
                                            "topic_prefix": "bench", "encoding": "json", "qos": 1})
    counter = BrokerCounter(broker_port, "bench/#")
    try:
        wait_for(lambda: counter.snapshot()[1] > 0, 120, "points at the broker")
        time.sleep(args.warmup)
        server_cpu = tree_cpu_seconds(server.pid)
        order_before, spills_before = counter.order(), outlet_spills(daemon.log)
        m = measure(daemon, args, 1.0, counter)
        server_cpu = tree_cpu_seconds(server.pid) - server_cpu
        order = [b - a for a, b in zip(order_before, counter.order())]
        spills = [b - a for a, b in zip(spills_before, outlet_spills(daemon.log))]
        backlog = daemon.must("GET", "/api/queue/status").get("pending_total", "?")
    finally:
        counter.close()
    table(f"modbus: {args.devices} devices x {args.points} holding registers at {args.interval} ms "
          "-> history + JSON outlet", [
        ("CPU-s per million points at the broker", per_million(m["cpu"], m["broker_points"])),
        ("points at the broker", f"{m['broker_points']}  ({m['broker_points'] / m['seconds']:.0f}/s, due "
                                 f"{args.devices * args.points * 1000 // args.interval}/s)"),
        ("batches delivered", f"{m['batches']}"),
        ("outlet backlog at the end (batches queued)", f"{backlog}"),
        ("send queue at high water (times) / batches spilled", f"{spills[0]} / {spills[1]}"),
        ("batch numbers below one already received", f"{order[0]}"),
        ("device cycles older than one already received", f"{order[1]}"),
        ("Modbus server CPU (s), all workers", f"{server_cpu:.2f}"),
        *common_rows(args, m, args.interval),
    ])
    daemon.stop()


def run_write_after_change(procs, work, args):
    server, server_port = start_modbus_server(procs, args.server)
    daemon = Daemon(procs, args.daemon, work / "data", work)
    daemon.start()
    daemon.log_in()
    endpoint = f"127.0.0.1:{server_port}"
    for device in ("plc", "other"):
        daemon.must("POST", "/api/devices", {"id": device, "protocol": "modbus-tcp", "endpoint": endpoint,
                                             "poll_interval_ms": 1000})
        daemon.must("POST", "/api/points", {"device_id": device, "point_id": "40001", "protocol": "modbus-tcp",
                                            "frequency_ms": 1000})
    samples = {"no change pending": [], "right after a change": []}
    for i in range(args.writes):
        after_change = i % 2 == 1
        if after_change:
            daemon.must("PUT", "/api/devices/other", {"poll_interval_ms": 1000 + i})
        started = time.perf_counter()
        daemon.must("POST", "/api/control/issue", {"idempotency_key": f"bench-{i}", "commands": [
            {"device_id": "plc", "op": "write_register", "address": "40001", "value": i % 65536}]})
        samples["right after a change" if after_change else "no change pending"].append(
            (time.perf_counter() - started) * 1000)

    table("write-after-change: one register write through the API", [
        (name, quantiles(xs, "writes")) for name, xs in samples.items()])
    daemon.stop()


def quantiles(xs, what):
    xs = sorted(xs)
    return (f"median {xs[len(xs) // 2]:.1f} ms, p90 {xs[len(xs) * 9 // 10]:.1f} ms, "
            f"max {xs[-1]:.1f} ms ({len(xs)} {what})")


def plant_changes(daemon, args, endpoints):
    """The kinds of change the plant-change mode makes, each (name, make(n)) where make(n) makes the
    n-th change of its kind on a device of its own and returns its (method, path, body)."""
    devices = args.devices
    # Each kind works on its own sixth of the plant, device after device, so that no two kinds
    # meet on one device and a change is never one that was just made.
    def device(kind, n):
        return f"dev{(kind + 6 * n) % devices:03d}"

    def interval(n):
        return ("PUT", f"/api/devices/{device(0, n)}",
                {"poll_interval_ms": args.interval + 1 + (n // max(1, devices // 6)) % 2})

    def endpoint(n):
        # Between the two servers: the device is reached elsewhere, and its points go with it.
        return ("PUT", f"/api/devices/{device(1, n)}",
                {"endpoint": endpoints[1 + (n // max(1, devices // 6)) % 2]})

    def formula(n):
        return ("PUT", f"/api/points/{device(2, n)}/40002",
                {"formula": f"[40001] * {2 + (n // max(1, devices // 6)) % 2}"})

    def unit(n):
        return ("PUT", f"/api/points/{device(3, n)}/40003",
                {"unit": ["kPa", "bar"][(n // max(1, devices // 6)) % 2]})

    added = []

    def point_added(n):
        # A register past the device's own, another for each change (a small plant has one device
        # take several).
        added.append((device(4, n), str(40001 + args.points + n)))
        return ("POST", "/api/points", {"device_id": added[n][0], "point_id": added[n][1],
                                        "protocol": "modbus-tcp", "frequency_ms": args.interval})

    def point_deleted(n):
        # The points added before: the plant gets its size back.
        return ("DELETE", f"/api/points/{added[n][0]}/{added[n][1]}", {"reason": "bench"})

    return [("poll interval (PUT /api/devices/devNNN)", interval),
            ("endpoint (PUT /api/devices/devNNN)", endpoint),
            ("formula (PUT /api/points/devNNN/40002)", formula),
            ("unit (PUT /api/points/devNNN/40003)", unit),
            ("point added (POST /api/points)", point_added),
            ("point deleted (DELETE /api/points/devNNN/PPPPP)", point_deleted)]


def run_plant_change(procs, work, args):
    _server, server_port = start_modbus_server(procs, args.server)
    _other, other_port = start_modbus_server(procs, args.server)
    daemon = Daemon(procs, args.daemon, work / "data", work)
    daemon.start()
    daemon.log_in()
    endpoint = f"127.0.0.1:{server_port}"
    seed(daemon, args, endpoint, args.interval)
    daemon.must("POST", "/api/devices", {"id": "plc", "protocol": "modbus-tcp", "endpoint": endpoint,
                                         "poll_interval_ms": 1000})
    daemon.must("POST", "/api/points", {"device_id": "plc", "point_id": "40001", "protocol": "modbus-tcp",
                                        "frequency_ms": 1000})
    # Every device polled before the first change: the plant at work, not at its start.
    wait_for(lambda: daemon.devices_offline() == 0, 300, "every device online")
    time.sleep(args.warmup)
    kinds = plant_changes(daemon, args, [endpoint, f"127.0.0.1:{other_port}", endpoint])
    changes = {name: [] for name, _ in kinds}
    after = {name: [] for name, _ in kinds}
    quiet = []
    serial = 0

    def write():
        nonlocal serial
        serial += 1
        started = time.perf_counter()
        daemon.must("POST", "/api/control/issue", {"idempotency_key": f"plant-{serial}", "commands": [
            {"device_id": "plc", "op": "write_register", "address": "40001", "value": serial % 65536}]})
        return (time.perf_counter() - started) * 1000

    # One kind after the other, so that the daemon's CPU of each is told apart: a phase without a
    # change first gives what polling and the writes cost, which the phases of changes exceed by
    # what their changes cost (the work a change leaves behind it included).
    rounds = max(1, args.writes // 2)
    cpu_of = {}

    def phase(name, make):
        wall, cpu = time.monotonic(), cpu_seconds(daemon.proc.pid)
        for n in range(rounds):
            # A moment for the work the change before left behind it, so that this write meets a
            # plant with nothing pending (the write after it already waited for the change itself).
            time.sleep(0.2)
            quiet.append(write())
            if make is None:
                continue
            method, path, body = make(n)
            started = time.perf_counter()
            daemon.must(method, path, body)
            changes[name].append((time.perf_counter() - started) * 1000)
            after[name].append(write())
        time.sleep(0.2)
        cpu_of[name] = (cpu_seconds(daemon.proc.pid) - cpu, time.monotonic() - wall)

    phase("none", None)
    for name, make in kinds:
        phase(name, make)
    offline = daemon.devices_offline()
    cpu = cpu_seconds(daemon.proc.pid)
    quiet_median = max(sorted(quiet)[len(quiet) // 2], 1e-6)
    # The writes of the first phase come before any change: nothing a change left behind runs.
    before_any = sorted(quiet[:rounds])
    before_median = max(before_any[len(before_any) // 2], 1e-6)
    idle_cpu, idle_wall = cpu_of["none"]
    rows = [("write, no change pending", quantiles(quiet, "writes")),
            ("write before any change", quantiles(before_any, "writes")),
            ("daemon CPU without changes (ms per s)", f"{idle_cpu / idle_wall * 1000:.0f}")]
    for name, _ in kinds:
        spent, wall = cpu_of[name]
        per_change = (spent - idle_cpu / idle_wall * wall) / rounds * 1000
        rows.append((f"change: {name}", f"{quantiles(changes[name], 'changes')}; daemon CPU {per_change:.1f} ms each"))
        xs = sorted(after[name])
        rows.append(("  write right after it answered",
                     f"{quantiles(xs, 'writes')}; median / no change pending {xs[len(xs) // 2] / quiet_median:.2f}, "
                     f"/ before any change {xs[len(xs) // 2] / before_median:.2f}"))
    rows += [("devices not online at the end", f"{offline}"),
             ("daemon CPU since its start (s)", f"{cpu:.1f}")]
    table(f"plant-change: {args.devices} devices x {args.points} holding registers at {args.interval} ms, "
          "one kind of change after the other, each change followed by one register write", rows)
    daemon.stop()


def run_simulated(procs, work, args, interval_ms):
    daemon = Daemon(procs, args.daemon, work / "data", work)
    daemon.start()
    daemon.log_in()
    # No device is reached: every point is simulated.
    seed(daemon, args, "127.0.0.1:9", interval_ms)
    daemon.stop()
    with sqlite3.connect(work / "data" / "brenvo.db") as db:
        db.execute("UPDATE points SET sim_enabled = 1, sim_mode = 'random', sim_min = 0, sim_max = 1000, sim_dec = 2")
    daemon.start()
    wait_for(lambda: history_rows(daemon.data) > 0, 60, "history rows")
    time.sleep(args.warmup)
    m = measure(daemon, args, 5.0 if interval_ms < 1000 else 1.0)
    # Where the history falls behind, the points acquired outnumber the rows written.
    rows = [("CPU-s per million points into the history", per_million(m["cpu"], m["rows"])),
            ("CPU-s per million points acquired", per_million(m["cpu"], m["acquired"])),
            ("points into the history", f"{m['rows']}  ({m['rows'] / m['seconds']:.0f}/s, due "
                                        f"{args.devices * args.points * 1000 // interval_ms}/s)"),
            *common_rows(args, m, interval_ms)]
    if interval_ms < 1000:
        rows.append(("RSS every 5 s (MiB)", " ".join(f"{r:.0f}" for r in m["rss"])))
    table(f"simulated: {args.devices} devices x {args.points} points at {interval_ms} ms -> history, no outlet", rows)
    daemon.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--daemon", required=True, help="the daemon binary (a release build)")
    parser.add_argument("--server", required=True, help="the benchmark's libmodbus server binary")
    parser.add_argument("--mode", default="modbus,sim,sim-fast",
                        help="comma-separated: modbus, sim, sim-fast, write-after-change, plant-change")
    parser.add_argument("--writes", type=int, default=200,
                        help="write-after-change: writes, half of them after a change; plant-change: WRITES / 2 "
                             "changes of each kind, each with a write right after it and one before")
    parser.add_argument("--devices", type=int, default=500)
    parser.add_argument("--points", type=int, default=30)
    parser.add_argument("--max-outstanding", type=int, default=1,
                        help="the devices' max_outstanding: reads each keeps on the wire at once (default 1)")
    parser.add_argument("--interval", type=int, default=1000,
                        help="the modbus mode's poll interval in ms (at least 100; default 1000)")
    parser.add_argument("--history-mb", type=int, default=0,
                        help="modbus mode: the history's size cap in MiB (storage.max_size_mb; 0 keeps the default)")
    parser.add_argument("--window", type=float, default=60, help="measured seconds per mode")
    parser.add_argument("--warmup", type=float, default=15, help="seconds of running before the window")
    parser.add_argument("--keep", action="store_true", help="keep the working directory (logs, databases)")
    args = parser.parse_args()
    modes = [m.strip() for m in args.mode.split(",") if m.strip()]
    unknown = set(modes) - {"modbus", "sim", "sim-fast", "write-after-change", "plant-change"}
    if unknown:
        parser.error(f"unknown mode(s): {', '.join(sorted(unknown))}")
    if args.interval < 100:
        parser.error("--interval: at least 100 ms")

    # Bounded: seeding, warm-up and window per mode, with room for slow starts on a loaded machine.
    budget = int(len(modes) * (600 + 5 * args.warmup + args.window))

    def over_budget(*_):
        raise TimeoutError(f"the benchmark ran over its {budget} s budget")

    def terminated(*_):
        raise KeyboardInterrupt("terminated")

    signal.signal(signal.SIGALRM, over_budget)
    signal.signal(signal.SIGTERM, terminated)
    signal.alarm(budget)

    print(f"e2e bench: {os.path.abspath(args.daemon)}; load average {os.getloadavg()[0]:.2f} "
          f"{os.getloadavg()[1]:.2f} {os.getloadavg()[2]:.2f} on {os.cpu_count()} CPUs", flush=True)
    root = Path(tempfile.mkdtemp(prefix="brenvo-e2e-"))
    procs = Processes()
    try:
        for mode in modes:
            work = root / mode
            (work / "data").mkdir(parents=True)
            print(f"== {mode} (working directory {work})", flush=True)
            if mode == "modbus":
                run_modbus(procs, work, args)
            elif mode == "write-after-change":
                run_write_after_change(procs, work, args)
            elif mode == "plant-change":
                run_plant_change(procs, work, args)
            else:
                run_simulated(procs, work, args, 1000 if mode == "sim" else 100)
            procs.stop_all()
            print(f"  load average after {mode}: {' '.join(f'{x:.2f}' for x in os.getloadavg())}", flush=True)
    except BaseException:
        if not args.keep:
            print("the benchmark failed; --keep keeps the daemon's log and databases", file=sys.stderr)
        raise
    finally:
        signal.alarm(0)
        procs.stop_all()
        if args.keep:
            print(f"kept {root}")
        else:
            subprocess.run(["rm", "-rf", str(root)], check=False)


if __name__ == "__main__":
    sys.exit(main())
