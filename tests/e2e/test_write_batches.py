"""Batches of control writes through the real binary against device peers. A command the gateway
refuses, whatever refuses it (the protocols' write table, the type a controller keeps a value in, an
HTTP meter's pre script), refuses the whole batch before anything is sent, from every source, and a
schedule or trigger that would send one is refused when saved; a batch is written whole at the
devices it was checked against, whatever is committed while it is written; a batch opens its new
connections before its first command; a device that ends its connection after each answer takes
every command of a batch; a one-byte Modbus point writes only its part of the register; a device
deleted without the cascade names everything that holds it back. An MQTT device's broker is
connected to at the check, and one down or refusing the login refuses the batch whole; an ADS
symbol is written by the handle the check took, which a program downloaded since voids."""

import json
import sqlite3
import struct
import threading
import time

import pytest
import requests

from brokers import wait_until
from conftest import free_port, log_records
from peers import AcceptingPeer, add_http_device
from test_control_api import CapturingBroker
from test_control_mqtt import TOKEN, Broker, Client, ModbusPeer, enabled_settings, next_observation, observation
from test_control_routing import call, seeded
from test_s7_mc_devices import PEERS, Peer
from test_scripts import DOC, DeviceServer

PYTHON, NODE = "/usr/bin/python3", "/usr/bin/node"
REFUSED_WHOLE = "; the batch was refused before anything was sent"


class Journal:
    """What several devices saw, in the order they saw it."""

    def __init__(self):
        self._lock = threading.Lock()
        self._entries = []

    def add(self, *entry):
        with self._lock:
            self._entries.append(entry)

    def entries(self):
        with self._lock:
            return list(self._entries)


class ModbusDevice(AcceptingPeer):
    """A Modbus TCP device of our own on 127.0.0.1: reads answer zeros, writes (05, 06) are taken.
    It notes in `journal` ("accept", port) for every connection and ("write", port, register,
    value) for every write as it arrives. `end_after_write`: it ends the connection after answering
    each write. `hold`: the register whose write is answered only once `release` is set (at most
    `hold_s` later, inside the gateway's time-out)."""

    def __init__(self, journal=None, end_after_write=False, hold=None, hold_s=1.5):
        self.journal = journal if journal is not None else Journal()
        self.end_after_write = end_after_write
        self.hold, self.hold_s = hold, hold_s
        self.release = threading.Event()
        super().__init__()

    def writes(self):
        return [(register, value) for kind, port, *rest in self.journal.entries() if kind == "write"
                and port == self.port for register, value in [rest]]

    def admit(self, conn):
        self.journal.add("accept", self.port)
        return True

    def serve(self, conn):
        with conn:
            conn.settimeout(60)
            buf = b""
            while True:
                while len(buf) < 7 or len(buf) < 6 + struct.unpack(">H", buf[4:6])[0]:
                    try:
                        chunk = conn.recv(4096)
                    except OSError:
                        return
                    if not chunk:
                        return
                    buf += chunk
                size = 6 + struct.unpack(">H", buf[4:6])[0]
                frame, buf = buf[:size], buf[size:]
                head, function = frame[:7], frame[7]
                if function in (1, 2, 3, 4):
                    count = struct.unpack(">H", frame[10:12])[0]
                    width = 2 * count if function in (3, 4) else (count + 7) // 8
                    pdu = bytes([function, width]) + bytes(width)
                elif function in (5, 6):
                    address, value = struct.unpack(">HH", frame[8:12])
                    register = address + (1 if function == 5 else 40001)
                    self.journal.add("write", self.port, register, value)
                    if register == self.hold:
                        self.release.wait(self.hold_s)
                    pdu = frame[7:12]
                else:
                    pdu = bytes([function | 0x80, 1])
                answer = pdu
                conn.sendall(head[:4] + struct.pack(">H", len(answer) + 1) + head[6:7] + answer)
                if function in (5, 6) and self.end_after_write:
                    return


def add_device(db, device_id, protocol, endpoint, points, custom=None, interval=500):
    """A device row and its points (point id = address, each untyped unless given as (id, type) or
    (id, type, byte_order))."""
    db.execute("INSERT INTO devices(device_id, name, enabled, protocol, endpoint, poll_interval_ms, custom_json)"
               " VALUES (?, ?, 1, ?, ?, ?, ?)", (device_id, device_id, protocol, endpoint, interval,
                                                  json.dumps(custom or {})))
    for point in points:
        point_id, data_type, byte_order = (*point, None)[:3] if isinstance(point, tuple) else (point, None, None)
        db.execute("INSERT INTO points(device_id, point_id, protocol, address, frequency_ms, data_type, byte_order)"
                   " VALUES (?, ?, ?, ?, ?, ?, ?)",
                   (device_id, point_id, protocol, point_id, interval, data_type, byte_order))


