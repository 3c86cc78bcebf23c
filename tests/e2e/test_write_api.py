"""Device, point, group and settings writes through the real binary: refusals that change nothing,
commits one version apart (also when 20 arrive at once), a save that fails, and a device made
through the API that is polled, and still there and polled after a restart."""

import concurrent.futures
import json
import re
import sqlite3
import time

import pytest
import requests

from brokers import wait_until
from conftest import free_port, records
from test_codec_registers import ModbusPeer, RecordingBlock
from test_mgmt_auth import JSON_LOGS, Gateway, audit_rows, bearer, mint, wait_serving


@pytest.fixture
def admin(run_daemon, tmp_path):
    """Starts a daemon (again on the same data directory when called again) with an administrator."""

    def start(fresh=True):
        port = free_port()
        d = run_daemon("--bind", f"127.0.0.1:{port}", env=JSON_LOGS, with_bind=False)
        d.wait_for("bootstrap: daemon running")
        wait_serving(port)
        gw = Gateway(d, port, tmp_path / "data")
        if fresh:
            assert gw.bootstrap().status_code == 200
        login = gw.login()
        assert login.status_code == 200, login.text
        return gw, bearer(login.json()["token"])

    return start


def call(gw, method, path, headers, body=None):
    """`body`: a text is sent as it is, anything else as JSON, None sends no body."""
    kw = {"data": body.encode()} if isinstance(body, str) else ({} if body is None else {"json": body})
    return requests.request(method, gw.url(path), headers=headers, timeout=60, **kw)


def add_watcher(gw, h):
    """An ops account whose tokens the tests mint with the permissions they need."""
    r = call(gw, "POST", "/api/accounts", h, {"account": "watcher", "role": "ops", "password": "12345678"})
    assert r.status_code == 200, r.text


def config_dump(data):
    """Every row of brenvo.db but the audit log, which is meant to grow."""
    db = sqlite3.connect(data / "brenvo.db")
    try:
        return [line for line in db.iterdump() if '"audit_log"' not in line and '"audit_meta"' not in line]
    finally:
        db.close()


def version(gw, headers):
    return gw.get("/api/settings", headers=headers).json()["config_version"]


def vf(field, reason, allowed):
    return {"allowed": allowed, "error": "validation_failed", "field": field, "reason": reason}


PROTOCOLS = "modbus-tcp | modbus-rtu | opcua | s7 | mc | fins | ethernet-ip | ads | http | mqtt"
SETTINGS_FILE = "cache database file name (relative to data_dir)"
GROUPS = "allowed groups: basic | storage | security | oem"
CREATE_BODY = ("object {id: string, name?: string, protocol: string, enabled?: boolean, group_id?: string, "
               "endpoint?: string, custom?: object of string values, poll_interval_ms?: integer}")
EOF_READING = "malformed JSON: EOF while parsing a value at line 1 column 0"

