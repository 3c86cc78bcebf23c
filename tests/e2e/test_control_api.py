"""The control API through the real binary against a pymodbus device and mosquitto: a write issued
over HTTP lands in the register and a retry under its key is a duplicate (the key with other
commands, a caller without device.write and a failed delivery are refused), status and history
show it; schedules and data triggers are made, run and removed through the API, a disabled trigger
writes nothing; a publish_mqtt or write_value write reaches the broker on the point's topic as
JSON text; the control-MQTT
settings are changed (the subscriber follows, the password never shows) and self-tested against
the broker, one that is down, and one that never answers; a broker URL with credentials in it is
refused, and one stored by an earlier build is masked and never logged."""

import json
import re
import socket
import sqlite3
import subprocess
import threading
from contextlib import closing

import pytest
import requests
from pymodbus.pdu import ExceptionResponse

from brokers import Mosquitto, eventually, password_file, wait_until
from conftest import free_port, log_records, records
from peers import add_modbus_device
from test_control_mqtt import REFUSING, TARGET, ModbusPeer
from test_mgmt_auth import JSON_LOGS, Gateway, audit_rows, bearer, mint, wait_serving
from test_opcua import OpcUaServer
from test_s7_mc_devices import PEERS, Peer
from test_write_api import admin  # noqa: F401  (a fixture)

SECRET = "pw-Hidden-73"


@pytest.fixture
def peer():
    p = ModbusPeer()
    yield p
    p.close()


@pytest.fixture
def gateway(run_daemon, tmp_path, peer):
    """A daemon with the Modbus device `plc` (point 40001 polled every second) and an administrator;
    called again, it starts a daemon on the same data directory."""
    data = tmp_path / "data"

    def start():
        port = free_port()
        d = run_daemon("--bind", f"127.0.0.1:{port}", env=JSON_LOGS, with_bind=False)
        d.wait_for("bootstrap: daemon running")
        wait_serving(port)
        return Gateway(d, port, data)

    first = start()
    first.stop()
    db = sqlite3.connect(data / "brenvo.db")
    add_modbus_device(db, "plc", f"127.0.0.1:{peer.port}")
    db.commit()
    db.close()
    gw = start()
    assert gw.bootstrap().status_code == 200
    login = gw.login()
    assert login.status_code == 200, login.text
    gw.headers = bearer(login.json()["token"])
    gw.start = start
    return gw


def call(gw, method, path, body=None, headers=None):
    kw = {} if body is None else {"json": body}
    return requests.request(method, gw.url(path), headers=gw.headers if headers is None else headers, timeout=60, **kw)


def write(address, value, key=None, reason=None, device="plc"):
    body = {"commands": [{"device_id": device, "address": address, "op": "write_register", "value": value}]}
    if key is not None:
        body["idempotency_key"] = key
    if reason is not None:
        body["reason"] = reason
    return body


def outcome(key, duplicate, address=TARGET, value=258):
    return {"commands": [{"address": address, "delivered": True, "device_id": "plc", "op": "write_register",
                          "outcome": "written", "point_id": None, "reason": "ok", "value": value}],
            "duplicate": duplicate, "idempotency_key": key}


def test_issue_writes_once_per_key_and_status_and_history_show_it(gateway, peer):
    gw = gateway
    target = int(TARGET) - 40001
    first = call(gw, "POST", "/api/control/issue", write(TARGET, 258, "api-1", " night shift "))
    assert first.status_code == 200, first.text
    assert first.json() == outcome("api-1", False)
    # Generic reply objects list their members in name order.
    assert first.text.startswith('{"commands":[{"address":"40010","delivered":true,')
    assert peer.register(TARGET) == 258

    again = call(gw, "POST", "/api/control/issue", write(TARGET, 258, "api-1"))
    assert (again.status_code, again.json()) == (200, outcome("api-1", True))
    # The same key with another value is not the same batch: refused, nothing written.
    other = call(gw, "POST", "/api/control/issue", write(TARGET, 999, "api-1"))
    assert (other.status_code, other.json()) == (409, {
        "error": "unsupported",
        "message": "idempotency_key `api-1` was already used for a different batch; nothing was written"})
    assert peer.register(TARGET) == 258
    assert peer.context.write_count(target) == 1

    # A write the device refuses is a 502, and asked again it is that failure again, never a success.
    refused_index = int(REFUSING) - 40001
    for _ in range(2):
        failed = call(gw, "POST", "/api/control/issue", write(REFUSING, 1, "api-fail"))
        assert failed.status_code == 502, failed.text
        assert failed.json()["error"] == "delivery_failed"
    assert peer.context.write_count(refused_index) == 1

    # Refusals before anything is written.
    unknown = call(gw, "POST", "/api/control/issue", write(TARGET, 5, "api-2", device="nope"))
    assert (unknown.status_code, unknown.json()) == (404, {
        "error": "not_found", "message": "device nope is not registered (no device or point row)"})
    blank = call(gw, "POST", "/api/control/issue", write(TARGET, 5, "   "))
    assert blank.json() == {"error": "bad_request", "message": "idempotency_key must not be empty"}
    viewer = bearer(mint(gw.key(), role="risk", perms=["device.view", "audit.view"]))
    denied = call(gw, "POST", "/api/control/issue", write(TARGET, 5, "api-3"), headers=viewer)
    assert (denied.status_code, denied.json()) == (403, {
        "error": "forbidden", "message": 'role "risk" is not granted "device.write"'})
    shape = requests.post(gw.url("/api/control/issue"), data=b'{"commands":[{"device_id":"plc"}]}',
                          headers={**viewer, "Content-Type": "application/json"}, timeout=30)
    assert shape.status_code == 422 and shape.headers["content-type"] == "text/plain; charset=utf-8"
    assert shape.text.startswith("Failed to deserialize the JSON body into the target type: missing field `address`")
    assert peer.context.write_count(target) == 1

    status = requests.get(gw.url("/api/control/status"), timeout=30)
    assert status.text == '{"mounted":true,"idempotency":"persistent"}'

    history = call(gw, "GET", "/api/control/history?limit=5", headers=viewer)
    assert history.status_code == 200, history.text
    [row] = history.json()
    assert re.fullmatch(r"\d{19}", row.pop("submitted_at_ns"))
    # The one row is the write made; the repeat above wrote nothing and left no row of its own.
    assert row == {"actor": "admin", "idempotency_key": "api-1", "reason": "night shift",
                   "result": outcome("api-1", False), "status": "accepted"}
    assert call(gw, "GET", "/api/control/history?limit=x").status_code == 400
    ops = bearer(mint(gw.key(), role="ops", perms=["device.view"]))
    assert call(gw, "GET", "/api/control/history", headers=ops).status_code == 403

    # The control plane audits the batches it ran and the replay; refusals and the stored failure
    # answered again ran nothing.
    controls = audit_rows(gw.data, "control_command")
    assert [(a, o) for a, _, o, _ in controls] == [("admin", "issued"), ("admin", "replayed"), ("admin", "failed")]

    # After a restart the key is still known, with the ledger's outcome.
    gw.stop()
    gw = gw.start()
    gw.headers = bearer(mint(gw.key()))
    replay = call(gw, "POST", "/api/control/issue", write(TARGET, 258, "api-1"))
    assert (replay.status_code, replay.json()) == (200, outcome("api-1", True))
    assert peer.context.write_count(target) == 1


