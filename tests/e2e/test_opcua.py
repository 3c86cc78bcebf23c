"""An OPC UA device polled by the real daemon from node-opcua's server: its points decode without a
failure, a point the driver cannot map fails its device's poll with the driver's text, and the
drivers dropped after every failed poll close their sessions, so a server that takes three sessions
keeps serving."""

import json
import sqlite3
import subprocess
import threading
from pathlib import Path

import pytest

PEERS = Path(__file__).resolve().parents[1] / "peers"
JSON_LOGS = {"BRENVO_LOG_JSON": "1"}


class OpcUaServer:
    """tests/peers/opcua_server.js in a process of its own; its session counts collected."""

    def __init__(self, *knobs):
        self.proc = subprocess.Popen(["/usr/bin/node", str(PEERS / "opcua_server.js"), "--log", *knobs],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        first = self.proc.stdout.readline()
        if not first.startswith("LISTENING "):
            self.proc.kill()
            pytest.fail(f"opcua_server.js did not start: {first!r}")
        self.port = int(first.split()[1])
        self.sessions = []
        self.cond = threading.Condition()
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for line in self.proc.stdout:
            if line.startswith("SESSIONS "):
                with self.cond:
                    self.sessions.append(int(line.split()[1]))
                    self.cond.notify_all()

    def wait_sessions(self, n, timeout=120.0):
        """Waits until `n` session events were seen; returns the counts so far."""
        with self.cond:
            if not self.cond.wait_for(lambda: len(self.sessions) >= n, timeout):
                pytest.fail(f"expected {n} session events, got {self.sessions}")
            return list(self.sessions)

    def close(self):
        self.proc.kill()
        self.proc.wait(timeout=10)


@pytest.fixture
def server():
    s = OpcUaServer("--max-sessions", "3")
    yield s
    s.close()


def add_device(db, device, endpoint, interval_ms, points):
    db.execute(
        "INSERT INTO devices(device_id, name, enabled, protocol, endpoint, poll_interval_ms, custom_json)"
        " VALUES (?, ?, 1, 'opcua', ?, ?, '{}')",
        (device, device, endpoint, interval_ms),
    )
    for point, data_type in points:
        db.execute(
            "INSERT INTO points(device_id, point_id, protocol, address, endpoint, frequency_ms, data_type)"
            " VALUES (?, ?, 'opcua', ?, ?, ?, ?)",
            (device, point, point, endpoint, interval_ms, data_type),
        )


def test_opcua_points_decode_and_dropped_drivers_close_their_sessions(run_daemon, tmp_path, server):
    data = tmp_path / "data"
    first = run_daemon()
    first.wait_for("bootstrap: daemon running")
    assert first.stop() == 0

    endpoint = f"opc.tcp://127.0.0.1:{server.port}"
    db = sqlite3.connect(data / "brenvo.db")
    add_device(db, "ua", endpoint, 1000,
               [("ns=1;i=1004", "int16"), ("ns=1;i=1010", "float32"), ("ns=1;i=1001", "bool")])
    # Every poll of this device fails, and the daemon drops its driver each time.
    add_device(db, "text", endpoint, 600, [("ns=1;i=1020", "int16")])
    db.commit()
    db.close()

    d = run_daemon(env=JSON_LOGS)
    d.wait_for("bootstrap: daemon running")
    # 20 session events: about 10 dropped drivers of "text", each created and closed.
    counts = server.wait_sessions(20)
    assert d.stop() == 0
    # Never more than the good device's session and the one "text" driver of the moment (a closing
    # one may overlap its successor); a limit of 3 is never reached.
    assert max(counts) <= 3, counts

    records = [json.loads(line) for line in d.stdout if line.startswith("{")]
    failed = [r["message"] for r in records if "poll failed" in r["message"] or "decode failed" in r["message"]]
    expected = ("scheduler: group text poll failed: ProtocolError: opc ua node ns=1;i=1020 value type "
                "String(\"hello\") not supported for byte mapping")
    # A session set-up slower than the poll's time limit (a loaded machine) cuts a poll short too;
    # nothing else fails.
    timed_out = {"scheduler: group text poll failed: ProtocolError: group text: poll timeout after 600ms",
                 "scheduler: group ua poll failed: ProtocolError: group ua: poll timeout after 1000ms"}
    assert expected in failed, failed[:5]
    assert set(failed) <= {expected} | timed_out, failed[:5]