def control_mqtt_on(db, broker):
    db.execute("CREATE TABLE IF NOT EXISTS control_mqtt_config (key TEXT PRIMARY KEY, value TEXT NOT NULL)")
    for key, value in enabled_settings(broker).items():
        db.execute("INSERT OR REPLACE INTO control_mqtt_config (key, value) VALUES (?, ?)", (key, value))


def subscribed(gw, broker):
    wait_until(lambda: [r for r in log_records(gw.daemon)
                        if r["message"] == "control mqtt: connected (CONNACK acknowledged)"], 30, "control MQTT")
    wait_until(lambda: "Sending SUBACK to brenvo-control" in broker.log_text(), 20, "the control subscription")


def rows(gw, sql, args=()):
    with sqlite3.connect(gw.data / "brenvo.db") as db:
        return db.execute(sql, args).fetchall()


def issue(gw, commands, key=None):
    body = {"commands": commands, **({"idempotency_key": key} if key else {})}
    return requests.post(gw.url("/api/control/issue"), json=body, headers=gw.headers, timeout=60)


def raw(device, op, address, value):
    return {"device_id": device, "address": address, "op": op, "value": value}


def point_value(device, point, value):
    return {"device_id": device, "point_id": point, "address": point, "op": "write_value", "value": value}


# ---- A Modbus operation never reaches a device of another protocol ----------------------------------

# Per protocol: its device (peer, endpoint form, custom settings, the point it polls), and how the
# peer tells a write it took.
OTHER_PROTOCOLS = {
    "http": ([PYTHON, PEERS / "http_device.py", "--log", "/dev/null", "--report"], "http://127.0.0.1:{}/doc", None,
             "$.data.temperature", lambda line: not line.startswith("GET ")),
    "ads": ([PYTHON, PEERS / "ads_responder.py", "--log"], "127.0.0.1:{}", {"ams_net_id": "127.0.0.1.1.1"},
            "MAIN.counter", lambda line: line.startswith("ADS 3 ") and not line.startswith("ADS 3 f006 ")),
    "s7": ([NODE, PEERS / "npm" / "snap7" / "server.js", "--events"], "127.0.0.1:{}", {"rack": "0", "slot": "1"},
           "DB2.DBW0", lambda line: "Write request" in line),
    "mqtt": (None, "tcp://127.0.0.1:{}", {"qos": "1"}, "plant/valve/set", None),
}
MODBUS_OPS = {"write_register": ("40001", 7), "write_coil": ("00001", True)}
CASES = [(protocol, op) for protocol in OTHER_PROTOCOLS for op in MODBUS_OPS]