# The Modbus peer carries out the first write to this register and never answers it.
LOST = "40020"


def lose_first_answer(register):
    lost = []

    def manipulate(response):
        if not lost and response.function_code == 6 and response.address == int(register) - 40001:
            lost.append(response)
            response.should_respond = False
        return response, False

    return manipulate


class OpcUaWrites(OpcUaServer):
    """The OPC UA peer with ns=1;i=1031, whose writes it carries out and never answers; the values
    written there, in the order they came."""

    def __init__(self):
        self.writes = []
        super().__init__("--unanswered-write")

    def _pump(self):
        for line in self.proc.stdout:
            if line.startswith("WRITE 1031 "):
                with self.cond:
                    self.writes.append(int(line.split()[2]))
                    self.cond.notify_all()

    def wait_writes(self, n):
        with self.cond:
            assert self.cond.wait_for(lambda: len(self.writes) >= n, 60), self.writes
            return list(self.writes)


def write_value(device, point, value, key):
    return {"idempotency_key": key,
            "commands": [{"device_id": device, "point_id": point, "address": point, "op": "write_value",
                          "value": value}]}


def test_a_write_whose_answer_never_comes_is_sent_once_and_reported_unconfirmed(admin):  # noqa: F811
    """The device carries out the write and its answer never comes: 504 `unconfirmed`, never sent
    again (by the driver or under its key), kept so in the key's record, the history and the audit.
    A write that could not leave (nothing listens) stays 502 `delivery_failed`."""
    modbus = ModbusPeer(response_manipulator=lose_first_answer(LOST))
    ua = OpcUaWrites()
    try:
        gw, headers = admin()
        gw.headers = headers
        for device, protocol, endpoint, point, data_type in [
                ("plc", "modbus-tcp", f"127.0.0.1:{modbus.port}", LOST, "uint16"),
                ("ua", "opcua", f"opc.tcp://127.0.0.1:{ua.port}", "ns=1;i=1031", "int16"),
                ("gone", "modbus-tcp", "127.0.0.1:1", "40001", "uint16")]:
            made = call(gw, "POST", "/api/devices", {"id": device, "protocol": protocol, "endpoint": endpoint})
            assert made.status_code == 200, made.text
            made = call(gw, "POST", "/api/points",
                        {"device_id": device, "point_id": point, "protocol": protocol, "data_type": data_type})
            assert made.status_code == 200, made.text
            # Its group starts once the write port holds the point too.
            gw.daemon.wait_for(f"scheduler: group {device} started")

        # Per device: its point, then what it carried out once the second write (322) was taken, as
        # (writes to the point, its value) or the values in the order they came.
        cases = [
            ("plc", LOST, lambda: (modbus.context.write_count(int(LOST) - 40001), modbus.register(LOST)), (2, 322)),
            ("ua", "ns=1;i=1031", lambda: ua.wait_writes(2), [321, 322]),
        ]
        unconfirmed = {}
        for device, point, carried_out, expected in cases:
            first = call(gw, "POST", "/api/control/issue", write_value(device, point, 321, f"{device}-1"))
            assert first.status_code == 504, first.text
            body = first.json()
            assert body["error"] == "unconfirmed", body
            assert body["message"].endswith("; it may have been carried out: read the value back before writing "
                                             "again"), body
            unconfirmed[f"{device}-1"] = (device, point, body["message"])
            # Under its key it is answered from the record, never written again.
            again = call(gw, "POST", "/api/control/issue", write_value(device, point, 321, f"{device}-1"))
            assert (again.status_code, again.json()) == (504, stored_answer(body, f"{device}-1"))
            # A later write is taken after anything sent before it: the first went out once.
            second = call(gw, "POST", "/api/control/issue", write_value(device, point, 322, f"{device}-2"))
            assert second.status_code in (200, 504), second.text
            assert carried_out() == expected

        gone = call(gw, "POST", "/api/control/issue", write_value("gone", "40001", 1, "gone-1"))
        assert gone.status_code == 502, gone.text
        assert gone.json()["error"] == "delivery_failed"

        with closing(sqlite3.connect(gw.data / "brenvo.db")) as db:
            batches = dict(db.execute("SELECT idempotency_key, status FROM control_batch").fetchall())
            commands = db.execute("SELECT idempotency_key, device_id, point_id, address, op, delivered, reason "
                                  "FROM control_command WHERE idempotency_key IN ('plc-1', 'ua-1') ORDER BY rowid"
                                  ).fetchall()
        assert batches == {"plc-1": "unconfirmed", "plc-2": "accepted", "ua-1": "unconfirmed",
                           "ua-2": "unconfirmed", "gone-1": "delivery_failed"}
        assert commands == [(key, device, point, point, "write_value", 0, message)
                            for key, (device, point, message) in unconfirmed.items()]

        history = {row["idempotency_key"]: row for row in call(gw, "GET", "/api/control/history").json()}
        assert sorted(history) == ["plc-1", "plc-2", "ua-1", "ua-2"]
        for key, (device, point, message) in unconfirmed.items():
            assert history[key]["status"] == "unconfirmed"
            assert history[key]["result"]["commands"] == [
                {"address": point, "delivered": False, "device_id": device, "op": "write_value",
                 "outcome": "unconfirmed", "point_id": point, "reason": message, "value": 321}]
        assert history["plc-2"]["status"] == "accepted"

        outcomes = [(o, d.split(";")[0]) for _, _, o, d in audit_rows(gw.data, "control_command")]
        assert outcomes == [("unconfirmed", 'control issue: 1 command(s), idempotency_key="plc-1"'),
                            ("issued", 'control issue: 1 command(s), idempotency_key="plc-2"'),
                            ("unconfirmed", 'control issue: 1 command(s), idempotency_key="ua-1"'),
                            ("unconfirmed", 'control issue: 1 command(s), idempotency_key="ua-2"'),
                            ("failed", 'control issue: 1 command(s), idempotency_key="gone-1"')]
        gw.stop()
    finally:
        modbus.close()
        ua.close()


