"""One point a device refuses is one bad point, on every protocol, against the real peers and the
project's responders: an address the device does not have, a value shorter than the point's type,
a value without a type, a controller's structure, a field an HTTP answer lacks or holds as null or
as an object. The device's other points keep reaching the broker from the same connection (no poll
fails), the bad point goes out BAD, and the log names it once, with its device, its address and the
reason, however many polls it fails and however its value moves. An address no frame can carry is
skipped before any traffic, told once as well. An answer the device gives for itself (busy, a
gateway without its target, a command it does not serve) fails the device's polls on the one
connection it has. A point no driver could read is refused when it is saved."""

import json
import sqlite3
import time

import pytest

from brokers import Subscriber, eventually
from conftest import log_records
from peers import CountingProxy
from test_s7_mc_devices import PEERS, Peer
from test_write_api import admin, call  # noqa: F401 (admin is a fixture)

INTERVAL = 300
WARNED = {
    "BAD": ("southbound poll: the device did not serve the point; it is reported BAD (said again only when "
            "the reason changes)"),
    "UNDECODED": ("southbound poll: sample decode failed; the point is reported BAD (said again only when the "
                  "reason changes)"),
    "SKIPPED": ("southbound poll: point refused by the device's driver before any traffic; skipped until the "
                "configuration changes"),
}

# Per protocol: the peer, the device's custom settings, and its points as
#   (point, data_type, quality, the value published or a text the logged reason holds); an
#   UNDECODED point is published BAD as a refused one is, a SKIPPED one never.
CASES = {
    "modbus-tcp": {
        "peer": ["/usr/bin/python3", "modbus_server.py"],
        "points": [("40001", "uint16", "GOOD", 0x1234),
                   ("40300", "uint16", "BAD", "modbus exception IllegalDataAddress reading register 40300")],
    },
    "s7": {
        "peer": ["/usr/bin/node", "npm/snap7/server.js"],
        "custom": {"rack": "0", "slot": "1"},
        "points": [("DB1.DBB5", None, "GOOD", 5),
                   ("DB99.DBW0", None, "BAD", "return code 0x0A"),
                   ("DB1.DBW600", None, "BAD", "return code 0x05")],
    },
    "mc": {
        "peer": ["/usr/bin/python3", "mc_server.py", "--area-size", "20000"],
        "points": [("D10", None, "GOOD", 0x100A),
                   ("D30000", None, "BAD", "end code 0xC056"),
                   ("D99999999", None, "SKIPPED", "device number above 0xFFFFFF")],
    },
    "fins": {
        "peer": ["/usr/bin/python3", "fins_responder.py"],
        "custom": {"source_node": "1", "dest_node": "0"},
        "points": [("DM100", None, "GOOD", 0x1234), ("DM40000", None, "BAD", "fins end code 0x1103")],
    },
    "ads": {
        "peer": ["/usr/bin/python3", "ads_responder.py"],
        "custom": {"ams_net_id": "127.0.0.1.1.1"},
        "points": [("MAIN.counter", None, "GOOD", 1234),
                   ("MAIN.missing", None, "BAD", "(0x710)"),
                   ("M28", "float64", "UNDECODED", "decode Float64: need 8 bytes, got 4"),
                   ("0x4020:0:3", None, "UNDECODED", "give the point a data_type")],
    },
    "ethernet-ip": {
        "peer": ["/usr/bin/python3", "eip_server.py"],
        "points": [("Total", None, "GOOD", 123456789),
                   ("Missing", None, "BAD", "general status 0x05"),
                   ("Motor", "float32", "BAD", "it is a structure (handle 0x1A2B); read its members"),
                   # A REAL whose every reading is a new fraction: told once, not at each value.
                   ("Drift", "int32", "UNDECODED", "does not fit the point's data_type Int32")],
    },
    "http": {
        "peer": ["/usr/bin/python3", "http_device.py", "--log", "/dev/null"],
        "endpoint": "http://127.0.0.1:{port}/doc",
        "points": [("$.data.temperature", "float64", "GOOD", 21.5),
                   ("$.data.humidity", "float64", "BAD", 'missing key "humidity"'),
                   ("$.data.probe", "float64", "BAD", "unsupported json type null"),
                   ("$.data", "float64", "BAD", "unsupported json type object")],
    },
    "opcua": {
        "peer": ["/usr/bin/node", "opcua_server.js"],
        "points": [("ns=1;i=1006", None, "GOOD", -100000),
                   ("ns=1;i=1021", None, "UNCERTAIN", 2.5),
                   ("ns=1;i=9999", None, "BAD", "BadNodeIdUnknown")],
    },
}


def published(sub):
    """point -> (value, quality) of the latest value each point was published with."""
    return {p["point_id"]: (p.get("value"), p["quality"]) for doc in sub.docs() for p in doc["points"]}