def test_a_modbus_operation_never_reaches_a_device_of_another_protocol(run_daemon, tmp_path):
    """write_register and write_coil at an HTTP, ADS, S7 or MQTT device are refused 400 before
    anything is sent, from the API, control MQTT, a schedule's run and a data trigger's firing, and
    a schedule or trigger naming one is refused when created or changed: each peer gets nothing but
    its polls."""
    broker = Broker(tmp_path / "broker")
    peers = {p: Peer(list(map(str, argv))) for p, (argv, *_) in OTHER_PROTOCOLS.items() if argv}
    plc = ModbusPeer()
    try:
        def seed(db):
            add_device(db, "plc", "modbus-tcp", f"127.0.0.1:{plc.port}", [("40001", "uint16")])
            for protocol, (_, endpoint, custom, point, _) in OTHER_PROTOCOLS.items():
                port = broker.port if protocol == "mqtt" else peers[protocol].port
                add_device(db, protocol, protocol, endpoint.format(port), [point], custom)
            control_mqtt_on(db, broker)
            due = time.time_ns() - 5_000_000_000
            for i, (protocol, op) in enumerate(CASES):
                address, value = MODBUS_OPS[op]
                db.execute("INSERT INTO control_schedule (id, name, enabled, device_id, point_id, address, op, value,"
                           " every_seconds, next_run_at_ns, created_at_ns, updated_at_ns)"
                           " VALUES (?, ?, 1, ?, NULL, ?, ?, ?, 3600, ?, ?, ?)",
                           (f"sch-{i}", f"s{i}", protocol, address, op, json.dumps(value), due, due, due))
                db.execute("INSERT INTO control_data_trigger (id, name, enabled, device_id, point_id, op, address,"
                           " value, cooldown_ms, created_at_ns, updated_at_ns) VALUES (?, ?, 1, ?, ?, ?, ?, ?,"
                           " 3600000, ?, ?)",
                           (f"cdt-{i}", f"t{i}", protocol, OTHER_PROTOCOLS[protocol][3], op, address,
                            json.dumps(value), i, i))

        gw = seeded(run_daemon, tmp_path / "data", seed)
        subscribed(gw, broker)
        client = Client(broker.port)
        try:
            for i, (protocol, op) in enumerate(CASES):
                address, value = MODBUS_OPS[op]
                takes_no = f"device {protocol} (protocol {protocol}) takes no {op}: "
                r = issue(gw, [raw(protocol, op, address, value)])
                assert (r.status_code, r.json()["error"]) == (400, "bad_request"), (protocol, op, r.text)
                assert takes_no in r.json()["message"], r.text

                before = observation(gw.data).get("last_message_at_ns", "")
                client.publish({"commands": [raw(protocol, op, address, value)], "idempotency_key": f"m-{i}",
                                "token": TOKEN})
                seen = next_observation(gw.data, before)
                assert seen["last_inbound_status"] == "bad_request", (protocol, op, seen)
                assert takes_no in seen["last_inbound_detail"], seen

                made = {"name": f"new-{i}", "device_id": protocol, "address": address, "op": op, "value": value,
                        "every_seconds": 3600}
                r = call(gw, "POST", "/api/control/schedules", made)
                assert r.status_code == 400 and takes_no in r.json()["message"], (protocol, op, r.text)
                r = call(gw, "POST", "/api/control/data-triggers", {
                    "name": f"new-{i}", "device_id": protocol, "point_id": OTHER_PROTOCOLS[protocol][3], "op": op,
                    "address": address, "value": value, "cooldown_ms": 60000})
                assert r.status_code == 400 and takes_no in r.json()["message"], (protocol, op, r.text)

            # A schedule and a trigger of the Modbus PLC changed to another protocol's device.
            made = call(gw, "POST", "/api/control/schedules", {"name": "plc", "device_id": "plc", "address": "40002",
                                                             "op": "write_register", "value": 1,
                                                             "every_seconds": 3600})
            assert made.status_code == 200, made.text
            trigger = call(gw, "POST", "/api/control/data-triggers", {
                "name": "plc", "device_id": "plc", "point_id": "40001", "op": "write_register", "address": "40002",
                "value": 1, "cooldown_ms": 3600000, "enabled": False})
            assert trigger.status_code == 200, trigger.text
            for protocol in OTHER_PROTOCOLS:
                r = call(gw, "PUT", f"/api/control/schedules/{made.json()['id']}",
                         {"name": "plc", "device_id": protocol, "address": "40002", "op": "write_register",
                          "value": 1, "every_seconds": 3600})
                assert r.status_code == 400 and "takes no write_register" in r.json()["message"], (protocol, r.text)
                r = call(gw, "PUT", f"/api/control/data-triggers/{trigger.json()['id']}", {
                    "name": "plc", "device_id": protocol, "point_id": OTHER_PROTOCOLS[protocol][3],
                    "op": "write_register", "address": "40002", "value": 1, "cooldown_ms": 3600000,
                    "enabled": False})
                assert r.status_code == 400 and "takes no write_register" in r.json()["message"], (protocol, r.text)

            # The seeded schedules ran at the first pass, the triggers on their points' samples (the
            # MQTT device's come from its broker).
            def ran():
                return rows(gw, "SELECT id, last_outcome, last_detail FROM control_schedule WHERE id LIKE 'sch-%'"
                                " AND last_outcome IS NOT NULL")
            wait_until(lambda: len(ran()) == len(CASES), 90, "every seeded schedule's run")
            for schedule, outcome, detail in ran():
                protocol, op = CASES[int(schedule.split("-")[1])]
                assert (outcome, f"device {protocol} (protocol {protocol}) takes no {op}: " in detail) == (
                    "bad_request", True), (schedule, outcome, detail)

            def fired():
                return rows(gw, "SELECT idempotency_key, status, detail FROM control_batch"
                                " WHERE idempotency_key LIKE 'data-trigger:cdt-%' AND status != 'claimed'")
            def all_fired():
                client.publish("5", topic="plant/valve/set")
                return len({key.split(":")[1] for key, *_ in fired()}) == len(CASES)
            wait_until(all_fired, 90, "every seeded trigger's firing")
            for key, status, detail in fired():
                protocol, op = CASES[int(key.split(":")[1].split("-")[1])]
                assert (status, f"takes no {op}: " in detail) == ("bad_request", True), (key, status, detail)
        finally:
            client.close()
        assert gw.daemon.stop() == 0
        for protocol, (*_, wrote) in OTHER_PROTOCOLS.items():
            if protocol in peers:
                assert not [line for line in peers[protocol].lines if wrote(line)], (protocol, peers[protocol].lines)
        assert "Received PUBLISH from brenvo-sb-" not in broker.log_text()
        assert plc.context.writes == []
    finally:
        plc.close()
        for peer in peers.values():
            peer.stop()
        if broker.proc.poll() is None:
            broker.kill()


