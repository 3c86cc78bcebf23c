"""Where a control write goes, through the real binary against PLC peers and mosquitto: by the
configuration committed before the write was accepted, from every source (the API, a schedule run, a
data trigger, a control-MQTT message), also in the moment between a change's commit and its
application (held open here with BRENVO_RELOAD_HOLD_MS); a device deleted answers 404 and nothing
reaches the PLC it was at. The first write after a PLC restarted goes once, on a new connection, on
every protocol that keeps one; a write to a PLC serving one connection, its polls', is never sent
and says so; a register of a stored point naming another endpoint, however spelled, and a disabled
device are never written."""

import sqlite3
import threading

import pytest
import requests

from brokers import wait_until
from conftest import free_port, records
from peers import OneConnectionProxy, add_modbus_device
from test_control_mqtt import JSON_LOGS, TOPIC, Client, ModbusPeer, broker, enabled_settings, observation  # noqa: F401
from test_control_mqtt import request as mqtt_request
from test_mgmt_auth import Gateway, bearer, wait_serving
from test_s7_mc_devices import PEERS, Peer

# Long enough for every source to be sent while the change is held, well inside the 5 s a write waits.
HOLD_MS = 2000
# Each source writes its own register of the device, so that the PLCs tell who wrote what.
SOURCES = {"api": ("40010", 11), "schedule": ("40011", 12), "trigger": ("40012", 13), "mqtt": ("40013", 14)}


def start(run_daemon, data, env=None):
    port = free_port()
    d = run_daemon("--bind", f"127.0.0.1:{port}", env={**JSON_LOGS, **(env or {})}, with_bind=False)
    d.wait_for("bootstrap: daemon running")
    wait_serving(port)
    return Gateway(d, port, data)


def call(gw, method, path, body=None):
    return requests.request(method, gw.url(path), headers=gw.headers, json=body, timeout=60)


def seeded(run_daemon, data, seed, env=None):
    """A daemon with an administrator, started again after `seed(db)` wrote into its brenvo.db."""
    first = start(run_daemon, data)
    assert first.bootstrap().status_code == 200
    first.stop()
    db = sqlite3.connect(data / "brenvo.db")
    seed(db)
    db.commit()
    db.close()
    gw = start(run_daemon, data, env)
    gw.headers = bearer(gw.login().json()["token"])
    return gw


def write_register(gw, address, value, device="plc"):
    return call(gw, "POST", "/api/control/issue", {"commands": [
        {"device_id": device, "address": address, "op": "write_register", "value": value}]})


@pytest.fixture
def plant(run_daemon, tmp_path, broker):  # noqa: F811
    """Device plc at PLC A (40001 polled every 200 ms), the control-MQTT subscriber on, an
    administrator, the reload held HOLD_MS; PLC B idle."""
    a, b = ModbusPeer(), ModbusPeer()

    def seed(db):
        add_modbus_device(db, "plc", f"127.0.0.1:{a.port}", interval=200)
        db.execute("CREATE TABLE IF NOT EXISTS control_mqtt_config (key TEXT PRIMARY KEY, value TEXT NOT NULL)")
        for key, value in enabled_settings(broker).items():
            db.execute("INSERT OR REPLACE INTO control_mqtt_config (key, value) VALUES (?, ?)", (key, value))

    gw = seeded(run_daemon, tmp_path / "data", seed, {"BRENVO_RELOAD_HOLD_MS": str(HOLD_MS)})
    wait_until(lambda: records(gw.daemon, "control mqtt: connected (CONNACK acknowledged)"), 30, "control MQTT")
    wait_until(lambda: "Sending SUBACK to brenvo-control" in broker.log_text(), 20, "the control subscription")
    client = Client(broker.port)
    try:
        yield gw, a, b, client
    finally:
        client.close()
        a.close()
        b.close()


# The change committed, then held: plc moved to PLC B, or deleted with its points.
CHANGES = {"move": ("PUT", "/api/devices/plc"), "delete": ("DELETE", "/api/devices/plc?cascade=true")}


