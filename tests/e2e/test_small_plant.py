"""A small plant set up through the management API only: a device of each register protocol against
its peer (pymodbus, node-snap7, node-opcua and the FINS, ADS, EtherNet/IP and MC responders), with
points left at the default data_type and byte order beside typed ones (each read in its protocol's
own order: MC, ADS and EtherNet/IP values little-endian), a scaled formula point, a derived point,
an alarm per device and a JSON outlet to mosquitto. Every value reaches the broker GOOD with the
device's value; once the Modbus peer is killed its points are BAD or absent in the history, on the
live stream and at the broker, never its last value as GOOD, while the other devices go on; once
the peer is back its values resume."""

import json
import sqlite3
import time

import pytest

from brokers import Subscriber, eventually
from test_acquisition_faults import ModbusPeer, failures, wait_failures
from test_eip import EipPeer
from test_fins_ads import Responder
from test_opcua import OpcUaServer
from test_s7_mc_devices import PEERS, Peer
from test_streams import SseClient
from test_write_api import admin, call  # noqa: F401 (admin is a fixture)

INTERVAL = 1500


def wait_until(cond, timeout, what, state=lambda: ""):
    """Fails the test after `timeout`, with what was seen by then."""
    if not eventually(cond, timeout):
        pytest.fail(f"timed out waiting for {what}: {state()}")


def telemetry(data):
    """(device, point key, ts_ns, quality) of every history row, in sequence order."""
    try:
        with sqlite3.connect(data / "telemetry.db") as db:
            return db.execute("SELECT device_id, point_key, ts_ns, quality FROM telemetry ORDER BY seq").fetchall()
    except sqlite3.OperationalError:  # not made yet
        return []


def published(sub):
    """(device, point) -> (value, quality) of the latest value each point was published with."""
    latest = {}
    for doc in sub.docs():
        for p in doc["points"]:
            latest[(doc["device_id"], p["point_id"])] = (p.get("value"), p["quality"])
    return latest


def live_points(stream):
    """(ts_ns, device, point, quality) of every point on the live stream."""
    out = []
    with stream.cond:
        items = list(stream.items)
    for item in items:
        if item.get("type") != "telemetry":
            continue
        batch = json.loads(item["data"])
        out += [(int(batch["ts"]), p["device_id"], p["point_id"], p["quality"]) for p in batch["points"]]
    return out


