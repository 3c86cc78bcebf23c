"""EtherNet/IP devices in the real daemon against the project's CIP responder: every tag of a
device is read and decoded each poll, a silent controller fails its polls with the driver's
time-out and is read again once it answers, and an IPv6 endpoint is refused by name."""

import json
import sqlite3
import subprocess
import time
from collections import Counter

import pytest
import requests

import brokers
from conftest import ROOT, free_port
from peers import ReportingPeer
from test_mgmt_auth import Gateway, bearer, wait_serving

PEER = ROOT / "tests" / "peers" / "eip_server.py"
TAGS = [
    ("Flag", "bool", None),
    ("Count", "int16", "little"),
    ("Level", "float32", "DCBA"),
    ("Program:Main.Speed", "float32", "little"),
    ("Table[5]", "int32", "little"),
]


class EipPeer(ReportingPeer):
    """tests/peers/eip_server.py, counting the Read Tag requests it answers per tag."""

    name = "eip peer"

    def __init__(self, *args):
        self.reads = Counter()
        super().__init__(["/usr/bin/python3", str(PEER), "--report", *args])

    def on_line(self, line):
        if line.startswith("READ "):
            self.reads[line[5:]] += 1

    def wait_reads(self, tags, n, timeout=30):
        with self._cond:
            return self._cond.wait_for(lambda: all(self.reads[t] >= n for t in tags), timeout)


@pytest.fixture
def peers():
    started = []

    def start(*args):
        p = EipPeer(*args)
        started.append(p)
        return p

    yield start
    for p in started:
        p.kill()


def add_device(db, device, endpoint, points, frequency_ms):
    db.execute(
        "INSERT INTO devices(device_id, name, enabled, protocol, endpoint, poll_interval_ms, custom_json)"
        " VALUES (?, ?, 1, 'ethernet-ip', ?, ?, '{}')",
        (device, device, endpoint, frequency_ms),
    )
    for tag, data_type, order in points:
        db.execute(
            "INSERT INTO points(device_id, point_id, protocol, address, endpoint, frequency_ms, data_type,"
            " byte_order) VALUES (?, ?, 'ethernet-ip', ?, ?, ?, ?, ?)",
            (device, tag, tag, endpoint, frequency_ms, data_type, order),
        )


def poll_failures(daemon, group):
    prefix = f"scheduler: group {group} poll failed: "
    return [r["message"][len(prefix):] for r in records(daemon) if r["message"].startswith(prefix)]


def records(daemon):
    return [json.loads(line) for line in daemon.stdout if line.startswith("{")]


