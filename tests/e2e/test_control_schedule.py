"""Control schedules through the real daemon: a schedule seeded due in brenvo.db is written once to
a pymodbus device by the dispatcher's first pass, and its row records the run and plans the next;
a schedule's reply names the pass its run comes at; a schedule switched off (made so, changed so, or
by its enable route) writes nothing while others run; a body naming a member its route does not take
is refused and changes nothing; schedule and control-MQTT settings saves wait for another writer of
brenvo.db rather than fail; schedules and data triggers of a device the configuration no longer has
are removed at the start."""

import json
import sqlite3
import threading
import time
from contextlib import contextmanager

import pytest

from peers import add_modbus_device
from conftest import records
from test_control_api import call, gateway, history_rows  # noqa: F401  (fixture)
from test_control_mqtt import TARGET, JSON_LOGS, ModbusPeer, wait_until

HOUR_NS = 3600 * 1_000_000_000


@pytest.fixture
def peer():
    p = ModbusPeer()
    yield p
    p.close()


def schedule_row(data, schedule_id):
    db = sqlite3.connect(data / "brenvo.db")
    db.row_factory = sqlite3.Row
    try:
        row = db.execute("SELECT * FROM control_schedule WHERE id = ?", (schedule_id,)).fetchone()
    finally:
        db.close()
    return dict(row) if row else None


def test_due_schedule_is_written_once_and_its_row_records_the_run(run_daemon, tmp_path, peer):
    data = tmp_path / "data"
    first = run_daemon()
    first.wait_for("bootstrap: daemon running")
    assert first.stop() == 0

    planned = time.time_ns() - 5_000_000_000
    db = sqlite3.connect(data / "brenvo.db")
    add_modbus_device(db, "plc", f"127.0.0.1:{peer.port}")
    db.execute(
        "INSERT INTO control_schedule (id, name, enabled, device_id, point_id, address, op, value, every_seconds,"
        " next_run_at_ns, last_run_at_ns, last_outcome, last_detail, created_at_ns, updated_at_ns)"
        " VALUES ('sch-due', 'pump', 1, 'plc', NULL, ?, 'write_register', '258', 3600, ?, NULL, NULL, NULL, ?, ?)",
        (TARGET, planned, planned - HOUR_NS, planned - HOUR_NS),
    )
    db.commit()
    db.close()

    d = run_daemon(env=JSON_LOGS)
    d.wait_for("bootstrap: daemon running")
    assert wait_until(lambda: (schedule_row(data, "sch-due") or {}).get("last_outcome") is not None, 60), d.output()
    row = schedule_row(data, "sch-due")
    assert row["last_outcome"] == "ok", row
    assert row["last_detail"] == "dispatched"
    assert row["next_run_at_ns"] == row["last_run_at_ns"] + HOUR_NS
    assert row["last_run_at_ns"] >= planned
    assert peer.register(TARGET) == 0x0102
    assert peer.context.write_count(int(TARGET) - 40001) == 1

    # The start-up names the store it opened.
    opened = [json.loads(line) for line in d.stdout if "bootstrap: control schedule store opened" in line]
    assert opened and opened[0]["fields"]["backend"] == "sqlite"

    assert d.stop() == 0


@contextmanager
def brenvo_db_held(data, seconds=1.5):
    """Another writer of brenvo.db (an offline-queue flush, a database backup) holding its write lock
    for a moment while the body runs."""
    held = threading.Event()

    def hold():
        db = sqlite3.connect(data / "brenvo.db", timeout=30, isolation_level=None)
        try:
            db.execute("BEGIN IMMEDIATE")
            held.set()
            time.sleep(seconds)
            db.execute("COMMIT")
        finally:
            db.close()

    holder = threading.Thread(target=hold)
    holder.start()
    try:
        assert held.wait(30), "the database's write lock was not taken"
        yield
    finally:
        holder.join(60)


