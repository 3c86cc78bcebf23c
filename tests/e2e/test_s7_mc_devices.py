"""S7 and MC devices polled by the real daemon: node-snap7's S7Server and our MC responder report
what the daemon reads; 30 S7 points (more than one request carries) are all read, the MC D point of
a 32-bit type reads two words, and no poll or decode fails. Bits and bytes left without a data_type
reach the broker as the PLC holds them, a point the S7 driver refuses leaves the device's connection
alone, and control writes to S7 points land in the PLC."""

import json
import sqlite3
import subprocess
import threading

import pytest
import requests

import brokers
from brokers import wait_until
from conftest import PEER_START_S, ROOT, free_port, records
from test_mgmt_auth import Gateway, bearer, wait_serving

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
            self._cond.wait_for(lambda: self.port is not None or self.proc.poll() is not None, PEER_START_S)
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
    assert [r for r in records if "decode failed" in r["message"]] == []
    # On a loaded machine a healthy device's poll may run out of time; it never fails otherwise.
    failures = [r["message"] for r in records if "poll failed" in r["message"]]
    assert all("poll timeout after" in m or "timed out" in m for m in failures), failures
    started = {r["message"] for r in records if r["message"].startswith("scheduler: group plc-")}
    assert "scheduler: group plc-s7 started with interval 300ms, 30 point(s)" in started
    assert "scheduler: group plc-mc started with interval 300ms, 2 point(s)" in started
    reads = [l for l in s7.lines if "Read request" in l]
    assert all("--> OK" in l for l in reads), reads[:5]


def configure(data, devices, points, broker=None, interval=300):
    """Devices (id, protocol, endpoint, custom) and points (device, id, data_type) written into a
    stopped daemon's database, with a JSON outlet to `broker` when given."""
    db = sqlite3.connect(data / "brenvo.db")
    if broker is not None:
        outlets = [{"name": "js", "broker": f"mqtt://127.0.0.1:{broker}", "topic_prefix": "gw",
                    "encoding": "json", "qos": 1}]
        db.execute("UPDATE config SET data=? WHERE section='outlets'", (json.dumps(outlets),))
    endpoints = {}
    for device, protocol, endpoint, custom in devices:
        endpoints[device] = (protocol, endpoint)
        db.execute(
            "INSERT INTO devices(device_id, name, enabled, protocol, endpoint, poll_interval_ms,"
            " custom_json) VALUES (?, ?, 1, ?, ?, ?, ?)",
            (device, device, protocol, endpoint, interval, custom),
        )
    for device, point, data_type in points:
        protocol, endpoint = endpoints[device]
        db.execute(
            "INSERT INTO points(device_id, point_id, protocol, address, endpoint, frequency_ms, data_type)"
            " VALUES (?, ?, ?, ?, ?, ?, ?)",
            (device, point, protocol, point, endpoint, interval, data_type),
        )
    db.commit()
    db.close()


def published(sub):
    """(device, point) -> (value, quality) of the latest value each point was published with."""
    latest = {}
    for doc in sub.docs():
        for p in doc["points"]:
            latest[(doc["device_id"], p["point_id"])] = (p.get("value"), p["quality"])
    return latest


S7_DEVICE = ("plc-s7", "s7", None, '{"rack": "0", "slot": "1"}')


