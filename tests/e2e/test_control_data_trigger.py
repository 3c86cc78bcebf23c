"""Data triggers in the real daemon: a trigger seeded in brenvo.db fires on the samples of its
point and writes its value once per cooldown to a real Modbus peer, through the control service,
which records the batch in the control ledger and the audit log; a write the device refuses is
kept as a failed batch and audited "failed". A point the device cannot read fires no trigger. A
trigger whose value its target cannot take is refused when made; one whose target goes later is
told once and shows it on its view."""

import json
import sqlite3
import subprocess
import time
from pathlib import Path

import pytest

from brokers import wait_until
from conftest import ROOT, records
from peers import ReportingPeer
from test_write_api import admin, call  # noqa: F401 (admin is a fixture)

PEER = ROOT / "tests" / "peers" / "modbus_server.py"
INTERVAL_MS = 200


class WritePeer(ReportingPeer):
    """tests/peers/modbus_server.py reporting every holding-register write it takes."""

    name = "modbus peer"

    def __init__(self):
        self.writes: list[tuple[int, list[int]]] = []
        super().__init__(["/usr/bin/python3", str(PEER), "--port", "0", "--report-writes"])

    def on_line(self, line):
        parts = line.split()
        if parts[:1] == ["WRITE"]:
            self.writes.append((int(parts[1]), [int(v) for v in parts[2].split(",")]))

    def wait_writes(self, n, timeout=30):
        with self._cond:
            if not self._cond.wait_for(lambda: len(self.writes) >= n, timeout):
                pytest.fail(f"the peer saw {len(self.writes)} writes, expected {n}")


@pytest.fixture
def peer():
    p = WritePeer()
    yield p
    p.kill()


def seed(data: Path, port: int, triggers):
    db = sqlite3.connect(data / "brenvo.db")
    endpoint = f"127.0.0.1:{port}"
    db.execute(
        "INSERT INTO devices(device_id, name, enabled, protocol, endpoint, poll_interval_ms, custom_json)"
        " VALUES ('plc1', 'PLC 1', 1, 'modbus-tcp', ?, ?, '{}')",
        (endpoint, INTERVAL_MS),
    )
    db.execute(
        "INSERT INTO points(device_id, point_id, protocol, address, endpoint, frequency_ms, data_type)"
        " VALUES ('plc1', '40001', 'modbus-tcp', '40001', ?, ?, 'uint16')",
        (endpoint, INTERVAL_MS),
    )
    for i, (name, address, value, cooldown_ms) in enumerate(triggers):
        db.execute(
            "INSERT INTO control_data_trigger (id, name, enabled, device_id, point_id, op, address, value,"
            " cooldown_ms, created_at_ns, updated_at_ns) VALUES (?, ?, 1, 'plc1', '40001', 'write_register',"
            " ?, ?, ?, ?, ?)",
            (f"cdt-{i}", name, address, value, cooldown_ms, i, i),
        )
    db.commit()
    db.close()


def rows(data: Path, sql):
    with sqlite3.connect(data / "brenvo.db") as db:
        return db.execute(sql).fetchall()


