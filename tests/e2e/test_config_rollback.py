"""Configuration backups and rollback on a default installation (the configuration lives only in
brenvo.db, no config.toml; its backups in the data directory): backups before writes, on demand and
listed; a rollback undone exactly through the copy it makes first; accounts changed only with
account.update and never to a lockout; the newest backup by its time, not its name; a file that is no
readable backup refused with why; two installations started from one directory never sharing
backups; a configuration download rolled back to with its redacted secrets kept; one daemon per
named configuration path; a rollback that changes accounts ends their tokens and names them; a
rollback asks for the permission of every section it changes; a rollback refuses whatever a
section's own routes refuse, and changes nothing (an outlet whose CA file is gone keeps forwarding
where its view says); a rollback that drops a device takes the device's schedules and data triggers
with it, and its undo brings them back; a trigger made for the device in force never writes the
one a rollback brings back under its id."""

import copy
import json
import shutil
import sqlite3
import stat
import subprocess

import time

import pytest
import requests

from brokers import Subscriber, wait_until
from conftest import free_port
from test_control_data_trigger import WritePeer
from test_mgmt_auth import JSON_LOGS, Gateway, audit_rows, bearer, mint, wait_serving

BACKUP_PREFIX = "config.toml."
HOT_NOTE = "当前配置已在回滚前再次备份（回滚可逆）；热重载即时生效"
RESTART_NOTE = "当前配置已在回滚前再次备份（回滚可逆）；restart_required 所列设置在下次启动时生效，其余热重载即时生效"


def plain(run_daemon, data):
    """A daemon started as a plain installation would be: no --config, no config.toml; the working
    directory is the test's folder, whatever the data directory."""
    port = free_port()
    d = run_daemon("--bind", f"127.0.0.1:{port}", env=JSON_LOGS, with_bind=False, data_dir=data)
    d.wait_for("bootstrap: daemon running")
    wait_serving(port)
    return Gateway(d, port, data)


@pytest.fixture
def admin(run_daemon, tmp_path):
    gw = plain(run_daemon, tmp_path / "data")
    assert gw.bootstrap().status_code == 200
    login = gw.login()
    assert login.status_code == 200, login.text
    assert not (tmp_path / "config.toml").exists()
    return gw, bearer(login.json()["token"]), gw.data


def call(gw, method, path, h, body=None):
    return requests.request(method, gw.url(path), headers=h, json=body, timeout=60)


def rollback(gw, h, backup=None):
    return call(gw, "POST", "/api/settings/rollback", h, {} if backup is None else {"backup": backup})


def listed(gw):
    r = gw.get("/api/settings/backups")
    assert r.status_code == 200, r.text
    return [b["backup"] for b in r.json()]


def stored(data):
    """Everything the configuration store keeps, row for row."""
    db = sqlite3.connect(data / "brenvo.db")
    try:
        return {table: sorted(db.execute(f"SELECT * FROM {table}").fetchall())
                for table in ("config", "devices", "points", "users", "oem")}
    finally:
        db.close()


def test_backups_and_rollback_round_trip_exactly_without_a_configuration_file(admin):
    gw, h, folder = admin
    # The first-run bootstrap was a write: the configuration before it was backed up.
    assert len(listed(gw)) == 1

    manual = gw.post("/api/settings/backups", headers=h)
    assert manual.status_code == 200, manual.text
    body = manual.json()
    kept = folder / body["backup"]
    assert body["backup"].startswith(BACKUP_PREFIX) and int(body["bytes"]) == kept.stat().st_size
    assert stat.S_IMODE(kept.stat().st_mode) == 0o600
    # The stored configuration whole, secrets included: the account's hash is in it.
    users = json.loads(kept.read_text())["mgmt_auth"]["users"]
    assert [u["name"] for u in users] == ["admin"] and users[0]["password_hash"].startswith("$argon2")
    assert listed(gw)[0] == body["backup"]

    made = call(gw, "POST", "/api/forwarders", h, {"name": "cloud", "broker": "mqtt://127.0.0.1:1",
                                                   "username": "gw", "password": "outlet-secret"})
    assert made.status_code == 201, made.text
    account = call(gw, "POST", "/api/accounts", h, {"account": "op", "role": "ops", "password": "op-password"})
    assert account.status_code == 200, account.text
    # One backup before each write, newest first.
    assert len(listed(gw)) == 4
    before = stored(gw.data)
    forwarders = gw.get("/api/forwarders").json()
    accounts = call(gw, "GET", "/api/accounts", h).json()

    back = rollback(gw, h, body["backup"])
    assert back.status_code == 200, back.text
    assert back.json()["restored_from"] == body["backup"]
    # Nothing it changed waits for a restart.
    assert (back.json()["restart_required"], back.json()["note"]) == ([], HOT_NOTE)
    assert gw.get("/api/forwarders").json() == []
    assert [a["account"] for a in call(gw, "GET", "/api/accounts", h).json()] == ["admin"]
    # The rollback backed up what it replaced: the newest backup now.
    copy = listed(gw)[0]
    assert copy not in (body["backup"],) and len(listed(gw)) == 5
    assert stat.S_IMODE((folder / copy).stat().st_mode) == 0o600

    # Rolled forward again: exactly what was there, the outlet's password and the account included,
    # but for the generation of the account the first rollback removed: made again, it ends the
    # tokens issued before.
    forward = rollback(gw, h)
    assert forward.status_code == 200, forward.text
    assert forward.json()["restored_from"] == copy
    after = stored(gw.data)
    assert {**after, "users": []} == {**before, "users": []}
    assert [row[:-1] for row in after["users"]] == [row[:-1] for row in before["users"]]
    generations = [(row[0], row[-1] == then[-1]) for row, then in zip(after["users"], before["users"])]
    assert generations == [("admin", True), ("op", False)], generations
    assert gw.get("/api/forwarders").json() == forwarders
    assert call(gw, "GET", "/api/accounts", h).json() == accounts
    assert gw.login("op", "op-password").status_code == 200

    # A lowered retention applies at once to the automatic backups and counts what it removed; the
    # one taken by hand is kept apart.
    present = len(listed(gw))
    r = requests.put(gw.url("/api/settings/backup-policy"), headers=h, json={"retention_count": 2}, timeout=30)
    assert r.status_code == 200, r.text
    assert int(r.json()["pruned"]) == present - 2  # the write's own backup is one of the two kept
    assert len(listed(gw)) == 3 and body["backup"] in listed(gw)
    assert len([p for p in folder.iterdir() if p.name.startswith(BACKUP_PREFIX)]) == 3

    # Without auto_before_write a write makes none.
    r = requests.put(gw.url("/api/settings/backup-policy"), headers=h, json={"auto_before_write": False}, timeout=30)
    assert r.status_code == 200
    names = listed(gw)
    assert call(gw, "POST", "/api/forwarders", h, {"name": "other", "broker": "mqtt://127.0.0.1:1"}).status_code == 201
    assert listed(gw) == names