# Request, status and exact reply of every refusal; none of them may change anything.
BAD_INPUT = [
    ("POST", "/api/devices", "", 400, vf("body", EOF_READING, CREATE_BODY)),
    ("POST", "/api/devices", '{"id":"a","id":"b","protocol":"s7"}', 400,
     vf("body", "malformed JSON: duplicate field `id` at line 1 column 14", CREATE_BODY)),
    ("POST", "/api/devices", "5", 400,
     vf("body", "malformed JSON: invalid type: integer `5`, expected struct DeviceCreateBody at line 1 column 1", CREATE_BODY)),
    ("POST", "/api/devices", {"id": "a", "protocol": "Modbus-TCP"}, 400,
     vf("protocol", 'unknown protocol "Modbus-TCP"', PROTOCOLS)),
    ("POST", "/api/devices", {"id": "a", "protocol": "modbus-tcp", "endpoint": "40001"}, 400,
     vf("endpoint", 'endpoint "40001" looks like a register address (e.g. 40001); in V1 the device access endpoint goes '
        "in `endpoint` (host:port) and the register goes in `point_id`",
        "device access endpoint (host:port) for `endpoint`; register number for `point_id`")),
    ("POST", "/api/devices", '{"id":"a","protocol":"modbus-tcp","custom":{"unit_id":1}}', 400,
     vf("custom", "malformed JSON: member `custom.unit_id`: invalid type: integer `1`, expected a string at line 1 "
        "column 55", CREATE_BODY)),
    # An endpoint its protocol's driver cannot read: refused when saved, with the form it takes.
    ("POST", "/api/devices", {"id": "a", "protocol": "opcua", "endpoint": "127.0.0.1:4840"}, 400,
     vf("endpoint", "endpoint lacks the scheme opc.tcp:// that protocol opcua takes",
        "opc.tcp://host[:port][/path], e.g. opc.tcp://192.168.1.30:4840")),
    ("PUT", "/api/devices/plc-1", {"endpoint": "tcp://127.0.0.1:502"}, 400,
     vf("endpoint", 'endpoint scheme "tcp://" is not one protocol modbus-tcp takes',
        "host[:port] (an IPv6 address in brackets: [fd00::10]:502)")),
    ("POST", "/api/devices", {"id": "a", "protocol": "s7", "poll_interval_ms": 0}, 400,
     vf("poll_interval_ms", "0ms is below the minimum poll interval", ">= 100 (ms)")),
    ("POST", "/api/devices", {"id": "plc-1", "protocol": "s7"}, 400,
     vf("id", 'device "plc-1" already exists', "unique device id")),
    ("PUT", "/api/devices/nope", {"name": "n"}, 404, {"error": "not_found", "message": 'device "nope" not found'}),
    ("POST", "/api/points", {"device_id": "plc-1", "point_id": "40009", "protocol": "modbus-tcp", "frequency_ms": 99}, 400,
     vf("frequency_ms", "99ms is below the minimum collection frequency", ">= 100 (ms)")),
    ("POST", "/api/points", {"device_id": "plc-1", "point_id": "40009", "protocol": "modbus-tcp", "frequency_ms": True},
     400, vf("frequency_ms", "must be number or string, got true", "integer >= 100 (ms); number or string")),
    ("POST", "/api/points", {"device_id": "plc-1", "point_id": "40001", "protocol": "modbus-tcp"}, 400,
     vf("point_id", 'point "40001" already exists on device "plc-1"', "unique point id within the device")),
    ("PUT", "/api/points/plc-1/40001", {"sim_enabled": True, "sim_min": 200}, 400,
     vf("sim_min", "sim_min 200 > sim_max 100", "sim_min <= sim_max")),
    ("PUT", "/api/points/plc-1/40001", {"point_id": "flow"}, 400, None),
    ("DELETE", "/api/devices/plc-1", None, 400,
     vf("body", EOF_READING, "object {reason?, note?, confirm?} (all optional)")),
    ("DELETE", "/api/devices/plc-1", {}, 400, {
        "allowed": "true | false (default false)", "error": "device_has_points", "field": "cascade",
        "hint": "pass ?cascade=true to delete the device together with all its points",
        "message": 'device "plc-1" still has 1 point(s); deletion refused (fail-closed)'}),
    ("PUT", "/api/groups/default", {"name": "x"}, 400,
     vf("id", 'the default group "default" cannot be renamed',
        "default group is fixed; rename one of the user-defined groups instead")),
    ("DELETE", "/api/groups/line-a", {}, 400,
     vf("confirm", "deleting a group requires explicit confirmation", "true (boolean); passing confirm=false is refused")),
    ("PUT", "/api/settings", {}, 400,
     vf("body", "no setting groups provided", "at least one of: basic | storage | security | oem")),
    ("PUT", "/api/settings", {"network": {}}, 400,
     vf("body.network", "network outlets are managed via /api/outlets and dedicated forwarder endpoints", GROUPS)),
    ("PUT", "/api/settings", {"Basic": {}}, 400, vf("body.Basic", 'unknown settings group "Basic"', GROUPS)),
    ("PUT", "/api/settings", {"oem": {"brand_name": "中" * 65}}, 400,
     vf("oem.brand_name", "must be at most 64 characters, got 65", "string (<= 64 chars), empty allowed")),
    ("PUT", "/api/settings", {"oem": {"brand_color": "#17C3B"}}, 400,
     vf("oem.brand_color", "must be empty or a #RRGGBB hex color", '"" | "#17C3B2"')),
    ("PUT", "/api/settings", {"storage": {"sqlite_path": "../x"}}, 400,
     vf("storage.sqlite_path", "sqlite_path must be a file name inside data_dir", SETTINGS_FILE)),
    ("PUT", "/api/settings", {"storage": {"sqlite_path": "/etc/x"}}, 400,
     vf("storage.sqlite_path", "sqlite_path must be a file name inside data_dir", SETTINGS_FILE)),
]