# ---- A batch the gateway refuses sends nothing, whatever refuses it ---------------------------------

# Second commands the gateway refuses, each after a first command written at PLC A: what is wrong,
# the command, and what the refusal says.
REFUSED_SECOND = [
    ("write_register at an ADS device", raw("ads", "write_register", "40001", 7),
     "device ads (protocol ads) takes no write_register"),
    ("write_register at an MQTT device", raw("mq", "write_register", "40001", 7),
     "device mq (protocol mqtt) takes no write_register"),
    ("write_coil at an MQTT device", raw("mq", "write_coil", "00001", True), "device mq (protocol mqtt) takes no write_coil"),
    ("publish_mqtt at an MQTT endpoint never connected to",
     {"device_id": "mqu", "point_id": "plant/valve/set", "address": "plant/valve/set", "op": "publish_mqtt", "value": 1},
     "device mqu endpoint tcp://******@127.0.0.1:"),
    ("ADS BOOL GVL.flag <- 2", point_value("ads", "GVL.flag", 2), "value 2 does not fit the device's type Bool"),
    ("ADS INT MAIN.word <- 70000", point_value("ads", "MAIN.word", 70000),
     "value 70000 does not fit the device's type Int16"),
    ("ADS DINT MAIN.counter <- 1.5", point_value("ads", "MAIN.counter", 1.5),
     "value 1.5 does not fit the device's type Int32"),
    ("ADS structure MAIN.motor", point_value("ads", "MAIN.motor", 1), "it is a structure (ST_Motor)"),
    ("EtherNet/IP SINT Small <- 300", point_value("eip", "Small", 300), "value 300 does not fit the device's type Int8"),
    ("EtherNet/IP BOOL Flag <- 2", point_value("eip", "Flag", 2), "value 2 does not fit the device's type Bool"),
    ("EtherNet/IP DINT Total <- 1.5", point_value("eip", "Total", 1.5),
     "value 1.5 does not fit the device's type Int32"),
    ("EtherNet/IP structure Motor", point_value("eip", "Motor", 1), "it is a structure"),
    ("OPC UA SByte <- 300", point_value("ua", "ns=1;i=1002", 300), "value 300 does not fit the device's type Int8"),
    ("OPC UA Boolean <- 2", point_value("ua", "ns=1;i=1001", 2), "value 2 does not fit the device's type Bool"),
    ("OPC UA Int32 <- 1.5", point_value("ua", "ns=1;i=1006", 1.5), "value 1.5 does not fit the device's type Int32"),
    ("OPC UA array node", point_value("ua", "ns=1;i=1022", 1), "holds an array"),
]