def test_rollback_that_changes_accounts_needs_account_update_and_keeps_a_way_in(admin):
    gw, h, _ = admin
    # The oldest backup is the configuration before the first administrator existed.
    [no_accounts] = listed(gw)
    made = call(gw, "POST", "/api/forwarders", h, {"name": "cloud", "broker": "mqtt://127.0.0.1:1"})
    assert made.status_code == 201
    same_accounts = listed(gw)[0]
    device_writer = bearer(mint(gw.key(), role="ops", perms=["device.write"]))

    # No account would be left: refused with the account routes' guard, even for an administrator.
    for token, status in [(device_writer, 403), (h, 400)]:
        r = rollback(gw, token, no_accounts)
        assert r.status_code == status, r.text
    assert r.json()["reason"] == "this change would leave zero usable accounts (login lockout)"
    assert audit_rows(gw.data, "authz_failed")[-1][2] == "denied"
    assert gw.login().status_code == 200
    assert [f["name"] for f in gw.get("/api/forwarders").json()] == ["cloud"]

    # Accounts unchanged: device.write is enough.
    r = rollback(gw, device_writer, same_accounts)
    assert r.status_code == 200, r.text
    assert gw.get("/api/forwarders").json() == []
    assert gw.login().status_code == 200


def test_a_rollback_that_changes_an_account_ends_the_tokens_issued_before_and_names_it(admin):
    gw, h, _ = admin
    assert call(gw, "POST", "/api/accounts", h, {"account": "op", "role": "ops", "password": "first-pass"}).status_code == 200
    op = bearer(gw.login("op", "first-pass").json()["token"])
    kept = call(gw, "POST", "/api/settings/backups", h).json()["backup"]
    # Since the backup the password was changed and the account disabled: the token ended.
    for change in [{"password": "second-pass"}, {"status": "disabled"}]:
        assert call(gw, "PUT", "/api/accounts/op", h, change).status_code == 200
    assert call(gw, "GET", "/api/auth/whoami", op).status_code == 401

    r = rollback(gw, h, kept)
    assert r.status_code == 200, r.text
    # The account is as the backup holds it, yet no token issued before the rollback works again.
    assert call(gw, "GET", "/api/auth/whoami", op).status_code == 401
    assert gw.login("op", "first-pass").status_code == 200
    assert r.json()["accounts_changed"] == ["op"], r.text
    # An account the rollback leaves as it is keeps its tokens.
    assert call(gw, "GET", "/api/auth/whoami", h).status_code == 200
    [*_, (_, _, outcome, detail)] = audit_rows(gw.data, "config_change")
    assert outcome == "accepted"
    assert "; accounts changed, their earlier tokens end: op (password, status); config_version=" in detail, detail


SCHEDULE = {"address": "40030", "op": "write_register", "value": 3030, "every_seconds": 60}
TRIGGER = {"point_id": "40001", "address": "40029", "op": "write_register", "value": 2929}


def control_records(gw, h):
    """Every schedule and data trigger as (kind, id, name, device_id, value)."""
    return sorted((kind, r["id"], r["name"], r["device_id"], r["value"])
                  for kind, path in (("schedule", "schedules"), ("data_trigger", "data-triggers"))
                  for r in call(gw, "GET", f"/api/control/{path}", h).json())


def named_in(reply, member):
    return sorted((r["kind"], r["id"], r["name"], r["device_id"]) for r in reply.get(member, []))