def wait_rows(data: Path, sql, n, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = rows(data, sql)
        if len(found) >= n:
            return found
        time.sleep(0.1)
    pytest.fail(f"fewer than {n} rows for {sql}")


def first_start(run_daemon):
    d = run_daemon()
    d.wait_for("bootstrap: daemon running")
    assert d.stop() == 0


def test_a_seeded_trigger_writes_once_per_cooldown_and_is_recorded(run_daemon, tmp_path, peer):
    data = tmp_path / "data"
    first_start(run_daemon)
    # One hour of cooldown: "set point" fires on the first sample and not again during the test,
    # while "every sample" (no cooldown) shows that samples of the point keep arriving.
    seed(data, peer.port, [("set point", "40010", "258", 3_600_000), ("every sample", "40011", "7", 0)])

    d = run_daemon()
    d.wait_for("bootstrap: control ledger opened")
    d.wait_for("bootstrap: control write port mounted (DevicePollHandler → ControlWritePort)")
    with peer._cond:
        if not peer._cond.wait_for(lambda: sum(1 for a, _ in peer.writes if a == 10) >= 5, 60):
            pytest.fail(f"the every-sample trigger did not keep writing: {peer.writes}\n{d.output()}")
    assert d.stop() == 0
    assert [w for w in peer.writes if w[0] == 9] == [(9, [258])]
    assert all(w == (10, [7]) for w in peer.writes if w[0] != 9)

    batches = rows(data, "SELECT idempotency_key, actor, status, detail, reason FROM control_batch"
                         " WHERE idempotency_key LIKE 'data-trigger:cdt-0:%'")
    assert len(batches) == 1
    key, actor, status, detail, reason = batches[0]
    assert (actor, status, detail, reason) == ("data-trigger", "accepted", "issued", "数据触发: set point")
    # The register written, not the watched point, with the value written.
    assert rows(data, "SELECT device_id, point_id, address, op, delivered, reason, value FROM control_command"
                      f" WHERE idempotency_key = '{key}'") == [("plc1", None, "40010", "write_register", 1, "ok", "258")]
    audits = rows(data, "SELECT actor, event, outcome, detail FROM audit_log"
                        f" WHERE event = 'control_command' AND detail LIKE '%{key}%'")
    assert audits == [("data-trigger", "control_command", "issued",
                       f'control issue: 1 command(s), idempotency_key="{key}", reason=数据触发: set point')]


def test_a_refused_trigger_write_is_kept_as_failed_and_audited(run_daemon, tmp_path, peer):
    data = tmp_path / "data"
    first_start(run_daemon)
    # Register 40300 is beyond the peer's table: the device answers with an exception.
    seed(data, peer.port, [("out of range", "40300", "1", 3_600_000)])

    d = run_daemon()
    failed = wait_rows(data, "SELECT idempotency_key, status, detail FROM control_batch WHERE status != 'claimed'", 1)
    audits = wait_rows(data, "SELECT actor, outcome, detail FROM audit_log WHERE event = 'control_command'", 1)
    d.wait_for("dataplane: data-trigger issue failed")
    assert d.stop() == 0

    key, status, detail = failed[0]
    assert status == "delivery_failed"
    assert detail.startswith("dispatch failed: ")
    # The batch's one command is kept with its outcome: refused, nothing written.
    assert rows(data, "SELECT address, delivered, outcome FROM control_command") == [("40300", 0, "refused")]
    actor, outcome, audit_detail = audits[0]
    assert (actor, outcome) == ("data-trigger", "failed")
    assert audit_detail.startswith(
        f'control issue: 1 command(s), idempotency_key="{key}", reason=数据触发: out of range; '
        "error=delivery_failed: dispatch failed: ")
    assert peer.writes == []


# Per protocol: the peer, the device's custom settings, a point the device serves and one it cannot
# read (an address it refuses, a status it marks Bad, a value that does not decode in the point's
# type), each as (point, data_type, the value a trigger writes back to it).
UNREADABLE = {
    "modbus-tcp": {
        "peer": ["/usr/bin/python3", "modbus_server.py"],
        "good": ("40001", "uint16", 0x1234),
        "bad": ("40300", "uint16", 1),
    },
    "opcua": {
        "peer": ["/usr/bin/node", "opcua_server.js"],
        "good": ("ns=1;i=1006", None, -100000),
        "bad": ("ns=1;i=9999", "int32", 1),
    },
    "ads": {
        "peer": ["/usr/bin/python3", "ads_responder.py"],
        "custom": {"ams_net_id": "127.0.0.1.1.1"},
        "good": ("MAIN.counter", None, 1234),
        "bad": ("M28", "float64", 1),
    },
}


@pytest.mark.parametrize("protocol", list(UNREADABLE))
def test_a_trigger_fires_on_readings_never_on_a_point_that_could_not_be_read(run_daemon, tmp_path, protocol):
    """Two triggers without cooldown on one device: the one on the point it serves writes at every
    poll, the one on the point it cannot read never writes (no batch is ever claimed for it); the
    stop leaves no write of theirs claimed or suspended."""
    from test_s7_mc_devices import PEERS, Peer

    case = UNREADABLE[protocol]
    program, script, *flags = case["peer"]
    device = Peer([program, str(PEERS / script), *flags])
    data = tmp_path / "data"
    try:
        first_start(run_daemon)
        endpoint = f"opc.tcp://127.0.0.1:{device.port}" if protocol == "opcua" else f"127.0.0.1:{device.port}"
        db = sqlite3.connect(data / "brenvo.db")
        db.execute(
            "INSERT INTO devices(device_id, name, enabled, protocol, endpoint, poll_interval_ms, custom_json)"
            " VALUES ('plc1', 'PLC 1', 1, ?, ?, ?, ?)",
            (protocol, endpoint, INTERVAL_MS, json.dumps(case.get("custom", {}))))
        for which in ("good", "bad"):
            point, data_type, value = case[which]
            db.execute(
                "INSERT INTO points(device_id, point_id, protocol, address, endpoint, frequency_ms, data_type)"
                " VALUES ('plc1', ?, ?, ?, ?, ?, ?)", (point, protocol, point, endpoint, INTERVAL_MS, data_type))
            db.execute(
                "INSERT INTO control_data_trigger (id, name, enabled, device_id, point_id, op, address, value,"
                " cooldown_ms, created_at_ns, updated_at_ns) VALUES (?, ?, 1, 'plc1', ?, 'write_value', ?, ?, 0,"
                " 1, 1)", (f"cdt-{which}", which, point, point, json.dumps(value)))
        db.commit()
        db.close()

        d = run_daemon()
        batches = "SELECT idempotency_key FROM control_batch WHERE idempotency_key LIKE 'data-trigger:cdt-{}:%'"
        # Several polls, each with a reading of the good point and a failed read of the bad one.
        wait_rows(data, batches.format("good"), 5, timeout=60)
        assert d.stop() == 0
        assert rows(data, batches.format("bad")) == []
        # A write under way at the stop was finished or ended there, never left claimed.
        assert rows(data, "SELECT idempotency_key FROM control_batch WHERE status = 'claimed'") == []
    finally:
        device.stop()


def test_a_trigger_created_disabled_never_writes(run_daemon, tmp_path, peer, admin):  # noqa: F811
    """Two triggers made through the API on one point, neither with a cooldown: the one asked
    disabled stays so and never writes, while the other shows the point's readings keep coming."""
    data = tmp_path / "data"
    first_start(run_daemon)
    seed(data, peer.port, [])
    gw, h = admin()
    base = {"device_id": "plc1", "point_id": "40001", "op": "write_register", "cooldown_ms": 0}
    made = [call(gw, "POST", "/api/control/data-triggers", h, {**base, **extra}) for extra in [
        {"name": "off", "address": "40012", "value": 5, "enabled": False},
        {"name": "on", "address": "40011", "value": 7}]]
    assert [(r.status_code, r.json()["enabled"]) for r in made] == [(200, False), (200, True)], [r.text for r in made]
    with peer._cond:
        if not peer._cond.wait_for(lambda: sum(1 for a, _ in peer.writes if a == 10) >= 5, 60):
            pytest.fail(f"the enabled trigger did not keep writing: {peer.writes}")
    assert [w for w in peer.writes if w[0] == 11] == []
    off = call(gw, "GET", f"/api/control/data-triggers/{made[0].json()['id']}", h)
    assert off.json()["enabled"] is False
    assert rows(data, "SELECT enabled FROM control_data_trigger WHERE name = 'off'") == [(0,)]


def test_a_write_value_trigger_writes_the_point_its_address_names(run_daemon, tmp_path, peer, admin):  # noqa: F811
    """A trigger on 40009 writing 40012: a create or change naming no point of the device, a value
    the point cannot hold or a point its device cannot write in one register is refused (400 naming
    the member), the one naming 40012 writes register 40012 in that point's encoding and the history
    shows 40012 and the value; once 40012 is deleted the stored trigger's write is refused where it
    fires, told once in the log and on the trigger's view, never redirected to the watched point."""
    data = tmp_path / "data"
    first_start(run_daemon)
    seed(data, peer.port, [])
    gw, h = admin()
    for point, data_type in (("40009", "uint16"), ("40012", "int16"), ("40014", "uint32")):
        made = call(gw, "POST", "/api/points", h, {"device_id": "plc1", "point_id": point, "protocol": "modbus-tcp",
                                                   "data_type": data_type, "frequency_ms": INTERVAL_MS})
        assert made.status_code == 200, made.text
    base = {"name": "relay", "device_id": "plc1", "point_id": "40009", "op": "write_value", "value": -2,
            "cooldown_ms": 0}
    refusals = [
        ({"address": "40013"}, "address 40013 names no point of device plc1: write_value writes the point its address names"),
        ({"address": "40009", "value": 70000},
         "value 70000 cannot be written to point 40009 of device plc1: data_type u16 value 70000 out of range (0..=65535), "
         "got 70000"),
        ({"address": "40014", "value": 5},
         "address 40014 names a point of device plc1 that cannot be written: modbus write requires exactly 2 bytes "
         "(one register), got 4 bytes"),
        ({"device_id": "press9", "address": "40012", "op": "write_register", "value": 1},
         "device_id press9 names no device: a trigger writes to a device of the configuration"),
    ]
    for change, message in refusals:
        refused = call(gw, "POST", "/api/control/data-triggers", h, {**base, **change})
        assert (refused.status_code, refused.json()) == (400, {"error": "bad_request", "message": message}), change
    made = call(gw, "POST", "/api/control/data-triggers", h, {**base, "address": "40012"})
    assert made.status_code == 200, made.text
    relay = f"/api/control/data-triggers/{made.json()['id']}"
    for change, message in refusals:
        refused = call(gw, "PUT", relay, h, {**base, "address": "40012", **change})
        assert (refused.status_code, refused.json()["message"]) == (400, message), change
    assert call(gw, "GET", relay, h).json()["address"] == "40012"

    # -2 as the int16 point 40012 holds it, at register 40012 (offset 11); the watched 40009 (8) never.
    with peer._cond:
        if not peer._cond.wait_for(lambda: sum(1 for a, _ in peer.writes if a == 11) >= 2, 60):
            pytest.fail(f"the trigger did not write 40012: {peer.writes}")
    assert {(a, tuple(v)) for a, v in peer.writes} == {(11, (0xFFFE,))}
    # Every firing is listed; those still being written ("claimed") have no outcome yet.
    history = [row for row in call(gw, "GET", "/api/control/history", h).json() if row["status"] != "claimed"]
    assert history and all(row["result"]["commands"] == [{
        "address": "40012", "delivered": True, "device_id": "plc1", "op": "write_value", "outcome": "written",
        "point_id": "40012", "reason": "ok", "value": -2}] for row in history), history
    assert wait_until(lambda: call(gw, "GET", relay, h).json()["last_outcome"] == "ok", 30, "the view's outcome")

    deleted = call(gw, "DELETE", "/api/points/plc1/40012", h, {})
    assert deleted.status_code == 200, deleted.text
    # Refused before anything is claimed or sent, at every firing; told once. Another trigger on the
    # same point, writing 40011 (offset 10), shows the firings go on.
    failed = wait_until(lambda: records(gw.daemon, "dataplane: data-trigger issue failed"), 60, "the refusal")
    assert failed[0]["fields"]["error"] == "ConfigError: not_found: device plc1 has no point 40012", failed[0]
    sentinel = call(gw, "POST", "/api/control/data-triggers", h, {**base, "name": "sentinel", "op": "write_register",
                                                                  "address": "40011", "value": 7})
    assert sentinel.status_code == 200, sentinel.text
    with peer._cond:
        if not peer._cond.wait_for(lambda: sum(1 for a, _ in peer.writes if a == 10) >= 5, 60):
            pytest.fail(f"the sentinel trigger did not keep writing: {peer.writes}")
    assert len(records(gw.daemon, "dataplane: data-trigger issue failed")) == 1
    view = call(gw, "GET", relay, h).json()
    assert (view["last_outcome"], view["last_detail"]) == ("not_found", "device plc1 has no point 40012"), view
    assert {address for address, _ in peer.writes} == {10, 11}, peer.writes


def test_a_trigger_coil_write_is_recorded_with_its_target_and_value(run_daemon, tmp_path, peer, admin):  # noqa: F811
    """A coil written by a trigger watching 40001: its history names the coil's address, no point
    (the watched one is not what was written) and the value written."""
    data = tmp_path / "data"
    first_start(run_daemon)
    seed(data, peer.port, [])
    gw, h = admin()
    made = call(gw, "POST", "/api/control/data-triggers", h, {
        "name": "lamp", "device_id": "plc1", "point_id": "40001", "op": "write_coil", "address": "00005",
        "value": True, "cooldown_ms": 3_600_000})
    assert made.status_code == 200, made.text
    history = wait_until(lambda: [row for row in call(gw, "GET", "/api/control/history", h).json()
                                  if row["status"] != "claimed"], 60, "the coil write's history")
    assert [row["result"]["commands"] for row in history] == [[{
        "address": "00005", "delivered": True, "device_id": "plc1", "op": "write_coil", "outcome": "written",
        "point_id": None, "reason": "ok", "value": True}]], history


def test_a_publish_mqtt_trigger_publishes_to_the_topic_its_address_names(admin, mosquitto):  # noqa: F811
    """A trigger without cooldown on topic s/a publishing to s/c: each outside message on s/a gives
    one message on s/c, and nothing of the gateway's goes to s/a, so it never fires on its own echo."""
    from brokers import Subscriber, eventually

    broker = mosquitto()
    gw, h = admin()
    device = {"id": "bus", "protocol": "mqtt", "endpoint": f"tcp://127.0.0.1:{broker.port}", "custom": {"qos": "1"}}
    assert call(gw, "POST", "/api/devices", h, device).status_code == 200
    for topic in ("s/a", "s/c"):
        made = call(gw, "POST", "/api/points", h, {"device_id": "bus", "protocol": "mqtt", "point_id": topic})
        assert made.status_code == 200, made.text
    made = call(gw, "POST", "/api/control/data-triggers", h, {
        "name": "relay", "device_id": "bus", "point_id": "s/a", "op": "publish_mqtt", "address": "s/c",
        "value": {"go": 1}, "cooldown_ms": 0})
    assert made.status_code == 200, made.text
    gw.daemon.wait_for("scheduler: group bus started")

    seen = Subscriber(broker.port, "s/#")
    try:
        def publish_until(topic, payload, seen_enough, what):
            # Subscriptions (the test's, the gateway's) may not be in place yet: sent again until seen.
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(broker.port), "-q", "1", "-t", topic,
                                "-m", payload], check=True, timeout=30)
                if eventually(seen_enough, 2):
                    return
            pytest.fail(f"timed out waiting for {what}: {seen.snapshot()}")

        publish_until("s/probe", "0", lambda: ("s/probe", b"0") in seen.snapshot(), "the test's subscriber")
        for n, value in enumerate(("5", "6"), start=1):
            publish_until("s/a", value, lambda: sum(1 for t, _ in seen.snapshot() if t == "s/c") >= n,
                          "the trigger's publish to s/c")
        messages = seen.snapshot()
        assert {p for t, p in messages if t == "s/c"} == {b'{"go":1}'}
        assert {p for t, p in messages if t == "s/a"} <= {b"5", b"6"}, messages
    finally:
        seen.close()