def test_a_batch_the_gateway_refuses_sends_nothing_whatever_refuses_it(run_daemon, tmp_path):
    """The write table, and the types the controllers keep (asked of them before the first write),
    refuse a batch whole: its first command, at PLC A, is never written, through the API or control
    MQTT, and the outcomes list no command written."""
    broker = Broker(tmp_path / "broker")
    ads = Peer([PYTHON, str(PEERS / "ads_responder.py"), "--log"])
    eip = Peer([PYTHON, str(PEERS / "eip_server.py"), "--report"])
    ua = Peer([NODE, str(PEERS / "opcua_server.js")])
    a = ModbusDevice()
    try:
        def seed(db):
            add_device(db, "plc", "modbus-tcp", f"127.0.0.1:{a.port}", [("40001", "uint16")])
            add_device(db, "mq", "mqtt", f"tcp://127.0.0.1:{broker.port}", ["plant/valve/set"], {"qos": "1"})
            # Stored by an earlier build: credentials in the endpoint, which is never connected to.
            add_device(db, "mqu", "mqtt", f"tcp://u:pw@127.0.0.1:{broker.port}", ["plant/valve/set"], {"qos": "1"})
            add_device(db, "ads", "ads", f"127.0.0.1:{ads.port}", ["GVL.flag", "MAIN.word", "MAIN.counter",
                                                                    "MAIN.motor"], {"ams_net_id": "127.0.0.1.1.1"})
            add_device(db, "eip", "ethernet-ip", f"127.0.0.1:{eip.port}", ["Small", "Flag", "Total", "Motor"])
            add_device(db, "ua", "opcua", f"opc.tcp://127.0.0.1:{ua.port}",
                       ["ns=1;i=1002", "ns=1;i=1001", "ns=1;i=1006", "ns=1;i=1022"])
            control_mqtt_on(db, broker)

        gw = seeded(run_daemon, tmp_path / "data", seed)
        subscribed(gw, broker)
        client = Client(broker.port)
        first = raw("plc", "write_register", "40002", 5)
        try:
            for i, (wrong, second, said) in enumerate(REFUSED_SECOND):
                r = issue(gw, [first, second], key=f"api-{i}")
                assert r.status_code == 400, (wrong, r.text)
                body = r.json()
                assert said in body["message"] and body["message"].endswith(REFUSED_WHOLE), (wrong, body)
                assert [c["outcome"] for c in body["commands"]] == ["not_sent", "refused"], (wrong, body)

                before = observation(gw.data).get("last_message_at_ns", "")
                client.publish({"commands": [first, second], "idempotency_key": f"mqtt-{i}", "token": TOKEN})
                seen = next_observation(gw.data, before)
                assert seen["last_inbound_status"] == "bad_request", (wrong, seen)
                assert said in seen["last_inbound_detail"], (wrong, seen)
                assert seen["last_inbound_detail"].endswith(REFUSED_WHOLE), (wrong, seen)
                assert a.writes() == [], wrong
            client.no_ack()
            kept = rows(gw, "SELECT DISTINCT outcome FROM control_command WHERE device_id = 'plc'")
            assert kept == [("not_sent",)], kept
            # The first command alone is written at A.
            assert issue(gw, [first]).status_code == 200
            assert a.writes() == [(40002, 5)]
        finally:
            client.close()
        assert gw.daemon.stop() == 0
        assert not [line for line in ads.lines if line.startswith("SET ")], ads.lines[-20:]
        assert not [line for line in eip.lines if line.startswith(("SET ", "WRITE "))], eip.lines[-20:]
    finally:
        a.close()
        for peer in (ads, eip, ua):
            peer.stop()
        if broker.proc.poll() is None:
            broker.kill()


class RefusingBroker(CapturingBroker):
    """Answers every CONNECT, the gateway's reads' and writes' alike, with CONNACK 5 (not authorised)."""

    def _serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._take, args=(conn,), daemon=True).start()


# What keeps an MQTT device's broker from taking the batch's session at its check, and what the
# refusal says.
BROKERS_REFUSING = {
    "broker down": (None, "mqtt broker connection failed"),
    "login refused": (RefusingBroker, "mqtt broker refused the connection: connack"),
}


@pytest.mark.parametrize("cause", BROKERS_REFUSING)
def test_a_batch_whose_broker_refuses_its_session_at_the_check_sends_nothing(run_daemon, tmp_path, cause):
    """[write_register at PLC A, publish_mqtt at device mq]: the session with mq's broker is made at
    the check, and a broker down or refusing the gateway's login refuses the batch before A is
    written."""
    make, said = BROKERS_REFUSING[cause]
    broker = make() if make else None
    port = broker.port if broker else free_port()
    a = ModbusDevice()
    try:
        def seed(db):
            add_device(db, "plc", "modbus-tcp", f"127.0.0.1:{a.port}", [("40001", "uint16")])
            add_device(db, "mq", "mqtt", f"tcp://127.0.0.1:{port}", ["plant/valve/set"], {"qos": "1"})

        gw = seeded(run_daemon, tmp_path / "data", seed)
        publish = {"device_id": "mq", "point_id": "plant/valve/set", "address": "plant/valve/set",
                   "op": "publish_mqtt", "value": 1}
        r = issue(gw, [raw("plc", "write_register", "40002", 5), publish], key="k")
        assert r.status_code == 502, r.text
        body = r.json()
        assert said in body["message"] and body["message"].endswith(REFUSED_WHOLE), body
        assert [c["outcome"] for c in body["commands"]] == ["not_sent", "refused"], body
        assert a.writes() == []
        assert gw.daemon.stop() == 0
    finally:
        a.close()
        if broker:
            broker.close()


def test_an_ads_batch_writes_by_the_handles_its_check_took(run_daemon, tmp_path):
    """A program downloaded between a batch's check and its second command (MAIN.speed a REAL at the
    check, a DINT after): the write by the handle the check took is refused by the controller, and
    the batch stops there (502), its first command written, MAIN.speed never set."""
    ads = Peer([PYTHON, str(PEERS / "ads_responder.py"), "--log", "--download-after-write", "MAIN.counter"])
    try:
        gw = seeded(run_daemon, tmp_path / "data",
                    lambda db: add_device(db, "ads", "ads", f"127.0.0.1:{ads.port}", ["MAIN.counter", "MAIN.speed"],
                                          {"ams_net_id": "127.0.0.1.1.1"}))
        r = issue(gw, [point_value("ads", "MAIN.counter", 5), point_value("ads", "MAIN.speed", 7)], key="k")
        assert r.status_code == 502, r.text
        body = r.json()
        assert "invalid symbol version (0x711)" in body["message"], body
        assert [c["outcome"] for c in body["commands"]] == ["written", "refused"], body
        ads.wait_lines(lambda line: line == "SET MAIN.counter 5", 1)
        assert gw.daemon.stop() == 0
        assert not [line for line in ads.lines if line.startswith("SET MAIN.speed")], ads.lines[-20:]
    finally:
        ads.stop()