def test_a_rollback_takes_a_dropped_devices_schedules_and_triggers_and_its_undo_brings_them_back(admin):
    gw, h, _ = admin
    assert call(gw, "POST", "/api/devices", h, {"id": "kept", "protocol": "modbus-tcp", "endpoint": "127.0.0.1:1"}).ok
    stays = call(gw, "POST", "/api/control/schedules", h, {"name": "stays", "device_id": "kept", **SCHEDULE})
    assert stays.status_code == 200, stays.text
    backup = call(gw, "POST", "/api/settings/backups", h).json()["backup"]
    made = call(gw, "POST", "/api/devices", h, {"id": "press1", "protocol": "modbus-tcp", "endpoint": "127.0.0.1:1"})
    assert made.status_code == 200, made.text
    records = [call(gw, "POST", f"/api/control/{path}", h, {"name": path, "device_id": "press1", **body})
               for path, body in (("schedules", SCHEDULE), ("data-triggers", TRIGGER))]
    assert [r.status_code for r in records] == [200, 200], [r.text for r in records]
    before = control_records(gw, h)
    theirs = sorted((kind, r.json()["id"], path, "press1")
                    for kind, path, r in zip(("schedule", "data_trigger"), ("schedules", "data-triggers"), records))

    # The backup holds no press1: its records go with it, and the reply names them.
    r = rollback(gw, h, backup)
    assert r.status_code == 200, r.text
    assert named_in(r.json(), "records_removed") == theirs, r.text
    assert "records_restored" not in r.json() and "records_left_changed" not in r.json(), r.text
    assert [row[1] for row in control_records(gw, h)] == [stays.json()["id"]]
    [*_, (_, _, outcome, detail)] = audit_rows(gw.data, "config_change")
    assert outcome == "accepted" and all(record.json()["id"] in detail for record in records), detail
    # Changed since: the way back leaves it as it is, and says so.
    changed = call(gw, "PUT", f"/api/control/schedules/{stays.json()['id']}", h,
                   {"name": "stays", "device_id": "kept", **SCHEDULE, "value": 4040})
    assert changed.status_code == 200, changed.text

    # The rollback's own copy brings press1 back with its records, as they were.
    undo = rollback(gw, h)
    assert undo.status_code == 200, undo.text
    assert named_in(undo.json(), "records_restored") == theirs, undo.text
    assert named_in(undo.json(), "records_left_changed") == [("schedule", stays.json()["id"], "stays", "kept")]
    assert "records_removed" not in undo.json(), undo.text
    assert control_records(gw, h) == sorted(
        (k, i, n, d, 4040 if i == stays.json()["id"] else v) for k, i, n, d, v in before)

    # Dropped once more, a press1 made again starts without them.
    assert named_in(rollback(gw, h, backup).json(), "records_removed") == theirs
    assert call(gw, "POST", "/api/devices", h, {"id": "press1", "protocol": "modbus-tcp",
                                                "endpoint": "127.0.0.1:1"}).status_code == 200
    with sqlite3.connect(gw.data / "brenvo.db") as db:
        assert [db.execute(f"SELECT COUNT(*) FROM {t}").fetchone()[0]
                for t in ("control_schedule", "control_data_trigger")] == [1, 0]


def test_newest_backup_is_chosen_by_its_time(admin):
    gw, h, folder = admin
    # An older gateway's legacy backup, named by its time (2023) in milliseconds: older than every
    # backup made now, although its name sorts after theirs.
    legacy = folder / "config.toml.bak-manual-1700000000000"
    legacy.write_text('[gateway]\ngateway_id = "gw-legacy"\n')
    assert call(gw, "POST", "/api/forwarders", h, {"name": "cloud", "broker": "mqtt://127.0.0.1:1"}).status_code == 201
    newest = listed(gw)[0]
    assert listed(gw)[-1] == legacy.name

    r = rollback(gw, h)
    assert r.status_code == 200, r.text
    assert r.json()["restored_from"] == newest
    assert gw.get("/api/forwarders").json() == []


# Files named as backups that this gateway cannot read as one: the text written, what the reason
# says, and the audit record's word for it.
UNREADABLE_BACKUPS = [
    # A valid configuration, but far larger than any real one: refused before it is read.
    ("too large", '[gateway]\ngateway_id = "gw-big"\n#' + " " * (17 << 20) + "\n", "larger than 16777216 bytes",
     "unreadable"),
    ("not UTF-8", b'[gateway]\ngateway_id = "gw-\xff"\n', "stream did not contain valid UTF-8", "unreadable"),
    ("JSON of another shape", '{"gateway": 5}', "backup parse: invalid type", "not parseable"),
    ("a member twice", '{"gateway": {"gateway_id": "a"}, "gateway": {"gateway_id": "b"}}', "duplicate field `gateway`",
     "not parseable"),
    ("an unknown member twice", '{"gateway": {"gateway_id": "a"}, "device_records": null, "device_records": null}',
     "duplicate field `device_records`", "not parseable"),
]


@pytest.mark.parametrize("what, content, reason, word", UNREADABLE_BACKUPS, ids=[c[0] for c in UNREADABLE_BACKUPS])
def test_a_backup_that_cannot_be_read_is_refused_with_its_reason(admin, what, content, reason, word):
    gw, h, folder = admin
    bad = folder / "config.toml.20240101-000000-000.bak"
    if isinstance(content, bytes):
        bad.write_bytes(content)
    else:
        bad.write_text(content)
    version, dump = gw.get("/api/settings", headers=h).json()["config_version"], stored(gw.data)
    r = rollback(gw, h, bad.name)
    # The caller's choice of file, refused with why: never a server fault.
    assert (r.status_code, r.json()["error"], r.json()["field"]) == (400, "validation_failed", "backup"), r.text
    assert r.json()["reason"].startswith(f'backup "{bad.name}" ') and reason in r.json()["reason"], r.text
    [*_, (_, _, outcome, detail)] = audit_rows(gw.data, "config_change")
    assert outcome == "bad_request" and detail.startswith(f'settings_rollback: backup "{bad.name}" {word}: '), detail
    assert (gw.get("/api/settings", headers=h).json()["config_version"], stored(gw.data)) == (version, dump), what