def test_a_small_plant_keeps_its_promise_when_a_device_goes_away(admin, tmp_path, mosquitto):  # noqa: F811
    stops = []

    def started(peer, stop):
        stops.append(stop)
        return peer

    stream = sub = None
    try:
        modbus = started(ModbusPeer(), lambda: modbus.kill())
        s7 = started(Peer(["/usr/bin/node", str(PEERS / "npm" / "snap7" / "server.js")]), lambda: s7.stop())
        mc = started(Peer(["/usr/bin/python3", str(PEERS / "mc_server.py")]), lambda: mc.stop())
        eip = started(EipPeer(), lambda: eip.kill())
        ua = started(OpcUaServer(), lambda: ua.close())
        fins = started(Responder("fins_responder.py"), lambda: fins.close())
        ads = started(Responder("ads_responder.py"), lambda: ads.close())
        broker = mosquitto().port
        sub = Subscriber(broker, "plant/#")
        gw, h = admin()
        data = gw.data
        # The outlet first: a derived point of a steady input is sent once, on its first value.
        r = call(gw, "POST", "/api/forwarders", h, {"name": "north", "target": f"mqtt://127.0.0.1:{broker}",
                                                    "topic_prefix": "plant", "encoding": "json", "qos": "1"})
        assert r.status_code == 201, r.text
        devices = {
            "mb": ("modbus-tcp", f"127.0.0.1:{modbus.port}", None),
            "s7": ("s7", f"127.0.0.1:{s7.port}", {"rack": "0", "slot": "1"}),
            "mc": ("mc", f"127.0.0.1:{mc.port}", None),
            "eip": ("ethernet-ip", f"127.0.0.1:{eip.port}", None),
            "ua": ("opcua", f"opc.tcp://127.0.0.1:{ua.port}", None),
            "fins": ("fins", f"127.0.0.1:{fins.port}", {"source_node": "1", "dest_node": "0"}),
            "ads": ("ads", f"127.0.0.1:{ads.port}", {"ams_net_id": "127.0.0.1.1.1"}),
        }
        # (device, point, data_type, byte_order, the value the peer holds)
        points = [
            ("mb", "40001", "uint16", None, 0x1234),
            ("s7", "DB1.DBX3.1", None, None, 1), ("s7", "DB1.DBX3.2", None, None, 0),
            ("s7", "M1.1", None, None, 1), ("s7", "I0.5", None, None, 1), ("s7", "DB1.DBX2.1", "bool", None, 1),
            ("s7", "DB1.DBB10", None, None, 10),
            ("mc", "M3", None, None, 1), ("mc", "X6", None, None, 1), ("mc", "Y7", None, None, 0),
            ("mc", "D10", None, None, 0x100A), ("mc", "D12", "uint32", None, 0x100D100C),
            ("eip", "Flag", None, None, 1), ("eip", "Small", None, None, -5),
            ("eip", "Level", "float32", None, 21.5),
            ("ua", "ns=1;i=1001", None, None, 1), ("ua", "ns=1;i=1010", None, None, 1.5),
            ("fins", "DM100", "uint32", None, 0x12345678), ("fins", "CIO0.3", "bool", None, 1),
            ("ads", "M0", None, None, 0x12345678), ("ads", "MAIN.counter", None, None, 1234),
            ("ads", "GVL.flag", None, None, 1),
        ]
        for device, (protocol, endpoint, custom) in devices.items():
            body = {"id": device, "protocol": protocol, "endpoint": endpoint, "poll_interval_ms": INTERVAL}
            if custom:
                body["custom"] = custom
            r = call(gw, "POST", "/api/devices", h, body)
            assert r.status_code == 200, r.text
        made = [{"device_id": dev, "point_id": pid, "data_type": dt, "byte_order": bo}
                for dev, pid, dt, bo, _ in points]
        # A formula point scaling its reading (40003 holds 2), and a derived point of the device.
        made += [{"device_id": "mb", "point_id": "40003", "data_type": "uint16", "formula": "[40003] / 10",
                  "name": "Temperature"},
                 {"device_id": "mb", "point_id": "twice", "point_type": "derived", "formula": "[40001] * 2",
                  "name": "Twice"}]
        for p in made:
            body = {k: v for k, v in p.items() if v is not None}
            body.update(protocol=devices[p["device_id"]][0], frequency_ms=INTERVAL)
            r = call(gw, "POST", "/api/points", h, body)
            assert r.status_code == 200, (body, r.text)
        conditions = {"mb": "[40001] > 100", "s7": "[DB1.DBB10] >= 10", "mc": "[M3] > 0", "eip": "[Small] < 0",
                      "ua": "[ns=1;i=1010] > 1", "fins": "[DM100] > 1", "ads": "[MAIN.counter] > 1000"}
        rules = [{"id": f"alarm-{dev}", "name": f"{dev} alarm", "condition": cond, "level": "major", "target": dev}
                 for dev, cond in conditions.items()]
        r = call(gw, "PUT", "/api/alerts/rules", h, {"rules": rules})
        assert r.status_code == 200, r.text
        stream = SseClient(gw.url(f"/api/stream?token={h['Authorization'].split()[1]}"))

        # Every value GOOD at the broker with the device's value, the scaled and the derived ones too.
        want = {(dev, pid): (float(v), "GOOD") for dev, pid, _, _, v in points}
        want[("mb", "40003")] = (0.2, "GOOD")
        want[("mb", "twice")] = (float(2 * 0x1234), "GOOD")
        wait_until(lambda: want.items() <= published(sub).items(), 90, "every value GOOD at the broker",
                   lambda: f"{sorted(published(sub).items())}\n{gw.daemon.output()[-6000:]}")

        def open_alarms():
            items = call(gw, "GET", "/api/alerts", h).json()["items"]
            return {a["source_label"] for a in items if a["state"] == "open"}

        wait_until(lambda: open_alarms() >= set(devices), 60, "an open alarm of every device", open_alarms)

        # The Modbus peer goes away: once its polls fail, nothing of mb is GOOD anywhere any more.
        port = modbus.port
        modbus.kill()
        d = gw.daemon
        wait_failures(d, "mb", failures(d, "mb") + 2, 60)
        gone_ns = time.time_ns()
        others = set(devices) - {"mb"}

        def cycles_after(rows, since_ns):
            return {dev: len({ts for dv, _, ts, _ in rows if dv == dev and ts > since_ns}) for dev in devices}

        wait_until(lambda: all(n >= 3 for dev, n in cycles_after(telemetry(data), gone_ns).items() if dev != "mb"),
                   90, "three cycles of every other device after mb went away")
        rows = telemetry(data)
        assert [r for r in rows if r[0] == "mb" and r[2] > gone_ns and r[3] == "GOOD"] == []
        assert all(r[3] == "GOOD" for r in rows if r[0] in others and r[2] > gone_ns), rows[-40:]
        late = [doc for doc in sub.docs() if doc["device_id"] == "mb" and int(doc["ts"]) > gone_ns // 10**6
                and any(p["quality"] == "GOOD" for p in doc["points"])]
        assert late == [], late
        live = live_points(stream)
        assert [p for p in live if p[1] == "mb" and p[0] > gone_ns and p[3] == "GOOD"] == []
        assert {p[1] for p in live if p[0] > gone_ns and p[3] == "GOOD"} == others

        # The peer returns on its port: mb's values resume, GOOD.
        modbus = ModbusPeer(port)
        back_ns = time.time_ns()
        wait_until(lambda: {k for dv, k, ts, q in telemetry(data) if dv == "mb" and ts > back_ns and q == "GOOD"}
                   >= {"40001", "40003"}, 90, "mb's values GOOD in the history again")
        wait_until(lambda: any(doc["device_id"] == "mb" and int(doc["ts"]) > back_ns // 10**6
                               and {p["point_id"] for p in doc["points"] if p["quality"] == "GOOD"} >= {"40001"}
                               for doc in sub.docs()), 60, "mb's values at the broker again")
        assert d.stop() == 0
    finally:
        if stream is not None:
            stream.close()
        if sub is not None:
            sub.close()
        for stop in stops:
            stop()