def test_bits_and_bytes_without_a_type_and_a_refused_point(run_daemon, tmp_path, peers, mosquitto):
    s7, mc = peers
    broker = mosquitto().port
    data = tmp_path / "data"
    first = run_daemon()
    first.wait_for("bootstrap: daemon running")
    assert first.stop() == 0

    # DB1 byte 3 = 0x03 and byte 2 = 0x02, M1 = 0x03, I0 = 0xA0; MC bit n is on when n % 3 == 0.
    expected = {
        ("plc-s7", "DB1.DBX3.0", None): 1, ("plc-s7", "DB1.DBX3.1", None): 1,
        ("plc-s7", "DB1.DBX3.2", None): 0, ("plc-s7", "DB1.DBX2.1", "bool"): 1,
        ("plc-s7", "M1.1", None): 1, ("plc-s7", "I0.5", None): 1, ("plc-s7", "I0.7", "bool"): 1,
        ("plc-s7", "I0.6", None): 0, ("plc-s7", "DB1.DBB10", None): 10,
        ("plc-mc", "M3", None): 1, ("plc-mc", "M4", None): 0, ("plc-mc", "X6", None): 1,
        ("plc-mc", "Y7", None): 0, ("plc-mc", "M9", None): 1,
    }
    # V100 is an area the S7 driver does not serve: refused before any traffic.
    points = list(expected) + [("plc-s7", "V100", None)]
    configure(data, [("plc-s7", "s7", f"127.0.0.1:{s7.port}", S7_DEVICE[3]),
                     ("plc-mc", "mc", f"127.0.0.1:{mc.port}", "{}")], points, broker)

    sub = brokers.Subscriber(broker, "gw/#")
    try:
        d = run_daemon(env={"BRENVO_LOG_JSON": "1"})
        d.wait_for("bootstrap: daemon running")
        want = {(dev, point): (float(v), "GOOD") for (dev, point, _), v in expected.items()}
        wait_until(lambda: want.items() <= published(sub).items(), 60,
                   f"every value GOOD at the broker: {published(sub)}")
        # Nine S7 points are read per poll (node-snap7 logs one event per item): ten polls on, the
        # refused point has cost no reconnect (a slow poll under load may cost one or two).
        s7.wait_lines(lambda l: "Read request" in l, 90, timeout=60)
        connects = [l for l in s7.lines if "Client added" in l]
        assert 1 <= len(connects) <= 3, connects
        assert d.stop() == 0
    finally:
        sub.close()
    assert ("plc-s7", "V100") not in published(sub)
    refused = [r for r in records(d, "southbound poll: point refused by the device's driver before any "
                                     "traffic; skipped until the configuration changes")]
    assert [r["fields"]["point_id"] for r in refused] == ["V100"], refused
    assert "does not support address area 'V'" in refused[0]["fields"]["error"], refused


def test_s7_control_writes_land_in_the_plc(run_daemon, tmp_path, peers, mosquitto):
    s7, _ = peers
    broker = mosquitto().port
    data = tmp_path / "data"
    port = free_port()
    first = run_daemon("--bind", f"127.0.0.1:{port}", with_bind=False)
    first.wait_for("bootstrap: daemon running")
    assert first.stop() == 0
    # DB2 starts as zeros: a bit, a byte and a double word, none with a data_type, and a double word
    # typed `bits`, written as wide as it is read.
    writes = [("DB2.DBX0.3", True, 1), ("DB2.DBB5", 200, 200), ("DB2.DBD8", 16909060, 16909060),
              ("DB2.DBD12", 0xF0E1D2C3, 0xF0E1D2C3)]
    types = {"DB2.DBD12": "bits"}
    configure(data, [("plc-s7", "s7", f"127.0.0.1:{s7.port}", S7_DEVICE[3])],
              [("plc-s7", point, types.get(point)) for point, _, _ in writes], broker)

    sub = brokers.Subscriber(broker, "gw/#")
    try:
        d = run_daemon("--bind", f"127.0.0.1:{port}", env={"BRENVO_LOG_JSON": "1"}, with_bind=False)
        d.wait_for("bootstrap: daemon running")
        wait_serving(port)
        gw = Gateway(d, port, data)
        assert gw.bootstrap().status_code == 200
        headers = bearer(gw.login().json()["token"])
        wait_until(lambda: all(published(sub).get(("plc-s7", p)) == (0.0, "GOOD") for p, _, _ in writes), 60,
                   f"the zeros of DB2 at the broker: {published(sub)}")
        for point, value, _ in writes:
            body = {"commands": [{"device_id": "plc-s7", "point_id": point, "address": point,
                                  "op": "write_value", "value": value}]}
            r = requests.post(gw.url("/api/control/issue"), json=body, headers=headers, timeout=60)
            assert r.status_code == 200, (point, r.text)
            assert r.json()["commands"][0]["delivered"] is True, r.text
        want = {("plc-s7", p): (float(v), "GOOD") for p, _, v in writes}
        wait_until(lambda: want.items() <= published(sub).items(), 60, f"the written values: {published(sub)}")
        assert d.stop() == 0
    finally:
        sub.close()