def stored_answer(body, key):
    """A control error as its key answers it again: from the record, nothing sent."""
    return {**body, "duplicate": True,
            "message": f"{body['message']} (the stored answer of idempotency_key `{key}`: nothing was sent this time)"}


# The Modbus peer carries out writes to this register, as a TCP-to-serial gateway's target does,
# and answers them with exception 0x0B, as the gateway does when that target's answer is lost.
GATEWAYED = "40030"


def target_answer_lost(register):
    def manipulate(response):
        if response.function_code == 6 and response.address == int(register) - 40001:
            lost = ExceptionResponse(6, 0x0B)
            lost.transaction_id, lost.unit_id = response.transaction_id, response.unit_id
            return lost, False
        return response, False

    return manipulate


def test_a_write_a_gateway_forwarded_unanswered_is_unconfirmed_and_never_sent_again(admin):  # noqa: F811
    """Exception 0x0B after the target carried the write out: 504 `unconfirmed`, not 502. Its key
    answers the stored reply, saying so, and the register was written once."""
    modbus = ModbusPeer(response_manipulator=target_answer_lost(GATEWAYED))
    try:
        gw, headers = admin()
        gw.headers = headers
        made = call(gw, "POST", "/api/devices",
                    {"id": "plc", "protocol": "modbus-tcp", "endpoint": f"127.0.0.1:{modbus.port}"})
        assert made.status_code == 200, made.text
        made = call(gw, "POST", "/api/points",
                    {"device_id": "plc", "point_id": GATEWAYED, "protocol": "modbus-tcp", "data_type": "uint16"})
        assert made.status_code == 200, made.text
        gw.daemon.wait_for("scheduler: group plc started")

        first = call(gw, "POST", "/api/control/issue", write_value("plc", GATEWAYED, 321, "gw-1"))
        assert first.status_code == 504, first.text
        body = first.json()
        assert body["error"] == "unconfirmed" and "GatewayTargetDevice" in body["message"], body
        again = call(gw, "POST", "/api/control/issue", write_value("plc", GATEWAYED, 321, "gw-1"))
        assert (again.status_code, again.json()) == (504, stored_answer(body, "gw-1"))
        assert (modbus.context.write_count(int(GATEWAYED) - 40001), modbus.register(GATEWAYED)) == (1, 321)
        gw.stop()
    finally:
        modbus.close()


def exception_after_write(register, code):
    """The device carries out a write to `register` and answers it with Modbus exception `code`."""
    def manipulate(response):
        if response.function_code == 6 and response.address == int(register) - 40001:
            answer = ExceptionResponse(6, code)
            answer.transaction_id, answer.unit_id = response.transaction_id, response.unit_id
            return answer, False
        return response, False

    return manipulate


def add_plc(gw, port):
    made = call(gw, "POST", "/api/devices", {"id": "plc", "protocol": "modbus-tcp", "endpoint": f"127.0.0.1:{port}"})
    assert made.status_code == 200, made.text
    made = call(gw, "POST", "/api/points",
                {"device_id": "plc", "point_id": GATEWAYED, "protocol": "modbus-tcp", "data_type": "uint16"})
    assert made.status_code == 200, made.text
    gw.daemon.wait_for("scheduler: group plc started")


def register_command(address, value):
    return {"device_id": "plc", "address": address, "op": "write_register", "value": value}


# A batch of three register writes whose second fails after the first was written: refused by the
# device, or answered with exception 0x0B after the device carried it out.
STOPPED = [("refused", REFUSING, 502, "delivery_failed", "refused", "dispatch failed: "),
           ("unanswered", GATEWAYED, 504, "unconfirmed", "unconfirmed", "GatewayTargetDevice")]


@pytest.mark.parametrize("case", STOPPED, ids=[c[0] for c in STOPPED])
def test_a_batch_stopped_part_way_says_what_it_wrote(admin, case):  # noqa: F811
    """Every command's outcome in the reply, the stored answer and the history; the message names
    the command, its device, and that the first was carried out. The first stays written once."""
    name, failing, status, error, outcome, said = case
    key = f"batch-{name}"
    modbus = ModbusPeer(response_manipulator=target_answer_lost(GATEWAYED))
    try:
        gw, headers = admin()
        gw.headers = headers
        add_plc(gw, modbus.port)
        batch = {"idempotency_key": key,
                 "commands": [register_command(TARGET, 11), register_command(failing, 12),
                              register_command("40011", 13)]}
        r = call(gw, "POST", "/api/control/issue", batch)
        assert r.status_code == status, r.text
        body = r.json()
        assert body["error"] == error
        assert body["message"].startswith(f"command 2 of 3 (write_register at {failing} of device plc): "), body
        assert said in body["message"]
        assert body["message"].endswith("; command 1 before it was carried out, command 3 after it was not sent")
        assert [(c["address"], c["outcome"], c["delivered"]) for c in body["commands"]] == [
            (TARGET, "written", True), (failing, outcome, False), ("40011", "not_sent", False)]

        # Its key answers the same again, writing nothing; the history lists it, since it wrote.
        again = call(gw, "POST", "/api/control/issue", batch)
        assert (again.status_code, again.json()) == (status, stored_answer(body, key))
        assert (modbus.context.write_count(int(TARGET) - 40001), modbus.context.write_count(10)) == (1, 0)
        history = {row["idempotency_key"]: row for row in call(gw, "GET", "/api/control/history").json()}
        assert history[key]["status"] == error
        assert history[key]["result"]["commands"] == body["commands"]
        gw.stop()
    finally:
        modbus.close()


# Answers to a write the device carried out: those that cannot tell what became of it are 504
# `unconfirmed`, one that says it was not processed 502 `delivery_failed`.
ANSWERS = [
    ("http 504 gateway timeout", "http", 504, 504, "unconfirmed"),
    ("http 503 unavailable", "http", 503, 502, "delivery_failed"),
    ("modbus exception 4 device failure", "modbus", 4, 504, "unconfirmed"),
    ("modbus exception 6 busy", "modbus", 6, 502, "delivery_failed"),
]