def test_settings_and_schedule_saves_wait_for_another_writer_of_the_database(gateway):  # noqa: F811
    gw = gateway
    schedule = {"name": "pump", "device_id": "plc", "address": TARGET, "op": "write_register", "value": 1,
                "every_seconds": 3600}
    with brenvo_db_held(gw.data):
        r = call(gw, "POST", "/api/control/mqtt/config", {"enabled": False, "broker_url": "tcp://127.0.0.1:1004"})
    assert r.status_code == 200, r.text
    assert call(gw, "GET", "/api/control/mqtt/config").json()["config"]["broker_url"] == "tcp://127.0.0.1:1004"
    with brenvo_db_held(gw.data):
        created = call(gw, "POST", "/api/control/schedules", schedule)
    assert created.status_code == 200, created.text
    path = f"/api/control/schedules/{created.json()['id']}"
    for method, body, check in [
        ("PUT", {**schedule, "name": "pump 2"}, lambda r: r.json()["name"] == "pump 2"),
        ("DELETE", None, lambda r: call(gw, "GET", path).status_code == 404),
    ]:
        with brenvo_db_held(gw.data):
            r = call(gw, method, path, body)
        assert r.status_code == 200 and check(r), (method, r.text)


def test_a_schedule_says_when_its_run_comes(gateway, peer):  # noqa: F811
    """A pass every 30 s: a schedule of every second runs at the first pass a second after it was
    made, and every 30 s after; its reply and its view name that pass, not a second from now."""
    gw = gateway
    made = call(gw, "POST", "/api/control/schedules", {"name": "fast", "device_id": "plc", "address": TARGET,
                                                       "op": "write_register", "value": 5, "every_seconds": 1})
    assert made.status_code == 200, made.text
    planned, created = int(made.json()["next_run_at_ns"]), int(made.json()["created_at_ns"])
    assert planned >= created + 1_000_000_000
    path = f"/api/control/schedules/{made.json()['id']}"
    assert wait_until(lambda: call(gw, "GET", path).json()["last_run_at_ns"] is not None, 90), gw.daemon.output()
    ran = call(gw, "GET", path).json()
    assert ran["last_outcome"] == "ok" and peer.register(TARGET) == 5, ran
    # Run at the pass named: not before it, and not a pass later.
    assert 0 <= int(ran["last_run_at_ns"]) - planned < 30 * 10**9, (ran, planned)
    assert int(ran["next_run_at_ns"]) - int(ran["last_run_at_ns"]) == 30 * 10**9, ran


def test_a_schedule_switched_off_writes_nothing_while_another_runs(gateway, peer):  # noqa: F811
    """Three schedules switched off three ways, beside one left on: over two passes the one left on
    writes at each, the others never; one switched on again plans its run from then."""
    gw = gateway

    def schedule(register, **extra):
        return {"name": register, "device_id": "plc", "address": register, "op": "write_register", "value": 11,
                "every_seconds": 1, **extra}

    witness = call(gw, "POST", "/api/control/schedules", schedule("40020"))
    assert witness.status_code == 200, witness.text
    made_off = call(gw, "POST", "/api/control/schedules", schedule("40021", enabled=False))
    put_off = call(gw, "POST", "/api/control/schedules", schedule("40022"))
    route_off = call(gw, "POST", "/api/control/schedules", schedule("40023"))
    assert made_off.status_code == put_off.status_code == route_off.status_code == 200
    assert made_off.json()["enabled"] is False and put_off.json()["enabled"] is True
    changed = call(gw, "PUT", f"/api/control/schedules/{put_off.json()['id']}", schedule("40022", enabled=False))
    assert changed.status_code == 200 and changed.json()["enabled"] is False, changed.text
    switched = call(gw, "POST", f"/api/control/schedules/{route_off.json()['id']}/enable", {"enabled": False})
    assert (switched.status_code, switched.json()) == (200, {"ok": True})

    # Passes are 30 s apart: the one left on writes at the next two.
    assert wait_until(lambda: peer.context.write_count(20 - 1) >= 2, 120), gw.daemon.output()
    off = [made_off.json()["id"], put_off.json()["id"], route_off.json()["id"]]
    for sid, register in zip(off, ("40021", "40022", "40023")):
        view = call(gw, "GET", f"/api/control/schedules/{sid}").json()
        assert view["enabled"] is False and view["last_run_at_ns"] is None, view
        assert peer.context.write_count(int(register) - 40001) == 0, register

    before = time.time_ns()
    on = call(gw, "POST", f"/api/control/schedules/{off[2]}/enable", {"enabled": True})
    assert on.status_code == 200, on.text
    view = call(gw, "GET", f"/api/control/schedules/{off[2]}").json()
    assert view["enabled"] is True and int(view["next_run_at_ns"]) >= before + 1_000_000_000, view


TRIGGER = {"name": "echo", "device_id": "plc", "point_id": "40001", "op": "write_register", "address": "40030",
           "value": 30, "cooldown_ms": 0}
