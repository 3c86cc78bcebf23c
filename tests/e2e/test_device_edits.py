"""Device and point edits through the real binary against pymodbus devices: a device is read and
written at its one endpoint, points added or removed keep the device's session, and a device's
schedules and data triggers go with it when it is deleted."""

import json
import sqlite3

import requests

from conftest import log_records, records
from peers import CountingProxy
from test_acquisition_faults import live_points, stream, wait_until  # noqa: F401 (stream is a fixture)
from test_codec_registers import ModbusPeer, RecordingBlock
from test_control_data_trigger import WritePeer
from test_mgmt_auth import audit_rows
from test_write_api import admin, call  # noqa: F401 (admin is a fixture)

REBUILT = "bootstrap: scheduler groups rebuilt after config reload"


def committed(reply):
    assert reply.status_code == 200, reply.text
    return reply.json()["config_version"]


def wait_applied(gw, version):
    """Until the running daemon polls with the configuration `version` committed."""
    wait_until(lambda: any(str(r["fields"].get("version")) == str(version) for r in records(gw.daemon, REBUILT)), 60,
               f"version {version} applied")


def test_a_device_is_read_and_written_at_its_one_endpoint(admin, stream):  # noqa: F811
    """Two controllers, A and C, every register of each telling them apart. Each device below is
    reached at A, in one of the shapes a point could once name C: refused when saved (API and
    CSV), moved with its device, followed again once emptied, and, held in a stored configuration,
    BAD and never read or written anywhere."""
    a_plc, c_plc = RecordingBlock([100 + i for i in range(16)]), RecordingBlock([300 + i for i in range(16)])
    a, c = ModbusPeer(a_plc), ModbusPeer(c_plc)
    try:
        at_a, at_c = f"127.0.0.1:{a.port}", f"127.0.0.1:{c.port}"
        gw, h = admin()
        gw.stop()
        # (f) A configuration an earlier build stored: device f at A, its first point naming C.
        db = sqlite3.connect(gw.data / "brenvo.db")
        db.execute("INSERT INTO devices(device_id, name, enabled, protocol, endpoint, poll_interval_ms)"
                   " VALUES ('f', 'f', 1, 'modbus-tcp', ?, 200)", (at_a,))
        for point, endpoint in (("40010", at_c), ("40009", None)):
            db.execute("INSERT INTO points(device_id, point_id, protocol, address, endpoint, frequency_ms, data_type)"
                       " VALUES ('f', ?, 'modbus-tcp', ?, ?, 200, 'uint16')", (point, endpoint or at_a, endpoint))
        db.commit()
        db.close()
        gw, h = admin(fresh=False)
        live = stream(gw, h["Authorization"].split()[1])

        def device(body):
            assert call(gw, "POST", "/api/devices", h, {"protocol": "modbus-tcp", "poll_interval_ms": 200, **body}).ok

        def point(device_id, register, **body):
            return call(gw, "POST", "/api/points", h, {"device_id": device_id, "point_id": register,
                                                       "protocol": "modbus-tcp", "data_type": "uint16", **body})

        def refused(reply):
            assert reply.status_code == 400, reply.text
            assert reply.json()["field"] == "endpoint", reply.text
            assert f'device endpoint "{at_a}"' in reply.json()["reason"], reply.text

        # (a) A point naming C under a device at A, created or edited so.
        device({"id": "a", "endpoint": at_a})
        committed(point("a", "40001"))
        refused(point("a", "40002", endpoint=at_c))
        refused(call(gw, "PUT", "/api/points/a/40001", h, {"endpoint": at_c}))
        # (b) The same row in a points CSV: the whole file is refused, naming the row.
        device({"id": "b", "endpoint": at_a})
        csv = f"device_id,point_id,protocol,endpoint,frequency_ms,push\nb,40003,modbus-tcp,,200,1\n" \
              f"b,40004,modbus-tcp,{at_c},200,1\n"
        r = call(gw, "POST", "/api/points/import", h, csv)
        assert r.status_code == 400, r.text
        assert [(e["line"], f'device endpoint "{at_a}"' in e["reason"]) for e in r.json()["errors"]] == [("3", True)]
        # (c) The point naming C as the device's first, then one that follows the device.
        device({"id": "c", "endpoint": at_a})
        refused(point("c", "40005", endpoint=at_c))
        committed(point("c", "40006"))
        # (d) A device made without an endpoint, its point at C, then the device given A.
        device({"id": "d"})
        committed(point("d", "40007", endpoint=at_c))
        wait_until(lambda: (6, 1) in c_plc.reads, 60, "device d read at C")
        version = committed(call(gw, "PUT", "/api/devices/d", h, {"endpoint": at_a}))
        shown = requests.get(gw.url("/api/points?device_id=d"), timeout=30).json()[0]
        assert (shown["address"], shown["endpoint"]) == (at_a, None)
        wait_applied(gw, version)
        read_at_c = c_plc.reads.count((6, 1))
        wait_until(lambda: a_plc.reads.count((6, 1)) >= 3, 60, "device d read at A")
        # The write goes where the view shows.
        r = call(gw, "POST", "/api/control/issue", h, {"commands": [
            {"device_id": "d", "point_id": "40007", "address": "40007", "op": "write_value", "value": 4242}]})
        assert r.status_code == 200, r.text
        assert (a_plc.values[6], c_plc.values[6], c_plc.reads.count((6, 1))) == (4242, 306, read_at_c)

        # (f) The stored point naming C: BAD, told once with both endpoints, never written.
        def quality_of(dev, register):
            return [q for _, p, q, _ in live_points(live, dev) if p == register]

        wait_until(lambda: a_plc.reads.count((8, 1)) >= 3 and quality_of("f", "40010").count("BAD") >= 3, 60,
                   "device f read at A and its point naming C BAD", lambda: quality_of("f", "40010"))
        r = call(gw, "POST", "/api/control/issue", h, {"commands": [
            {"device_id": "f", "point_id": "40010", "address": "40010", "op": "write_value", "value": 4242}]})
        assert r.status_code == 400, r.text
        assert (a_plc.values[9], c_plc.values[9]) == (109, 309)
        # Never read at either, so no value of A's was ever reported for it.
        assert (9, 1) not in a_plc.reads + c_plc.reads and set(quality_of("f", "40010")) == {"BAD"}
        told = [rec for rec in log_records(gw.daemon)
                if rec["level"] == "WARN" and rec.get("fields", {}).get("point_id") == "40010"]
        assert len(told) == 1 and at_a in told[0]["fields"]["error"] and at_c in told[0]["fields"]["error"], told
        # Its view names where it points, not the device's endpoint it is not read at.
        shown = requests.get(gw.url("/api/points?device_id=f"), timeout=30).json()
        assert [(p["point_id"], p["address"]) for p in shown] == [("40010", at_c), ("40009", at_a)]
        # (e) Its endpoint emptied, it follows the device: shown at A, read at A.
        committed(call(gw, "PUT", "/api/points/f/40010", h, {"endpoint": ""}))
        shown = requests.get(gw.url("/api/points?device_id=f"), timeout=30).json()
        assert [(p["point_id"], p["address"], p["endpoint"]) for p in shown] == [
            ("40010", at_a, None), ("40009", at_a, None)]
        wait_until(lambda: "GOOD" in quality_of("f", "40010"), 60, "the emptied point GOOD",
                   lambda: quality_of("f", "40010"))

        # Every device read its points at A only; the refused points were never read anywhere.
        for register in (0, 5, 8, 9):
            assert (register, 1) in a_plc.reads and (register, 1) not in c_plc.reads, register
        for register in (1, 2, 3, 4):
            assert (register, 1) not in a_plc.reads + c_plc.reads, register
        assert [p["point_id"] for p in requests.get(gw.url("/api/points?device_id=b"), timeout=30).json()] == []
        gw.stop()
    finally:
        a.close()
        c.close()