@pytest.mark.parametrize("case", ANSWERS, ids=[c[0] for c in ANSWERS])
def test_an_answer_that_cannot_tell_leaves_the_write_unconfirmed(admin, case):  # noqa: F811
    name, protocol, answer, status, error = case
    http = modbus = None
    try:
        gw, headers = admin()
        gw.headers = headers
        if protocol == "http":
            http = Peer(["/usr/bin/python3", str(PEERS / "http_device.py"), "--log", "/dev/null", "--report",
                         "--write-status", str(answer)])
            made = call(gw, "POST", "/api/devices",
                        {"id": "web", "protocol": "http", "endpoint": f"http://127.0.0.1:{http.port}/doc"})
            assert made.status_code == 200, made.text
            made = call(gw, "POST", "/api/points", {"device_id": "web", "point_id": "$.data.temperature",
                                                    "protocol": "http", "data_type": "float64"})
            assert made.status_code == 200, made.text
            gw.daemon.wait_for("scheduler: group web started")
            batch = write_value("web", "$.data.temperature", 5, "w-1")
        else:
            modbus = ModbusPeer(response_manipulator=exception_after_write(GATEWAYED, answer))
            add_plc(gw, modbus.port)
            batch = write_value("plc", GATEWAYED, 321, "w-1")
        r = call(gw, "POST", "/api/control/issue", batch)
        assert (r.status_code, r.json()["error"]) == (status, error), r.text
        again = call(gw, "POST", "/api/control/issue", batch)
        assert (again.status_code, again.json()) == (status, stored_answer(r.json(), "w-1"))
        # Carried out once, never sent again.
        if http:
            requests.get(f"http://127.0.0.1:{http.port}/after", timeout=30)
            http.wait_lines(lambda line: line.startswith("GET /after"), 1)
            assert [line for line in http.lines if not line.startswith("GET ")] == ["POST /doc 4014000000000000"]
        else:
            assert (modbus.context.write_count(int(GATEWAYED) - 40001), modbus.register(GATEWAYED)) == (1, 321)
        gw.stop()
    finally:
        if http:
            http.stop()
        if modbus:
            modbus.close()


# Per protocol: a peer that takes a write and never answers it, the device's settings and its point.
UNANSWERING = [
    ("fins", ["fins_responder.py", "--silent"], {"source_node": "1", "dest_node": "0"}, "DM100", "uint16"),
    ("mc", ["mc_server.py", "--mode", "silent"], None, "D100", "uint16"),
    ("s7", ["s7_fault_peer.py", "--mode", "silent"], {"rack": "0", "slot": "1"}, "DB1.DBW2", "uint16"),
    ("ads", ["ads_responder.py", "--silent-group", "4020"], {"ams_net_id": "127.0.0.1.1.1"}, "M0", "uint32"),
    ("ethernet-ip", ["eip_server.py", "--unanswered-writes", "--report"], None, "Count", "int16"),
    ("http", ["http_device.py", "--log", "/dev/null", "--unanswered-writes", "--report"], None, "$.data.temperature",
     "float64"),
]


def test_every_protocol_reports_a_write_it_never_heard_back_about_as_unconfirmed(admin):  # noqa: F811
    peers = [Peer(["/usr/bin/python3", str(PEERS / script), *flags]) for _, (script, *flags), *_ in UNANSWERING]
    broker = SwallowingBroker()
    try:
        gw, headers = admin()
        gw.headers = headers
        devices = [(protocol, f"http://127.0.0.1:{peer.port}/doc" if protocol == "http" else f"127.0.0.1:{peer.port}",
                    custom, point, data_type)
                   for (protocol, _, custom, point, data_type), peer in zip(UNANSWERING, peers)]
        devices.append(("mqtt", f"tcp://127.0.0.1:{broker.port}", {"qos": "1"}, "plant/valve/set", None))
        for protocol, endpoint, custom, point, data_type in devices:
            device = {"id": protocol, "protocol": protocol, "endpoint": endpoint}
            if custom:
                device["custom"] = custom
            made = call(gw, "POST", "/api/devices", device)
            assert made.status_code == 200, made.text
            made = call(gw, "POST", "/api/points", {"device_id": protocol, "point_id": point, "protocol": protocol,
                                                     **({"data_type": data_type} if data_type else {})})
            assert made.status_code == 200, made.text
            gw.daemon.wait_for(f"scheduler: group {protocol} started")
        for protocol, _, _, point, _ in devices:
            batch = write_value(protocol, point, 5, f"{protocol}-1")
            if protocol == "mqtt":
                batch["commands"][0]["op"] = "publish_mqtt"
            r = call(gw, "POST", "/api/control/issue", batch)
            assert (r.status_code, r.json()["error"]) == (504, "unconfirmed"), (protocol, r.text)
        # The EtherNet/IP peer carried its write out.
        eip, http = peers[-2:]
        eip.wait_lines(lambda line: line == "SET Count 5", 1)
        # The HTTP device got the write once: a request of ours, made after the 504, is seen after
        # anything the gateway sent before it.
        requests.get(f"http://127.0.0.1:{http.port}/after", timeout=30)
        http.wait_lines(lambda line: line.startswith("GET /after"), 1)
        assert http.wait_lines(lambda line: not line.startswith("GET "), 1) == ["POST /doc 4014000000000000"]  # 5.0
        with closing(sqlite3.connect(gw.data / "brenvo.db")) as db:
            statuses = dict(db.execute("SELECT idempotency_key, status FROM control_batch").fetchall())
        assert statuses == {f"{protocol}-1": "unconfirmed" for protocol, *_ in devices}
        gw.stop()
    finally:
        broker.close()
        for peer in peers:
            peer.stop()


def command(device, op, address, point=None):
    return {"device_id": device, "point_id": point, "address": address, "op": op, "value": 1}


# A command each, refused before anything is claimed or written, with what it answers.
REFUSED_COMMANDS = [
    (command("nope", "write_value", "40001", "40001"), 404,
     {"error": "not_found", "message": "device nope is not registered (no device or point row)"}),
    (command("plc", "write_value", "40099", "40099"), 404,
     {"error": "not_found", "message": "device plc has no point 40099"}),
    (command("plc", "write_value", "twice", "twice"), 400,
     {"error": "bad_request", "message": "point twice of device plc is a derived point, computed by its formula: it "
                                         "cannot be written; write the points it is computed from"}),
    (command("plc", "write_register", "DB1.DBW2"), 400,
     {"error": "bad_request", "message": "write_register requires a 4xxxx holding register address: DB1.DBW2 is no "
                                         "Modbus register (a point of another protocol is written with write_value "
                                         "and its point_id)"}),
    (command("plc", "write_register", "30001"), 400,
     {"error": "bad_request", "message": "write_register requires a 4xxxx holding register address: 30001 is an "
                                         "input register (3xxxx), which is read-only"}),
]


