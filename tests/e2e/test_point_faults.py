"""One point a device refuses is one bad point, on every protocol, against the real peers and the
project's responders: an address the device does not have, a value shorter than the point's type,
a value without a type. The device's other points keep reaching the broker from the same
connection (no poll fails), the bad point goes out BAD, and the log names it once, with its device,
its address and the reason, however many polls it fails. An address no frame can carry is skipped
before any traffic, told once as well."""

import json
import sqlite3

import pytest

from brokers import Subscriber, eventually
from conftest import log_records
from test_s7_mc_devices import PEERS, Peer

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
                   ("Missing", None, "BAD", "general status 0x05")],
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
        endpoint = f"opc.tcp://127.0.0.1:{peer.port}" if protocol == "opcua" else f"127.0.0.1:{peer.port}"
        # Written straight into the store: some of these addresses the write API refuses today.
        db = sqlite3.connect(data / "brenvo.db")
        outlets = [{"name": "north", "broker": f"mqtt://127.0.0.1:{broker}", "topic_prefix": "plant",
                    "encoding": "json", "qos": 1}]
        db.execute("UPDATE config SET data=? WHERE section='outlets'", (json.dumps(outlets),))
        db.execute(
            "INSERT INTO devices(device_id, name, enabled, protocol, endpoint, poll_interval_ms, custom_json)"
            " VALUES ('plc', 'plc', 1, ?, ?, ?, ?)",
            (protocol, endpoint, INTERVAL, json.dumps(case.get("custom", {}))))
        for point, data_type, _, _ in case["points"]:
            db.execute(
                "INSERT INTO points(device_id, point_id, protocol, address, endpoint, frequency_ms, data_type)"
                " VALUES ('plc', ?, ?, ?, ?, ?, ?)", (point, protocol, point, endpoint, INTERVAL, data_type))
        db.commit()
        db.close()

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