def wait_until(cond, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(0.05)
    return False


def test_tags_are_polled_silence_times_out_and_ipv6_is_refused(run_daemon, peers, tmp_path):
    data = tmp_path / "data"
    first = run_daemon()
    first.wait_for("bootstrap: daemon running")
    assert first.stop() == 0

    plc = peers()
    silent = peers("--silent")
    db = sqlite3.connect(data / "brenvo.db")
    # The scheduler ends a poll at its interval: leave a loaded machine room for five round trips.
    add_device(db, "plc", f"127.0.0.1:{plc.port}", TAGS, 1500)
    # A poll interval above the driver's 3 s, so the scheduler's own limit does not end it first.
    add_device(db, "mute", f"127.0.0.1:{silent.port}", [("Total", "int32", "little")], 5000)
    add_device(db, "v6", "[::1]:44818", [("Total", "int32", "little")], 300)
    db.commit()
    db.close()

    d = run_daemon(env={"BRENVO_LOG_JSON": "1"})
    d.wait_for("bootstrap: daemon running")
    tags = [t for t, _, _ in TAGS]
    assert plc.wait_reads(tags, 3), f"{plc.reads}\n{d.output()}"

    assert wait_until(lambda: poll_failures(d, "mute"), 30), d.output()
    assert poll_failures(d, "mute")[0] == "NetworkError: eip: read timed out", d.output()
    assert wait_until(lambda: poll_failures(d, "v6"), 30), d.output()
    assert poll_failures(d, "v6")[0].startswith(
        "ConfigError: eip: EtherNet/IP (CIP) requires an IPv4 endpoint ("
    ), poll_failures(d, "v6")

    assert d.stop() == 0
    # On a loaded machine a healthy controller's poll may run out of time; it never fails otherwise.
    assert all("poll timeout after" in m or "timed out" in m for m in poll_failures(d, "plc")), d.output()
    skipped = [r for r in records(d) if "skipped" in r["message"] and r.get("fields", {}).get("group") == "plc"]
    assert skipped == [], d.output()


def test_the_responder_agrees_with_an_independent_client(peers):
    """The npm client st-ethernet-ip reads and writes the responder's tags over unconnected
    messaging; a missing install fails here (scripts/setup-deps.sh installs it)."""
    check = ROOT / "tests" / "peers" / "npm" / "st-ethernet-ip" / "check_responder.js"
    assert (check.parent / "node_modules" / "st-ethernet-ip").is_dir(), "run scripts/setup-deps.sh"
    peer = peers()
    done = subprocess.run(
        ["node", str(check), str(peer.port)], capture_output=True, text=True, timeout=60, cwd=check.parent
    )
    assert done.returncode == 0, done.stderr
    seen = json.loads(done.stdout.strip().splitlines()[-1])
    assert seen["before"] == {
        "Flag": True, "Small": -5, "Count": -1234, "Total": 123456789, "Level": 21.5,
        "Program:Main.Speed": 12.5, "Table[5]": 50, "Motor.Speed": 1.5,
    }
    assert seen["after"] == {**seen["before"], "Flag": False, "Count": 42, "Total": -7, "Level": 3.25,
                             "Table[5]": 555}
    # The peer reports its reads on a pipe, read by a thread of its own: they may follow the client's exit.
    assert peer.wait_reads(["Total", "Table[5]"], 2), peer.reads


def test_tags_without_a_data_type_read_as_the_controller_types_them(run_daemon, peers, tmp_path, mosquitto):
    """BOOL and SINT tags (one byte) and the wider ones, left without a data_type and a byte_order,
    reach the broker GOOD with the controller's values."""
    data = tmp_path / "data"
    first = run_daemon()
    first.wait_for("bootstrap: daemon running")
    assert first.stop() == 0

    plc = peers()
    broker = mosquitto().port
    expected = {"Flag": 1.0, "Small": -5.0, "Count": -1234.0, "Total": 123456789.0, "Level": 21.5}
    db = sqlite3.connect(data / "brenvo.db")
    outlets = [{"name": "js", "broker": f"mqtt://127.0.0.1:{broker}", "topic_prefix": "gw",
                "encoding": "json", "qos": 1}]
    db.execute("UPDATE config SET data=? WHERE section='outlets'", (json.dumps(outlets),))
    add_device(db, "plc", f"127.0.0.1:{plc.port}", [(t, None, None) for t in expected], 1000)
    db.commit()
    db.close()

    sub = brokers.Subscriber(broker, "gw/#")
    try:
        d = run_daemon(env={"BRENVO_LOG_JSON": "1"})
        d.wait_for("bootstrap: daemon running")

        def latest():
            return {p["point_id"]: (p.get("value"), p["quality"]) for doc in sub.docs() for p in doc["points"]}

        want = {tag: (value, "GOOD") for tag, value in expected.items()}
        brokers.wait_until(lambda: want.items() <= latest().items(), 60, f"every tag GOOD: {latest()}")
        assert d.stop() == 0
    finally:
        sub.close()
    decode_failures = [r for r in records(d) if "decode failed" in r["message"]]
    assert decode_failures == [], decode_failures


def test_control_writes_without_a_data_type_take_the_tags_own_type(run_daemon, peers, tmp_path, mosquitto):
    """BOOL, SINT, DINT and REAL tags without a data_type are written through the control API in
    the type the controller reports for them, and read back GOOD with the written values; a value
    the tag's type cannot hold is refused and leaves the tag as it was."""
    data = tmp_path / "data"
    port = free_port()
    first = run_daemon("--bind", f"127.0.0.1:{port}", with_bind=False)
    first.wait_for("bootstrap: daemon running")
    assert first.stop() == 0

    plc = peers()
    broker = mosquitto().port
    db = sqlite3.connect(data / "brenvo.db")
    outlets = [{"name": "js", "broker": f"mqtt://127.0.0.1:{broker}", "topic_prefix": "gw",
                "encoding": "json", "qos": 1}]
    db.execute("UPDATE config SET data=? WHERE section='outlets'", (json.dumps(outlets),))
    writes = {"Flag": False, "Small": -7, "Total": 65536, "Level": 2.5}
    add_device(db, "plc", f"127.0.0.1:{plc.port}", [(t, None, None) for t in writes], 1000)
    db.commit()
    db.close()

    sub = brokers.Subscriber(broker, "gw/#")
    try:
        d = run_daemon("--bind", f"127.0.0.1:{port}", env={"BRENVO_LOG_JSON": "1"}, with_bind=False)
        d.wait_for("bootstrap: daemon running")
        wait_serving(port)
        gw = Gateway(d, port, data)
        assert gw.bootstrap().status_code == 200
        headers = bearer(gw.login().json()["token"])

        def latest():
            return {p["point_id"]: (p.get("value"), p["quality"]) for doc in sub.docs() for p in doc["points"]}

        brokers.wait_until(lambda: latest().get("Small") == (-5.0, "GOOD"), 60, f"the tags at the broker: {latest()}")

        def issue(tag, value):
            body = {"commands": [{"device_id": "plc", "point_id": tag, "address": tag, "op": "write_value",
                                  "value": value}]}
            return requests.post(gw.url("/api/control/issue"), json=body, headers=headers, timeout=60)

        for tag, value in writes.items():
            r = issue(tag, value)
            assert r.status_code == 200, (tag, r.text)
            assert r.json()["commands"][0]["delivered"] is True, r.text
        refused = issue("Small", 300)
        # Nothing was written: the request's fault (400), not a failed delivery.
        assert refused.status_code == 400, refused.text
        assert "value 300 does not fit the device's type Int8" in refused.text, refused.text

        want = {tag: (float(value), "GOOD") for tag, value in writes.items()}
        brokers.wait_until(lambda: want.items() <= latest().items(), 60, f"the written values: {latest()}")
        assert d.stop() == 0
    finally:
        sub.close()