def test_backup_with_user_information_in_a_broker_url_is_refused(admin):
    gw, h, folder = admin
    assert call(gw, "POST", "/api/forwarders", h, {"name": "cloud", "broker": "mqtt://127.0.0.1:1"}).status_code == 201
    assert call(gw, "POST", "/api/settings/backups", h).status_code == 200
    newest = folder / listed(gw)[0]
    # As a backup written by hand or by an older gateway could hold it.
    newest.write_text(newest.read_text().replace('"mqtt://127.0.0.1:1"', '"mqtt://bob:pw@127.0.0.1:1"'))
    version = gw.get("/api/settings", headers=h).json()["config_version"]
    r = rollback(gw, h, newest.name)
    assert r.status_code == 400 and r.json()["field"] == "broker", r.text
    assert "pw" not in r.text
    assert gw.get("/api/settings", headers=h).json()["config_version"] == version


def test_installations_started_from_one_directory_keep_their_own_backups(run_daemon, tmp_path):
    a = plain(run_daemon, tmp_path / "a")
    assert a.bootstrap().status_code == 200
    ha = bearer(a.login().json()["token"])
    b = plain(run_daemon, tmp_path / "b")
    assert b.bootstrap(username="bee", password="bee-password").status_code == 200
    hb = bearer(b.login("bee", "bee-password").json()["token"])
    assert call(b, "POST", "/api/forwarders", hb, {"name": "b-only", "broker": "mqtt://127.0.0.1:1"}).status_code == 201

    made = call(a, "POST", "/api/settings/backups", ha).json()["backup"]
    assert (a.data / made).is_file()
    # Each lists what its own data directory holds (two names may well be alike: same second).
    theirs = listed(b)
    assert sorted(listed(a)) == listed_files(a.data) and sorted(theirs) == listed_files(b.data)
    assert not [p for p in tmp_path.iterdir() if p.name.startswith(BACKUP_PREFIX)]
    # One's retention never removes the other's backups.
    r = call(a, "PUT", "/api/settings/backup-policy", ha, {"retention_count": 1})
    assert r.status_code == 200, r.text
    assert len(listed(a)) == 2 and made in listed(a) and listed(b) == theirs
    # Nor does one's rollback load the other's configuration.
    r = rollback(b, hb)
    assert r.status_code == 200 and r.json()["restored_from"] == theirs[0], r.text
    assert b.login("bee", "bee-password").status_code == 200
    assert a.login().status_code == 200 and b.login().status_code == 401

    # Backups an earlier build left in the working directory go to the installation they name; a
    # copy of a TOML file names none and stays.
    a.stop()
    left = {"config.toml.20240101-000000-000.bak": a.data / listed_files(a.data)[0],
            "config.toml.20240101-000000-001.bak": b.data / theirs[0]}
    for name, source in left.items():
        shutil.copyfile(source, tmp_path / name)
    (tmp_path / "config.toml.bak-manual-1").write_text('[gateway]\ngateway_id = "gw-legacy"\n')
    a = plain(run_daemon, tmp_path / "a")
    assert "config.toml.20240101-000000-000.bak" in listed(a)
    assert "config.toml.20240101-000000-001.bak" not in listed(a)
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith(BACKUP_PREFIX)) == [
        "config.toml.20240101-000000-001.bak", "config.toml.bak-manual-1"]


def test_a_configuration_path_named_by_a_running_daemon_refuses_a_second_one(run_daemon, tmp_path):
    # Two installations started from one folder, each naming the configuration relative to it.
    named = {**JSON_LOGS, "BRENVO_CONFIG": "config.toml"}
    first = run_daemon(env=named, data_dir=tmp_path / "a")
    first.wait_for("bootstrap: daemon running")
    second = run_daemon(env=named, data_dir=tmp_path / "b")
    assert second.wait(timeout=30) == 1
    held = (f"[brenvo-daemon] configuration file config.toml is in use by another daemon (pid {first.proc.pid}); "
            "only one daemon may use a configuration file and its backups")
    assert [line for line in second.stderr if line.startswith("[brenvo-daemon] ")][-1] == held, second.output()
    assert not (tmp_path / "b" / "brenvo.db").exists()
    # The lock goes with the process, a killed one included.
    first.proc.kill()
    first.wait()
    again = run_daemon(env=named, data_dir=tmp_path / "b")
    again.wait_for("bootstrap: daemon running")
    assert again.stop() == 0


def listed_files(folder):
    return sorted(p.name for p in folder.iterdir() if p.name.startswith(BACKUP_PREFIX))