def test_points_added_and_removed_keep_the_device_session(admin):  # noqa: F811
    block = RecordingBlock([7] * 8)
    plc = ModbusPeer(block)
    proxy = CountingProxy(plc.port)
    try:
        gw, h = admin()
        assert call(gw, "POST", "/api/devices", h,
                    {"id": "plc", "protocol": "modbus-tcp", "endpoint": f"127.0.0.1:{proxy.port}"}).ok
        committed(call(gw, "POST", "/api/points", h, {"device_id": "plc", "point_id": "40001", "protocol": "modbus-tcp",
                                                      "data_type": "uint16"}))
        block.wait_reads(2)
        assert proxy.accepted() == 1

        def read_of(register):
            wait_until(lambda: (register, 1) in block.reads, 60, f"a read of register {register}")

        version = committed(call(gw, "POST", "/api/points", h, {"device_id": "plc", "point_id": "40002",
                                                                "protocol": "modbus-tcp", "data_type": "uint16"}))
        wait_applied(gw, version)
        read_of(1)
        committed(call(gw, "DELETE", "/api/points/plc/40002", h, {}))
        committed(call(gw, "PUT", "/api/points/plc/40001", h, {"frequency_ms": 500, "name": "Flow"}))
        version = committed(call(gw, "POST", "/api/points", h, {"device_id": "plc", "point_id": "40003",
                                                                "protocol": "modbus-tcp", "data_type": "uint16"}))
        wait_applied(gw, version)
        read_of(2)
        assert proxy.accepted() == 1
    finally:
        proxy.close()
        plc.close()


