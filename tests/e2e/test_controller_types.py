"""Values in the type the controller has: a point whose data_type differs from the type the
controller reports (EtherNet/IP, ADS, OPC UA) reads the controller's value, taken by value into
its own type, and is BAD with the reason when its type cannot hold that value exactly; a write is
converted into the controller's type by value, and refused (400) before anything reaches the
device when that type cannot hold it. An ADS controller that names no type with its handles is
asked for its symbol information; one that will not tell leaves an untyped symbol BAD, and a typed
one of another width than the symbol BAD. A symbol that is a structure, an array or a string is BAD
whatever its data_type, and never written. A float32
beyond the float range and a one-byte FINS write are refused before any traffic, and a one-byte
FINS type reads its word's low byte. A `bits` point shows an integer's whole width (memory as wide
as its address, a typed value as wide as its type) and is written as wide as it shows, a float the
controller types is BAD and never written, and an alarm on bit 20 of a double word fires."""

import pytest
import requests

from brokers import Subscriber, eventually
from test_s7_mc_devices import PEERS, Peer
from test_write_api import admin, call  # noqa: F401 (admin is a fixture)

INTERVAL = 500
NOT_HELD = "does not fit the point's data_type"

# Per case: the peer, its device (protocol, custom), what shows that a write reached the device
# (a peer line), then
#   points: (point, data_type)
#   reads:  point -> the value read GOOD, or ("BAD", a text the logged reason holds)
#   writes: (point, value, HTTP status, a text of the answer or the peer line the write leaves)
# A write answered 200 is read back GOOD with the written value; one answered 400 reached nothing.
CASES = {
    "ethernet-ip": {
        "peer": ["/usr/bin/python3", "eip_server.py", "--report"], "protocol": "ethernet-ip",
        "wrote": lambda line: line.startswith("WRITE "),
        "points": [("Count", "int32"), ("Level", "int32"), ("Total", "float32"), ("Flag", "int16"),
                   ("Huge", "float64")],
        "reads": {"Count": -1234, "Level": ("BAD", f"Float32 value 21.5 {NOT_HELD} Int32"),
                  "Total": ("BAD", f"Int32 value 123456789 {NOT_HELD} Float32"), "Flag": 1,
                  "Huge": 2**40 + 7},
        "writes": [("Count", 70000, 400, "value 70000 does not fit the device's type Int16"),
                   ("Total", 7.5, 400, "value 7.5 does not fit the device's type Int32"),
                   ("Count", -7, 200, "SET Count -7"), ("Total", 8, 200, "SET Total 8")],
    },
    "ads": {
        "peer": ["/usr/bin/python3", "ads_responder.py", "--log"], "protocol": "ads",
        "custom": {"ams_net_id": "127.0.0.1.1.1"},
        "wrote": lambda line: line.startswith("ADS 3 f005 "),
        "points": [("MAIN.speed", "int32"), ("MAIN.counter", "float32"), ("MAIN.word", "uint16")],
        "reads": {"MAIN.speed": ("BAD", f"Float32 value 12.5 {NOT_HELD} Int32"), "MAIN.counter": 1234,
                  "MAIN.word": ("BAD", f"Int16 value -2 {NOT_HELD} Uint16")},
        "writes": [("MAIN.counter", 7.5, 400, "value 7.5 does not fit the device's type Int32"),
                   ("MAIN.speed", 5, 200, "SET MAIN.speed 5.0"), ("MAIN.counter", 8, 200, "SET MAIN.counter 8")],
    },
    # Symbols that are no single number, typed or not: BAD, never their first bytes read as a type,
    # and never written.
    "ads-compound": {
        "peer": ["/usr/bin/python3", "ads_responder.py", "--log"], "protocol": "ads",
        "custom": {"ams_net_id": "127.0.0.1.1.1"},
        "wrote": lambda line: line.startswith("ADS 3 f005 "),
        "points": [("MAIN.motor", "float64"), ("MAIN.arr", "int32"), ("MAIN.name", None), ("MAIN.word", None)],
        "reads": {"MAIN.motor": ("BAD", "ads: symbol MAIN.motor is not read: it is a structure (ST_Motor); read its "
                                        "members (MAIN.motor.<member>)"),
                  "MAIN.arr": ("BAD", "ads: symbol MAIN.arr is not read: it is an array (ARRAY [0..1] OF INT); read "
                                      "its elements (MAIN.arr[<index>])"),
                  "MAIN.name": ("BAD", "ads: symbol MAIN.name is not read: it is a string (STRING(11))"),
                  "MAIN.word": -2},
        "writes": [("MAIN.motor", 1.5, 400, "it is a structure (ST_Motor)")],
    },
    # Handles without a type: the symbol information tells it.
    "ads-plain-handles": {
        "peer": ["/usr/bin/python3", "ads_responder.py", "--log", "--plain-handles"], "protocol": "ads",
        "custom": {"ams_net_id": "127.0.0.1.1.1"},
        "wrote": lambda line: line.startswith("ADS 3 f005 "),
        "points": [("MAIN.word", None), ("MAIN.speed", "int32")],
        "reads": {"MAIN.word": -2, "MAIN.speed": ("BAD", f"Float32 value 12.5 {NOT_HELD} Int32")},
        "writes": [("MAIN.word", -3, 200, "SET MAIN.word -3")],
    },
    # Nor does the symbol information: only a point with a data_type can be read or written.
    "ads-no-types": {
        "peer": ["/usr/bin/python3", "ads_responder.py", "--log", "--plain-handles", "--error", "0x701@0xF009"],
        "protocol": "ads", "custom": {"ams_net_id": "127.0.0.1.1.1"},
        "wrote": lambda line: line.startswith("ADS 3 f005 "),
        "points": [("MAIN.word", None), ("MAIN.counter", "int32"), ("MAIN.motor", "int32")],
        "reads": {"MAIN.word": ("BAD", "give the point a data_type"), "MAIN.counter": 1234,
                  # Its first four bytes would be the 7 of the structure's first member.
                  "MAIN.motor": ("BAD", "the device's value is 8 byte(s) and of a type it did not tell; the point's "
                                        "data_type Int32 takes 4")},
        "writes": [("MAIN.word", 5, 400, "give the point a data_type"),
                   ("MAIN.counter", 9, 200, "SET MAIN.counter 9")],
    },
    "opcua": {
        "peer": ["/usr/bin/node", "opcua_server.js"], "protocol": "opcua", "wrote": None,
        "points": [("ns=1;i=1010", "int32"), ("ns=1;i=1006", "int16"), ("ns=1;i=1011", "float32"),
                   ("ns=1;i=1004", "int32")],
        "reads": {"ns=1;i=1010": ("BAD", f"Float32 value 1.5 {NOT_HELD} Int32"),
                  "ns=1;i=1006": ("BAD", f"Int32 value -100000 {NOT_HELD} Int16"),
                  "ns=1;i=1011": 1.0, "ns=1;i=1004": -2},
        "writes": [("ns=1;i=1004", 70000, 400, "value 70000 does not fit the device's type Int16"),
                   ("ns=1;i=1011", 1e40, 400, "out of float32 range"),
                   ("ns=1;i=1010", 5, 200, None), ("ns=1;i=1004", -9, 200, None)],
    },
    "fins": {
        "peer": ["/usr/bin/python3", "fins_responder.py", "--log"], "protocol": "fins",
        "custom": {"source_node": "1", "dest_node": "0"},
        "wrote": lambda line: line.startswith("FINS 0102 "),
        "points": [("DM323", "int8"), ("DM200", "float32")],
        "reads": {"DM323": -100, "DM200": 0.0},
        "writes": [("DM200", 1e40, 400, "out of float32 range"), ("DM323", 5, 400, "fins word write"),
                   ("DM200", 2.5, 200, "FINS 0102 82 200 0 2")],
    },
    "s7": {
        "peer": ["/usr/bin/node", "npm/snap7/server.js", "--events"], "protocol": "s7",
        "custom": {"rack": "0", "slot": "1"},
        "wrote": lambda line: "Write request" in line,
        "points": [("DB2.DBD0", "float32")],
        "reads": {"DB2.DBD0": 0.0},
        "writes": [("DB2.DBD0", -1e40, 400, "out of float32 range"), ("DB2.DBD0", 2.5, 200, "Write request")],
    },
}


