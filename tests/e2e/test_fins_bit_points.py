"""FINS bit points through the API against the FINS responder: a dotted address (CIO0.5) is one bit
of its word with a data_type or without, read by its bit and shown 0 or 1 in any byte_order, and
written by its bit from true, false, 0 or 1; any other value is refused before anything reaches the
controller."""

import pytest

from brokers import Subscriber
from test_controller_types import INTERVAL, check_writes, wait_published
from test_s7_mc_devices import PEERS, Peer
from test_write_api import admin, call  # noqa: F401 (admin is a fixture)

# The responder holds CIO0 = 0x0008 (bit 3 set) and HR10 = 0x1234 (bits 2, 4, 5, 9 and 12 set).
CASE = {
    "wrote": lambda line: line.startswith("FINS 0102 "),
    # point -> (data_type, byte_order, value read); a bit's byte_order leaves its one bit as it is.
    "points": {"CIO0.3": (None, None, 1), "CIO0.5": (None, None, 0), "CIO0.6": ("bool", None, 0),
               "HR10.4": (None, "DCBA", 1), "HR10.2": ("bool", "DCBA", 1), "HR10.3": ("bool", "BADC", 0)},
    # (point, value, HTTP status, a text of the answer or the peer line the write leaves)
    "writes": [("CIO0.5", True, 200, "FINS 0102 30 0 5 1"),
               ("CIO0.5", 2, 400, "data_type bool expects a JSON boolean or 0/1, got 2"),
               ("CIO0.5", 256, 400, "data_type bool expects a JSON boolean or 0/1, got 256"),
               ("CIO0.5", 0, 200, "FINS 0102 30 0 5 1"),
               ("CIO0.6", 1, 200, "FINS 0102 30 0 6 1")],
}


def test_a_dotted_address_is_one_bit_with_or_without_a_data_type(admin, mosquitto):  # noqa: F811
    peer = Peer(["/usr/bin/python3", str(PEERS / "fins_responder.py"), "--log"])
    broker = mosquitto().port
    sub = Subscriber(broker, "plant/#")
    try:
        gw, h = admin()
        r = call(gw, "POST", "/api/forwarders", h, {"name": "north", "target": f"mqtt://127.0.0.1:{broker}",
                                                    "topic_prefix": "plant", "encoding": "json", "qos": "1"})
        assert r.status_code == 201, r.text
        r = call(gw, "POST", "/api/devices", h, {"id": "plc", "protocol": "fins", "endpoint": f"127.0.0.1:{peer.port}",
                                                 "poll_interval_ms": INTERVAL})
        assert r.status_code == 200, r.text
        for point, (data_type, byte_order, _) in CASE["points"].items():
            body = {"device_id": "plc", "point_id": point, "protocol": "fins", "frequency_ms": INTERVAL}
            if data_type:
                body["data_type"] = data_type
            if byte_order:
                body["byte_order"] = byte_order
            r = call(gw, "POST", "/api/points", h, body)
            assert r.status_code == 200, (point, r.text)

        want = {p: (float(v), "GOOD") for p, (_, _, v) in CASE["points"].items()}
        wait_published(sub, want, "the bits", gw)
        # Each point by its bit alone, never its whole word.
        peer.wait_lines(lambda line: line == "FINS 0101 30 0 5 1", 1)
        assert not [line for line in peer.lines if line.startswith(("FINS 0101 b0 ", "FINS 0101 b2 "))], peer.lines[-10:]

        check_writes(CASE, peer, gw, h, sub)
        assert gw.daemon.stop() == 0
    finally:
        sub.close()
        peer.stop()