def test_rollback_to_a_configuration_download_keeps_the_stored_secrets(admin):
    gw, h, folder = admin
    made = call(gw, "POST", "/api/forwarders", h, {"name": "cloud", "broker": "mqtt://127.0.0.1:1",
                                                   "username": "gw", "password": "outlet-secret"})
    assert made.status_code == 201, made.text
    assert call(gw, "POST", "/api/accounts", h, {"account": "op", "role": "ops", "password": "op-password"}).status_code == 200
    download = call(gw, "GET", "/api/config/export.toml", h)
    assert download.status_code == 200 and download.text.count('"<redacted>"') >= 3, download.text
    # Put back as a backup, as an operator keeps a download to roll back to.
    kept = folder / "config.toml.20240101-000000-000.bak"
    kept.write_text(download.text)
    before = stored(gw.data)

    r = rollback(gw, h, kept.name)
    assert r.status_code == 200, r.text
    assert stored(gw.data)["users"] == before["users"]
    outlets = dict(stored(gw.data)["config"])["outlets"]
    assert json.loads(outlets)[0]["password"] == "outlet-secret"
    assert gw.login().status_code == 200 and gw.login("op", "op-password").status_code == 200

    # An account the configuration in force no longer holds has no hash to keep: refused, naming it.
    assert call(gw, "DELETE", "/api/accounts/op", h, {"reason": "left"}).status_code == 200
    version = gw.get("/api/settings", headers=h).json()["config_version"]
    r = rollback(gw, h, kept.name)
    assert r.status_code == 400, r.text
    assert (r.json()["error"], r.json()["field"]) == ("validation_failed", "mgmt_auth.users.password_hash")
    assert r.json()["reason"].startswith('account "op" carries no secret in backup'), r.text
    assert gw.get("/api/settings", headers=h).json()["config_version"] == version
    assert gw.login("op", "op-password").status_code == 401

    # The same download edited to name another broker: the stored password was given for the one in
    # force, so it has nothing to keep there.
    moved = folder / "config.toml.20240101-000000-001.bak"
    moved.write_text(download.text.replace('"mqtt://127.0.0.1:1"', '"mqtt://127.0.0.1:2"'))
    assert moved.read_text() != download.text
    assert call(gw, "POST", "/api/accounts", h, {"account": "op", "role": "ops", "password": "op-password"}).status_code == 200
    version = gw.get("/api/settings", headers=h).json()["config_version"]
    r = rollback(gw, h, moved.name)
    assert r.status_code == 400, r.text
    assert (r.json()["error"], r.json()["field"]) == ("validation_failed", "outlets.password"), r.text
    assert gw.get("/api/settings", headers=h).json()["config_version"] == version
    assert json.loads(dict(stored(gw.data)["config"])["outlets"])[0]["broker"] == "mqtt://127.0.0.1:1"


def test_a_backup_with_a_point_naming_another_endpoint_is_refused(admin):
    """A device is read and written at one endpoint: the API and the points CSV refuse a point naming
    another, and so does a rollback to a backup holding one (written by hand or by an older build)."""
    gw, h, folder = admin
    at_a, at_c = "127.0.0.1:1502", "127.0.0.1:1503"
    assert call(gw, "POST", "/api/devices", h, {"id": "f", "protocol": "modbus-tcp", "endpoint": at_a}).ok
    for register in ("40009", "40010"):
        made = call(gw, "POST", "/api/points", h, {"device_id": "f", "point_id": register, "protocol": "modbus-tcp",
                                                   "data_type": "uint16"})
        assert made.status_code == 200, made.text
    assert call(gw, "POST", "/api/settings/backups", h).status_code == 200
    newest = folder / listed(gw)[0]
    doc = json.loads(newest.read_text())
    [point] = [p for p in doc["points"] if p["point_id"] == "40010"]
    point["endpoint"] = point["address"] = at_c
    newest.write_text(json.dumps(doc))
    version = gw.get("/api/settings", headers=h).json()["config_version"]
    r = rollback(gw, h, newest.name)
    assert r.status_code == 400 and r.json()["field"] == "endpoint", r.text
    assert f'device endpoint "{at_a}"' in r.json()["reason"] and '"f/40010"' in r.json()["reason"], r.text
    assert gw.get("/api/settings", headers=h).json()["config_version"] == version


def far_from_now():
    """A daily time twelve hours away from now (local time): never reached while the test runs."""
    return f"{(time.localtime().tm_hour + 12) % 24:02d}:00"


def edited_point(doc):
    return next(p for p in doc["points"] if p["point_id"] == "40002")


# A backup edited (what it changes, the edit) and the permissions, besides device.write, that its
# sections' own routes ask for.
SECTION_EDITS = [
    ("the scheduled restart", lambda doc: doc["ops"].update(scheduled_restart_at=far_from_now()), ["ops.restart"]),
    ("a point's formula", lambda doc: edited_point(doc).update(formula="[40001] * 2"), ["point.write"]),
    ("the update source", lambda doc: doc["settings"].update(updates={"source_url": "http://127.0.0.1:1/m.json"}),
     ["ops.collectors"]),
    ("a point and the scheduled restart", lambda doc: [edited_point(doc).update(name="renamed"),
                                                       doc["ops"].update(scheduled_restart_at=far_from_now())],
     ["point.write", "ops.restart"]),
    # The date of the last scheduled restart is the gateway's own record, not a setting: kept as it is.
    ("only the date of the last scheduled restart", lambda doc: doc["ops"].update(last_restart_date="2020-01-01"), []),
]