def published(sub):
    """point -> (value, quality) of the latest value each point was published with."""
    return {p["point_id"]: (p.get("value"), p["quality"]) for doc in sub.docs() for p in doc["points"]}


def wait_published(sub, want, what, gw):
    if not eventually(lambda: want.items() <= published(sub).items(), 90):
        pytest.fail(f"timed out waiting for {what}: {published(sub)}\n{gw.daemon.output()[-6000:]}")


def check_writes(c, peer, gw, h, sub):
    """Each of the case's writes: one answered 200 reached the peer and reads back as written; one
    answered 400 reached nothing."""
    for point, value, status, text in c["writes"]:
        reached = sum(map(c["wrote"], peer.lines)) if c["wrote"] else 0
        body = {"commands": [{"device_id": "plc", "point_id": point, "address": point, "op": "write_value",
                              "value": value}]}
        r = requests.post(gw.url("/api/control/issue"), json=body, headers=h, timeout=60)
        assert r.status_code == status, (point, value, r.text)
        if status == 400:
            assert text in r.text, r.text
            if c["wrote"]:
                assert sum(map(c["wrote"], peer.lines)) == reached, peer.lines[-10:]
            continue
        assert r.json()["commands"][0]["delivered"] is True, r.text
        if text:
            peer.wait_lines(lambda line, text=text: line == text or text in line, 1)
        wait_published(sub, {point: (float(value), "GOOD")}, f"{point} read back as written", gw)