def test_refused_commands_say_what_to_fix(gateway, peer):
    gw = gateway
    made = call(gw, "POST", "/api/points", {"device_id": "plc", "point_id": "twice", "protocol": "modbus-tcp",
                                            "point_type": "derived", "formula": "[40001] * 2"})
    assert made.status_code == 200, made.text
    derived = {"idempotency_key": "derived", "commands": [REFUSED_COMMANDS[2][0]]}
    # The write port knows the point once the change reached it; a refusal writes nothing meanwhile.
    wait_until(lambda: call(gw, "POST", "/api/control/issue", derived).status_code != 404, 60, "the derived point")
    for cmd, status, body in REFUSED_COMMANDS:
        refused = call(gw, "POST", "/api/control/issue", {"idempotency_key": "k-1", "commands": [cmd]})
        assert (refused.status_code, refused.json()) == (status, body), cmd
    assert peer.context.writes == []
    with closing(sqlite3.connect(gw.data / "brenvo.db")) as db:
        assert db.execute("SELECT COUNT(*) FROM control_batch").fetchone() == (0,)


def test_schedules_are_made_run_and_removed_through_the_api(gateway, peer):
    gw = gateway
    body = {"name": "泵", "device_id": "plc", "address": TARGET, "op": "write_register", "value": 77,
            "every_seconds": 3600}
    made = call(gw, "POST", "/api/control/schedules", body)
    assert made.status_code == 200, made.text
    schedule = made.json()
    assert list(schedule) == ["id", "name", "enabled", "device_id", "point_id", "address", "op", "value",
                              "every_seconds", "next_run_at_ns", "last_run_at_ns", "last_outcome", "last_detail",
                              "created_at_ns", "updated_at_ns"]
    sid = schedule["id"]
    assert re.fullmatch(r"sch-[0-9a-f]{16}-[0-9a-f]{8}", sid)
    # An hour on, at the dispatcher's pass that takes it (passes are 30 s apart).
    assert 0 <= int(schedule["next_run_at_ns"]) - (int(schedule["created_at_ns"]) + 3600 * 10**9) < 30 * 10**9
    assert call(gw, "GET", "/api/control/schedules").json() == [schedule]

    ran = call(gw, "POST", f"/api/control/schedules/{sid}/run")
    assert ran.status_code == 200, ran.text
    result = ran.json()
    assert re.fullmatch(rf"sched-run:{sid}:\d+", result.pop("idempotency_key"))
    assert result == {"commands": outcome(None, False, value=77)["commands"], "duplicate": False}
    assert peer.register(TARGET) == 77
    # Run now leaves the timetable alone.
    assert call(gw, "GET", f"/api/control/schedules/{sid}").json() == schedule
    [(actor, _, _, detail)] = audit_rows(gw.data, "control_command")
    assert actor == "scheduler:manual" and detail.endswith("reason=手动触发定时下发: 泵")

    refused = call(gw, "POST", "/api/control/schedules", {**body, "op": "write_value"})
    assert (refused.status_code, refused.json()) == (400, {
        "error": "bad_request", "message": "unsupported op write_value; supported: write_register, write_coil"})

    # Schedules live in brenvo.db: still there after a restart, then deleted.
    gw.stop()
    gw = gw.start()
    gw.headers = bearer(mint(gw.key()))
    assert call(gw, "GET", f"/api/control/schedules/{sid}").json() == schedule
    assert call(gw, "DELETE", f"/api/control/schedules/{sid}").json() == {"ok": True}
    gone = call(gw, "GET", f"/api/control/schedules/{sid}")
    assert (gone.status_code, gone.json()) == (404, {"error": "not_found", "message": "schedule not found"})


TRIGGER = {"name": "held", "device_id": "plc", "point_id": "40001", "op": "write_register", "address": TARGET,
           "value": 5}
SCHEDULE = {"name": "held", "device_id": "plc", "address": TARGET, "op": "write_register", "value": 1,
            "every_seconds": 3600}
# (route, body, the record's event and the start of its detail) of control changes refused while
# another program holds brenvo.db's write lock past the stores' wait.
HELD_LOCK_REFUSALS = [
    ("/api/control/mqtt/config", {"topic": "held/cmd"}, "config_change",
     "control mqtt config fields=topic; save failed: StorageError: "),
    ("/api/control/data-triggers", TRIGGER, "config_change", 'data-trigger create "held": save failed'),
    ("/api/control/schedules", SCHEDULE, "config_change", 'schedule create "held": save failed: StorageError: '),
    ("/api/control/issue", write(TARGET, 7, "held-1"), "control_command",
     'control issue: 1 command(s), idempotency_key="held-1"; error=internal: daemon error: StorageError: '),
]


@pytest.mark.parametrize("path,body,event,detail", HELD_LOCK_REFUSALS, ids=["mqtt", "trigger", "schedule", "write"])
def test_a_control_change_refused_under_a_held_lock_is_recorded_once_the_lock_is_free(gateway, peer, path, body,
                                                                                       event, detail):
    gw = gateway
    db = sqlite3.connect(gw.data / "brenvo.db", isolation_level=None, check_same_thread=False)
    try:
        db.execute("BEGIN IMMEDIATE")  # held past the store's wait and the record's
        r = call(gw, "POST", path, body)
    finally:
        db.execute("ROLLBACK")
        db.close()
    assert r.status_code == 500, r.text

    def recorded():
        return [row for row in audit_rows(gw.data, event) if row[3].startswith(detail)]

    wait_until(recorded, 30, "the refused change's record")
    assert [row[:3] for row in recorded()] == [("admin", event, "failed")]
    assert peer.context.writes == []


# What the gateway writes to the plant on its own: each change of it is recorded by its caller,
# as the control-MQTT settings are. (route, body, the change's second body) of each kind.
RECORDED_KINDS = [("/api/control/schedules", "schedule", SCHEDULE, {**SCHEDULE, "value": 2}),
                  ("/api/control/data-triggers", "data-trigger", TRIGGER, {**TRIGGER, "value": 6})]