def test_a_rollback_asks_for_the_permission_of_every_section_it_changes(admin):
    gw, h, folder = admin
    assert call(gw, "POST", "/api/devices", h, {"id": "d1", "protocol": "modbus-tcp", "endpoint": "127.0.0.1:1"}).ok
    for point in ("40001", "40002"):
        assert call(gw, "POST", "/api/points", h, {"device_id": "d1", "point_id": point, "protocol": "modbus-tcp"}).ok
    kept = folder / call(gw, "POST", "/api/settings/backups", h).json()["backup"]
    base = json.loads(kept.read_text())
    base.setdefault("ops", {})
    writer = ["device.view", "device.write"]

    for n, (what, edit, needed) in enumerate(SECTION_EDITS, start=1):
        doc = copy.deepcopy(base)
        edit(doc)
        name = f"config.toml.20200101-0000{n:02d}-000.bak"
        (folder / name).write_text(json.dumps(doc))
        v, dump = gw.get("/api/settings", headers=h).json()["config_version"], stored(gw.data)
        if needed:
            # Each missing permission named; nothing applied.
            if len(needed) > 1:
                r = rollback(gw, bearer(mint(gw.key(), role="ops", perms=writer + needed[:-1])), name)
                assert (r.status_code, r.json()) == (403, {
                    "error": "forbidden", "message": f'role "ops" is not granted "{needed[-1]}"'}), what
            r = rollback(gw, bearer(mint(gw.key(), role="ops", perms=writer)), name)
            granted = ", ".join(f'"{p}"' for p in needed)
            assert (r.status_code, r.json()) == (403, {
                "error": "forbidden", "message": f'role "ops" is not granted {granted}'}), what
            assert gw.get("/api/settings", headers=h).json()["config_version"] == v and stored(gw.data) == dump, what
        r = rollback(gw, bearer(mint(gw.key(), role="ops", perms=writer + needed)), name)
        assert r.status_code == 200, (what, r.text)
        restart = gw.get("/api/ops/scheduled-restart").json()
        assert (restart["at"], restart["last_fired"]) == (doc["ops"].get("scheduled_restart_at", ""), None), what
        points = {p["point_id"]: p for p in call(gw, "GET", "/api/points", h).json()}
        assert points["40002"].get("formula") == edited_point(doc).get("formula"), what
        assert rollback(gw, h, kept.name).status_code == 200
    # The first refusal is on record (those that follow within the minute are counted into one).
    [denied, *_] = [d for _, _, outcome, d in audit_rows(gw.data, "authz_failed") if outcome == "denied"]
    assert denied == ('settings_rollback: Forbidden: role "ops" is not granted "ops.restart" '
                      '(backup "config.toml.20200101-000001-000.bak" changes the scheduled restart)'), denied


def test_a_rollback_names_what_acts_from_the_next_start_and_applies_a_lowered_retention_at_once(admin):
    gw, h, folder = admin
    for n in range(4):
        made = call(gw, "POST", "/api/forwarders", h, {"name": f"f{n}", "broker": "mqtt://127.0.0.1:1"})
        assert made.status_code == 201, made.text
    kept = call(gw, "POST", "/api/settings/backups", h).json()["backup"]
    automatic = [n for n in listed(gw) if n != kept]
    assert len(automatic) == 5
    doc = json.loads((folder / kept).read_text())
    doc["gateway"]["gateway_id"] = "gw-rolled"
    doc["gateway"]["cache"]["retention_days"] = 3
    doc["settings"]["backup_policy"]["retention_count"] = 2
    edited = "config.toml.20200101-000000-000.bak"  # older than every backup made now
    (folder / edited).write_text(json.dumps(doc))

    r = rollback(gw, h, edited)
    assert r.status_code == 200, r.text
    # As a settings write says it: stored now, in force from the next start.
    assert (r.json()["restart_required"], r.json()["note"]) == (["basic.gateway_id", "storage.retention_days"],
                                                                RESTART_NOTE)
    settings = call(gw, "GET", "/api/settings", h).json()
    assert (settings["basic"]["gateway_id"], settings["storage"]["retention_days"]) == ("gw-rolled", "3")
    # The lowered retention holds at once, as on the policy route: the copy the rollback made and the
    # newest automatic backup before it stay, and the one taken by hand is kept apart.
    [copy] = [n for n in listed(gw) if n not in automatic + [kept, edited]]
    assert listed(gw) == [copy, kept, automatic[0]]
    assert listed_files(folder) == sorted([copy, kept, automatic[0]])


def named(doc, section, key, value):
    return next(r for r in doc[section] if r[key] == value)


