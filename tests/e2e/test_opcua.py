"""An OPC UA device polled by the real daemon from node-opcua's server: its points decode without a
failure, a node slower than the request time-out fails its device's poll (once on a fresh session,
then for good), and the drivers dropped after every failed poll close their sessions, so a server
that takes three sessions keeps serving; a stopped daemon leaves no session open on the server."""

import json
import re
import signal
import sqlite3
import subprocess
import threading
import time
from contextlib import closing
from pathlib import Path

import pytest

import brokers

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

    def wait_open(self, n, timeout):
        """Waits until the latest count is `n`; returns the counts so far."""
        with self.cond:
            if not self.cond.wait_for(lambda: self.sessions and self.sessions[-1] == n, timeout):
                pytest.fail(f"expected {n} open sessions, got the counts {self.sessions}")
            return list(self.sessions)

    def close(self):
        self.proc.kill()
        self.proc.wait(timeout=10)


@pytest.fixture
def server():
    # ns=1;i=1030 answers each read after 4 s, beyond the driver's 3 s request time-out.
    s = OpcUaServer("--max-sessions", "3", "--slow-read", "4000")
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
    # Every poll of this device fails (its node never answers in time, also on the fresh session
    # of the retry), and the daemon drops its driver each time.
    add_device(db, "text", endpoint, 600, [("ns=1;i=1030", "int16")])
    db.commit()
    db.close()

    d = run_daemon(env=JSON_LOGS)
    d.wait_for("bootstrap: daemon running")
    # 20 session events: about 5 polls of "text", each opening and closing a session and the one
    # of its retry.
    counts = server.wait_sessions(20, timeout=180.0)
    assert d.stop() == 0
    # Never more than the good device's session and the one "text" driver of the moment (a closing
    # one may overlap its successor); a limit of 3 is never reached, and none stays open.
    assert max(counts) <= 3, counts
    server.wait_open(0, timeout=20.0)

    records = [json.loads(line) for line in d.stdout if line.startswith("{")]
    failed = [r["message"] for r in records if "poll failed" in r["message"] or "decode failed" in r["message"]]
    expected = "scheduler: group text poll failed: ProtocolError: opc ua request timeout after reconnect"
    # A loaded machine may also cut a poll short by its time limit, or a connect or a session
    # set-up by the request time-out; nothing else fails.
    at = re.escape(endpoint)
    loaded = re.compile(r"scheduler: group (text|ua) poll failed: (ProtocolError: group \1: poll timeout after 10000ms"
                        rf"|NetworkError: opc ua (session connect {at} timed out|connect {at} timed out \(get endpoints\)))")
    assert expected in failed, failed[:5]
    assert [m for m in failed if m != expected and not loaded.fullmatch(m)] == [], failed[:5]


def test_nodes_without_a_data_type_read_as_the_server_types_them(run_daemon, tmp_path, server, mosquitto):
    """Boolean, SByte and Byte nodes (one byte each) and a Float node, left without a data_type,
    reach the broker GOOD with the server's values."""
    data = tmp_path / "data"
    first = run_daemon()
    first.wait_for("bootstrap: daemon running")
    assert first.stop() == 0
    broker = mosquitto().port
    expected = {"ns=1;i=1001": 1.0, "ns=1;i=1002": -5.0, "ns=1;i=1003": 200.0, "ns=1;i=1010": 1.5}
    with closing(sqlite3.connect(data / "brenvo.db")) as db:
        outlets = [{"name": "js", "broker": f"mqtt://127.0.0.1:{broker}", "topic_prefix": "gw",
                    "encoding": "json", "qos": 1}]
        db.execute("UPDATE config SET data=? WHERE section='outlets'", (json.dumps(outlets),))
        add_device(db, "ua", f"opc.tcp://127.0.0.1:{server.port}", 1000, [(n, None) for n in expected])
        db.commit()

    sub = brokers.Subscriber(broker, "gw/#")
    try:
        d = run_daemon(env=JSON_LOGS)
        d.wait_for("bootstrap: daemon running")

        def latest():
            return {p["point_id"]: (p.get("value"), p["quality"]) for doc in sub.docs() for p in doc["points"]}

        want = {node: (value, "GOOD") for node, value in expected.items()}
        brokers.wait_until(lambda: want.items() <= latest().items(), 90, f"every node GOOD: {latest()}")
        assert d.stop() == 0
    finally:
        sub.close()
    records = [json.loads(line) for line in d.stdout if line.startswith("{")]
    assert [r for r in records if "decode failed" in r["message"]] == []


def good_rows(data, device):
    try:
        with closing(sqlite3.connect(data / "telemetry.db")) as db:
            return db.execute("SELECT COUNT(*) FROM telemetry WHERE device_id=? AND quality='GOOD'",
                              (device,)).fetchone()[0]
    except sqlite3.OperationalError:  # not made yet
        return 0


# The server keeps a session nobody closed until its timeout (60 s asked): a count back at 0 well
# before that was closed by the daemon. Stopped while the first session is still being set up (the
# poll that sets it up is cut short) and while it is in use after a successful poll.
@pytest.mark.parametrize("moment", ["set-up", "polled"])
def test_a_stopped_daemon_leaves_no_session_on_the_server(run_daemon, tmp_path, server, moment):
    data = tmp_path / "data"
    first = run_daemon()
    first.wait_for("bootstrap: daemon running")
    assert first.stop() == 0
    with closing(sqlite3.connect(data / "brenvo.db")) as db:
        add_device(db, "ua", f"opc.tcp://127.0.0.1:{server.port}", 1000, [("ns=1;i=1004", "int16")])
        db.commit()

    d = run_daemon(env=JSON_LOGS)
    d.wait_for("bootstrap: daemon running")
    server.wait_open(1, timeout=60.0)
    if moment == "polled":
        deadline = time.monotonic() + 60
        while good_rows(data, "ua") == 0:
            assert time.monotonic() < deadline, "no successful poll"
            time.sleep(0.05)
    assert d.stop(signal.SIGTERM) == 0
    # A loaded machine may cut set-ups short before (each closed at once); none stays open.
    server.wait_open(0, timeout=20.0)
    messages = [json.loads(line)["message"] for line in d.stdout if line.startswith("{")]
    step1 = messages.index("bootstrap: shutdown step 1/3 scheduler stopped")
    assert messages[step1 + 1] == "southbound: device sessions closed", messages[step1:]
    assert "bootstrap: graceful shutdown completed" in messages
