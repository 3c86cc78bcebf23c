"""FINS and ADS devices polled by the real daemon from the test responders: word, double-word, bit and
symbol points are read and decoded without a failure (a FINS device without settings with the
defaults), every ADS symbol handle is released, and devices the connection step must refuse (a FINS endpoint on IPv6, an ADS device with a malformed NetId) fail
their polls with the refusal before any traffic."""

import json
import sqlite3
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

PEERS = Path(__file__).resolve().parents[1] / "peers"
JSON_LOGS = {"BRENVO_LOG_JSON": "1"}


class Responder:
    """A test responder in a process of its own, its request lines collected as they arrive."""

    def __init__(self, script):
        self.proc = subprocess.Popen(["/usr/bin/python3", str(PEERS / script), "--log"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        first = self.proc.stdout.readline()
        if not first.startswith("LISTENING "):
            self.proc.kill()
            pytest.fail(f"{script} did not start: {first!r}")
        self.port = int(first.split()[1])
        self.lines = []
        self.cond = threading.Condition()
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append(line.strip())
                self.cond.notify_all()

    def wait_lines(self, predicate, n, timeout=30.0):
        with self.cond:
            if not self.cond.wait_for(lambda: sum(map(predicate, self.lines)) >= n, timeout):
                pytest.fail(f"expected {n} matching requests, got: {self.lines[-20:]}")
            return list(self.lines)

    def close(self):
        self.proc.kill()
        self.proc.wait(timeout=10)


@pytest.fixture
def responders():
    fins, ads = Responder("fins_responder.py"), Responder("ads_responder.py")
    yield fins, ads
    fins.close()
    ads.close()


def timed_out(message):
    """A poll failure that a slow machine, not a fault, can cause."""
    return "poll timeout after" in message or "timed out" in message


def add_device(db, device, protocol, endpoint, custom, points):
    db.execute(
        "INSERT INTO devices(device_id, name, enabled, protocol, endpoint, poll_interval_ms, custom_json)"
        " VALUES (?, ?, 1, ?, ?, 200, ?)",
        (device, device, protocol, endpoint, None if custom is None else json.dumps(custom)),
    )
    for point, data_type, order in points:
        db.execute(
            "INSERT INTO points(device_id, point_id, protocol, address, endpoint, frequency_ms, data_type,"
            " byte_order) VALUES (?, ?, ?, ?, ?, 200, ?, ?)",
            (device, point, protocol, point, endpoint, data_type, order),
        )


def test_fins_and_ads_devices_are_polled_and_refusals_happen_before_traffic(run_daemon, tmp_path, responders):
    fins, ads = responders
    data = tmp_path / "data"
    first = run_daemon()
    first.wait_for("bootstrap: daemon running")
    assert first.stop() == 0

    db = sqlite3.connect(data / "brenvo.db")
    add_device(db, "omron", "fins", f"127.0.0.1:{fins.port}", {"source_node": "1", "dest_node": "0"},
               [("DM100", "uint32", None), ("CIO0.3", "bool", None)])
    add_device(db, "twincat", "ads", f"127.0.0.1:{ads.port}", {"ams_net_id": "127.0.0.1.1.1"},
               [("M0", "uint32", "DCBA"), ("MAIN.counter", "int32", "LITTLE")])
    # Without settings: the defaults, source node 1, destination node 0, UDP.
    add_device(db, "plain", "fins", f"127.0.0.1:{fins.port}", None, [("DM200", None, None)])
    add_device(db, "omron6", "fins", "[::1]:9600", {"source_node": "1"}, [("DM1", None, None)])
    add_device(db, "badnet", "ads", f"127.0.0.1:{ads.port}", {"ams_net_id": "127.0.0.1.1"},
               [("M4", "uint32", "DCBA")])
    db.commit()
    db.close()

    d = run_daemon(env=JSON_LOGS)
    d.wait_for("bootstrap: daemon running")
    # DM100 as two words, CIO0.3 as one bit, on every poll.
    fins.wait_lines(lambda l: l == "FINS 0101 82 100 0 2", 3)
    fins.wait_lines(lambda l: l == "FINS 0101 30 0 3 1", 3)
    fins.wait_lines(lambda l: l == "FINS 0101 82 200 0 1", 3)
    # M0 by memory; MAIN.counter by symbol information, handle, value by handle and release.
    lines = ads.wait_lines(lambda l: l.startswith("ADS 2 f005 "), 3)
    assert "ADS 2 4020 0" in lines
    d.wait_for("group omron6 poll failed", timeout=30)
    d.wait_for("group badnet poll failed", timeout=30)
    assert d.stop() == 0

    lines = ads.lines
    handles = sum(l.startswith("ADS 9 f003 ") for l in lines)
    releases = sum(l.startswith("ADS 3 f006 ") for l in lines)
    # The stop may cut one poll between its handle and its release; a leak would grow with every poll.
    assert handles >= 3 and handles - releases in (0, 1), (handles, releases)
    # No ADS request ever reached the responder for the device with the malformed NetId: every M4 read
    # would be "ADS 2 4020 4".
    assert "ADS 2 4020 4" not in lines

    records = [json.loads(line) for line in d.stdout if line.startswith("{")]
    assert [r for r in records if "decode failed" in r["message"]] == []
    failed = [r for r in records if "poll failed" in r["message"]]
    by_group = {}
    for r in failed:
        by_group.setdefault(r["message"].split()[2], []).append(r["message"])
    # On a loaded machine a healthy device's poll may run out of time; it never fails otherwise.
    for group in ("omron", "twincat", "plain"):
        assert all(timed_out(m) for m in by_group.pop(group, [])), failed
    assert set(by_group) == {"omron6", "badnet"}, failed
    assert by_group["omron6"][0] == (
        "scheduler: group omron6 poll failed: ConfigError: southbound poll: device omron6 (fins) endpoint "
        "resolved to the IPv6 address ::1; FINS needs an IPv4 address (configure an IPv4 endpoint)")
    assert by_group["badnet"][0] == (
        "scheduler: group badnet poll failed: ConfigError: ads: ams_net_id missing or malformed in device "
        "custom; collection/probe refused (fail-closed); expected 6-octet dotted NetId, e.g. 192.168.1.10.1.1")