@pytest.mark.parametrize("change", CHANGES)
def test_every_source_writes_where_the_configuration_committed_before_it_says(plant, change):
    gw, a, b, client = plant
    register, value = SOURCES["schedule"]
    made = call(gw, "POST", "/api/control/schedules", {"name": "s", "device_id": "plc", "address": register,
                                                       "op": "write_register", "value": value, "every_seconds": 3600})
    assert made.status_code == 200, made.text
    register, value = SOURCES["trigger"]
    trigger = call(gw, "POST", "/api/control/data-triggers", {
        "name": "t", "device_id": "plc", "point_id": "40001", "op": "write_register", "address": register,
        "value": value, "cooldown_ms": 600000, "enabled": False})
    assert trigger.status_code == 200, trigger.text

    method, path = CHANGES[change]
    committed = call(gw, method, path, {"endpoint": f"127.0.0.1:{b.port}"} if change == "move" else {})
    assert committed.status_code == 200, committed.text

    # Every source at once, while the change is held before it is applied.
    replies = {}

    def api():
        replies["api"] = write_register(gw, *SOURCES["api"])

    def schedule():
        replies["schedule"] = call(gw, "POST", f"/api/control/schedules/{made.json()['id']}/run")

    threads = [threading.Thread(target=api), threading.Thread(target=schedule)]
    for t in threads:
        t.start()
    enabled = call(gw, "POST", f"/api/control/data-triggers/{trigger.json()['id']}/enable", {"enabled": True})
    register, value = SOURCES["mqtt"]
    client.publish(mqtt_request("m-1", address=register, value=value))
    for t in threads:
        t.join(timeout=60)

    if change == "move":
        assert enabled.ok, enabled.text
        assert replies["api"].status_code == 200, replies["api"].text
        assert replies["schedule"].status_code == 200, replies["schedule"].text
        topic, ack = client.ack()
        assert topic == f"{TOPIC}/ack/m-1" and '"delivered":true' in ack, ack
        wait_until(lambda: b.register(SOURCES["trigger"][0]) == SOURCES["trigger"][1], 30, "the trigger's write at B")
        assert {source: b.register(register) for source, (register, _) in SOURCES.items()} == {
            source: value for source, (_, value) in SOURCES.items()}
    else:
        reply = replies["api"]
        assert (reply.status_code, reply.json()["error"]) == (404, "not_found"), reply.text
        assert "device plc is not registered" in reply.json()["message"], reply.text
        # The device's schedule and trigger went with it, in its commit: nothing of theirs runs.
        assert (replies["schedule"].status_code, replies["schedule"].json()) == (
            404, {"error": "not_found", "message": "schedule not found"}), replies["schedule"].text
        assert (enabled.status_code, enabled.json()["error"]) == (404, "not_found"), enabled.text
        wait_until(lambda: observation(gw.data).get("last_inbound_status") == "not_found", 30,
                   "the MQTT message's refusal")
        client.no_ack()
        assert b.context.writes == []
    # Nothing at the PLC the configuration no longer names.
    assert a.context.writes == []


# Per protocol that keeps its control connection open: its peer (started on a port of the test's
# choosing, so that it can start again there), the device's settings, the point written and the line
# by which the peer tells a write it took.
PYTHON, NODE = "/usr/bin/python3", "/usr/bin/node"
RESTARTING = [
    ("modbus-tcp", [PYTHON, PEERS / "modbus_server.py", "--report-writes"], None, "40010", "uint16",
     lambda line: line.startswith("WRITE 9 ")),
    ("s7", [NODE, PEERS / "npm" / "snap7" / "server.js", "--events"], {"rack": "0", "slot": "1"}, "DB2.DBW0",
     "uint16", lambda line: "Write request" in line),
    ("mc", [PYTHON, PEERS / "mc_server.py", "--report"], None, "D100", "uint16", lambda line: line.startswith("SET ")),
    ("ads", [PYTHON, PEERS / "ads_responder.py", "--log"], {"ams_net_id": "127.0.0.1.1.1"}, "MAIN.counter", "int32",
     lambda line: line.startswith("SET MAIN.counter ")),
    ("ethernet-ip", [PYTHON, PEERS / "eip_server.py", "--report"], None, "Count", "int16",
     lambda line: line.startswith("SET Count ")),
]


def test_the_first_write_after_a_plc_restarted_goes_once_on_a_new_connection(run_daemon, tmp_path):
    ports = [free_port() for _ in RESTARTING]

    def started():
        return [Peer([*map(str, argv), "--port", str(port)]) for (_, argv, *_), port in zip(RESTARTING, ports)]

    def write_each(value):
        return {protocol: call(gw, "POST", "/api/control/issue", {"commands": [
            {"device_id": protocol, "point_id": point, "address": point, "op": "write_value", "value": value}]})
                for protocol, _, _, point, *_ in RESTARTING}

    plcs = started()
    try:
        gw = seeded(run_daemon, tmp_path / "data", lambda db: None)
        for (protocol, _, custom, point, data_type, _), port in zip(RESTARTING, ports):
            made = call(gw, "POST", "/api/devices", {"id": protocol, "protocol": protocol,
                                                     "endpoint": f"127.0.0.1:{port}", **({"custom": custom} if custom else {})})
            assert made.status_code == 200, made.text
            made = call(gw, "POST", "/api/points", {"device_id": protocol, "point_id": point, "protocol": protocol,
                                                     "data_type": data_type})
            assert made.status_code == 200, made.text
        for protocol, reply in write_each(1).items():
            assert reply.status_code == 200, (protocol, reply.text)
        # The PLCs restart: their end of each connection a write was sent on is closed.
        for plc in plcs:
            plc.stop()
        plcs = started()
        for protocol, reply in write_each(2).items():
            assert reply.status_code == 200, (protocol, reply.text)
        for (protocol, *_, written), plc in zip(RESTARTING, plcs):
            assert len(plc.wait_lines(written, 1)) == 1, (protocol, plc.lines)
        # They go down again: a write that never left is no unknown outcome.
        for plc in plcs:
            plc.stop()
        for protocol, reply in write_each(3).items():
            assert (reply.status_code, reply.json()["error"]) == (502, "delivery_failed"), (protocol, reply.text)
            assert "Connection refused" in reply.json()["message"], (protocol, reply.text)
    finally:
        for plc in plcs:
            plc.stop()