@pytest.mark.parametrize("case", list(CASES))
def test_values_keep_the_controllers_type(admin, mosquitto, case):  # noqa: F811
    c = CASES[case]
    program, script, *flags = c["peer"]
    peer = Peer([program, str(PEERS / script), *flags])
    broker = mosquitto().port
    sub = Subscriber(broker, "plant/#")
    try:
        gw, h = admin()
        r = call(gw, "POST", "/api/forwarders", h, {"name": "north", "target": f"mqtt://127.0.0.1:{broker}",
                                                    "topic_prefix": "plant", "encoding": "json", "qos": "1"})
        assert r.status_code == 201, r.text
        endpoint = f"opc.tcp://127.0.0.1:{peer.port}" if c["protocol"] == "opcua" else f"127.0.0.1:{peer.port}"
        device = {"id": "plc", "protocol": c["protocol"], "endpoint": endpoint, "poll_interval_ms": INTERVAL}
        if c.get("custom"):
            device["custom"] = c["custom"]
        r = call(gw, "POST", "/api/devices", h, device)
        assert r.status_code == 200, r.text
        for point, data_type in c["points"]:
            body = {"device_id": "plc", "point_id": point, "protocol": c["protocol"], "frequency_ms": INTERVAL}
            if data_type:
                body["data_type"] = data_type
            r = call(gw, "POST", "/api/points", h, body)
            assert r.status_code == 200, (point, r.text)

        want = {p: (None, "BAD") if isinstance(v, tuple) else (float(v), "GOOD") for p, v in c["reads"].items()}
        wait_published(sub, want, "the controller's values", gw)
        for point, value in c["reads"].items():
            if not isinstance(value, tuple):
                continue
            told = [r for r in gw.logs() if r["level"] == "WARN" and r.get("fields", {}).get("point_id") == point]
            assert len(told) == 1 and value[1] in told[0]["fields"]["error"], told

        check_writes(c, peer, gw, h, sub)
        assert gw.daemon.stop() == 0
    finally:
        sub.close()
        peer.stop()


