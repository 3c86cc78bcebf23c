"""What a section's validator refuses, every route that saves it refuses alike, through the real
daemon: an MQTT device's password holding NUL (its client would send it cut), an outlet's user name
no MQTT packet carries (given without a password too), and a point whose device no section holds
(it would make that device). Create, update, rollback and restore each refuse the record whole and
change nothing."""

import copy
import json
import sqlite3

import pytest

from test_config_rollback import admin, call, rollback, stored  # noqa: F401  (admin is a fixture)

LONG_NAME = "u" * 65536


def named(records, key, value):
    return next(r for r in records if r[key] == value)


def outlets_row(db, edit):
    [(data,)] = db.execute("SELECT data FROM config WHERE section='outlets'").fetchall()
    outlets = json.loads(data)
    edit(outlets)
    db.execute("UPDATE config SET data=? WHERE section='outlets'", (json.dumps(outlets),))


def set_custom(db, device_id, custom):
    db.execute("UPDATE devices SET custom_json=? WHERE device_id=?", (json.dumps(custom), device_id))


MQTT_DEVICE = {"id": "m1", "protocol": "mqtt", "endpoint": "tcp://127.0.0.1:1",
               "custom": {"json_path": "$.v", "username": "dev", "password": "fine"}}
NUL_CUSTOM = {"json_path": "$.v", "username": "dev", "password": "se\u0000cret"}
GHOST_POINT = ("INSERT INTO points(device_id, point_id, protocol, address, frequency_ms, data_type)"
               " VALUES ('ghost', '40001', 'modbus-tcp', '127.0.0.1:1', 1000, 'uint16')")

# One row per refused value: the create and update requests that give it (None where no such route
# takes it), its edit of a configuration backup (rolled back to) and of a database backup (restored),
# and the field and record the refusal names.
FIELDS = [
    ("an MQTT device password holding NUL",
     ("/api/devices", {**MQTT_DEVICE, "id": "m2", "custom": NUL_CUSTOM}),
     ("/api/devices/m1", {"custom": NUL_CUSTOM}),
     lambda doc: named(doc["devices"], "device_id", "m1").update(custom=NUL_CUSTOM),
     lambda db: set_custom(db, "m1", NUL_CUSTOM),
     "custom", 'device "m1"'),
    ("an outlet user name of 65,536 bytes without a password",
     ("/api/forwarders", {"name": "o2", "broker": "mqtt://127.0.0.1:1", "username": LONG_NAME}),
     ("/api/forwarders/o1", {"username": LONG_NAME}),
     lambda doc: named(doc["outlets"], "name", "o1").update(username=LONG_NAME),
     lambda db: outlets_row(db, lambda outlets: named(outlets, "name", "o1").update(username=LONG_NAME)),
     "username", 'outlet "o1"'),
    ("a point whose device no section holds", None, None,
     lambda doc: doc["points"].append({**named(doc["points"], "point_id", "40001"), "device_id": "ghost"}),
     lambda db: db.execute(GHOST_POINT),
     "device_id", 'point "ghost/40001"'),
]


@pytest.mark.parametrize("what,create,update,backup_edit,db_edit,field,record", FIELDS, ids=[f[0] for f in FIELDS])
def test_every_route_refuses_what_the_section_refuses(admin, what, create, update, backup_edit, db_edit,  # noqa: F811
                                                       field, record):
    gw, h, folder = admin
    for method, path, body in [
        ("POST", "/api/devices", MQTT_DEVICE),
        ("POST", "/api/devices", {"id": "d1", "protocol": "modbus-tcp", "endpoint": "127.0.0.1:1"}),
        ("POST", "/api/points", {"device_id": "d1", "point_id": "40001", "protocol": "modbus-tcp",
                                 "data_type": "uint16"}),
        ("POST", "/api/forwarders", {"name": "o1", "broker": "mqtt://127.0.0.1:1"}),
    ]:
        r = call(gw, method, path, h, body)
        assert r.ok, (path, r.text)

    def version():
        return gw.get("/api/settings", headers=h).json()["config_version"]

    for route in (create, update):
        if route is None:
            continue
        path, body = route
        before, dump = version(), stored(gw.data)
        r = call(gw, "POST" if route is create else "PUT", path, h, body)
        assert (r.status_code, r.json().get("field")) == (400, field), (path, r.text)
        assert (version(), stored(gw.data)) == (before, dump), path

    base = json.loads((folder / call(gw, "POST", "/api/settings/backups", h).json()["backup"]).read_text())
    doc = copy.deepcopy(base)
    backup_edit(doc)
    name = "config.toml.20200101-000001-000.bak"
    (folder / name).write_text(json.dumps(doc))
    before, dump = version(), stored(gw.data)
    r = rollback(gw, h, name)
    assert (r.status_code, r.json().get("field")) == (400, field), r.text
    assert r.json()["reason"].startswith(f'{record} in backup "{name}": '), r.text
    assert (version(), stored(gw.data)) == (before, dump)

    made = call(gw, "POST", "/api/system/backup", h).json()["backup_id"]
    db = sqlite3.connect(folder / "backups" / str(made) / "brenvo.db")
    try:
        db_edit(db)
        db.commit()
    finally:
        db.close()
    r = call(gw, "POST", "/api/system/restore", h, {"backup_id": made})
    assert r.status_code == 422, r.text
    assert r.json()["error"].startswith(f"backup {made} cannot be restored: brenvo.db: {record}: {field}: "), r.text
    assert not (folder / "restore.staged").exists()