def install(data, protocol, endpoint, custom, points, outlets=()):
    """Device `plc` of `protocol` at `endpoint` with `points` ((point, data_type) pairs), written
    straight into the store of a daemon started once: some of these addresses the write API refuses."""
    db = sqlite3.connect(data / "brenvo.db")
    db.execute("UPDATE config SET data=? WHERE section='outlets'", (json.dumps(list(outlets)),))
    db.execute(
        "INSERT INTO devices(device_id, name, enabled, protocol, endpoint, poll_interval_ms, custom_json)"
        " VALUES ('plc', 'plc', 1, ?, ?, ?, ?)", (protocol, endpoint, INTERVAL, json.dumps(custom)))
    for point, data_type in points:
        db.execute(
            "INSERT INTO points(device_id, point_id, protocol, address, endpoint, frequency_ms, data_type)"
            " VALUES ('plc', ?, ?, ?, ?, ?, ?)", (point, protocol, point, endpoint, INTERVAL, data_type))
    db.commit()
    db.close()


@pytest.mark.parametrize("protocol", list(CASES))
def test_a_point_the_device_refuses_is_one_bad_point(run_daemon, tmp_path, mosquitto, protocol):
    case = CASES[protocol]
    program, script, *flags = case["peer"]
    peer = Peer([program, str(PEERS / script), *flags])
    broker = mosquitto().port
    sub = Subscriber(broker, "plant/#")
    data = tmp_path / "data"
    try:
        first = run_daemon()
        first.wait_for("bootstrap: daemon running")
        assert first.stop() == 0
        default = "opc.tcp://127.0.0.1:{port}" if protocol == "opcua" else "127.0.0.1:{port}"
        endpoint = case.get("endpoint", default).format(port=peer.port)
        outlets = [{"name": "north", "broker": f"mqtt://127.0.0.1:{broker}", "topic_prefix": "plant",
                    "encoding": "json", "qos": 1}]
        install(data, protocol, endpoint, case.get("custom", {}),
                [(point, data_type) for point, data_type, _, _ in case["points"]], outlets)

        d = run_daemon(env={"BRENVO_LOG_JSON": "1"})
        want = {point: (None, "BAD") if quality in ("BAD", "UNDECODED") else (float(value), quality)
                for point, _, quality, value in case["points"] if quality != "SKIPPED"}
        # Many polls, each with every point: the good ones GOOD, the bad ones BAD.
        cycles = lambda: sum(1 for doc in sub.docs() if want.items() <= {  # noqa: E731
            p["point_id"]: (p.get("value"), p["quality"]) for p in doc["points"]}.items())
        if not eventually(lambda: cycles() >= 5, 60):
            pytest.fail(f"five whole cycles never came: {published(sub)}\n{d.output()}")

        records = log_records(d)
        for point, _, quality, reason in case["points"]:
            if quality not in WARNED:
                continue
            told = [r for r in records if r.get("fields", {}).get("point_id") == point and r["level"] == "WARN"]
            assert [(r["message"], r["fields"]["group"]) for r in told] == [(WARNED[quality], "plc")], told
            assert reason in told[0]["fields"]["error"], told[0]
        skipped = {point for point, _, quality, _ in case["points"] if quality == "SKIPPED"}
        assert not skipped & published(sub).keys(), published(sub)
        # On a loaded machine a healthy device's poll may run out of time; the bad points never fail it.
        failed = [r["message"] for r in records if r["message"].startswith("scheduler: group plc poll failed")]
        assert all("poll timeout after" in m or "timed out" in m for m in failed), failed
        assert d.stop() == 0
    finally:
        sub.close()
        peer.stop()


# Per protocol: a peer that answers every request for the whole device, the device's custom
# settings and its one point, and a text the poll's failure holds.
DEVICE_WIDE = {
    "modbus-tcp": {"peer": ["/usr/bin/python3", "modbus_server.py"], "custom": {"unit_id": "7"},
                   "point": "40001",
                   "error": "modbus exception GatewayTargetDevice (unit id 7) reading register 40001"},
    "mc": {"peer": ["/usr/bin/python3", "mc_server.py", "--mode", "end-code"],
           "point": "D10", "error": "mc protocol: end code 0xC059"},
    "ads": {"peer": ["/usr/bin/python3", "ads_responder.py", "--error", "708"],
            "custom": {"ams_net_id": "127.0.0.1.1.1"}, "point": "MAIN.counter", "error": "device busy (0x708)"},
    "ethernet-ip": {"peer": ["/usr/bin/python3", "eip_server.py", "--status", "02"],
                    "point": "Total", "error": "general status 0x02 (resource unavailable)"},
    "s7": {"peer": ["/usr/bin/python3", "s7_fault_peer.py", "--mode", "error-class"],
           "point": "DB1.DBW0", "error": "S7 header error class 0x81 code 0x04"},
}