# An HTTP meter's pre script, for writes only, and what the gateway then refuses: before the batch's
# first command is sent, as every other refusal of its own.
WRITE_PRE_SCRIPTS = {
    "fails": ("if (request.method !== 'GET') throw new Error('no session')",
              "http pre-script: script error: no session"),
    "sends the write where no request goes": ("if (request.method !== 'GET') request.url = 'ftp://meter/v'",
                                              "invalid http url ftp://meter/v"),
    "sends the write to a target not allowed": ("if (request.method !== 'GET') request.url = 'http://127.0.0.1:9/v'",
                                                "target 127.0.0.1:9 is not allowed"),
}


def test_a_batch_whose_http_write_its_pre_script_refuses_sends_nothing(run_daemon, tmp_path):
    """After a first command at PLC A, a write_value at a meter whose pre script refuses the write:
    the batch is refused whole (the meter and PLC A get no write); a meter whose pre script only
    adds a header takes its write once, after PLC A's."""
    written = []
    meter = DeviceServer(lambda path, body: (written.append((path, body)) if body else None, (200, DOC))[1])
    a = ModbusDevice()
    try:
        url = f"http://127.0.0.1:{meter.port}"

        def seed(db):
            add_device(db, "plc", "modbus-tcp", f"127.0.0.1:{a.port}", [("40001", "uint16")])
            for i, (script, _) in enumerate(WRITE_PRE_SCRIPTS.values()):
                add_http_device(db, f"m{i}", f"{url}/m{i}", {"http_pre_script": script}, interval=1000)
            add_http_device(db, "ok", f"{url}/ok", {"http_pre_script":
                            "if (request.method !== 'GET') request.headers['X-Session'] = 's1'"}, interval=1000)

        gw = seeded(run_daemon, tmp_path / "data", seed)
        first = raw("plc", "write_register", "40002", 5)
        for i, (wrong, (_, said)) in enumerate(WRITE_PRE_SCRIPTS.items()):
            r = issue(gw, [first, point_value(f"m{i}", "$.data.temperature", 3)])
            body = r.json()
            assert said in body["message"], (wrong, r.text)
            assert body["message"].endswith(REFUSED_WHOLE), (wrong, body)
            assert [c["outcome"] for c in body["commands"]] == ["not_sent", "refused"], (wrong, body)
        assert a.writes() == [] and written == []
        r = issue(gw, [first, point_value("ok", "$.data.temperature", 3)])
        assert r.status_code == 200, r.text
        assert a.writes() == [(40002, 5)] and written == [("/ok", struct.pack(">d", 3))]
        assert gw.daemon.stop() == 0
    finally:
        a.close()
        meter.close()


# ---- A batch is written against the configuration it was checked against -------------------------

# A change committed while the batch's first command waits for PLC A's answer: the request, and
# the body it takes.
CHANGES = {
    "endpoint moved to PLC B": ("PUT", "/api/devices/kd", lambda b: {"endpoint": f"127.0.0.1:{b.port}"}),
    "device deleted with its points": ("DELETE", "/api/devices/kd?cascade=true", lambda b: {}),
    "rollback to a backup without the device": ("POST", "/api/settings/rollback", None),
}