def test_bad_input_is_refused_exactly_and_changes_nothing(admin):
    gw, h = admin()
    assert call(gw, "POST", "/api/devices", h, {"id": "plc-1", "protocol": "modbus-tcp", "endpoint": "127.0.0.1:9"}).ok
    assert call(gw, "POST", "/api/points", h, {"device_id": "plc-1", "point_id": "40001", "protocol": "modbus-tcp"}).ok
    assert call(gw, "POST", "/api/groups", h, {"id": "line-a", "name": "Line A"}).ok
    add_watcher(gw, h)
    before = (version(gw, h), config_dump(gw.data), gw.get("/api/groups").json())
    audited = len(audit_rows(gw.data))

    for method, path, body, status, reply in BAD_INPUT:
        r = call(gw, method, path, h, body)
        assert r.status_code == status, (method, path, body, r.text)
        if reply is not None:
            assert r.json() == reply, (method, path, body)
    renamed = call(gw, "PUT", "/api/points/plc-1/40001", h, {"point_id": "flow"}).json()
    assert renamed["field"] == "point_id" and renamed["reason"].startswith("ProtocolError: invalid point address flow: ")

    # A caller without the permission is refused before the body is looked at, and recorded.
    ops = bearer(mint(gw.key(), sub="watcher", role="ops", perms=["device.view"]))
    denied = call(gw, "POST", "/api/devices", ops, "not json")
    assert denied.json() == {"error": "forbidden", "message": 'role "ops" is not granted "device.write"'}

    assert (version(gw, h), config_dump(gw.data), gw.get("/api/groups").json()) == before
    rows = audit_rows(gw.data)[audited:]
    assert len(rows) == len(BAD_INPUT) + 2
    assert {(actor, event, outcome) for actor, event, outcome, _ in rows[:-1]} == {("admin", "config_change", "bad_request")}
    assert rows[-1] == ("watcher", "authz_failed", "denied",
                        'device_create: Forbidden: role "ops" is not granted "device.write"')
    assert ("admin", "config_change", "bad_request", 'settings_write: rejected settings group "network": network outlets '
            "are managed via /api/outlets and dedicated forwarder endpoints") in rows


# Ids and names one character past their bound (256 characters, Chinese ones too), on the routes that
# make them: (method, path, body, field; None for the control routes, which answer with a message).
PAST = 257
OVERLONG = [
    ("POST", "/api/devices", {"id": "d" * PAST, "protocol": "modbus-tcp", "endpoint": "127.0.0.1:9"}, "id"),
    ("POST", "/api/devices", {"id": "d2", "name": "名" * PAST, "protocol": "modbus-tcp", "endpoint": "127.0.0.1:9"},
     "name"),
    ("PUT", "/api/devices/plc-1", {"name": "n" * PAST}, "name"),
    ("POST", "/api/points", {"device_id": "ua", "point_id": "ns=1;s=" + "t" * (PAST - 7), "protocol": "opcua"},
     "point_id"),
    ("PUT", "/api/points/plc-1/40001", {"name": "n" * PAST}, "name"),
    ("PUT", "/api/points/plc-1/40001", {"target_key": "k" * PAST}, "target_key"),
    ("POST", "/api/accounts", {"account": "a" * PAST, "role": "ops", "password": "12345678"}, "account"),
    ("POST", "/api/roles", {"name": "r" * PAST, "permissions": ["device.view"]}, "name"),
    ("PUT", "/api/alerts/rules/a1", {"name": "n" * PAST}, "name"),
    ("PUT", "/api/settings", {"basic": {"gateway_id": "g" * PAST}}, "basic.gateway_id"),
    ("POST", "/api/control/schedules", {"name": "s" * PAST, "device_id": "plc-1", "address": "40010",
                                        "op": "write_register", "value": 1, "every_seconds": 60}, None),
    ("POST", "/api/control/data-triggers", {"name": "t" * PAST, "device_id": "plc-1", "point_id": "40001",
                                            "op": "write_register", "address": "40001", "value": 1}, None),
]
TOO_LONG = f"is {PAST} characters long; at most 256 are allowed"