def test_a_stored_point_naming_another_endpoint_never_takes_its_device_along(admin):  # noqa: F811
    """Held in a stored configuration (an earlier build): device g reached at A through its first
    point, its second point naming C; device h at A by its own endpoint, its first point naming C.
    Emptying the endpoint of g's first point leaves g at A; deleting that point, leaving it out of a
    points file that replaces g's points or of a backup rolled back to, or clearing h's endpoint, is
    refused: none of them moves a device's one connection to C."""
    a_plc, c_plc = RecordingBlock([100 + i for i in range(16)]), RecordingBlock([300 + i for i in range(16)])
    a, c = ModbusPeer(a_plc), ModbusPeer(c_plc)
    try:
        at_a, at_c = f"127.0.0.1:{a.port}", f"127.0.0.1:{c.port}"
        gw, h = admin()
        gw.stop()
        db = sqlite3.connect(gw.data / "brenvo.db")
        for device, endpoint in (("g", None), ("h", at_a)):
            db.execute("INSERT INTO devices(device_id, name, enabled, protocol, endpoint, poll_interval_ms)"
                       " VALUES (?, ?, 1, 'modbus-tcp', ?, 200)", (device, device, endpoint))
        for device, point, endpoint in (("g", "40001", at_a), ("g", "40010", at_c), ("h", "40010", at_c),
                                        ("h", "40002", None)):
            db.execute("INSERT INTO points(device_id, point_id, protocol, address, endpoint, frequency_ms, data_type)"
                       " VALUES (?, ?, 'modbus-tcp', ?, ?, 200, 'uint16')", (device, point, endpoint or at_a, endpoint))
        db.commit()
        db.close()
        gw, h = admin(fresh=False)

        # g's points as the export writes them, and a backup of everything, each without g's first point.
        exported = call(gw, "GET", "/api/points/export?device_id=g", h)
        assert exported.status_code == 200, exported.text
        without_carrier = "".join(line for line in exported.text.splitlines(keepends=True)
                                  if not line.startswith("g,40001,"))
        assert f"g,40010,modbus-tcp,{at_c}," in without_carrier, exported.text
        backup = call(gw, "POST", "/api/settings/backups", h)
        assert backup.status_code == 200, backup.text
        kept = gw.data / backup.json()["backup"]
        doc = json.loads(kept.read_text())
        doc["points"] = [p for p in doc["points"] if (p["device_id"], p["point_id"]) != ("g", "40001")]
        kept.write_text(json.dumps(doc))
        version = gw.get("/api/settings", headers=h).json()["config_version"]

        for method, path, body in (("DELETE", "/api/points/g/40001", {}), ("PUT", "/api/devices/h", {"endpoint": ""}),
                                   ("POST", "/api/points/import?device_id=g&replace=true", without_carrier),
                                   ("POST", "/api/settings/rollback", {"backup": kept.name})):
            r = call(gw, method, path, h, body)
            assert r.status_code == 400 and r.json()["field"] == "endpoint", (path, r.text)
            assert f'from "{at_a}" to "{at_c}"' in r.json()["reason"], (path, r.text)
        assert gw.get("/api/settings", headers=h).json()["config_version"] == version
        version = committed(call(gw, "PUT", "/api/points/g/40001", h, {"endpoint": ""}))
        wait_applied(gw, version)
        shown = requests.get(gw.url("/api/points?device_id=g"), timeout=30).json()
        assert [(p["point_id"], p["address"]) for p in shown] == [("40001", at_a), ("40010", at_c)]
        read_at_c = len(c_plc.reads)
        wait_until(lambda: a_plc.reads.count((0, 1)) >= 3, 60, "device g read at A")
        # Nothing of either device was ever read at C.
        assert len(c_plc.reads) == read_at_c == 0
        gw.stop()
    finally:
        a.close()
        c.close()


