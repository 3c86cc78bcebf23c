"""Derived points and forwarding rules in the real daemon, with inputs published by `mosquitto_pub`
through an MQTT source device: `[X] / [Y]` publishes 4 GOOD, a zero divisor holds 4 as BAD (with the
DEBUG line), an uncompilable formula is skipped with its positioned message while the others keep
publishing, and two rules that depend on each other disable the rule stage with the cycle named.
On a Modbus device, derived points are computed, never read: the device is asked for its own
registers only, even when a derived point's id reads as a register it does not have. A formula point
is written in its own device's cycles only: beside other devices with the same register map, and
never with a fresh GOOD value once its device's peer is gone. Identical devices each scale their
own register; a derived point reading another device's point is reported BAD once when that device
dies, and a duration alarm on it opens while it is steady; writes that would make a formula cycle,
read another point than it does, or leave an alarm rule without its point are refused."""

import json
import sqlite3
import time

import pytest

from brokers import eventually
from conftest import log_records
from test_acquisition_faults import ModbusPeer as ModbusProcess
from test_acquisition_faults import failures, wait_failures
from test_codec_registers import ModbusPeer, RecordingBlock, registers
from test_mqtt_source import ACKED, JSON_LOGS, Broker, Subscriber, records, wait_until
from test_write_api import admin, call, config_dump, version  # noqa: F401  (admin is a fixture)

SYNTAX = "公式语法错误（字符位 2）：禁止赋值运算 `=`：公式只支持纯表达式（相等比较请用 `==`）"
HELD = "dataplane: formula evaluation failed; emitting held-last value with failure quality"
SKIPPED = "formula: skipping point with uncompilable expression; engine build continues (other points unaffected)"
REJECTED = "dataplane: rule engine rejected the rule set; rules disabled this process"


def configure(run_daemon, data, north_port, source_port, *, rules=None):
    d = run_daemon()
    d.wait_for("bootstrap: daemon running")
    assert d.stop() == 0
    with sqlite3.connect(data / "brenvo.db") as db:
        outlets = [{"name": "js", "broker": f"mqtt://127.0.0.1:{north_port}", "topic_prefix": "north",
                    "encoding": "json", "qos": 1}]
        db.execute("UPDATE config SET data=? WHERE section='outlets'", (json.dumps(outlets),))
        if rules is not None:
            db.execute("INSERT OR REPLACE INTO config(section, data) VALUES ('rules', ?)", (json.dumps(rules),))
        db.execute(
            "INSERT INTO devices(device_id, name, enabled, protocol, endpoint, poll_interval_ms, custom_json)"
            " VALUES ('m1', 'm1', 1, 'mqtt', ?, 300, ?)",
            (f"tcp://127.0.0.1:{source_port}", json.dumps({"json_path": "$.v"})))
        for topic in ("X", "Y"):
            db.execute("INSERT INTO points(device_id, point_id, protocol, address, frequency_ms)"
                       " VALUES ('m1', ?, 'mqtt', ?, 300)", (topic, topic))
        for point, formula in (("R", "[X] / [Y]"), ("S", "[X] + [Y]"), ("bad", "a = 1")):
            db.execute("INSERT INTO points(device_id, point_id, protocol, address, frequency_ms, point_type, formula)"
                       " VALUES ('m1', ?, 'mqtt', ?, 300, 'derived', ?)", (point, point, formula))