def test_ids_and_names_past_their_bound_are_refused_on_every_route_that_makes_them(admin, tmp_path):
    gw, h = admin()
    for path, body in [("/api/devices", {"id": "plc-1", "protocol": "modbus-tcp", "endpoint": "127.0.0.1:9"}),
                       ("/api/points", {"device_id": "plc-1", "point_id": "40001", "protocol": "modbus-tcp"}),
                       ("/api/devices", {"id": "ua", "protocol": "opcua", "endpoint": "opc.tcp://127.0.0.1:9"})]:
        assert call(gw, "POST", path, h, body).ok
    alarm = {"id": "a1", "name": "hot", "condition": "[40001] > 80", "level": "major", "target": "plc-1"}
    assert call(gw, "PUT", "/api/alerts/rules", h, {"rules": [alarm]}).ok
    before = (version(gw, h), config_dump(gw.data))

    for method, path, body, field in OVERLONG:
        r = call(gw, method, path, h, body)
        assert r.status_code == 400, (method, path, field, r.text)
        if field is None:
            assert r.json()["error"] == "bad_request" and TOO_LONG in r.json()["message"], (path, r.text)
        else:
            assert (r.json()["field"], r.json()["allowed"].count("at most 256 characters")) == (field, 1), r.text
            assert TOO_LONG in r.json()["reason"] and len(r.content) < 1024, (path, field, r.text)
    # The points file: a row's point id, and a name past its bound.
    header = "device_id,point_id,protocol,endpoint,frequency_ms,push,name"
    r = call(gw, "POST", "/api/points/import", h, f"{header}\nua,ns=1;s={'t' * 250},opcua,,1000,1,\n")
    assert r.status_code == 400 and TOO_LONG in r.json()["errors"][0]["reason"], r.text
    r = call(gw, "POST", "/api/points/import", h, f"{header}\nua,ns=1;i=5,opcua,,1000,1,{'名' * PAST}\n")
    assert r.status_code == 400 and TOO_LONG in r.json()["errors"][0]["reason"], r.text
    assert (version(gw, h), config_dump(gw.data)) == before
    assert [o for _, _, o, _ in audit_rows(gw.data)[-3:]] == ["bad_request"] * 3

    # At the bound: taken.
    at = call(gw, "POST", "/api/devices", h, {"id": "d" * 256, "name": "名" * 256, "protocol": "modbus-tcp",
                                             "endpoint": "127.0.0.1:9"})
    assert at.status_code == 200, at.text

    # A rollback to a backup holding one is refused whole, naming where in the backup it is.
    made = call(gw, "POST", "/api/settings/backups", h).json()["backup"]
    (kept,) = tmp_path.rglob(made)
    doc = json.loads(kept.read_text())
    doc["devices"][0]["name"] = "名" * PAST
    edited = kept.with_name(kept.name.replace(".manual", ""))
    edited = edited.with_name(re.sub(r"\d{8}-\d{6}-\d{3}", "20200101-000000-000", edited.name))
    edited.write_text(json.dumps(doc))
    before = (version(gw, h), config_dump(gw.data))
    r = call(gw, "POST", "/api/settings/rollback", h, {"backup": edited.name})
    assert (r.status_code, r.json()["field"]) == (400, "devices.name"), r.text
    assert TOO_LONG in r.json()["reason"] and edited.name in r.json()["reason"], r.text
    assert (version(gw, h), config_dump(gw.data)) == before
    gw.stop()

    # One an earlier build stored stays, and writes beside it are taken.
    db = sqlite3.connect(gw.data / "brenvo.db")
    db.execute("UPDATE devices SET name = ? WHERE device_id = 'plc-1'", ("n" * 300,))
    db.commit()
    db.close()
    gw, h = admin(fresh=False)
    assert call(gw, "PUT", "/api/devices/plc-1", h, {"enabled": False}).status_code == 200
    assert call(gw, "POST", "/api/devices", h, {"id": "d3", "protocol": "modbus-tcp", "endpoint": "127.0.0.1:9"}).ok
    assert call(gw, "PUT", "/api/devices/plc-1", h, {"name": "n" * 301}).status_code == 400
    # A database backup taken while it was in force puts it back only while it still is.
    made = call(gw, "POST", "/api/system/backup", h)
    assert made.status_code == 200, made.text
    assert call(gw, "PUT", "/api/devices/plc-1", h, {"name": "boiler"}).status_code == 200
    r = call(gw, "POST", "/api/system/restore", h, {"backup_id": made.json()["backup_id"]})
    assert r.status_code == 422 and "brenvo.db: devices.name: device name" in r.json()["error"], r.text
    assert "is 300 characters long; at most 256 are allowed" in r.json()["error"], r.text
    assert not (gw.data / "restore.staged").exists()


# What the acquisition could never run: refused at the write, naming the field, never saved.
UNRUNNABLE = [
    ("POST", "/api/points", {"point_id": "40002", "data_type": "float16"}, "data_type"),
    ("POST", "/api/points", {"point_id": "40002", "byte_order": "WXYZ"}, "byte_order"),
    ("POST", "/api/points", {"point_id": "40002", "point_type": "virtual"}, "point_type"),
    ("POST", "/api/points", {"point_id": "40002", "formula": "bogus((("}, "formula"),
    ("POST", "/api/points", {"point_id": "40002", "formula": "x / 10"}, "formula"),
    ("POST", "/api/points", {"point_id": "ns=1;s=a\0b", "protocol": "opcua"}, "point_id"),
    ("POST", "/api/points", {"point_id": "tag\x07", "protocol": "opcua"}, "point_id"),
    ("PUT", "/api/points/plc-1/40001", {"data_type": "float16"}, "data_type"),
    ("PUT", "/api/points/plc-1/40001", {"formula": "bogus((("}, "formula"),
    ("POST", "/api/devices", {"id": "a\x1b[2Jb", "protocol": "s7"}, "id"),
    # A device is polled with one protocol: a point of another would take all its points down.
    ("POST", "/api/points", {"point_id": "DB1.DBW2", "protocol": "s7"}, "protocol"),
    ("PUT", "/api/points/plc-1/40001", {"protocol": "s7"}, "protocol"),
    ("PUT", "/api/devices/plc-1", {"protocol": "s7"}, "protocol"),
    # Addresses the driver can never serve.
    ("POST", "/api/points", {"device_id": "feed", "protocol": "mqtt", "point_id": "plant/+/temp"}, "point_id"),
    ("POST", "/api/points", {"device_id": "web", "protocol": "http", "point_id": "$.a['b']"}, "point_id"),
    # Periods after which a device is in practice never polled again.
    ("POST", "/api/points", {"point_id": "40002", "frequency_ms": 86400001}, "frequency_ms"),
    ("PUT", "/api/devices/plc-1", {"poll_interval_ms": 99999999999999}, "poll_interval_ms"),
    ("POST", "/api/devices", {"id": "slow", "protocol": "s7", "poll_interval_ms": 86400001}, "poll_interval_ms"),
]


