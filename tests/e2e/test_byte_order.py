"""Values read and written in each protocol's own byte order, against the MC, ADS and EtherNet/IP
responders (which keep their values as those controllers do): a point without a byte_order reads
the controller's value and a write leaves the controller holding the value written, typed points
and points left to their address's or symbol's own type alike; a byte_order given keeps its
meaning."""

import pytest
import requests

from brokers import Subscriber, eventually
from test_s7_mc_devices import PEERS, Peer
from test_write_api import admin, call  # noqa: F401 (admin is a fixture)

INTERVAL = 500

# Per protocol: the responder and the device's custom settings, then
#   points: (point, data_type, byte_order)
#   reads:  point -> the value the controller holds
#   writes: (point, value, what the responder reports holding after the write)
# Written points are read back GOOD with the written value.
CASES = {
    "mc": {
        "peer": ["mc_server.py", "--report"],
        "custom": None,
        "points": [("D10", None, None), ("D12", "uint32", None), ("D14", "uint16", "ABCD"), ("D30", None, None),
                   ("D32", "uint32", None)],
        # D n holds 0x1000 + n, each word low byte first; a 32-bit value has its low word first. Given
        # an order, the bytes are read as it says: D14's 0E 10 as ABCD.
        "reads": {"D10": 0x100A, "D12": 0x100D100C, "D14": 0x0E10},
        "writes": [("D30", 4000, ["SET A8 30 4000"]), ("D32", 305419896, ["SET A8 32 22136", "SET A8 33 4660"])],
    },
    "ads": {
        "peer": ["ads_responder.py", "--log"],
        "custom": {"ams_net_id": "127.0.0.1.1.1"},
        "points": [("MAIN.counter", "int32", None), ("MAIN.word", None, None), ("MAIN.speed", None, None),
                   ("GVL.flag", None, None), ("M0", None, None), ("M12", "float32", None),
                   ("0x4020:40:4", None, "ABCD")],
        "reads": {"MAIN.counter": 1234, "MAIN.word": -2, "MAIN.speed": 12.5, "GVL.flag": 1, "M0": 0x12345678,
                  "M12": 21.5, "0x4020:40:4": 0},
        # The range given ABCD is written as it is read: its bytes high first.
        "writes": [("MAIN.word", -3, ["SET MAIN.word -3"]), ("MAIN.speed", 2.5, ["SET MAIN.speed 2.5"]),
                   ("MAIN.counter", -70000, ["SET MAIN.counter -70000"]), ("0x4020:40:4", 1000, [])],
    },
    "ethernet-ip": {
        "peer": ["eip_server.py", "--report"],
        "custom": None,
        "points": [("Count", "int16", None), ("Level", "float32", None), ("Total", None, "ABCD")],
        # Total, a DINT given ABCD, reads its little-endian 123456789 high byte first, and a write of
        # 1000 leaves the bytes so ordered: the controller holds 0xE8030000.
        "reads": {"Count": -1234, "Level": 21.5, "Total": 0x15CD5B07},
        "writes": [("Count", -1233, ["SET Count -1233"]), ("Level", 3.25, ["SET Level 3.25"]),
                   ("Total", 1000, ["SET Total -402456576"])],
    },
}


def published(sub):
    """point -> (value, quality) of the latest value each point was published with."""
    return {p["point_id"]: (p.get("value"), p["quality"]) for doc in sub.docs() for p in doc["points"]}


def wait_published(sub, cond, what):
    """Fails the test after 60 s, with what the broker had by then."""
    if not eventually(lambda: cond(published(sub)), 60):
        pytest.fail(f"timed out waiting for {what}: {published(sub)}")


@pytest.mark.parametrize("protocol", list(CASES))
def test_points_are_read_and_written_in_their_protocols_order(admin, mosquitto, protocol):  # noqa: F811
    case = CASES[protocol]
    script, *flags = case["peer"]
    peer = Peer(["/usr/bin/python3", str(PEERS / script), *flags])
    broker = mosquitto().port
    sub = Subscriber(broker, "plant/#")
    try:
        gw, h = admin()
        r = call(gw, "POST", "/api/forwarders", h, {"name": "north", "target": f"mqtt://127.0.0.1:{broker}",
                                                    "topic_prefix": "plant", "encoding": "json", "qos": "1"})
        assert r.status_code == 201, r.text
        device = {"id": "plc", "protocol": protocol, "endpoint": f"127.0.0.1:{peer.port}",
                  "poll_interval_ms": INTERVAL}
        if case["custom"]:
            device["custom"] = case["custom"]
        r = call(gw, "POST", "/api/devices", h, device)
        assert r.status_code == 200, r.text
        for point, data_type, order in case["points"]:
            body = {"device_id": "plc", "point_id": point, "protocol": protocol, "frequency_ms": INTERVAL,
                    "data_type": data_type, "byte_order": order}
            r = call(gw, "POST", "/api/points", h, {k: v for k, v in body.items() if v is not None})
            assert r.status_code == 200, (point, r.text)

        want = {point: (float(value), "GOOD") for point, value in case["reads"].items()}
        wait_published(sub, lambda seen: want.items() <= seen.items(), "the controller's values GOOD at the broker")
        # Every point polled, the written ones too: the write finds them configured.
        wait_published(sub, lambda seen: {p for p, _, _ in case["points"]} <= seen.keys(), "every point at the broker")

        for point, value, held in case["writes"]:
            body = {"commands": [{"device_id": "plc", "point_id": point, "address": point, "op": "write_value",
                                  "value": value}]}
            r = requests.post(gw.url("/api/control/issue"), json=body, headers=h, timeout=60)
            assert r.status_code == 200, (point, r.text)
            assert r.json()["commands"][0]["delivered"] is True, r.text
            for line in held:
                peer.wait_lines(lambda seen, line=line: seen == line, 1)
        # The controller's report is the exact value; the gateway reads back what it holds.
        written = {point: (float(value), "GOOD") for point, value, _ in case["writes"]}
        wait_published(sub, lambda seen: written.items() <= seen.items(), "the written values GOOD at the broker")
        assert gw.daemon.stop() == 0
    finally:
        sub.close()
        peer.stop()
