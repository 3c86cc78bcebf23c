"""S7 and MC devices polled by the real daemon: node-snap7's S7Server and our MC responder report
what the daemon reads; 30 S7 points (more than one request carries) are all read, the MC D point of
a 32-bit type reads two words, and no poll or decode fails."""

import json
import sqlite3
import subprocess
import threading

import pytest

from conftest import ROOT

PEERS = ROOT / "tests" / "peers"


class Peer:
    """A peer process that prints "LISTENING <port>" and then one line per request it serves."""

    def __init__(self, argv):
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.lines = []
        self.port = None
        self._cond = threading.Condition()
        threading.Thread(target=self._pump, daemon=True).start()
        with self._cond:
            self._cond.wait_for(lambda: self.port is not None or self.proc.poll() is not None, 30)
        if self.port is None:
            self.proc.kill()
            pytest.fail(f"{argv[1]} did not start: {self.lines}")

    def _pump(self):
        for raw in iter(self.proc.stdout.readline, b""):
            line = raw.decode("utf-8", "replace").strip()
            with self._cond:
                if line.startswith("LISTENING ") and self.port is None:
                    self.port = int(line.split()[1])
                else:
                    self.lines.append(line)
                self._cond.notify_all()

    def wait_lines(self, predicate, n, timeout=30.0):
        with self._cond:
            ok = self._cond.wait_for(lambda: len([l for l in self.lines if predicate(l)]) >= n, timeout)
            found = [l for l in self.lines if predicate(l)]
        if not ok:
            pytest.fail(f"peer served {len(found)} matching requests, expected {n}: {self.lines[-20:]}")
        return found

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=10)


@pytest.fixture
def peers():
    s7 = Peer(["/usr/bin/node", str(PEERS / "npm" / "snap7" / "server.js"), "--events"])
    mc = Peer(["/usr/bin/python3", str(PEERS / "mc_server.py"), "--report"])
    yield s7, mc
    s7.stop()
    mc.stop()


def test_s7_and_mc_devices_are_polled(run_daemon, tmp_path, peers):
    s7, mc = peers
    data = tmp_path / "data"
    first = run_daemon()
    first.wait_for("bootstrap: daemon running")
    assert first.stop() == 0

    db = sqlite3.connect(data / "brenvo.db")
    devices = [("plc-s7", "s7", f"127.0.0.1:{s7.port}", '{"rack": "0", "slot": "1"}'),
               ("plc-mc", "mc", f"127.0.0.1:{mc.port}", "{}")]
    for device, protocol, endpoint, custom in devices:
        db.execute(
            "INSERT INTO devices(device_id, name, enabled, protocol, endpoint, poll_interval_ms,"
            " custom_json) VALUES (?, ?, 1, ?, ?, 300, ?)",
            (device, device, protocol, endpoint, custom),
        )
    points = [("plc-s7", "s7", f"DB1.DBB{i}", None, None) for i in range(28)]
    points += [("plc-s7", "s7", "DB1.DBD4", "float", None), ("plc-s7", "s7", "M1.0", None, None)]
    points += [("plc-mc", "mc", "D0", "uint32", "DCBA"), ("plc-mc", "mc", "M3", "bool", None)]
    for device, protocol, point, data_type, order in points:
        endpoint = dict((d[0], d[2]) for d in devices)[device]
        db.execute(
            "INSERT INTO points(device_id, point_id, protocol, address, endpoint, frequency_ms,"
            " data_type, byte_order) VALUES (?, ?, ?, ?, ?, 300, ?, ?)",
            (device, point, protocol, point, endpoint, data_type, order),
        )
    db.commit()
    db.close()

    d = run_daemon(env={"BRENVO_LOG_JSON": "1"})
    d.wait_for("bootstrap: daemon running")
    # node-snap7 logs one event per item read: two polls of all 30 points.
    s7.wait_lines(lambda l: "Read request" in l, 60)
    requests = mc.wait_lines(lambda l: l.startswith("REQ "), 6)
    # D0 as uint32: a word read (01 04 00 00) of two points at D0 (A8); M3: a bit read of one.
    assert "REQ 50 00 00 FF FF 03 00 0C 00 10 00 01 04 00 00 00 00 00 A8 02 00" in requests
    assert "REQ 50 00 00 FF FF 03 00 0C 00 10 00 01 04 01 00 03 00 00 90 01 00" in requests
    assert d.stop() == 0
    records = [json.loads(line) for line in d.stdout if line.startswith("{")]
    failures = [r for r in records if "poll failed" in r["message"] or "decode failed" in r["message"]]
    assert failures == []
    started = {r["message"] for r in records if r["message"].startswith("scheduler: group plc-")}
    assert "scheduler: group plc-s7 started with interval 300ms, 30 point(s)" in started
    assert "scheduler: group plc-mc started with interval 300ms, 2 point(s)" in started
    reads = [l for l in s7.lines if "Read request" in l]
    assert all("--> OK" in l for l in reads), reads[:5]