def test_derived_points_from_published_inputs(run_daemon, tmp_path):
    north = Broker(tmp_path / "north")
    source = Broker(tmp_path / "source")
    sub = Subscriber(north.port, "north/#")
    try:
        configure(run_daemon, tmp_path / "data", north.port, source.port)
        d = run_daemon(env={**JSON_LOGS, "BRENVO_LOG_LEVEL": "info,daemon::dataplane=debug"})
        d.wait_for(ACKED)
        source.publish("X", '{"v":8}')
        source.publish("Y", '{"v":2}')
        wait_until(lambda: ("m1", "R", 4.0, "GOOD") in sub.points(), what="[X] / [Y] = 4 GOOD")
        wait_until(lambda: ("m1", "S", 10.0, "GOOD") in sub.points(), what="[X] + [Y] = 10 GOOD")

        [skipped] = records(d, SKIPPED)
        assert SYNTAX in json.dumps(skipped["fields"], ensure_ascii=False), skipped
        assert not any(p == "bad" for _, p, _, _ in sub.points())

        seen = len(sub.points())
        source.publish("Y", '{"v":0}')
        wait_until(lambda: ("m1", "R", 4.0, "BAD") in sub.points()[seen:], what="4 held as BAD")
        held = wait_until(lambda: records(d, HELD), what="the held-last line")
        assert held[0]["level"] == "DEBUG" and held[0]["fields"]["point_id"] == "R"
        # The other derived point goes on with the new input.
        wait_until(lambda: ("m1", "S", 8.0, "GOOD") in sub.points()[seen:], what="[X] + [Y] = 8 GOOD")
        assert d.stop() == 0
    finally:
        sub.close()
        for b in (north, source):
            b.proc.kill()
            b.proc.wait(timeout=10)


def test_rules_depending_on_each_other_disable_the_rule_stage(run_daemon, tmp_path):
    north = Broker(tmp_path / "north")
    source = Broker(tmp_path / "source")
    sub = Subscriber(north.port, "north/#")
    rules = [{"id": "a", "name": "a", "depends_on": ["b"]}, {"id": "b", "name": "b", "depends_on": ["a"]}]
    try:
        configure(run_daemon, tmp_path / "data", north.port, source.port, rules=rules)
        d = run_daemon(env=JSON_LOGS)
        d.wait_for(ACKED)
        source.publish("X", '{"v":8}')
        source.publish("Y", '{"v":2}')
        [rejected] = wait_until(lambda: records(d, REJECTED), what="the rejected rule set")
        assert rejected["level"] == "WARN"
        assert rejected["fields"]["error"] == "ConfigError: rule dependency cycle detected: a→b→a"
        # Values still flow north without the rule stage.
        wait_until(lambda: ("m1", "R", 4.0, "GOOD") in sub.points(), what="values still published")
        assert d.stop() == 0
    finally:
        sub.close()
        for b in (north, source):
            b.proc.kill()
            b.proc.wait(timeout=10)


def test_derived_points_of_a_modbus_device_are_computed_not_read(run_daemon, tmp_path):
    block = RecordingBlock([21] + [0] * 19)  # registers 40001..40020 only
    modbus = ModbusPeer(block)
    north = Broker(tmp_path / "north")
    sub = Subscriber(north.port, "north/#")
    try:
        data = tmp_path / "data"
        d = run_daemon()
        d.wait_for("bootstrap: daemon running")
        assert d.stop() == 0
        endpoint = f"127.0.0.1:{modbus.port}"
        with sqlite3.connect(data / "brenvo.db") as db:
            outlets = [{"name": "js", "broker": f"mqtt://127.0.0.1:{north.port}", "topic_prefix": "north",
                        "encoding": "json", "qos": 1}]
            db.execute("UPDATE config SET data=? WHERE section='outlets'", (json.dumps(outlets),))
            db.execute("INSERT INTO devices(device_id, name, enabled, protocol, endpoint, poll_interval_ms, custom_json)"
                       " VALUES ('plc', 'plc', 1, 'modbus-tcp', ?, 200, '{}')", (endpoint,))
            db.execute("INSERT INTO points(device_id, point_id, protocol, address, endpoint, frequency_ms)"
                       " VALUES ('plc', '40001', 'modbus-tcp', '40001', ?, 200)", (endpoint,))
            # "40100" reads as a register beyond the device's twenty; "total" as no register at all.
            # "total" is named "sum_key" in payloads, as its target_key says.
            for point, formula, key in (("40100", "[40001] * 2", None), ("total", "[40001] + 1", "sum_key")):
                db.execute("INSERT INTO points(device_id, point_id, protocol, address, endpoint, frequency_ms,"
                           " point_type, formula, target_key) VALUES ('plc', ?, 'modbus-tcp', ?, ?, 200, 'derived',"
                           " ?, ?)", (point, point, endpoint, formula, key))

        d = run_daemon(env=JSON_LOGS)
        wait_until(lambda: {("plc", "40100", 42.0, "GOOD"), ("plc", "total", 22.0, "GOOD")} <= set(sub.points()),
                   what="both derived points published from register 40001")
        keys = {p["point_id"]: p["target_key"] for doc in sub.docs() for p in doc["points"]}
        assert keys == {"40001": "40001", "40100": "40100", "total": "sum_key"}, keys
        reads = block.wait_reads(3)
        assert set(reads) == {(0, 1)}, reads
        assert d.stop() == 0
        failed = [r["message"] for r in log_records(d)
                  if "poll failed" in r["message"] or "not a parseable southbound address" in r["message"]]
        assert failed == [], failed
    finally:
        sub.close()
        north.proc.kill()
        north.proc.wait(timeout=10)
        modbus.close()