@pytest.mark.parametrize("change", CHANGES)
def test_a_batch_is_written_whole_at_the_devices_it_was_checked_against(run_daemon, tmp_path, change):
    """Device kd at PLC A, whose write of 40101 is answered only once the change is in force; the
    batch (write_value 40101, write_register 40102) keeps PLC A to its end: both commands are
    written there, answered 200, and PLC B gets no write."""
    journal = Journal()
    a, b = ModbusDevice(journal, hold=40101), ModbusDevice(journal)
    try:
        def seed(db):
            # Polled at B throughout, so that a change in force is seen by its rebuilt groups.
            add_device(db, "watch", "modbus-tcp", f"127.0.0.1:{b.port}", [("40001", "uint16")])

        gw = seeded(run_daemon, tmp_path / "data", seed)
        backup = call(gw, "POST", "/api/settings/backups").json()["backup"]
        r = call(gw, "POST", "/api/devices", {"id": "kd", "protocol": "modbus-tcp", "endpoint": f"127.0.0.1:{a.port}"})
        assert r.status_code == 200, r.text
        r = call(gw, "POST", "/api/points", {"device_id": "kd", "point_id": "40101", "protocol": "modbus-tcp",
                                             "data_type": "uint16"})
        assert r.status_code == 200, r.text

        replies = {}
        batch = threading.Thread(target=lambda: replies.update(batch=issue(gw, [
            point_value("kd", "40101", 11), raw("kd", "write_register", "40102", 12)])))
        batch.start()
        wait_until(lambda: (40101, 11) in a.writes(), 30, "the batch's first command at PLC A")
        method, path, body = CHANGES[change]
        committed = call(gw, method, path, body(b) if body else {"backup": backup})
        assert committed.status_code == 200, committed.text
        # In force: the groups were rebuilt for the change's version (or a later one).
        version = int(call(gw, "GET", "/api/settings").json()["config_version"])
        wait_until(lambda: [rec for rec in log_records(gw.daemon)
                            if rec["message"] == "bootstrap: scheduler groups rebuilt after config reload"
                            and int(rec["fields"]["version"]) >= version], 30, "the change in force")
        a.release.set()
        batch.join(timeout=60)
        reply = replies["batch"]
        assert reply.status_code == 200, reply.text
        assert [c["outcome"] for c in reply.json()["commands"]] == ["written", "written"], reply.text
        assert a.writes() == [(40101, 11), (40102, 12)]
        assert b.writes() == []
        assert gw.daemon.stop() == 0
    finally:
        a.release.set()
        a.close()
        b.close()


# ---- New connections, and a device that ends each one ------------------------------------------------


def established(ports):
    """(local port, remote port) of every established IPv4 TCP connection whose local port is one of
    `ports`: the devices' ends, also of connections made but not yet accepted by the peer."""
    found = set()
    with open("/proc/net/tcp") as table:
        for line in table.readlines()[1:]:
            local, remote, state = line.split()[1:4]
            port = int(local.split(":")[1], 16)
            if state == "01" and port in ports:
                found.add((port, int(remote.split(":")[1], 16)))
    return found


class FirstWriteJournal(Journal):
    """A journal that notes, when the first write arrives (before it is answered), the devices'
    connections then established."""

    def __init__(self):
        super().__init__()
        self.ports = set()
        self.at_first_write = None

    def add(self, *entry):
        if entry[0] == "write" and self.at_first_write is None:
            self.at_first_write = established(self.ports)
        super().add(*entry)


def test_a_batch_opens_its_new_connections_before_its_first_command(run_daemon, tmp_path):
    """Ten devices' first writes: the write connections to all of them are open before the first
    command is sent, not one after another along the batch. Told by the connections the system
    holds when the first write arrives: a peer may accept a connection later than it was made."""
    journal = FirstWriteJournal()
    devices = [ModbusDevice(journal) for _ in range(10)]
    journal.ports = {d.port for d in devices}
    try:
        def seed(db):
            for i, d in enumerate(devices):
                add_device(db, f"d{i}", "modbus-tcp", f"127.0.0.1:{d.port}", [("40001", "uint16")])

        gw = seeded(run_daemon, tmp_path / "data", seed)
        # Every device polled on its own connection first.
        wait_until(lambda: {port for port, _ in established(journal.ports)} == journal.ports, 30,
                   "every device's poll connection")
        polled = established(journal.ports)
        r = issue(gw, [raw(f"d{i}", "write_register", "40010", i) for i in range(len(devices))])
        assert r.status_code == 200, r.text
        made_for_batch = {port for port, _ in journal.at_first_write - polled}
        assert made_for_batch == journal.ports, (sorted(polled), sorted(journal.at_first_write))
        assert [e[2:] for e in journal.entries() if e[0] == "write"] == [(40010, i) for i in range(len(devices))]
        assert gw.daemon.stop() == 0
    finally:
        for d in devices:
            d.close()


def test_a_device_that_ends_its_connection_after_each_answer_takes_the_whole_batch(run_daemon, tmp_path):
    device = ModbusDevice(end_after_write=True)
    try:
        gw = seeded(run_daemon, tmp_path / "data",
                    lambda db: add_device(db, "plc", "modbus-tcp", f"127.0.0.1:{device.port}", [("40001", "uint16")]))
        for i in range(3):
            r = issue(gw, [raw("plc", "write_register", str(40010 + k), 10 * i + k) for k in range(3)])
            assert r.status_code == 200, r.text
        assert device.writes() == [(40010 + k, 10 * i + k) for i in range(3) for k in range(3)]
        assert gw.daemon.stop() == 0
    finally:
        device.close()