SCHEDULE = {"name": "pump", "device_id": "plc", "address": "40031", "op": "write_register", "value": 31,
            "every_seconds": 1}
# (route, body): a change naming a member its route does not take, beside the members it does.
MISSPELT = [
    ("PUT /api/control/schedules/{sid}", {**SCHEDULE, "enable": True}, "enable"),
    ("POST /api/control/schedules/{sid}/enable", {"enabled": True, "schedule": "pump"}, "schedule"),
    ("PUT /api/control/data-triggers/{tid}", {**TRIGGER, "enable": False}, "enable"),
    ("POST /api/control/data-triggers/{tid}/enable", {"enabled": True, "cooldown": 10}, "cooldown"),
]


def test_a_change_naming_a_member_its_route_does_not_take_is_refused_and_changes_nothing(gateway, peer):  # noqa: F811
    """A disabled trigger and a disabled schedule: every change naming a member its route does not
    take is refused naming it, and both stay off and write nothing while their point is read."""
    gw = gateway
    trigger = call(gw, "POST", "/api/control/data-triggers", {**TRIGGER, "enabled": False})
    schedule = call(gw, "POST", "/api/control/schedules", {**SCHEDULE, "enabled": False})
    assert trigger.status_code == schedule.status_code == 200, (trigger.text, schedule.text)
    ids = {"tid": trigger.json()["id"], "sid": schedule.json()["id"]}
    for route, body, member in MISSPELT:
        method, path = route.split(" ")
        r = call(gw, method, path.format(**ids), body)
        assert r.status_code == 400, (route, r.text)
        assert r.json()["error"] == "validation_failed" and f'"{member}"' in r.json()["reason"], (route, r.json())
    assert call(gw, "GET", f"/api/control/data-triggers/{ids['tid']}").json() == trigger.json()
    assert call(gw, "GET", f"/api/control/schedules/{ids['sid']}").json() == schedule.json()
    # Each sample of plc/40001 would fire the trigger were it on.
    rows = history_rows(gw, "plc")
    assert wait_until(lambda: history_rows(gw, "plc") >= rows + 3, 60), gw.daemon.output()
    assert peer.context.write_count(30 - 1) == 0


def test_records_of_a_device_no_longer_configured_are_removed_at_the_start(run_daemon, tmp_path, peer):
    """Rows an earlier build left for a device it deleted would act on the next device made under
    that id: the start removes them, naming them, and keeps those of devices still there."""
    data = tmp_path / "data"
    first = run_daemon()
    first.wait_for("bootstrap: daemon running")
    assert first.stop() == 0
    db = sqlite3.connect(data / "brenvo.db")
    add_modbus_device(db, "plc", f"127.0.0.1:{peer.port}")
    later = time.time_ns() + HOUR_NS
    for sid, device in (("sch-kept", "plc"), ("sch-orphan", "press1")):
        db.execute(
            "INSERT INTO control_schedule (id, name, enabled, device_id, point_id, address, op, value, every_seconds,"
            " next_run_at_ns, created_at_ns, updated_at_ns) VALUES (?, ?, 1, ?, NULL, '40030', 'write_register', '3030',"
            " 3600, ?, 1, 1)", (sid, sid, device, later))
    for tid, device in (("cdt-kept", "plc"), ("cdt-orphan", "press1")):
        db.execute(
            "INSERT INTO control_data_trigger (id, name, enabled, device_id, point_id, op, address, value, cooldown_ms,"
            " created_at_ns, updated_at_ns) VALUES (?, ?, 1, ?, '40001', 'write_register', '40029', '2929', 3600000, 1,"
            " 1)", (tid, tid, device))
    db.commit()
    db.close()

    d = run_daemon(env=JSON_LOGS)
    d.wait_for("bootstrap: daemon running")
    with sqlite3.connect(data / "brenvo.db") as db:
        assert [row for t in ("control_schedule", "control_data_trigger")
                for row in db.execute(f"SELECT id FROM {t} ORDER BY id")] == [("sch-kept",), ("cdt-kept",)]
    [removed] = records(d, "control: schedules and data triggers of devices no longer configured removed")
    named = removed["fields"]["removed"]
    assert removed["level"] == "WARN" and "press1" in named and "sch-orphan" in named and "cdt-orphan" in named, removed
    assert "kept" not in named, removed
    assert d.stop() == 0