def test_a_write_to_a_plc_serving_one_connection_its_polls_hold_is_never_sent(run_daemon, tmp_path):
    """A PLC that serves one connection at a time, held by the gateway's polls, takes the connection
    a write opens and ends it at once, before reading anything. Nothing was sent: 502
    `delivery_failed`, never 504 `unconfirmed`, on every protocol that keeps a control connection
    (Modbus and MC have no handshake: the write waits on its new connection for the PLC to end it,
    here as long as a loaded machine may need), and nothing reaches the PLC."""
    served = [case for case in RESTARTING if case[0] in ("modbus-tcp", "s7", "mc", "ethernet-ip")]
    plcs = [Peer(list(map(str, argv))) for _, argv, *_ in served]
    proxies = [OneConnectionProxy(plc.port) for plc in plcs]
    try:
        gw = seeded(run_daemon, tmp_path / "data", lambda db: None, env={"BRENVO_NEW_CONNECTION_WAIT_MS": "5000"})
        for (protocol, _, custom, point, data_type, _), proxy in zip(served, proxies):
            made = call(gw, "POST", "/api/devices", {"id": protocol, "protocol": protocol,
                                                     "endpoint": f"127.0.0.1:{proxy.port}",
                                                     **({"custom": custom} if custom else {})})
            assert made.status_code == 200, made.text
            made = call(gw, "POST", "/api/points", {"device_id": protocol, "point_id": point, "protocol": protocol,
                                                     "data_type": data_type})
            assert made.status_code == 200, made.text
        # Each PLC's one connection is its device's polls'.
        wait_until(lambda: all(proxy.accepted() == 1 and proxy.sent() > 0 for proxy in proxies), 60,
                   "every device polled through its PLC's one connection")
        for (protocol, _, _, point, *_), proxy in zip(served, proxies):
            r = call(gw, "POST", "/api/control/issue", {"idempotency_key": f"one-{protocol}", "commands": [
                {"device_id": protocol, "point_id": point, "address": point, "op": "write_value", "value": 7}]})
            assert (r.status_code, r.json()["error"]) == (502, "delivery_failed"), (protocol, r.text)
            assert r.json()["commands"][0]["outcome"] == "refused", (protocol, r.text)
            assert proxy.turned_away() >= 1, protocol
        history = {row["idempotency_key"] for row in call(gw, "GET", "/api/control/history").json()}
        assert not any(key.startswith("one-") for key in history), history
        for (protocol, *_, written), plc, proxy in zip(served, plcs, proxies):
            assert not [line for line in plc.lines if written(line)], (protocol, plc.lines)
            assert proxy.accepted() == 1, protocol
    finally:
        for proxy in proxies:
            proxy.close()
        for plc in plcs:
            plc.stop()


@pytest.fixture
def split_plant(run_daemon, tmp_path):
    """Device f, reached at PLC A: its own registers 40009 (uint16) and 40030 (float32), and stored
    points naming PLC C: 40010 (uint16) and 40020 (float32, two registers); device off, made
    disabled, with point 40011."""
    a, c = ModbusPeer(), ModbusPeer()
    at_a, at_c = f"127.0.0.1:{a.port}", f"127.0.0.1:{c.port}"

    def seed(db):
        db.execute("INSERT INTO devices(device_id, name, enabled, protocol, endpoint, poll_interval_ms)"
                   " VALUES ('f', 'f', 1, 'modbus-tcp', ?, 1000)", (at_a,))
        for register, endpoint, data_type in (("40009", None, "uint16"), ("40010", at_c, "uint16"),
                                              ("40020", at_c, "float32"), ("40030", None, "float32")):
            db.execute("INSERT INTO points(device_id, point_id, protocol, address, endpoint, frequency_ms, data_type)"
                       " VALUES ('f', ?, 'modbus-tcp', ?, ?, 1000, ?)",
                       (register, endpoint or at_a, endpoint, data_type))

    try:
        gw = seeded(run_daemon, tmp_path / "data", seed)
        made = call(gw, "POST", "/api/devices", {"id": "off", "protocol": "modbus-tcp", "endpoint": at_a,
                                                 "enabled": False})
        assert made.ok, made.text
        point = call(gw, "POST", "/api/points", {"device_id": "off", "point_id": "40011", "protocol": "modbus-tcp",
                                                 "data_type": "uint16"})
        assert point.status_code == 200, point.text
        yield gw, a, c, at_a, at_c
    finally:
        a.close()
        c.close()