def telemetry(data):
    """(device, point key, ts_ns, quality) of every history row, in sequence order."""
    path = data / "telemetry.db"
    if not path.exists():
        return []
    with sqlite3.connect(path) as conn:
        try:
            return conn.execute("SELECT device_id, point_key, ts_ns, quality FROM telemetry ORDER BY seq").fetchall()
        except sqlite3.OperationalError:
            return []


def test_a_formula_point_is_written_only_in_its_own_devices_cycles(run_daemon, tmp_path):
    # Two PLCs with the same register map (hr[2] = 2 at 40003) and a simulated device; plc1 scales
    # its 40003 by a formula, plc2 reads its own 40003 plainly.
    plc1, plc2 = ModbusProcess(), ModbusProcess()
    north = Broker(tmp_path / "north")
    sub = Subscriber(north.port, "north/#")
    try:
        data = tmp_path / "data"
        d = run_daemon()
        d.wait_for("bootstrap: daemon running")
        assert d.stop() == 0
        with sqlite3.connect(data / "brenvo.db") as db:
            outlets = [{"name": "js", "broker": f"mqtt://127.0.0.1:{north.port}", "topic_prefix": "north",
                        "encoding": "json", "qos": 1}]
            db.execute("UPDATE config SET data=? WHERE section='outlets'", (json.dumps(outlets),))
            for device, endpoint in (("plc1", f"127.0.0.1:{plc1.port}"), ("plc2", f"127.0.0.1:{plc2.port}"),
                                     ("sim3", "127.0.0.1:1")):
                db.execute("INSERT INTO devices(device_id, name, enabled, protocol, endpoint, poll_interval_ms,"
                           " custom_json) VALUES (?, ?, 1, 'modbus-tcp', ?, 500, '{}')", (device, device, endpoint))
            for device, point, name, formula in (("plc1", "40001", None, None),
                                                 ("plc1", "40003", "Temperature", "[40003] / 10"),
                                                 ("plc2", "40001", None, None), ("plc2", "40003", None, None)):
                db.execute("INSERT INTO points(device_id, point_id, protocol, address, frequency_ms, data_type,"
                           " name, formula) VALUES (?, ?, 'modbus-tcp', ?, 500, 'uint16', ?, ?)",
                           (device, point, point, name, formula))
            db.execute("INSERT INTO points(device_id, point_id, protocol, address, frequency_ms, sim_enabled,"
                       " sim_mode, sim_min, sim_max) VALUES ('sim3', 'level', 'modbus-tcp', 'sim', 500, 1, 'ramp',"
                       " 0, 100)")

        d = run_daemon(env={"BRENVO_LOG_JSON": "1"})

        def cycles(rows, device):
            return {ts for dev, _, ts, _ in rows if dev == device}

        def settled():
            rows = telemetry(data)
            plc_docs = {doc["device_id"] for doc in sub.docs()}
            return all(len(cycles(rows, dev)) >= 4 for dev in ("plc1", "plc2", "sim3")) and "plc1" in plc_docs and rows

        rows = wait_until(settled, what="four cycles of every device in the history")
        by_ts = {}
        for dev, key, ts, quality in rows:
            by_ts.setdefault(ts, set()).add((dev, key, quality))
        scaled = {ts for ts, keys in by_ts.items() if ("plc1", "40003", "GOOD") in keys}
        # Once per plc1 cycle, and in no other device's cycle.
        assert scaled == cycles(rows, "plc1"), by_ts
        for ts in scaled:
            assert by_ts[ts] == {("plc1", "40001", "GOOD"), ("plc1", "40003", "GOOD"), ("plc1", "40003#raw", "GOOD")}
        # plc2's own 40003 is its plain reading, in each of its cycles.
        for ts in cycles(rows, "plc2"):
            assert by_ts[ts] == {("plc2", "40001", "GOOD"), ("plc2", "40003", "GOOD")}, by_ts[ts]

        docs = [doc for doc in sub.docs() if doc["device_id"] == "plc1"]
        for doc in docs:
            points = {p["point_id"]: p for p in doc["points"]}
            assert set(points) == {"40001", "40003"}, doc
            assert (points["40003"]["name"], points["40003"]["value"], points["40003"]["raw_value"]) == \
                ("Temperature", 0.2, 2), doc
        for doc in sub.docs():
            if doc["device_id"] == "plc2":
                assert {p["point_id"]: p["value"] for p in doc["points"]} == {"40001": 0x1234, "40003": 2}, doc

        # plc1's peer is killed: once its polls fail, plc1 has no fresh value anywhere while the
        # other devices go on.
        plc1.kill()
        wait_failures(d, "plc1", failures(d, "plc1") + 2, 60)
        gone_ns = time.time_ns()
        wait_until(lambda: len({ts for ts in cycles(telemetry(data), "plc2") if ts > gone_ns}) >= 4
                   and len({ts for ts in cycles(telemetry(data), "sim3") if ts > gone_ns}) >= 4,
                   what="four cycles of each other device after plc1 went offline")
        fresh = [r for r in telemetry(data) if r[0] == "plc1" and r[2] > gone_ns]
        assert fresh == [], fresh
        # Batch times are milliseconds, as text.
        late = [doc for doc in sub.docs() if doc["device_id"] == "plc1" and int(doc["ts"]) > gone_ns // 10**6]
        assert late == [], late
        assert d.stop() == 0
    finally:
        sub.close()
        north.proc.kill()
        north.proc.wait(timeout=10)
        for peer in (plc1, plc2):
            peer.kill()


def history(gw, device, point):
    """(value, quality) of each stored row of one point, oldest first."""
    r = call(gw, "GET", f"/api/devices/{device}/history?point_id={point}&limit=10000", None)
    assert r.status_code == 200, r.text
    return [(float(row["value"]), row["quality"]) for row in r.json()["points"] if row["kind"] == "push"]


def add_points(gw, h, device, *points):
    for point in points:
        r = call(gw, "POST", "/api/points", h, {"device_id": device, "protocol": "modbus-tcp", **point})
        assert r.status_code == 200, r.text


def add_modbus_device(gw, h, device, endpoint):
    r = call(gw, "POST", "/api/devices", h, {"id": device, "protocol": "modbus-tcp", "endpoint": endpoint,
                                              "poll_interval_ms": 200})
    assert r.status_code == 200, r.text


def test_identical_devices_each_scale_their_own_register(admin):  # noqa: F811
    # Every Modbus device has a 40001: each device's formula reads its own, as does a derived point
    # of the first device, which keeps that register from being taken away under it.
    peers = {"plc1": ModbusPeer(RecordingBlock([100] + [0] * 9)), "plc2": ModbusPeer(RecordingBlock([5000] + [0] * 9))}
    try:
        gw, h = admin()
        for device, peer in peers.items():
            add_modbus_device(gw, h, device, f"127.0.0.1:{peer.port}")
            add_points(gw, h, device, {"point_id": "40001", "data_type": "uint16", "formula": "[40001] / 10"})
        add_points(gw, h, "plc1", {"point_id": "own", "point_type": "derived", "formula": "[40001] + 1"})

        wait_until(lambda: history(gw, "plc1", "40001")[-1:] == [(10.0, "GOOD")]
                   and history(gw, "plc2", "40001")[-1:] == [(500.0, "GOOD")]
                   and history(gw, "plc1", "own")[-1:] == [(11.0, "GOOD")], what="each device scaling its own 40001")
        assert {v for v, _ in history(gw, "plc1", "own")} == {11.0}, "never another device's register"

        for method, body in (("DELETE", {}), ("PUT", {"point_id": "40002", "formula": "[40002] / 10"})):
            r = call(gw, method, "/api/points/plc1/40001", h, body)
            assert r.status_code == 409, r.text
            assert r.json()["dependents"] == {"alarm_rules": [], "formulas": ["plc1/own"]}
    finally:
        for peer in peers.values():
            peer.close()


def test_a_derived_point_is_reported_bad_once_when_its_inputs_device_dies(admin):  # noqa: F811
    # calc's derived point reads 40005, which only plc2 has; calc keeps polling (a simulated point)
    # after plc2 is gone. A duration alarm on the steady derived point opens, and stays open while
    # its value cannot be read.
    plc2 = ModbusPeer(RecordingBlock([0, 0, 0, 0, 7]))
    running = True
    try:
        gw, h = admin()
        add_modbus_device(gw, h, "plc2", f"127.0.0.1:{plc2.port}")
        add_points(gw, h, "plc2", {"point_id": "40005", "data_type": "uint16"})
        add_modbus_device(gw, h, "calc", "127.0.0.1:9")
        add_points(gw, h, "calc", {"point_id": "40001"},
                   {"point_id": "remote", "point_type": "derived", "formula": "[40005] * 2"})
        r = call(gw, "PUT", "/api/points/calc/40001", h, {"sim_enabled": True, "sim_mode": "fixed", "sim_min": 1,
                                                          "sim_max": 1})
        assert r.status_code == 200, r.text
        r = call(gw, "PUT", "/api/alerts/rules", h, {"rules": [
            {"id": "high", "target": "calc", "condition": "[remote] > 10", "duration_sec": 1}]})
        assert r.status_code == 200, r.text

        wait_until(lambda: history(gw, "calc", "remote")[-1:] == [(14.0, "GOOD")], what="the derived point")
        alert = lambda: {a["id"]: a["state"] for a in gw.get("/api/alerts", headers=h).json()["items"]}  # noqa: E731
        wait_until(lambda: alert().get("high|calc|remote") == "open", what="the duration alarm on a steady value")

        plc2.close()
        running = False
        rows = wait_until(lambda: (r := history(gw, "calc", "remote"))[-1:] == [(14.0, "BAD")] and r,
                          what="the derived point BAD")
        ticks = len(history(gw, "calc", "40001"))
        wait_until(lambda: len(history(gw, "calc", "40001")) >= ticks + 5, what="five more cycles of calc")
        # One message per change: the BAD one, and nothing more while plc2 stays gone.
        assert history(gw, "calc", "remote") == rows
        assert set(rows[:-1]) == {(14.0, "GOOD")}
        assert alert()["high|calc|remote"] == "open"
    finally:
        if running:
            plc2.close()


# The write checks of formula references: cycles through named and self references are refused 400
# `formula`; a write that would move a formula's reference to another point, or leave an alarm rule
# without its point, is refused 409 naming them.
REFERENCE_WRITES = [
    ("PUT", "/api/points/c/40011", {"formula": "[c/ca] * 2"}, 400,
     "FormulaError: 计算点依赖成环：c/40011 → c/ca → c/40011"),
    ("POST", "/api/points", {"device_id": "c", "point_id": "cyc", "point_type": "derived",
                             "formula": "[c/cyc] + 1"}, 400, "FormulaError: 计算点依赖成环：c/cyc → c/cyc"),
    ("POST", "/api/points", {"device_id": "c", "point_id": "cyc2", "point_type": "derived",
                             "formula": "[cyc2] * 2"}, 400, "FormulaError: 计算点依赖成环：c/cyc2 → c/cyc2"),
    ("POST", "/api/points", {"device_id": "c", "point_id": "both", "point_type": "derived",
                             "formula": "[40001] + 1"}, 400,
     'formula "[40001] + 1" references "40001", which could mean any of "a/40001", "b/40001"; name one as '
     "[device/point]"),
    ("DELETE", "/api/points/a/40001", {}, 409, {"alarm_rules": [], "formulas": ["a/calc"]}),
    ("PUT", "/api/points/a/40001", {"point_id": "40003"}, 409, {"alarm_rules": [], "formulas": ["a/calc"]}),
    ("DELETE", "/api/points/a/40002", {}, 409, {"alarm_rules": ["hot"], "formulas": []}),
    ("DELETE", "/api/devices/b?cascade=true", {}, 409, {"alarm_rules": [], "formulas": ["c/near"]}),
    ("POST", "/api/points", {"device_id": "c", "point_id": "40005"}, 409, {"alarm_rules": [], "formulas": ["c/near"]}),
    ("POST", "/api/points/import", {"device_id": "a", "replace": True, "csv": (
        "device_id,point_id,protocol,endpoint,frequency_ms,push,point_type,formula\n"
        "a,40002,modbus-tcp,127.0.0.1:9,1000,1,physical,\n"
        "a,calc,modbus-tcp,127.0.0.1:9,1000,1,derived,[40001] * 2\n")}, 409,
     {"alarm_rules": [], "formulas": ["a/calc"]}),
]


def test_writes_that_would_break_formula_references_are_refused(admin):  # noqa: F811
    gw, h = admin()
    for device in ("a", "b", "c"):
        add_modbus_device(gw, h, device, "127.0.0.1:9")
    add_points(gw, h, "a", {"point_id": "40001"}, {"point_id": "40002"},
               {"point_id": "calc", "point_type": "derived", "formula": "[40001] * 2"})
    add_points(gw, h, "b", {"point_id": "40001"}, {"point_id": "40005"})
    add_points(gw, h, "c", {"point_id": "40011"}, {"point_id": "40012"},
               {"point_id": "ca", "point_type": "derived", "formula": "[c/40011] + 1"},
               {"point_id": "near", "point_type": "derived", "formula": "[40005] + 1"})
    r = call(gw, "PUT", "/api/alerts/rules", h, {"rules": [
        {"id": "hot", "target": "a", "condition": "[40002] > 80"},
        {"id": "other", "target": "b", "condition": "[40001] > 80"}]})
    assert r.status_code == 200, r.text
    r = call(gw, "POST", "/api/forwarders", h, {"name": "plant", "broker": "mqtt://127.0.0.1:1",
                                                 "device_filter": "list", "device_ids": ["a", "b"]})
    assert r.status_code == 201, r.text
    before = (version(gw, h), config_dump(gw.data))

    for method, path, body, status, expected in REFERENCE_WRITES:
        if path == "/api/points":
            body = {"protocol": "modbus-tcp", **body}
        r = call(gw, method, path, h, body)
        assert r.status_code == status, (method, path, r.text)
        if status == 400:
            assert (r.json()["field"], r.json()["reason"]) == ("formula", expected), r.text
        else:
            assert (r.json()["error"], r.json()["dependents"]) == ("conflict", expected), r.text
    assert (version(gw, h), config_dump(gw.data)) == before

    # A formula reading its own sample is no cycle; the device's own alarm rules go with it, and
    # outlets no longer list it.
    assert call(gw, "PUT", "/api/points/c/40012", h, {"formula": "[40012] / 10"}).status_code == 200
    r = call(gw, "DELETE", "/api/devices/a?cascade=true", h, {})
    assert r.status_code == 200, r.text
    assert [rule["id"] for rule in gw.get("/api/alerts/rules", headers=h).json()["items"]] == ["other"]
    with sqlite3.connect(gw.data / "brenvo.db") as db:
        [(outlets,)] = db.execute("SELECT data FROM config WHERE section = 'outlets'").fetchall()
    assert json.loads(outlets)[0]["device_ids"] == ["b"]


def rows_of(gw, device, point):
    """(value, quality) of each stored row of one point, oldest first; None: no value."""
    r = call(gw, "GET", f"/api/devices/{device}/history?point_id={point}&limit=10000", None)
    assert r.status_code == 200, r.text
    return [(None if row["value"] == "null" else float(row["value"]), row["quality"])
            for row in r.json()["points"] if row["kind"] == "push"]


def test_a_point_that_fails_its_read_enters_formulas_as_a_failed_device_does(admin):  # noqa: F811
    """plc1 serves 40001 and a float32 at 40003 and refuses 40300 (beyond its registers). Derived
    points over the refused point and over the float32 once it holds NaN are reported BAD once, not
    at every poll; hold() bridges the NaN with the last value, and once the float32 is a number
    again delta() computes from the value before the NaN."""
    block = RecordingBlock([5, 0] + registers(">f", 1.5) + [0] * 6)
    plc1 = ModbusPeer(block)
    derived = {"refused": "[40300] + [40001]", "twice": "[40003] * 2", "held": "hold([40003], 5)",
               "step": "delta([40003])"}
    try:
        gw, h = admin()
        add_modbus_device(gw, h, "plc1", f"127.0.0.1:{plc1.port}")
        add_points(gw, h, "plc1", {"point_id": "40001", "data_type": "uint16"},
                   {"point_id": "40003", "data_type": "float32"}, {"point_id": "40300", "data_type": "uint16"},
                   *({"point_id": p, "point_type": "derived", "formula": f} for p, f in derived.items()))
        rows = lambda p: rows_of(gw, "plc1", p)  # noqa: E731

        # The derived points as wanted, then five more cycles of plc1: what it reports is in by then.
        def settled(what, want):
            if not eventually(lambda: all(rows(p)[-1:] == [v] for p, v in want.items()), 60):
                pytest.fail(f"timed out waiting for {what}: {({p: rows(p)[-3:] for p in derived})}")
            polls = len(rows("40001"))
            wait_until(lambda: len(rows("40001")) >= polls + 5, what="five more cycles of plc1")
            return {p: rows(p) for p in derived}

        first = settled("the derived points computed", {"refused": (None, "BAD"), "twice": (3.0, "GOOD"),
                                                        "held": (1.5, "GOOD")})
        assert first["refused"] == [(None, "BAD")], "reported once, not at every poll"
        block.setValues(2, registers(">f", 2.0))
        before = settled("the float32's change", {"twice": (4.0, "GOOD"), "held": (2.0, "GOOD"), "step": (0.5, "GOOD")})

        block.setValues(2, registers(">f", float("nan")))
        # delta() compares with the reading before the NaN: 2.0 again, read in the cycles after the change.
        during = settled("the float32's NaN reported", {"twice": (4.0, "BAD"), "held": (2.0, "BAD"),
                                                        "step": (0.0, "BAD")})
        for p in ("twice", "held", "step"):
            assert during[p][len(before[p]):] == [during[p][-1]], f"{p} reported once, not at every poll"
        assert during["refused"] == first["refused"]

        block.setValues(2, registers(">f", 3.5))
        after = settled("the float32 a number again", {"twice": (7.0, "GOOD"), "held": (3.5, "GOOD"),
                                                       "step": (1.5, "GOOD")})
        assert after["step"][len(during["step"]):] == [(1.5, "GOOD")]
    finally:
        plc1.close()