def test_what_could_never_run_is_refused(admin):
    gw, h = admin()
    assert call(gw, "POST", "/api/devices", h, {"id": "plc-1", "protocol": "modbus-tcp", "endpoint": "127.0.0.1:9"}).ok
    assert call(gw, "POST", "/api/points", h, {"device_id": "plc-1", "point_id": "40001", "protocol": "modbus-tcp"}).ok
    assert call(gw, "POST", "/api/devices", h, {"id": "feed", "protocol": "mqtt", "endpoint": "tcp://127.0.0.1:9"}).ok
    assert call(gw, "POST", "/api/devices", h, {"id": "web", "protocol": "http", "endpoint": "http://127.0.0.1:9/"}).ok
    before = (version(gw, h), config_dump(gw.data))
    for method, path, body, field in UNRUNNABLE:
        if method == "POST" and path == "/api/points":
            body = {"device_id": "plc-1", "protocol": "modbus-tcp", **body}
        r = call(gw, method, path, h, body)
        assert (r.status_code, r.json().get("field")) == (400, field), (body, r.text)
    assert (version(gw, h), config_dump(gw.data)) == before
    # Their sound forms are taken.
    ok = call(gw, "POST", "/api/points", h, {"device_id": "plc-1", "point_id": "40002", "protocol": "modbus-tcp",
                                             "data_type": "float32", "byte_order": "CDAB", "formula": "[40002] / 10",
                                             "frequency_ms": 86400000})
    assert ok.status_code == 200, ok.text
    for point in ({"device_id": "feed", "protocol": "mqtt", "point_id": "plant/1/temp"},
                  {"device_id": "web", "protocol": "http", "point_id": "$.a.b[2]"}):
        ok = call(gw, "POST", "/api/points", h, point)
        assert ok.status_code == 200, ok.text


# Updates that name only members their route does not declare, and the members named back.
UNDECLARED = [
    ("/api/accounts/op1", {"Status": "disabled"}, '"Status"'),
    ("/api/accounts/op1", {"state": "disabled", "enabled": False}, '"state", "enabled"'),
    ("/api/devices/plc-1", {"poll_intervl_ms": 500}, '"poll_intervl_ms"'),
    ("/api/points/plc-1/40001", {"frequncy_ms": 500}, '"frequncy_ms"'),
    ("/api/roles/custom1", {"perms": ["device.write"]}, '"perms"'),
    ("/api/forwarders/f1", {"topic": "x"}, '"topic"'),
    ("/api/rules/r1", {"priorty": 1}, '"priorty"'),
    ("/api/alerts/rules/a1", {"enable": False}, '"enable"'),
    ("/api/alerts/rules", {"rule": []}, '"rule"'),
    ("/api/accounts/op1", {f"m{i}": i for i in range(7)}, '"m0", "m1", "m2", "m3", "m4" and 2 more'),
]