# A backup edited so that it holds what a section's own routes refuse: the edit, the member the
# refusal names and the record it names (with the backup after it).
REFUSED_SETTINGS = [
    ("a broker URL with a query", lambda d: named(d, "outlets", "name", "o1").update(broker="mqtt://127.0.0.1:1?x=1"),
     "broker", 'outlet "o1"'),
    ("a QoS beyond 2", lambda d: named(d, "outlets", "name", "o1").update(qos=3), "qos", 'outlet "o1"'),
    ("TLS on a plain broker", lambda d: named(d, "outlets", "name", "o1").update(tls=True), "tls", 'outlet "o1"'),
    ("a CA file that is not there",
     lambda d: named(d, "outlets", "name", "o1").update(broker="mqtts://127.0.0.1:8883", tls=True,
                                                         ca_cert_path="/nonexistent/ca.pem"),
     "ca_cert_path", 'outlet "o1"'),
    ("an outlet name given twice",
     lambda d: d["outlets"].append({**named(d, "outlets", "name", "o1"), "broker": "mqtt://127.0.0.1:2"}),
     "name", 'outlet "o1"'),
    ("a new outlet's name", lambda d: d["outlets"].append({"name": "o 2", "broker": "mqtt://127.0.0.1:2"}),
     "name", 'outlet "o 2"'),
    ("a device's poll interval", lambda d: named(d, "devices", "device_id", "d1").update(poll_interval_ms=10),
     "poll_interval_ms", 'device "d1"'),
    ("a device's protocol", lambda d: named(d, "devices", "device_id", "d1").update(protocol="bogus"),
     "protocol", 'device "d1"'),
    ("a device's group that is not there", lambda d: named(d, "devices", "device_id", "d1").update(group_id="g9"),
     "group_id", 'device "d1"'),
    ("a point's frequency", lambda d: named(d, "points", "point_id", "40002").update(frequency_ms=10),
     "frequency_ms", 'point "d1/40002"'),
    ("a point's data type", lambda d: named(d, "points", "point_id", "40002").update(data_type="bogus"),
     "data_type", 'point "d1/40002"'),
    ("a formula naming no point", lambda d: named(d, "points", "point_id", "40002").update(formula="[49999] + 1"),
     "formula", 'point "d1/40002"'),
    # Held in force as given, a second record of a key would be gone at the next start: its table keeps one row.
    ("a device given twice as it is", lambda d: d["devices"].append(dict(named(d, "devices", "device_id", "d1"))),
     "id", 'device "d1"'),
    ("a point given twice as it is", lambda d: d["points"].append(dict(named(d, "points", "point_id", "40002"))),
     "point_id", 'point "d1/40002"'),
    ("an account given twice as it is",
     lambda d: d["mgmt_auth"]["users"].append(dict(named(d["mgmt_auth"], "users", "name", "op"))), "account",
     'account "op"'),
    ("a point id its driver cannot read",
     lambda d: d["points"].append({**named(d, "points", "point_id", "40002"), "point_id": "hello"}),
     "point_id", 'point "d1/hello"'),
    ("a group's name", lambda d: named(d, "device_groups", "id", "g1").update(name=" "), "name", 'group "g1"'),
    ("a new group's id", lambda d: d["device_groups"].append({"id": "default", "name": "x"}), "id", 'group "default"'),
    ("a rule's outlet", lambda d: named(d, "rules", "id", "r1").update(forwarder_id="o9"), "forwarder_id", 'rule "r1"'),
    ("a rule without actions", lambda d: named(d, "rules", "id", "r1").update(actions=[]), "actions", 'rule "r1"'),
    ("an alarm rule's level", lambda d: d["alarms"]["rules"][0].update(level="bogus"), "level", 'alarm rule "alarm-1"'),
    ("an alarm rule's point", lambda d: d["alarms"]["rules"][0].update(condition="[49999] > 5"), "condition",
     'alarm rule "alarm-1"'),
    ("an account's role", lambda d: named(d["mgmt_auth"], "users", "name", "op").update(role="nope"), "role",
     'account "op"'),
    ("an account's status", lambda d: named(d["mgmt_auth"], "users", "name", "op").update(status="frozen"), "status",
     'account "op"'),
    ("a role's permission", lambda d: d["mgmt_auth"]["roles"][0].update(permissions=["no.such"]), "permissions",
     'role "viewer"'),
    ("a role an account holds, gone", lambda d: d["mgmt_auth"].update(roles=[]), "role", 'account "op"'),
    ("the scheduled restart's time", lambda d: d["ops"].update(scheduled_restart_at="25:99"), "at",
     "the scheduled restart"),
]


def test_a_rollback_refuses_whatever_a_section_route_refuses_and_changes_nothing(admin):
    gw, h, folder = admin
    made = [
        ("POST", "/api/groups", {"id": "g1", "name": "Line 1"}),
        ("POST", "/api/devices", {"id": "d1", "protocol": "modbus-tcp", "endpoint": "127.0.0.1:1", "group_id": "g1"}),
        *[("POST", "/api/points", {"device_id": "d1", "point_id": p, "protocol": "modbus-tcp", "data_type": "uint16"})
          for p in ("40001", "40002")],
        ("POST", "/api/forwarders", {"name": "o1", "broker": "mqtt://127.0.0.1:1"}),
        ("POST", "/api/rules", {"id": "r1", "name": "R", "forwarder_id": "o1", "actions": [{"kind": "publish",
                                                                                            "topic": "t"}]}),
        ("PUT", "/api/alerts/rules", {"rules": [{"name": "hot", "condition": "[40001] > 5", "target": "d1"}]}),
        ("POST", "/api/roles", {"name": "viewer", "permissions": ["device.view"]}),
        ("POST", "/api/accounts", {"account": "op", "role": "viewer", "password": "op-password"}),
    ]
    for method, path, body in made:
        r = call(gw, method, path, h, body)
        assert r.ok, (path, r.text)
    kept = folder / call(gw, "POST", "/api/settings/backups", h).json()["backup"]
    base = json.loads(kept.read_text())
    # The backup as it is rolls back: each refusal below is the edit's.
    assert rollback(gw, h, kept.name).status_code == 200

    for n, (what, edit, field, record) in enumerate(REFUSED_SETTINGS, start=1):
        doc = copy.deepcopy(base)
        edit(doc)
        name = f"config.toml.20200101-00{n:04d}-000.bak"
        (folder / name).write_text(json.dumps(doc))
        version, dump, backups = gw.get("/api/settings", headers=h).json()["config_version"], stored(gw.data), listed_files(folder)
        r = rollback(gw, h, name)
        assert (r.status_code, r.json().get("field")) == (400, field), (what, r.text)
        assert r.json()["reason"].startswith(f'{record} in backup "{name}": '), (what, r.text)
        [*_, (_, _, outcome, detail)] = audit_rows(gw.data, "config_change")
        assert (outcome, detail.startswith(f'settings_rollback: backup "{name}": {record}: {field}: ')) == (
            "bad_request", True), (what, detail)
        # Nothing changed: neither the configuration and its version, nor the backups (no copy made).
        assert gw.get("/api/settings", headers=h).json()["config_version"] == version, what
        assert stored(gw.data) == dump, what
        assert listed_files(folder) == backups, what