@pytest.mark.parametrize("path,kind,body,changed", RECORDED_KINDS, ids=["schedule", "trigger"])
def test_every_change_of_what_the_gateway_writes_on_its_own_is_recorded(gateway, peer, path, kind, body, changed):
    gw = gateway

    def records():
        return [row[:4] for row in audit_rows(gw.data, "config_change") if row[3].startswith(kind + " ")]

    made = call(gw, "POST", path, body)
    assert made.status_code == 200, made.text
    ident = made.json()["id"]
    steps = [("PUT", f"{path}/{ident}", changed, "update"),
             ("POST", f"{path}/{ident}/enable", {"enabled": False}, "enable"),
             ("POST", f"{path}/{ident}/enable", {"enabled": True}, "enable"),
             ("DELETE", f"{path}/{ident}", None, "delete")]
    expected = [("admin", "config_change", "ok", f'{kind} create "{ident}"')]
    wait_until(lambda: records() == expected, 30, "the record of the create")
    for method, route, change, what in steps:
        r = call(gw, method, route, change)
        assert r.status_code == 200, r.text
        detail = f'{kind} {what} "{ident}"' + (f": enabled={str(change['enabled']).lower()}" if what == "enable" else "")
        expected.append(("admin", "config_change", "ok", detail))
        wait_until(lambda: records() == expected, 30, f"the record of the {what}")


def test_data_triggers_fire_on_samples_and_follow_changes(gateway, peer):
    gw = gateway
    body = {"name": "echo", "device_id": "plc", "point_id": "40001", "op": "write_register", "address": TARGET,
            "value": 5, "cooldown_ms": 60000}
    made = call(gw, "POST", "/api/control/data-triggers", body)
    assert made.status_code == 200, made.text
    tid = made.json()["id"]
    assert made.json()["enabled"] is True
    # The next sample of plc/40001 fires it.
    assert wait_until(lambda: peer.register(TARGET) == 5, 30, "the trigger's write")

    assert call(gw, "POST", f"/api/control/data-triggers/{tid}/enable", {"enabled": False}).json() == {"ok": True}
    assert call(gw, "GET", f"/api/control/data-triggers/{tid}").json()["enabled"] is False
    # A change re-enables it; its cooldown is kept, so a trigger with a new id does the next write.
    changed = call(gw, "PUT", f"/api/control/data-triggers/{tid}", {**body, "value": 6})
    assert changed.json()["enabled"] is True and changed.json()["value"] == 6
    assert call(gw, "DELETE", f"/api/control/data-triggers/{tid}").json() == {"ok": True}
    again = call(gw, "POST", "/api/control/data-triggers", {**body, "value": 7, "cooldown_ms": 0})
    assert wait_until(lambda: peer.register(TARGET) == 7, 30, "the second trigger's write")
    assert [t["id"] for t in call(gw, "GET", "/api/control/data-triggers").json()] == [again.json()["id"]]


def history_rows(gw, device):
    with closing(sqlite3.connect(gw.data / "telemetry.db")) as db:
        return db.execute("SELECT COUNT(*) FROM telemetry WHERE device_id=?", (device,)).fetchone()[0]


def test_a_disabled_data_trigger_writes_nothing_until_enabled_again(gateway, peer):
    gw = gateway
    target = int(TARGET) - 40001
    body = {"name": "every sample", "device_id": "plc", "point_id": "40001", "op": "write_register",
            "address": TARGET, "value": 9, "cooldown_ms": 0}
    tid = call(gw, "POST", "/api/control/data-triggers", body).json()["id"]
    # Without a cooldown it writes at every sample of plc/40001.
    wait_until(lambda: peer.context.write_count(target) >= 2, 30, "the trigger's writes")
    assert call(gw, "POST", f"/api/control/data-triggers/{tid}/enable", {"enabled": False}).json() == {"ok": True}

    # Started again with the trigger disabled: no write of it can still be under way.
    gw.stop()
    again = gw.start()
    again.headers = gw.headers
    gw = again
    writes, rows = peer.context.write_count(target), history_rows(gw, "plc")
    # Each sample that reached the history passed the trigger stage first.
    wait_until(lambda: history_rows(gw, "plc") >= rows + 3, 60, "three more samples of plc/40001")
    assert peer.context.write_count(target) == writes
    assert call(gw, "GET", f"/api/control/data-triggers/{tid}").json()["enabled"] is False

    assert call(gw, "POST", f"/api/control/data-triggers/{tid}/enable", {"enabled": True}).json() == {"ok": True}
    wait_until(lambda: peer.context.write_count(target) > writes, 30, "the write of the trigger enabled again")


def test_publish_mqtt_and_write_value_are_delivered_to_the_broker_on_the_point_topic(gateway, mosquitto):
    gw = gateway
    broker = mosquitto()
    device = {"id": "valve", "protocol": "mqtt", "endpoint": f"tcp://127.0.0.1:{broker.port}",
              "custom": {"qos": "1", "retain": "true"}}
    assert call(gw, "POST", "/api/devices", device).status_code == 200
    for point_id, data_type in (("plant/valve/set", None), ("plant/valve/pct", "float32")):
        point = {"device_id": "valve", "protocol": "mqtt", "point_id": point_id,
                 **({"data_type": data_type} if data_type else {})}
        assert call(gw, "POST", "/api/points", point).status_code == 200
    value = {"open": True, "pct": 40.5, "why": "清洗"}
    batch = {"idempotency_key": "valve-1", "reason": "rinse",
             "commands": [{"device_id": "valve", "point_id": "plant/valve/set", "address": "-", "op": "publish_mqtt",
                           "value": value},
                          {"device_id": "valve", "point_id": "plant/valve/pct", "address": "-", "op": "write_value",
                           "value": 40.5}]}
    # The points reach the write port with the next configuration reload; until then the batch is
    # refused before anything is written.
    replies = []
    eventually(lambda: replies.append(call(gw, "POST", "/api/control/issue", batch)) or replies[-1].ok, 30)
    issued = replies[-1]
    assert issued.status_code == 200, issued.text
    assert issued.json()["commands"] == [
        {"address": "plant/valve/set", "delivered": True, "device_id": "valve", "op": "publish_mqtt",
         "outcome": "written", "point_id": "plant/valve/set", "reason": "ok", "value": value},
        {"address": "plant/valve/pct", "delivered": True, "device_id": "valve", "op": "write_value",
         "outcome": "written", "point_id": "plant/valve/pct", "reason": "ok", "value": 40.5}]
    # Kept by the broker as the device's settings ask: a subscriber that comes later receives them,
    # flagged as retained, as compact JSON text, as the device's readings are.
    got = subprocess.run(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.port), "-t", "plant/#", "-q", "1",
                          "-C", "2", "-W", "30", "-F", "%r %q %t %p"], capture_output=True, text=True, timeout=60)
    assert sorted(got.stdout.splitlines()) == ['1 1 plant/valve/pct 40.5',
                                               '1 1 plant/valve/set {"open":true,"pct":40.5,"why":"清洗"}'], got