def test_an_update_naming_no_member_it_takes_is_refused(admin):
    gw, h = admin()
    publish = [{"kind": "publish", "topic": "t"}]
    for path, body in [
        ("/api/accounts", {"account": "op1", "role": "ops", "password": "op1-pass-1"}),
        ("/api/devices", {"id": "plc-1", "protocol": "modbus-tcp", "endpoint": "127.0.0.1:9"}),
        ("/api/points", {"device_id": "plc-1", "point_id": "40001", "protocol": "modbus-tcp"}),
        ("/api/roles", {"name": "custom1", "permissions": ["device.view"]}),
        ("/api/forwarders", {"name": "f1", "broker": "mqtt://127.0.0.1:1"}),
        ("/api/rules", {"id": "r1", "name": "r", "forwarder_id": "f1", "actions": publish}),
    ]:
        made = call(gw, "POST", path, h, body)
        assert made.ok, (path, made.text)
    alarm = {"id": "a1", "name": "hot", "condition": "[40001] > 80", "level": "major", "target": "plc-1"}
    assert call(gw, "PUT", "/api/alerts/rules", h, {"rules": [alarm]}).ok
    op1 = bearer(gw.login("op1", "op1-pass-1").json()["token"])
    before = (version(gw, h), config_dump(gw.data))
    for path, body, named in UNDECLARED:
        r = call(gw, "PUT", path, h, body)
        assert r.status_code == 400, (path, body, r.text)
        refused = r.json()
        assert (refused["error"], refused["field"]) == ("validation_failed", "body"), refused
        assert refused["reason"] == f"names no member this route takes: {named}", refused
        assert refused["allowed"].startswith("at least one of `"), refused
    r = call(gw, "POST", "/api/control/mqtt/config", h, {"brokerurl": "tcp://127.0.0.1:1"})
    assert (r.status_code, r.text) == (400, 'names no member this route takes: "brokerurl"; expected at least one of '
                                            "`enabled`, `broker_url`, `client_id`, `topic`, `qos`, `token`, "
                                            "`username`, `password`")
    assert (version(gw, h), config_dump(gw.data)) == before
    assert requests.get(gw.url("/api/auth/whoami"), headers=op1, timeout=30).status_code == 200
    # Beside a member the route takes, an unknown one is skipped as before.
    r = call(gw, "PUT", "/api/accounts/op1", h, {"status": "disabled", "Status": "active"})
    assert r.status_code == 200, r.text
    assert requests.get(gw.url("/api/auth/whoami"), headers=op1, timeout=30).status_code == 401


UNRESOLVED = ("dataplane: formula reads a name no configured point records; the point stays BAD until the "
              "configuration changes")


def test_a_formula_left_without_its_input_says_why_once_per_reload(admin):
    gw, h = admin()
    assert call(gw, "POST", "/api/devices", h, {"id": "tank", "protocol": "modbus-tcp", "endpoint": "127.0.0.1:9",
                                                "poll_interval_ms": 200}).ok
    for point in ({"point_id": "40001"}, {"point_id": "40002"},
                  {"point_id": "twice", "point_type": "derived", "formula": "[40001] * 2"}):
        r = call(gw, "POST", "/api/points", h, {"device_id": "tank", "protocol": "modbus-tcp", **point})
        assert r.status_code == 200, r.text
    # A simulated point keeps the device's cycles coming without a peer.
    r = call(gw, "PUT", "/api/points/tank/40002", h, {"sim_enabled": True, "sim_mode": "fixed", "sim_min": 1,
                                                       "sim_max": 1})
    assert r.status_code == 200, r.text
    assert not records(gw.daemon, UNRESOLVED)
    # The API keeps the input while the formula reads it; a stored configuration may lack it all the
    # same, and then each load says so, once.
    assert call(gw, "DELETE", "/api/points/tank/40001", h, {}).status_code == 409
    assert gw.daemon.stop() == 0
    with sqlite3.connect(gw.data / "brenvo.db") as db:
        db.execute("DELETE FROM points WHERE device_id = 'tank' AND point_id = '40001'")
    gw, h = admin(fresh=False)
    [said] = wait_until(lambda: records(gw.daemon, UNRESOLVED), what="the unresolved reference named")
    assert (said["fields"]["point_id"], said["fields"]["reference"]) == ("twice", "40001")
    time.sleep(1.5)  # several cycles of the device: no repetition
    assert len(records(gw.daemon, UNRESOLVED)) == 1


# Every writer tests its permission before it reads the body, and records the denial under its action.
WRITERS = [
    ("POST", "/api/devices", "device.write", "device_create"),
    ("PUT", "/api/devices/plc-1", "device.write", "device_update"),
    ("DELETE", "/api/devices/plc-1", "device.write", "device_delete"),
    ("POST", "/api/points", "point.write", "point_create"),
    ("PUT", "/api/points/plc-1/40001", "point.write", "point_update"),
    ("DELETE", "/api/points/plc-1/40001", "point.write", "point_delete"),
    ("POST", "/api/groups", "device.write", "device_create"),
    ("PUT", "/api/groups/line-a", "device.write", "device_update"),
    ("DELETE", "/api/groups/line-a", "device.write", "device_delete"),
    ("PUT", "/api/settings", "device.write", "settings_write"),
]