NO_INTEGER = "is no integer, and data_type Bits takes the bits of an integer"
F0E1D2C3 = 0xF0E1D2C3  # as a DINT, -253635901
# Per protocol, as CASES: `bits` points, what each reads and writes (written as wide as the device's
# type, refused beyond it or where the type is no integer); `alarm`, a derived point over one of
# them and a rule on it that must open.
BITS = {
    "s7": {**CASES["s7"],
           "points": [("DB3.DBD0", "bits"), ("DB3.DBW0", "bits"), ("DB3.DBD4", "bits"), ("DB3.DBD8", "bits")],
           # Memory tells no type: a REAL's double word shows its bits.
           "reads": {"DB3.DBD0": 0x12345678, "DB3.DBW0": 0x1234, "DB3.DBD4": 0x41480000, "DB3.DBD8": 1 << 20},
           "writes": [],
           "alarm": ("floor([DB3.DBD8] / 1048576) % 2", "[bit20] = 1")},
    "ethernet-ip": {**CASES["ethernet-ip"],
                    "points": [("Total", "bits"), ("Count", "bits"), ("Level", "bits")],
                    "reads": {"Total": 123456789, "Count": 0x10000 - 1234,
                              "Level": ("BAD", f"Float32 value 21.5 {NO_INTEGER}")},
                    "writes": [("Total", F0E1D2C3, 200, "SET Total -253635901"),
                               ("Count", 0xFFFE, 200, "SET Count -2"),
                               ("Count", 0x10000, 400, "value 65536 does not fit the device's type Int16"),
                               ("Level", 5, 400, f"the device's type Float32 {NO_INTEGER}")]},
    "opcua": {**CASES["opcua"],
              "points": [("ns=1;i=1006", "bits"), ("ns=1;i=1010", "bits"), ("ns=1;i=1004", "bits"),
                         ("ns=1;i=1005", "bits"), ("ns=1;i=1007", "bits")],
              "reads": {"ns=1;i=1006": 2**32 - 100000, "ns=1;i=1004": 0x10000 - 2, "ns=1;i=1005": 7,
                        "ns=1;i=1007": 4000000000, "ns=1;i=1010": ("BAD", f"Float32 value 1.5 {NO_INTEGER}")},
              "writes": [("ns=1;i=1006", F0E1D2C3, 200, None), ("ns=1;i=1007", F0E1D2C3, 200, None),
                         ("ns=1;i=1004", 0xFFFE, 200, None), ("ns=1;i=1005", 0xFFFF, 200, None),
                         ("ns=1;i=1005", 0x10000, 400, "value 65536 does not fit the device's type Uint16"),
                         ("ns=1;i=1010", 5, 400, f"the device's type Float32 {NO_INTEGER}")]},
    "ads": {**CASES["ads"],
            "points": [("MAIN.counter", "bits"), ("MAIN.word", "bits"), ("MAIN.speed", "bits")],
            "reads": {"MAIN.counter": 1234, "MAIN.word": 0x10000 - 2,
                      "MAIN.speed": ("BAD", f"Float32 value 12.5 {NO_INTEGER}")},
            "writes": [("MAIN.counter", F0E1D2C3, 200, "SET MAIN.counter -253635901"),
                       ("MAIN.word", 0xFFFF, 200, "SET MAIN.word -1"),
                       ("MAIN.word", 0x10000, 400, "value 65536 does not fit the device's type Int16"),
                       ("MAIN.speed", 5, 400, f"the device's type Float32 {NO_INTEGER}")]},
}


@pytest.mark.parametrize("case", list(BITS))
def test_bits_show_and_write_an_integers_whole_width(admin, mosquitto, case):  # noqa: F811
    c = BITS[case]
    program, script, *flags = c["peer"]
    peer = Peer([program, str(PEERS / script), *flags])
    broker = mosquitto().port
    sub = Subscriber(broker, "plant/#")
    try:
        gw, h = admin()
        r = call(gw, "POST", "/api/forwarders", h, {"name": "north", "target": f"mqtt://127.0.0.1:{broker}",
                                                    "topic_prefix": "plant", "encoding": "json", "qos": "1"})
        assert r.status_code == 201, r.text
        endpoint = f"opc.tcp://127.0.0.1:{peer.port}" if c["protocol"] == "opcua" else f"127.0.0.1:{peer.port}"
        device = {"id": "plc", "protocol": c["protocol"], "endpoint": endpoint, "poll_interval_ms": INTERVAL}
        if c.get("custom"):
            device["custom"] = c["custom"]
        assert call(gw, "POST", "/api/devices", h, device).status_code == 200
        points = [{"point_id": p, "data_type": t} for p, t in c["points"]]
        if "alarm" in c:
            points.append({"point_id": "bit20", "point_type": "derived", "formula": c["alarm"][0]})
        for point in points:
            r = call(gw, "POST", "/api/points", h,
                     {"device_id": "plc", "protocol": c["protocol"], "frequency_ms": INTERVAL, **point})
            assert r.status_code == 200, (point, r.text)
        if "alarm" in c:
            r = call(gw, "PUT", "/api/alerts/rules", h, {"rules": [
                {"id": "bit20", "name": "status bit 20", "condition": c["alarm"][1], "target": "plc"}]})
            assert r.status_code == 200, r.text

        want = {p: (None, "BAD") if isinstance(v, tuple) else (float(v), "GOOD") for p, v in c["reads"].items()}
        wait_published(sub, want, "the bits of each value", gw)
        for point, value in c["reads"].items():
            if isinstance(value, tuple):
                told = [r for r in gw.logs() if r["level"] == "WARN" and r.get("fields", {}).get("point_id") == point]
                assert len(told) == 1 and value[1] in told[0]["fields"]["error"], told
        if "alarm" in c:
            def opened():
                items = gw.get("/api/alerts", headers=h).json()["items"]
                return [a for a in items if a["id"] == "bit20|plc|bit20" and a["state"] == "open"]
            assert eventually(opened, 60), (gw.get("/api/alerts", headers=h).text, gw.daemon.output()[-4000:])
        check_writes(c, peer, gw, h, sub)
        assert gw.daemon.stop() == 0
    finally:
        sub.close()
        peer.stop()