@pytest.mark.parametrize("protocol", list(DEVICE_WIDE))
def test_a_device_wide_answer_fails_the_poll_and_keeps_the_connection(run_daemon, tmp_path, protocol):
    case = DEVICE_WIDE[protocol]
    program, script, *flags = case["peer"]
    peer = Peer([program, str(PEERS / script), *flags])
    proxy = CountingProxy(peer.port)
    try:
        first = run_daemon()
        first.wait_for("bootstrap: daemon running")
        assert first.stop() == 0
        install(tmp_path / "data", protocol, f"127.0.0.1:{proxy.port}", case.get("custom", {}), [(case["point"], None)])

        d = run_daemon()
        failed = d.wait_for("scheduler: group plc poll failed: ", timeout=60)
        assert case["error"] in failed, failed
        # Many polls asked, each failed by the device's answer, all on the first connection. A busy
        # device is asked for longer: past two rounds of the 5 s sweep of devices without a
        # recent success, which reconnects only devices that do not answer.
        began = time.monotonic()
        asked_for = 11 if protocol == "ads" else 0
        if not eventually(lambda: proxy.sent() >= 12 and time.monotonic() - began > asked_for, 90):
            pytest.fail(f"the device was asked too little: {proxy.sent()}\n{d.output()}")
        assert proxy.accepted() == 1, (proxy.accepted(), d.output())
        assert d.stop() == 0
    finally:
        proxy.close()
        peer.stop()


# Points whose driver would skip them at every poll, refused when saved: (device, point, data_type,
# the field refused or None where the point is taken, the start of the reason). A refused point
# comes before the same point taken, which is saved then.
SAVED = [
    ("fins", "DM100", "uint32", None, None),
    ("fins", "DM65535", "uint32", "data_type", "fins: 2 words from DM65535 pass word 65535"),
    ("fins", "DM65535", "uint16", None, None),
    ("fins", "DM5.3", None, "point_id", "invalid fins point address DM5.3: DM area does not support bit access"),
    ("fins", "EM0", None, "point_id", "invalid fins point address EM0: unknown fins memory area"),
    ("mc", "D99999999", None, "point_id", "mc: D99999999: device number above 0xFFFFFF"),
    ("ua", "ns=1;i=1030", "text", "data_type", "opc ua: node ns=1;i=1030 cannot be read as data_type text"),
    ("ua", "ns=1;i=1030", "float64", None, None),
    # A bit travels as one byte; a point's value is a number, which text never shows, and a number
    # an HTTP device answers as such has no bits to take apart.
    ("mc", "M5", "int16", "data_type", 'data_type "int16" takes 2 bytes; "M5" holds 1'),
    ("mc", "M5", "bool", None, None),
    ("mc", "D10", "text", "data_type", 'data_type "text" holds no number'),
    ("fins", "DM7", "string", "data_type", 'data_type "string" holds no number'),
    ("mb", "40001", "text", "data_type", 'data_type "text" holds no number'),
    ("mb", "40001", "int16", None, None),
    ("web", "$.v", "bits", "data_type", 'data_type "bits" takes bits out of device memory'),
    ("web", "$.v", "int16", None, None),
]


def test_points_no_driver_can_read_are_refused_when_saved(admin):
    gw, h = admin()
    protocols = {"fins": "fins", "mc": "mc", "ua": "opcua", "mb": "modbus-tcp", "web": "http"}
    endpoints = {"fins": "127.0.0.1:9600", "mc": "127.0.0.1:5007", "ua": "opc.tcp://127.0.0.1:4840",
                 "mb": "127.0.0.1:502", "web": "http://127.0.0.1:8080/meter"}
    for device, protocol in protocols.items():
        r = call(gw, "POST", "/api/devices", h, {"id": device, "protocol": protocol, "endpoint": endpoints[device],
                                                 "enabled": False})
        assert r.status_code == 200, r.text
    for device, point, data_type, field, reason in SAVED:
        body = {"device_id": device, "point_id": point, "protocol": protocols[device]}
        if data_type:
            body["data_type"] = data_type
        r = call(gw, "POST", "/api/points", h, body)
        if field is None:
            assert r.status_code == 200, (body, r.text)
            continue
        assert r.status_code == 400, (body, r.text)
        refused = r.json()
        assert refused["field"] == field and refused["reason"].startswith(reason), (body, refused)
    saved = {(p["device_id"], p["point_id"], p.get("data_type")) for p in call(gw, "GET", "/api/points", h).json()}
    assert saved == {(d, p, t) for d, p, t, field, _ in SAVED if field is None}, saved
    assert gw.daemon.stop() == 0