def test_writes_the_configuration_forbids_are_refused_however_they_are_spelled(split_plant):
    """A stored point naming another endpoint (C) than its device's (A) is never written at A, by its
    id or by any spelling of its register; a device made disabled takes no write at all."""
    gw, a, c, at_a, at_c = split_plant
    astray = f'point "40010" names endpoint "{at_c}", but its device is reached at "{at_a}"'
    cases = [("f", spelled, astray) for spelled in ("40010", "400010", "4010", " 40010", "40010 ")]
    cases.append(("off", "40011", "device off is disabled (enabled: false)"))
    for device, address, reason in cases:
        r = write_register(gw, address, 77, device)
        assert r.status_code == 400 and r.json()["error"] == "bad_request", (device, address, r.text)
        assert reason in r.json()["message"], (device, address, r.text)
    assert (a.context.writes, c.context.writes) == ([], [])
    # The device's own registers are written, at A.
    assert write_register(gw, "40009", 5, "f").status_code == 200
    assert [w[1] for w in a.context.writes] == [8] and c.context.writes == []


# Second commands the gateway refuses before anything is sent, each after a write of f's own register
# 40009: (what is wrong, the command, status, what the message says, the outcomes listed, if any).
REFUSED_SECOND = [
    ("a disabled device", {"device_id": "off", "address": "40011", "op": "write_register", "value": 1}, 400,
     "device off is disabled (enabled: false)", ["not_sent", "refused"]),
    ("a coil write at a holding register", {"device_id": "f", "address": "40009", "op": "write_coil", "value": True},
     400, "write_coil requires a 0xxxx coil address: 40009 is a holding register (4xxxx)", None),
    ("another spelling of a point at C", {"device_id": "f", "address": "400010", "op": "write_register", "value": 1},
     400, 'write address "400010" is the location of point "40010"', ["not_sent", "refused"]),
    ("the second register of a float at C", {"device_id": "f", "address": "40021", "op": "write_register",
                                             "value": 1},
     400, 'write address "40021" is within the 2 registers of point "40020"', ["not_sent", "refused"]),
    ("a point wider than a Modbus write", {"device_id": "f", "point_id": "40030", "address": "40030",
                                           "op": "write_value", "value": 1.5},
     400, "modbus write requires exactly 2 bytes (one register), got 4 bytes", ["not_sent", "refused"]),
    ("a value its point cannot hold", {"device_id": "f", "point_id": "40009", "address": "40009",
                                       "op": "write_value", "value": 70000},
     400, "value 70000 out of range", None),
    ("a point its device lacks", {"device_id": "f", "point_id": "40099", "address": "40099", "op": "write_value",
                                  "value": 1},
     404, "device f has no point 40099", None),
]


def test_a_batch_the_gateway_refuses_sends_nothing(split_plant):
    """Every command of a batch is checked before the first is sent: a second command the gateway
    refuses stops the batch before its first is written, under its key as well, and the reply lists
    no command written."""
    gw, a, c, *_ = split_plant
    first = {"device_id": "f", "address": "40009", "op": "write_register", "value": 5}
    for i, (wrong, second, status, said, outcomes) in enumerate(REFUSED_SECOND):
        r = call(gw, "POST", "/api/control/issue", {"idempotency_key": f"refused-{i}", "commands": [first, second]})
        assert r.status_code == status, (wrong, r.text)
        body = r.json()
        assert said in body["message"], (wrong, body)
        if outcomes is None:
            assert "commands" not in body, (wrong, body)
        else:
            assert body["message"].endswith("; the batch was refused before anything was sent"), (wrong, body)
            assert [command["outcome"] for command in body["commands"]] == outcomes, (wrong, body)
        assert (a.context.writes, c.context.writes) == ([], []), wrong
    # None of them wrote anything the history would list.
    assert call(gw, "GET", "/api/control/history").json() == []
    # The same first command alone is written, at A.
    assert call(gw, "POST", "/api/control/issue", {"commands": [first]}).status_code == 200
    assert [w[1] for w in a.context.writes] == [8] and c.context.writes == []