# ---- One-byte Modbus points ---------------------------------------------------------------------------


# byte_order, and whether it puts the point in the register's high-order byte.
ONE_BYTE_ORDERS = [(None, False), ("ABCD", False), ("CDAB", False), ("BADC", True), ("DCBA", True), ("LITTLE", True)]
# data_type, the register held, the value written; then what the point reads before the write and
# what the register holds after it, each as (point in the low-order byte, point in the high-order byte).
ONE_BYTE_TYPES = [("bool", 0x0101, False, (1, 1), (0x0100, 0x0001)), ("bool", 0xFEFE, True, (0, 0), (0xFEFF, 0xFFFE)),
                  ("uint8", 0xA5C3, 126, (195, 165), (0xA57E, 0x7EC3)), ("int8", 0xA5C3, -2, (-61, -91), (0xA5FE, 0xFEC3))]


def latest_readings(gw, device):
    """point id -> the value of its newest stored reading."""
    r = call(gw, "GET", f"/api/devices/{device}/history?limit=10000")
    assert r.status_code == 200, r.text
    return {row["pointKey"]: float(row["value"]) for row in r.json()["points"]}  # oldest first


def test_a_one_byte_modbus_point_writes_only_the_part_of_the_register_it_reads(run_daemon, tmp_path):
    """A bool point reads bit 0 of its register and an int8 or uint8 point its low-order byte, both
    of the register as its byte_order orders it: a write_value changes that part alone, the rest of
    the register keeps what the device holds, and the point then reads the value written."""
    # (point, data_type, byte_order, held, shown before, value, register after)
    cases = [(f"{40011 + i}", data_type, order, held, shown[high], value, after[high])
             for i, ((order, high), (data_type, held, value, shown, after))
             in enumerate((o, t) for o in ONE_BYTE_ORDERS for t in ONE_BYTE_TYPES)]
    plc = ModbusPeer()
    try:
        for point, _, _, held, *_ in cases:
            plc.context.setValues(6, int(point) - 40001, [held])
        gw = seeded(run_daemon, tmp_path / "data", lambda db: add_device(
            db, "plc", "modbus-tcp", f"127.0.0.1:{plc.port}", [(point, t, order) for point, t, order, *_ in cases]))
        before = {point: float(shown) for point, _, _, _, shown, _, _ in cases}
        wait_until(lambda: before.items() <= latest_readings(gw, "plc").items(), 60, "every point read as held")
        r = issue(gw, [point_value("plc", point, value) for point, *_, value, _ in cases])
        assert r.status_code == 200, r.text
        assert {point: hex(plc.register(point)) for point, *_ in cases} == \
            {point: hex(after) for point, *_, after in cases}
        written = {point: float(value) for point, *_, value, _ in cases}
        wait_until(lambda: written.items() <= latest_readings(gw, "plc").items(), 60, "every point reading its value")
        assert gw.daemon.stop() == 0
    finally:
        plc.close()


# ---- Deleting a device without the cascade ------------------------------------------------------------


def test_a_device_deleted_without_the_cascade_names_its_points_schedules_and_triggers(run_daemon, tmp_path):
    plc = ModbusPeer()
    try:
        gw = seeded(run_daemon, tmp_path / "data", lambda db: add_device(
            db, "plc", "modbus-tcp", f"127.0.0.1:{plc.port}", [("40001", "uint16")]))
        made = call(gw, "POST", "/api/control/schedules", {"name": "pump", "device_id": "plc", "address": "40002",
                                                         "op": "write_register", "value": 1, "every_seconds": 3600})
        assert made.status_code == 200, made.text
        trigger = call(gw, "POST", "/api/control/data-triggers", {
            "name": "relay", "device_id": "plc", "point_id": "40001", "op": "write_register", "address": "40003",
            "value": 1, "cooldown_ms": 60000, "enabled": False})
        assert trigger.status_code == 200, trigger.text
        r = call(gw, "DELETE", "/api/devices/plc", {})
        assert r.status_code == 400, r.text
        body = r.json()
        assert body["error"] == "device_has_points", body
        assert body["schedules"] == [{"id": made.json()["id"], "name": "pump"}], body
        assert body["data_triggers"] == [{"id": trigger.json()["id"], "name": "relay"}], body
        assert body["message"].startswith('device "plc" still has 1 point(s), 1 schedule(s) and 1 data trigger(s)'), body
        assert "schedules and data triggers" in body["hint"], body
        assert call(gw, "GET", "/api/control/schedules").json() != []
        assert gw.daemon.stop() == 0
    finally:
        plc.close()