def test_a_devices_schedules_and_data_triggers_go_with_it(admin):  # noqa: F811
    """press1 at one PLC with a schedule (40030 = 3030) and a data trigger (40029 = 2929): a delete
    without cascade is refused naming them, the cascade removes them and names them in its reply and
    its record, and the press1 made afterwards at another PLC, written by records of its own, gets
    none of the old records' writes."""
    old, new = WritePeer(), WritePeer()
    try:
        gw, h = admin()

        def make(at, tag):
            assert call(gw, "POST", "/api/devices", h, {"id": "press1", "protocol": "modbus-tcp",
                                                       "endpoint": f"127.0.0.1:{at.port}", "poll_interval_ms": 200}).ok
            schedule = call(gw, "POST", "/api/control/schedules", h, {
                "name": f"{tag} shift", "device_id": "press1", "address": "40030" if tag == "old" else "40032",
                "op": "write_register", "value": 3030 if tag == "old" else 3232, "every_seconds": 1})
            trigger = call(gw, "POST", "/api/control/data-triggers", h, {
                "name": f"{tag} echo", "device_id": "press1", "point_id": "40001", "op": "write_register",
                "address": "40029" if tag == "old" else "40031", "value": 2929 if tag == "old" else 3131,
                "cooldown_ms": 0})
            assert schedule.status_code == 200 and trigger.status_code == 200, (schedule.text, trigger.text)
            return ({"id": schedule.json()["id"], "name": f"{tag} shift"},
                    {"id": trigger.json()["id"], "name": f"{tag} echo"})

        schedule, trigger = make(old, "old")
        refused = call(gw, "DELETE", "/api/devices/press1", h, {})
        assert refused.status_code == 400, refused.text
        body = refused.json()
        assert (body["error"], body["field"], body["schedules"], body["data_triggers"]) == (
            "device_has_control_records", "cascade", [schedule], [trigger]), body
        assert schedule["id"] in body["message"] and trigger["id"] in body["message"], body
        assert call(gw, "GET", "/api/devices/press1", h).status_code == 200

        # Read and written at the old PLC until the cascade.
        committed(call(gw, "POST", "/api/points", h, {"device_id": "press1", "point_id": "40001",
                                                      "protocol": "modbus-tcp", "data_type": "uint16"}))
        with old._cond:
            assert old._cond.wait_for(lambda: (28, [2929]) in old.writes, 60), old.writes
        gone = call(gw, "DELETE", "/api/devices/press1?cascade=true", h, {})
        assert gone.status_code == 200, gone.text
        assert (gone.json()["deleted_points"], gone.json()["deleted_schedules"], gone.json()["deleted_data_triggers"]) \
            == (1, [schedule], [trigger]), gone.text
        [*_, (_, _, outcome, detail)] = audit_rows(gw.data, "config_change")
        assert outcome == "accepted" and schedule["id"] in detail and trigger["id"] in detail, detail
        assert [call(gw, "GET", f"/api/control/{kind}", h).json() for kind in ("schedules", "data-triggers")] == [[], []]

        # press1 again, for another machine: only its own records write to it.
        make(new, "new")
        committed(call(gw, "POST", "/api/points", h, {"device_id": "press1", "point_id": "40001",
                                                      "protocol": "modbus-tcp", "data_type": "uint16"}))
        with new._cond:
            # The schedule's run comes at a pass of the dispatcher, at most about 30 s away.
            assert new._cond.wait_for(lambda: (30, [3131]) in new.writes and (31, [3232]) in new.writes, 90), \
                new.writes
        assert {address for address, _ in new.writes} == {30, 31}, new.writes
    finally:
        old.kill()
        new.kill()


def test_a_device_keeps_its_protocol_while_schedules_or_data_triggers_write_to_it(admin):  # noqa: F811
    """A schedule or a data trigger was checked against its device's protocol when made: changing it
    is refused as it is for a device with points, naming the records, while a device without either
    changes freely."""
    gw, h = admin()
    bodies = {"schedules": {"address": "40030", "op": "write_register", "value": 3030, "every_seconds": 60},
              "data-triggers": {"point_id": "40001", "address": "40029", "op": "write_register", "value": 2929,
                                "cooldown_ms": 0}}
    # The device, what writes to it, and whether its protocol may change.
    cases = [("bare", (), True), ("scheduled", ("schedules",), False), ("triggered", ("data-triggers",), False),
             ("both", ("schedules", "data-triggers"), False)]
    for device, kinds, _ in cases:
        committed(call(gw, "POST", "/api/devices", h, {"id": device, "protocol": "modbus-tcp",
                                                       "endpoint": "127.0.0.1:1"}))
        for kind in kinds:
            made = call(gw, "POST", f"/api/control/{kind}", h, {"name": f"{device} {kind}", "device_id": device,
                                                                 **bodies[kind]})
            assert made.status_code == 200, made.text
    ids = {(r["device_id"], kind): r["id"] for kind in bodies for r in call(gw, "GET", f"/api/control/{kind}", h).json()}
    for device, kinds, free in cases:
        r = call(gw, "PUT", f"/api/devices/{device}", h, {"protocol": "s7", "endpoint": "127.0.0.1:102"})
        protocol = call(gw, "GET", f"/api/devices/{device}", h).json()["protocol"]
        if free:
            assert (r.status_code, protocol) == (200, "s7"), r.text
            continue
        assert (r.status_code, r.json().get("field"), protocol) == (400, "protocol", "modbus-tcp"), (device, r.text)
        assert r.json()["allowed"] == "modbus-tcp (the protocol they write with); delete them first to change it"
        assert all(ids[(device, kind)] in r.json()["reason"] for kind in kinds), r.text
