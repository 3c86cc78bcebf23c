"""ADS writes through the API to a symbol whose type the controller will not tell (neither its handle
reply nor its symbol entry names one): a `bits` point, as wide as a type nobody knows, is refused
with that reason before anything is sent, while a point typed to the symbol's width is written."""

from brokers import Subscriber
from test_controller_types import CASES, INTERVAL, check_writes, wait_published
from test_s7_mc_devices import PEERS, Peer
from test_write_api import admin, call  # noqa: F401 (admin is a fixture)

UNKNOWN_WIDTH = ("the symbol's type is unknown (the device does not tell it), so the width of data_type Bits, which "
                 "is that type's, cannot be taken from it; give the point a number type of the symbol's 2 bytes to "
                 "write it")
CASE = {
    **CASES["ads-no-types"],
    # MAIN.word holds the INT -2; MAIN.counter the DINT 1234.
    "points": [("MAIN.word", "bits"), ("MAIN.counter", "int32")],
    "writes": [("MAIN.word", 5, 400, UNKNOWN_WIDTH), ("MAIN.counter", 9, 200, "SET MAIN.counter 9")],
}


def test_a_bits_write_to_a_symbol_of_unknown_type_says_so(admin, mosquitto):  # noqa: F811
    program, script, *flags = CASE["peer"]
    peer = Peer([program, str(PEERS / script), *flags])
    broker = mosquitto().port
    sub = Subscriber(broker, "plant/#")
    try:
        gw, h = admin()
        r = call(gw, "POST", "/api/forwarders", h, {"name": "north", "target": f"mqtt://127.0.0.1:{broker}",
                                                    "topic_prefix": "plant", "encoding": "json", "qos": "1"})
        assert r.status_code == 201, r.text
        r = call(gw, "POST", "/api/devices", h, {"id": "plc", "protocol": "ads", "endpoint": f"127.0.0.1:{peer.port}",
                                                 "poll_interval_ms": INTERVAL, "custom": CASE["custom"]})
        assert r.status_code == 200, r.text
        for point, data_type in CASE["points"]:
            r = call(gw, "POST", "/api/points", h, {"device_id": "plc", "point_id": point, "protocol": "ads",
                                                    "frequency_ms": INTERVAL, "data_type": data_type})
            assert r.status_code == 200, (point, r.text)
        wait_published(sub, {"MAIN.counter": (1234.0, "GOOD")}, "the typed symbol", gw)
        check_writes(CASE, peer, gw, h, sub)
        assert gw.daemon.stop() == 0
    finally:
        sub.close()
        peer.stop()