class CapturingBroker:
    """A listener that keeps the first CONNECT it receives and answers it with CONNACK `code` (by
    default 5, not authorised)."""

    def __init__(self, code=5):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.code = code
        self.connect = b""
        self.received = threading.Event()
        threading.Thread(target=self._serve, daemon=True).start()

    @staticmethod
    def _complete(data):
        length, shift, at = 0, 0, 1
        while at < len(data):
            length |= (data[at] & 0x7F) << shift
            at += 1
            if not data[at - 1] & 0x80:
                return len(data) >= at + length
            shift += 7
        return False

    def _serve(self):
        try:
            conn, _ = self.listener.accept()
        except OSError:
            return
        self._take(conn)

    def _take(self, conn):
        """Reads the CONNECT, answers it, then reads whatever comes and answers nothing more."""
        with conn:
            conn.settimeout(30)
            data = b""
            try:
                while not self._complete(data):
                    chunk = conn.recv(4096)
                    if not chunk:
                        return
                    data += chunk
                if not self.received.is_set():
                    self.connect = data
                    self.received.set()
                conn.sendall(bytes([0x20, 0x02, 0x00, self.code]))
                while conn.recv(4096):
                    pass
            except OSError:
                pass

    def credential_flags(self):
        """The CONNECT's user name and password flags (0x80, 0x40)."""
        at = 1
        while self.connect[at] & 0x80:
            at += 1
        return self.connect[at + 1 + 2 + 4 + 1] & 0xC0  # past the length, "MQTT" and the level

    def close(self):
        self.listener.close()


class SwallowingBroker(CapturingBroker):
    """Accepts every client and every message, and acknowledges no PUBLISH."""

    def __init__(self):
        super().__init__(code=0)

    def _serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._take, args=(conn,), daemon=True).start()


def mqtt_status(gw):
    return requests.get(gw.url("/api/control/mqtt/status"), timeout=30).json()


def test_control_mqtt_settings_and_self_test_against_mosquitto(gateway, tmp_path):
    gw = gateway
    pw = password_file(tmp_path / "passwd", ("ctl", SECRET))
    broker = Mosquitto(tmp_path / "broker", ["per_listener_settings false", "allow_anonymous false",
                                             f"password_file {pw}"], log=True)
    try:
        status = mqtt_status(gw)
        assert (status["running"], status["idle"], status["enabled"], status["generation"]) == (True, True, False, 0)
        assert (status["backend"], status["last_message_at"], status["recent"]) == ("sqlite", "", [])

        url = f"tcp://127.0.0.1:{broker.port}"
        asked = {"enabled": True, "broker_url": url, "username": "ctl", "password": f"  {SECRET} "}
        # A member the save does not take is refused, not skipped beside the others.
        refused = call(gw, "POST", "/api/control/mqtt/config", {**asked, "tls": 1})
        assert refused.status_code == 400 and SECRET not in refused.text, refused.text
        saved = call(gw, "POST", "/api/control/mqtt/config", asked)
        assert saved.status_code == 200, saved.text
        assert saved.json() == {"config": {"broker_url": url, "client_id": "brenvo-control", "credential_mask": "***",
                                           "enabled": True, "password_set": True, "qos": 1, "token_set": False,
                                           "topic": "brenvo/control/issue", "username_set": True},
                                "generation": 1, "ok": True, "reloaded": True}
        # The subscriber follows: it logs in with the stored credentials and subscribes.
        wait_until(lambda: mqtt_status(gw)["connected"], 30, "the subscriber's connection")
        wait_until(lambda: "Sending SUBACK to brenvo-control" in broker.log_text(), 30, "the subscription")

        read = call(gw, "GET", "/api/control/mqtt/config")
        assert read.json()["config"] == saved.json()["config"]
        assert (read.json()["generation"], read.json()["running"]) == (1, True)

        ok = call(gw, "POST", "/api/control/mqtt/test", {"client_id": "brenvo-self-test"})
        assert ok.json() == {"config_valid": True, "ok": True, "message":
                             "connected (CONNACK acknowledged), subscribed `brenvo/control/issue` (SUBACK), probe "
                             "acknowledged on `brenvo/control/issue/ack/self-test` (ack received)"}
        # The test client said goodbye; the broker saw it leave.
        wait_until(lambda: "Received DISCONNECT from brenvo-self-test" in broker.log_text(), 10,
                   "the test client's DISCONNECT")
        wrong = call(gw, "POST", "/api/control/mqtt/test", {"client_id": "brenvo-self-test", "password": "nope"})
        assert wrong.json() == {"config_valid": True, "error": "connection_failed", "ok": False, "message":
                                "connection failed: SecurityError: control mqtt: broker refused connection "
                                "(NotAuthorized)"}
        # Tests store nothing.
        assert mqtt_status(gw)["generation"] == 1

        # The stored credentials go to the stored broker only: another broker gets none of them,
        # only what the test's own body gives.
        for extra, flags in [({}, 0x00), ({"username": "probe-user", "password": "probe-pass"}, 0xC0)]:
            other = CapturingBroker()
            try:
                r = call(gw, "POST", "/api/control/mqtt/test",
                         {"client_id": "brenvo-self-test", "broker_url": f"tcp://127.0.0.1:{other.port}", **extra})
                assert r.json()["error"] == "connection_failed", r.text
                assert other.received.wait(10)
                assert other.credential_flags() == flags, other.connect
                assert SECRET.encode() not in other.connect and b"ctl" not in other.connect
                assert (b"probe-pass" in other.connect) == bool(extra)
            finally:
                other.close()

        rows = [r for r in audit_rows(gw.data, "config_change") if r[3].startswith("fields=")]
        assert rows == [("admin", "config_change", "ok", "fields=enabled,broker_url,username,password")]

        broker.kill()
        down = call(gw, "POST", "/api/control/mqtt/test", {"client_id": "brenvo-self-test"})
        assert down.json() == {"config_valid": True, "error": "connection_failed", "ok": False,
                               "message": "connection failed: NetworkError: control mqtt io: Connection refused"}
        assert call(gw, "POST", "/api/control/mqtt/test", {"enabled": False}).status_code == 400
    finally:
        broker.kill()

    # The password was shown nowhere: not in replies, the log or the audit log.
    everything = "\n".join(gw.daemon.stdout + gw.daemon.stderr) + json.dumps(audit_rows(gw.data))
    assert SECRET not in everything
    assert records(gw.daemon, "control mqtt: config saved (broker credentials stored in plaintext)")