def test_denials_are_recorded_under_each_writers_action(admin):
    gw, h = admin()
    add_watcher(gw, h)
    audited = len(audit_rows(gw.data))
    v = version(gw, h)
    for method, path, perm, _ in WRITERS:
        others = [p for p in ("device.view", "device.write", "point.write") if p != perm]
        r = call(gw, method, path, bearer(mint(gw.key(), sub="watcher", role="ops", perms=others)), "{broken")
        assert (r.status_code, r.json()) == (403, {"error": "forbidden", "message": f'role "ops" is not granted "{perm}"'})
    assert version(gw, h) == v
    # Group writes share the device writes' actions: a second denial of an action within the minute
    # is counted, and recorded with the count once the minute is over (at the latest at a stop).
    first = {action: perm for _, _, perm, action in reversed(WRITERS)}
    gw.stop()
    rows = audit_rows(gw.data)[audited:]
    assert rows[:len(first)] == [
        ("watcher", "authz_failed", "denied", f'{action}: Forbidden: role "ops" is not granted "{first[action]}"')
        for action in dict.fromkeys(action for *_, action in WRITERS)]
    assert sorted(d.split(" within ")[0] for *_, d in rows[len(first):]) == [
        f"{action}: 1 more refused" for action in ("device_create", "device_delete", "device_update")]


def test_commits_answer_exactly_one_version_apart(admin):
    gw, h = admin()
    v = int(version(gw, h))

    def ok(method, path, body):
        r = call(gw, method, path, h, body)
        assert r.status_code == 200, (method, path, r.text)
        return r.json()

    assert ok("POST", "/api/devices", {"id": " pump-1 ", "protocol": "modbus-tcp", "endpoint": "127.0.0.1:9"}) == {
        "accepted": True, "config_version": str(v + 1), "device_id": "pump-1"}
    assert ok("POST", "/api/points", {"device_id": "pump-1", "point_id": "40001", "protocol": "modbus-tcp"}) == {
        "accepted": True, "config_version": str(v + 2), "device_id": "pump-1", "point_id": "40001"}
    assert ok("PUT", "/api/points/pump-1/40001", {"sim_enabled": True, "sim_min": "1", "sim_max": 5}) == {
        "accepted": True, "config_version": str(v + 3), "device_id": "pump-1", "point_id": "40001"}
    assert ok("PUT", "/api/devices/pump-1", {"custom": {"unit_id": "1", "token": "x"}}) == {
        "accepted": True, "config_version": str(v + 4), "device_id": "pump-1"}
    assert ok("PUT", "/api/settings", {"basic": {"gateway_id": " gw-7 "}})["config_version"] == str(v + 5)
    assert ok("POST", "/api/groups", {"id": "g1", "name": "One"})["config_version"] == str(v + 6)
    assert ok("DELETE", "/api/points/pump-1/40001", {"reason": "spare"}) == {
        "accepted": True, "config_version": str(v + 7), "deleted": True, "device_id": "pump-1", "point_id": "40001"}
    assert ok("DELETE", "/api/devices/pump-1", {}) == {
        "accepted": True, "config_version": str(v + 8), "deleted": True, "deleted_points": 0, "device_id": "pump-1"}
    assert gw.get("/api/settings", headers=h).json()["basic"]["gateway_id"] == "gw-7"

    # Twenty creations at once: each commit is one version above the last, none is lost.
    def create(i):
        return call(gw, "POST", "/api/devices", h, {"id": f"dev-{i:02}", "protocol": "s7", "endpoint": "127.0.0.1:9"})

    with concurrent.futures.ThreadPoolExecutor(max_workers=20) as pool:
        replies = list(pool.map(create, range(20)))
    assert [r.status_code for r in replies] == [200] * 20
    assert sorted(int(r.json()["config_version"]) for r in replies) == list(range(v + 9, v + 29))
    db = sqlite3.connect(gw.data / "brenvo.db")
    ids = sorted(row[0] for row in db.execute("SELECT device_id FROM devices"))
    db.close()
    assert ids == [f"dev-{i:02}" for i in range(20)]
    assert gw.get("/api/groups").json()[0]["device_count"] == "20"