@pytest.fixture
def plc():
    """Modbus peers that report every register write they take; all killed at the end."""
    started = []

    def start():
        started.append(WritePeer())
        return started[-1]

    yield start
    for p in started:
        p.kill()


def polled_device(gw, h, device_id, port):
    made = call(gw, "POST", "/api/devices", h, {"id": device_id, "protocol": "modbus-tcp", "endpoint": f"127.0.0.1:{port}",
                                                "poll_interval_ms": 200})
    assert made.status_code == 200, made.text
    made = call(gw, "POST", "/api/points", h, {"device_id": device_id, "point_id": "40001", "protocol": "modbus-tcp",
                                               "data_type": "uint16", "frequency_ms": 200})
    assert made.status_code == 200, made.text


def test_a_rollback_to_an_outlet_whose_ca_file_is_gone_is_refused_and_the_outlet_keeps_forwarding(admin, mosquitto,
                                                                                                   plc, tmp_path):
    """The certificates were rotated: the outlet was made again on another broker and the CA file the
    backup names removed. The rollback is refused as the outlet routes refuse that file, and the
    outlet in force goes on publishing where its view says."""
    gw, h, folder = admin
    key, ca = tmp_path / "ca.key", tmp_path / "ca.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-subj",
                    "/CN=test ca", "-days", "2", "-out", str(ca)], check=True, capture_output=True)
    made = call(gw, "POST", "/api/forwarders", h, {"name": "o1", "broker": "mqtts://127.0.0.1:8883",
                                                   "ca_cert_path": str(ca)})
    assert made.status_code == 201, made.text
    kept = call(gw, "POST", "/api/settings/backups", h).json()["backup"]

    broker = mosquitto()
    polled_device(gw, h, "d1", plc().port)
    assert call(gw, "DELETE", "/api/forwarders/o1", h, {"reason": "rotation"}).status_code == 200
    made = call(gw, "POST", "/api/forwarders", h, {"name": "o1", "broker": f"mqtt://127.0.0.1:{broker.port}",
                                                   "topic_prefix": "plain"})
    assert made.status_code == 201, made.text
    ca.unlink()
    sub = Subscriber(broker.port, "plain/#")
    try:
        wait_until(lambda: sub.snapshot(), 60, "batches at the plain broker")
        version, views = gw.get("/api/settings", headers=h).json()["config_version"], gw.get("/api/forwarders").json()

        r = rollback(gw, h, kept)
        assert (r.status_code, r.json()["field"]) == (400, "ca_cert_path"), r.text
        assert r.json()["reason"].startswith(f'outlet "o1" in backup "{kept}": cert file does not exist: "/'), r.text
        assert gw.get("/api/settings", headers=h).json()["config_version"] == version
        assert gw.get("/api/forwarders").json() == views
        # The outlet in force goes on publishing to the broker its view names.
        seen = len(sub.snapshot())
        wait_until(lambda: len(sub.snapshot()) >= seen + 3, 60, "more batches at the plain broker")
    finally:
        sub.close()


def writes_at(peer, offset):
    with peer._cond:
        return [values for at, values in peer.writes if at == offset]


def test_a_trigger_made_for_the_device_in_force_never_writes_the_one_a_rollback_brings_back(admin, plc):
    """Device y was moved from PLC A to PLC B, and a trigger made for it there. A rollback to a backup
    with y at A takes the trigger with the device in force: it never writes at A. The rollback's
    own copy brings y back at B with its trigger."""
    gw, h, _ = admin
    a, b = plc(), plc()
    polled_device(gw, h, "y", a.port)
    backup = call(gw, "POST", "/api/settings/backups", h).json()["backup"]
    moved = call(gw, "PUT", "/api/devices/y", h, {"endpoint": f"127.0.0.1:{b.port}"})
    assert moved.status_code == 200, moved.text
    fire = {"device_id": "y", "point_id": "40001", "op": "write_register", "cooldown_ms": 0}
    made = call(gw, "POST", "/api/control/data-triggers", h, {**fire, "name": "at B", "address": "40010", "value": 2222})
    assert made.status_code == 200, made.text
    wait_until(lambda: writes_at(b, 9), 60, "the trigger writing at PLC B")
    at_b = ("data_trigger", made.json()["id"], "at B", "y")

    r = rollback(gw, h, backup)
    assert r.status_code == 200, r.text
    assert named_in(r.json(), "records_removed") == [at_b], r.text
    # A trigger made for y at A fires on its samples: once it has written there a few times, the
    # one made at B would have too.
    sentinel = call(gw, "POST", "/api/control/data-triggers", h, {**fire, "name": "at A", "address": "40011", "value": 1})
    assert sentinel.status_code == 200, sentinel.text
    wait_until(lambda: len(writes_at(a, 10)) >= 3, 60, "the sentinel writing at PLC A")
    assert writes_at(a, 9) == []

    written = len(writes_at(b, 9))
    undo = rollback(gw, h)
    assert undo.status_code == 200, undo.text
    assert named_in(undo.json(), "records_restored") == [at_b], undo.text
    assert named_in(undo.json(), "records_removed") == [("data_trigger", sentinel.json()["id"], "at A", "y")]
    wait_until(lambda: len(writes_at(b, 9)) > written, 60, "the trigger writing at PLC B again")
    assert writes_at(a, 9) == []