def test_self_test_closes_its_connection_when_the_broker_never_answers(gateway):
    """A listener that accepts and never sends a CONNACK: the test gives up and leaves nothing open."""
    gw = gateway
    listener = socket.create_server(("127.0.0.1", 0))
    port = listener.getsockname()[1]
    closed = threading.Event()
    accepted = threading.Event()

    def serve():
        conn, _ = listener.accept()
        accepted.set()
        conn.settimeout(60)
        try:
            while conn.recv(4096):
                pass
            closed.set()
        except OSError:
            pass
        finally:
            conn.close()

    threading.Thread(target=serve, daemon=True).start()
    try:
        r = call(gw, "POST", "/api/control/mqtt/test", {"enabled": True, "broker_url": f"tcp://127.0.0.1:{port}"})
        assert r.json() == {"config_valid": True, "error": "connection_failed", "ok": False,
                            "message": "connection failed: NetworkError: control mqtt network timeout"}
        assert accepted.is_set()
        assert closed.wait(10), "the self-test left its connection open"
    finally:
        listener.close()


URL_SECRET = "Url-Pw-4f19"
# Passwords holding what ends a URL's authority: the whole of them is still user information.
URL_SECRETS = [URL_SECRET, "Url/Pw-4f19", "Url?Pw-4f19", "Url#Pw-4f19"]
USERINFO_REFUSED = {"error": "bad_request", "message": "ConfigError: control mqtt: broker_url must not carry user "
                    "information (user:pass@); set `username` and `password` instead"}


def test_control_mqtt_broker_url_with_credentials_is_refused_masked_and_never_logged(admin):  # noqa: F811
    gw, h = admin()
    for secret in URL_SECRETS:
        for body in [{"enabled": True, "broker_url": f"mqtt://ctl:{secret}@127.0.0.1:1883", "token": "t"},
                     {"enabled": False, "broker_url": f"tcp://ctl:{secret}@127.0.0.1:1883"}]:
            r = call(gw, "POST", "/api/control/mqtt/config", body, headers=h)
            assert (r.status_code, r.json()) == (400, USERINFO_REFUSED), body
    stored = call(gw, "GET", "/api/control/mqtt/config", headers=h).json()
    assert (stored["config"]["broker_url"], stored["generation"]) == ("tcp://127.0.0.1:1883", 0)
    gw.stop()

    # One stored by an earlier build: shown masked, refused for a connection without being logged,
    # and any save must replace it.
    db = sqlite3.connect(gw.data / "brenvo.db")
    for key, value in [("enabled", "true"), ("token", "t"), ("broker_url", "mqtt://ctl:Url?Pw-4f19@127.0.0.1:1")]:
        db.execute("INSERT OR REPLACE INTO control_mqtt_config (key, value) VALUES (?, ?)", (key, value))
    db.commit()
    db.close()
    gw, h = admin(fresh=False)
    shown = call(gw, "GET", "/api/control/mqtt/config", headers=h).json()["config"]["broker_url"]
    assert shown == "mqtt://******@127.0.0.1:1"
    warned = lambda: [r for r in log_records(gw.daemon)
                      if r["level"] == "WARN" and r["message"].startswith("control mqtt: ")]
    wait_until(warned, 30, "the subscriber's warning")
    assert [r["message"] for r in warned()][:1] == ["control mqtt: broker_url invalid; retrying with backoff"]
    saved = call(gw, "POST", "/api/control/mqtt/config", {"topic": "plant/control"}, headers=h)
    assert (saved.status_code, saved.json()) == (400, USERINFO_REFUSED)
    fixed = call(gw, "POST", "/api/control/mqtt/config", {"broker_url": "tcp://127.0.0.1:1"}, headers=h)
    assert fixed.status_code == 200, fixed.text

    everything = "\n".join([*gw.daemon.stdout, *gw.daemon.stderr, json.dumps(audit_rows(gw.data))])
    assert "Pw-4f19" not in everything


QUERY_REFUSED = ("ConfigError: control mqtt: broker_url must not hold a query or fragment (`?`, `#`), which no broker "
                 "connection takes; set `username` and `password` for credentials")
# (body, message) of each refused control-MQTT save: as the outlets and MQTT sources refuse them,
# and a secret put in a query or fragment quoted nowhere.
CONTROL_MQTT_REFUSED = [
    ({"broker_url": f"tcp://127.0.0.1:1883?password={URL_SECRET}"}, QUERY_REFUSED),
    ({"broker_url": f"tcp://127.0.0.1:1883#{URL_SECRET}"}, QUERY_REFUSED),
    ({"enabled": True, "token": "t", "broker_url": f"mqtt://127.0.0.1/?password={URL_SECRET}"}, QUERY_REFUSED),
    ({"qos": 9}, "ConfigError: control mqtt: qos 9 out of range (expected 0/1)"),
    ({"qos": 2}, "ConfigError: control mqtt: qos 2 out of range (expected 0/1)"),
]


def test_control_mqtt_save_refuses_a_query_fragment_or_qos_it_would_not_keep(admin):  # noqa: F811
    gw, h = admin()
    for body, message in CONTROL_MQTT_REFUSED:
        r = call(gw, "POST", "/api/control/mqtt/config", body, headers=h)
        assert (r.status_code, r.json()) == (400, {"error": "bad_request", "message": message}), body
        test = call(gw, "POST", "/api/control/mqtt/test", {"enabled": True, **body}, headers=h)
        assert (test.status_code, test.json()["message"]) == (400, message), body
    stored = call(gw, "GET", "/api/control/mqtt/config", headers=h).json()
    assert (stored["config"]["broker_url"], stored["config"]["qos"], stored["generation"]) == (
        "tcp://127.0.0.1:1883", 1, 0)
    assert call(gw, "POST", "/api/control/mqtt/config", {"qos": 0}, headers=h).json()["config"]["qos"] == 0
    everything = "\n".join([*gw.daemon.stdout, *gw.daemon.stderr, json.dumps(audit_rows(gw.data))])
    assert URL_SECRET not in everything