@pytest.mark.parametrize("how", ["locked", "refused"])
def test_a_failed_save_changes_neither_memory_nor_disk(admin, how):
    gw, h = admin()
    v = version(gw, h)
    dump = config_dump(gw.data)
    holder = sqlite3.connect(gw.data / "brenvo.db", isolation_level=None, timeout=30)
    if how == "locked":
        holder.execute("BEGIN IMMEDIATE")  # held past the daemon's busy timeout
    else:
        holder.execute("CREATE TRIGGER no_devices BEFORE INSERT ON devices BEGIN SELECT RAISE(ABORT, 'devices refused'); END")
    r = call(gw, "POST", "/api/devices", h, {"id": "boiler", "protocol": "s7", "endpoint": "127.0.0.1:9"})
    holder.execute("ROLLBACK" if how == "locked" else "DROP TRIGGER no_devices")
    holder.close()

    assert r.status_code == 500
    assert r.json()["error"] == "internal" and r.json()["message"].startswith("config save failed: ")
    assert version(gw, h) == v and config_dump(gw.data) == dump
    assert call(gw, "PUT", "/api/devices/boiler", h, {"name": "n"}).status_code == 404
    if how == "refused":
        failed = [row for row in audit_rows(gw.data) if row[2] == "failed"]
        assert len(failed) == 1 and failed[0][:2] == ("admin", "config_change")
        assert failed[0][3].startswith('device_create: create device "boiler" (protocol=s7): save failed: ')
        assert "devices refused" in failed[0][3]
    ok = call(gw, "POST", "/api/devices", h, {"id": "boiler", "protocol": "s7", "endpoint": "127.0.0.1:9"})
    assert ok.status_code == 200 and ok.json()["config_version"] == str(int(v) + 1)


@pytest.fixture
def modbus():
    block = RecordingBlock([7] * 20)
    peer = ModbusPeer(block)
    yield peer, block
    peer.close()


def poll_failures(gw, device):
    return [r for r in gw.logs() if r["message"].startswith(f"scheduler: group {device} poll failed")]


def test_a_device_made_through_the_api_is_polled_and_survives_a_restart(admin, modbus):
    peer, block = modbus
    gw, h = admin()
    assert call(gw, "POST", "/api/devices", h, {"id": "boiler", "protocol": "modbus-tcp",
                                                "endpoint": f"127.0.0.1:{peer.port}", "poll_interval_ms": 200}).ok
    for point in ("40001", "40002"):
        assert call(gw, "POST", "/api/points", h, {"device_id": "boiler", "point_id": point, "protocol": "modbus-tcp"}).ok
        r = call(gw, "PUT", f"/api/points/boiler/{point}", h, {"sim_enabled": True, "sim_min": 10, "sim_max": 20})
        assert r.status_code == 200, r.text
    # A register read in the same poll as the simulated points: the peer sees every cycle.
    assert call(gw, "POST", "/api/points", h, {"device_id": "boiler", "point_id": "40011", "protocol": "modbus-tcp"}).ok
    # Its task started with its first point takes each edit ("... takes its new settings: interval ...").
    gw.daemon.wait_for("interval 200ms, 3 point(s)")
    block.wait_reads(3)
    assert poll_failures(gw, "boiler") == []
    gw.stop()

    read_before_restart = len(block.reads)
    gw, h = admin(fresh=False)  # the account logs in again
    db = sqlite3.connect(gw.data / "brenvo.db")
    points = db.execute("SELECT point_id, sim_enabled, sim_min, sim_max FROM points WHERE device_id = 'boiler' "
                        "ORDER BY point_id").fetchall()
    device = db.execute("SELECT protocol, poll_interval_ms FROM devices WHERE device_id = 'boiler'").fetchone()
    db.close()
    assert points == [("40001", 1, 10.0, 20.0), ("40002", 1, 10.0, 20.0), ("40011", 0, None, None)]
    assert device == ("modbus-tcp", 200)
    gw.daemon.wait_for("scheduler: group boiler started with interval 200ms, 3 point(s)")
    block.wait_reads(read_before_restart + 3)
    assert poll_failures(gw, "boiler") == []
    assert call(gw, "PUT", "/api/devices/boiler", h, {"enabled": False}).status_code == 200
    gw.stop()


def test_a_modbus_write_the_driver_would_refuse_is_refused_before_any_traffic(admin, modbus):
    """A 32-bit value for one register: 400 before anything is sent, and the device's connection,
    which its polls go on using, is not dropped."""
    peer, block = modbus
    gw, h = admin()
    assert call(gw, "POST", "/api/devices", h, {"id": "boiler", "protocol": "modbus-tcp",
                                                "endpoint": f"127.0.0.1:{peer.port}", "poll_interval_ms": 200}).ok
    assert call(gw, "POST", "/api/points", h, {"device_id": "boiler", "point_id": "40001", "protocol": "modbus-tcp",
                                               "data_type": "uint32"}).ok
    block.wait_reads(2)
    body = {"commands": [{"device_id": "boiler", "point_id": "40001", "address": "40001", "op": "write_value",
                          "value": 70000}]}
    r = call(gw, "POST", "/api/control/issue", h, body)
    assert r.status_code == 400, r.text
    assert "modbus write requires exactly 2 bytes (one register), got 4 bytes" in r.text, r.text
    block.wait_reads(len(block.reads) + 2)
    assert records(gw.daemon, "southbound control dispatch failed") == []
    gw.stop()
