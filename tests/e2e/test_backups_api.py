"""Backups through the real binary: the backup policy routes, the configuration-file backups beside
the configuration file with their retention, the periodic backup, and the database backups with a
restore that takes effect at the next start."""

import concurrent.futures
import json
import os
import shutil
import sqlite3
import stat
import subprocess
import time
from contextlib import closing

import pytest
import requests

from conftest import free_port, records
from test_mgmt_auth import JSON_LOGS, Gateway, audit_rows, bearer, wait_serving

CONFIG = '[gateway]\ngateway_id = "gw-backup"\n'
OLD_BACKUPS = [f"gw.toml.2024010{d}-000000-000.bak" for d in range(1, 6)]
# Files beside the configuration that are not its backups: never pruned.
BYSTANDERS = ["gw.toml.notes", "other.toml.20240101-000000-000.bak", "gw.toml.20240101-000000-000.bak.tmp-1"]


def start(run_daemon, tmp_path, conf_dir, data=None, env=None):
    port = free_port()
    d = run_daemon("--bind", f"127.0.0.1:{port}", "--config", str(conf_dir / "gw.toml"),
                   env={**JSON_LOGS, **(env or {})}, with_bind=False, data_dir=data)
    d.wait_for("bootstrap: daemon running")
    wait_serving(port)
    return Gateway(d, port, data or tmp_path / "data")


@pytest.fixture
def admin(run_daemon, tmp_path):
    conf = tmp_path / "conf"
    conf.mkdir()
    (conf / "gw.toml").write_text(CONFIG)
    gw = start(run_daemon, tmp_path, conf)
    assert gw.bootstrap().status_code == 200
    login = gw.login()
    assert login.status_code == 200, login.text
    return gw, bearer(login.json()["token"]), conf


def put_policy(gw, h, body=None, raw=None):
    kw = {"data": raw} if raw is not None else {"json": body}
    return requests.put(gw.url("/api/settings/backup-policy"), headers=h, timeout=30, **kw)


def backups_of(conf):
    return sorted(n for n in os.listdir(conf) if n.startswith("gw.toml.") and n.endswith(".bak"))


def test_policy_read_and_write(admin):
    gw, h, _ = admin
    assert gw.get("/api/settings/backup-policy").json() == {
        "auto_before_write": True, "interval_min": "0", "retention_count": "20", "source": "config"}

    version = gw.get("/api/settings", headers=h).json()["config_version"]
    # A body that names nothing to change is no change: refused, no new version.
    empty = put_policy(gw, h, {})
    assert (empty.status_code, empty.json()["reason"]) == (400, "names nothing to change"), empty.text
    assert gw.get("/api/settings", headers=h).json()["config_version"] == version

    for given in [" 25 ", 25, "+25", "0025"]:
        r = put_policy(gw, h, {"retention_count": given})
        assert r.status_code == 200, (given, r.text)
        assert r.json()["backup_policy"]["retention_count"] == "25"
        assert r.json()["pruned"] == "0" and r.json()["accepted"] is True
    # Every member left out keeps its value; a repeated member counts once, the later one.
    r = put_policy(gw, h, raw=b'{"interval_min": 7, "interval_min": "9", "auto_before_write": false, "note": " n "}')
    assert r.json()["backup_policy"] == {"auto_before_write": False, "interval_min": "9", "retention_count": "25"}
    assert gw.get("/api/settings/backup-policy").json()["interval_min"] == "9"

    refused = [
        ({"retention_count": -1}, "value", "not a valid u32: -1"),
        ({"retention_count": 1.5}, "value", "not a valid u32: 1.5"),
        ({"interval_min": "25x"}, "value", 'not a valid u32: "25x"'),
        ({"interval_min": 4294967296}, "value", "not a valid u32: 4294967296"),
        ({"interval_min": "4294967296"}, "value", 'not a valid u32: "4294967296"'),
        ({"auto_before_write": "true"}, "auto_before_write", "must be a boolean"),
        ({"confirm": True}, "body.confirm", "unknown field confirm"),
        ([1], "body", "body must be a JSON object"),
    ]
    for body, field, reason in refused:
        r = put_policy(gw, h, body)
        assert r.status_code == 400, body
        assert (r.json()["error"], r.json()["field"], r.json()["reason"]) == ("validation_failed", field, reason)
    r = put_policy(gw, h, raw=b"{not json")
    assert r.status_code == 400 and r.json()["field"] == "body"
    # Nothing refused was stored.
    assert gw.get("/api/settings/backup-policy").json()["retention_count"] == "25"
    outcomes = [o for _, _, o, _ in audit_rows(gw.data, "config_change")]
    assert outcomes.count("bad_request") == len(refused) + 2  # and the body naming nothing, and the one not JSON

    assert put_policy(gw, {}, {}).status_code == 401


def test_manual_backup_copies_and_prunes_only_backups(admin):
    gw, h, conf = admin
    for name in OLD_BACKUPS:
        (conf / name).write_text("old")
    for name in BYSTANDERS:
        (conf / name).write_text("keep me")
    (conf / "gw.toml.20990101-000000-000.bak").mkdir()  # a folder, never a backup
    retained = put_policy(gw, h, {"retention_count": 3})
    assert retained.status_code == 200

    r = gw.post("/api/settings/backups", headers=h)
    assert r.status_code == 200, r.text
    body = r.json()
    made = conf / body["backup"]
    # The stored configuration, not the file beside it: the policy just written is in it.
    assert body["accepted"] is True and body["bytes"] == str(made.stat().st_size)
    assert json.loads(made.read_text())["settings"]["backup_policy"]["retention_count"] == 3
    assert stat.S_IMODE(made.stat().st_mode) == 0o600
    # The policy write backed up first and pruned to 3 at once (4 of the 5 old ones). A backup taken
    # by hand is kept apart: it pushes no automatic one out, and those that follow never push it out.
    assert body["backup"].endswith(".manual.bak")
    assert (retained.json()["pruned"], body["pruned"]) == ("4", "0")
    for _ in range(4):
        assert put_policy(gw, h, {"retention_count": 3}).status_code == 200
    files = [n for n in backups_of(conf) if (conf / n).is_file()]
    automatic = [n for n in files if n != body["backup"]]
    assert len(automatic) == 3 and body["backup"] in files and not set(OLD_BACKUPS) & set(files)
    assert body["backup"] in [b["backup"] for b in gw.get("/api/settings/backups", headers=h).json()]
    for name in BYSTANDERS:
        assert (conf / name).read_text() == "keep me"
    assert (conf / "gw.toml.20990101-000000-000.bak").is_dir()
    rows = audit_rows(gw.data)
    assert any("manual backup created " in d and d.endswith("retention pruned 0") for _, _, _, d in rows), rows

    # Retention 0 keeps everything from then on (the policy write's own backup still kept 3).
    assert put_policy(gw, h, {"retention_count": 0}).status_code == 200
    r = gw.post("/api/settings/backups", headers=h)
    assert r.json()["pruned"] == "0"
    assert len([n for n in backups_of(conf) if (conf / n).is_file()]) == 5

    assert gw.post("/api/settings/backups").status_code == 401


def test_manual_backup_without_config_file_or_failing_copy(admin):
    gw, h, conf = admin
    # The configuration lives in brenvo.db: without the file there is still one to back up.
    (conf / "gw.toml").unlink()
    r = gw.post("/api/settings/backups", headers=h)
    assert r.status_code == 200, r.text
    assert json.loads((conf / r.json()["backup"]).read_text())["mgmt_auth"]["users"][0]["name"] == "admin"

    # A backup that cannot be written is a failure, never a backup reported as made: its folder is gone.
    shutil.rmtree(conf)
    r = gw.post("/api/settings/backups", headers=h)
    assert r.status_code == 500 and r.json()["error"] == "internal"
    assert not conf.exists()
    assert any(o == "bad_request" and "manual backup failed: " in d
               for _, _, o, d in audit_rows(gw.data, "authz_failed"))


def test_periodic_backups_after_their_interval(run_daemon, tmp_path):
    # One minute of interval_min lasts 3 s here (checked every 1.5 s), so the test need not wait
    # real minutes; the first backup falls due one interval after the start, the next ones an
    # interval apart, and the retention keeps the newest two.
    conf = tmp_path / "conf"
    conf.mkdir()
    (conf / "gw.toml").write_text(CONFIG)
    started = time.time()
    gw = start(run_daemon, tmp_path, conf, env={"BRENVO_BACKUP_MINUTE_MS": "3000"})
    assert gw.bootstrap().status_code == 200
    login = gw.login()
    assert login.status_code == 200, login.text
    h = bearer(login.json()["token"])
    assert put_policy(gw, h, {"interval_min": 1, "retention_count": 2}).status_code == 200
    made = wait_periodic_backups(gw, 1)
    first = conf / made[0]["fields"]["backup"]
    assert json.loads(first.read_text())["settings"]["backup_policy"]["interval_min"] == 1
    assert first.stat().st_mtime >= started + 3, "a periodic backup before its interval"
    made = wait_periodic_backups(gw, 3)
    # The third pruned the first; a fourth may be under way by now, so the folder is not counted.
    assert made[2]["fields"]["pruned"] == 1 and not first.exists()
    assert any(a == "system-periodic" and "periodic backup created " in d
               for a, _, _, d in audit_rows(gw.data, "config_change"))


def wait_periodic_backups(gw, count):
    deadline = time.monotonic() + 60
    while len(made := records(gw.daemon, "periodic backup created")) < count:
        assert time.monotonic() < deadline, f"fewer than {count} periodic backups"
        time.sleep(0.2)
    return made


def devices(gw):
    return sorted(d["id"] for d in gw.get("/api/devices").json())


def test_database_backup_list_and_staged_restore(admin, run_daemon, tmp_path):
    gw, h, conf = admin
    made = gw.post("/api/devices", headers=h, json={"id": "kept", "protocol": "modbus-tcp", "endpoint": "127.0.0.1:9"})
    assert made.status_code == 200, made.text

    r = gw.post("/api/system/backup", headers=h)
    assert r.status_code == 200, r.text
    created = r.json()
    folder = gw.data / "backups" / str(created["backup_id"])
    assert created["dir"] == str(folder)
    assert created["files"]["brenvo_db"] == str(folder / "brenvo.db")
    assert created["files"]["telemetry_db"] == (gw.data / "telemetry.db").exists()
    # A consistent database of its own: it opens and holds the device.
    import sqlite3
    copy = sqlite3.connect(folder / "brenvo.db")
    try:
        assert copy.execute("PRAGMA integrity_check").fetchone() == ("ok",)
    finally:
        copy.close()

    for name in ["7", "+42", "abc", "-5", "1e3", "18446744073709551616"]:
        (gw.data / "backups" / name).mkdir()
    (gw.data / "backups" / "9").write_text("a file")
    listed = gw.get("/api/system/backups", headers=h).json()["backups"]
    assert [b["backup_id"] for b in listed] == [created["backup_id"], 42, 7]
    assert [b["has_brenvo_db"] for b in listed] == [True, False, False]

    assert gw.post("/api/devices", headers=h,
                   json={"id": "later", "protocol": "modbus-tcp", "endpoint": "127.0.0.1:9"}).status_code == 200
    required = "backup_id (u64) required: a backup's id as a JSON number or its decimal digits as a string"
    for bad in [{"backup_id": -1}, {"backup_id": 1.5}, {}, [], {"backup_id": "../../etc"}, {"backup_id": "+42"},
                {"backup_id": " 7"}, {"backup_id": ""}, {"backup_id": "18446744073709551616"},
                {"backup_id": 18446744073709551616}]:
        r = gw.post("/api/system/restore", headers=h, json=bad)
        assert (r.status_code, r.json()) == (400, {"error": required}), bad
    # The id as the list gives it, or as its decimal string.
    for form in [7, "7"]:
        r = gw.post("/api/system/restore", headers=h, json={"backup_id": form})
        assert (r.status_code, r.json()) == (404, {"error": "backup 7 not found"}), form
    assert gw.post("/api/system/restore", json={"backup_id": 7}).status_code == 401

    r = gw.post("/api/system/restore", headers=h, json={"backup_id": str(created["backup_id"]), "extra": 1})
    assert r.status_code == 200, r.text
    assert r.json() == {"message": "backup staged: it replaces the current databases at the next start; restart the daemon to apply it",
                        "restart_required": True, "telemetry_restored": created["files"]["telemetry_db"]}
    # Nothing changes under the running daemon until it starts again.
    assert devices(gw) == ["kept", "later"]
    gw.stop()

    again = start(run_daemon, tmp_path, conf, data=gw.data)
    assert devices(again) == ["kept"]
    assert not (gw.data / "restore.staged").exists()
    again.stop()


def test_a_restore_of_an_outlet_whose_ca_file_is_gone_is_refused_when_staged_and_when_applied(admin, run_daemon,
                                                                                              tmp_path):
    """A restore brings back nothing the outlet routes refuse now: an outlet naming a CA file removed
    since the backup is refused when the restore is asked for, and again at the start that would
    apply it, where the configuration in force stays."""
    gw, h, conf = admin
    key, ca = tmp_path / "ca.key", tmp_path / "ca.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-subj",
                    "/CN=test ca", "-days", "2", "-out", str(ca)], check=True, capture_output=True)
    made = gw.post("/api/forwarders", headers=h, json={"name": "o1", "broker": "mqtts://127.0.0.1:8883",
                                                       "ca_cert_path": str(ca)})
    assert made.status_code == 201, made.text
    backup = gw.post("/api/system/backup", headers=h).json()["backup_id"]
    assert requests.delete(gw.url("/api/forwarders/o1"), headers=h, json={}, timeout=30).status_code == 200
    pem = ca.read_bytes()
    ca.unlink()

    r = gw.post("/api/system/restore", headers=h, json={"backup_id": backup})
    assert r.status_code == 422, r.text
    assert r.json()["error"].startswith(f'backup {backup} cannot be restored: brenvo.db: outlet "o1": ca_cert_path: '
                                        "cert file does not exist: "), r.text
    assert not (gw.data / "restore.staged").exists()

    # Staged while the file is there, applied at a start after it went.
    ca.write_bytes(pem)
    assert gw.post("/api/system/restore", headers=h, json={"backup_id": backup}).status_code == 200
    ca.unlink()
    gw.stop()
    again = start(run_daemon, tmp_path, conf, data=gw.data)
    assert again.get("/api/forwarders").json() == []
    [refused] = [line for line in again.logs() if "the restored configuration holds what its sections refuse" in
                 line["message"]]
    assert refused["level"] == "ERROR" and refused["fields"]["error"].startswith(
        'outlet "o1": ca_cert_path: cert file does not exist: '), refused
    assert not (gw.data / "restore.staged").exists()
    again.stop()


def test_database_backups_keep_the_newest_five(admin):
    gw, h, _ = admin
    made = []
    for _ in range(7):
        r = gw.post("/api/system/backup", headers=h)
        assert r.status_code == 200, r.text
        made.append(r.json())
        time.sleep(0.002)  # ids are milliseconds: no two backups share a folder
    ids = [m["backup_id"] for m in made]
    assert [m["pruned"] for m in made] == [[]] * 5 + [[ids[0]], [ids[1]]]
    listed = gw.get("/api/system/backups", headers=h).json()["backups"]
    assert [b["backup_id"] for b in listed] == ids[:1:-1]
    assert not (gw.data / "backups" / str(ids[0])).exists()


def test_backups_asked_for_at_once_each_take_their_own_place(admin):
    gw, h, _ = admin
    with concurrent.futures.ThreadPoolExecutor(6) as pool:
        replies = list(pool.map(lambda _: gw.post("/api/system/backup", headers=h), range(6)))
    assert [r.status_code for r in replies] == [200] * 6, [r.text for r in replies]
    folders = [p for p in (gw.data / "backups").iterdir() if (p / "brenvo.db").exists()]
    # Made one after the other: the first of the six went to make room for the sixth.
    assert sorted(int((p / "sequence").read_text()) for p in folders) == [2, 3, 4, 5, 6]
    listed = gw.get("/api/system/backups", headers=h).json()["backups"]
    assert sorted(b["backup_id"] for b in listed) == sorted(int(p.name) for p in folders)


def test_a_backup_made_under_later_dated_ones_is_kept_and_restores(admin):
    # A clock set back: five backups carry later times than the ones made now.
    gw, h, _ = admin
    future = [int(time.time() * 1000) + 86_400_000 * days for days in range(1, 6)]
    for backup_id in future:
        (gw.data / "backups" / str(backup_id)).mkdir(parents=True)
        (gw.data / "backups" / str(backup_id) / "brenvo.db").write_bytes(b"")
    made = []
    for _ in range(2):
        r = gw.post("/api/system/backup", headers=h)
        assert r.status_code == 200, r.text
        made.append(r.json())
    ids = [m["backup_id"] for m in made]
    # Retention and the list go by the order the backups were made in, not by their ids.
    assert [m["pruned"] for m in made] == [[future[0]], [future[1]]]
    listed = gw.get("/api/system/backups", headers=h).json()["backups"]
    assert [b["backup_id"] for b in listed] == ids[::-1] + future[:1:-1]
    r = gw.post("/api/system/restore", headers=h, json={"backup_id": ids[0]})
    assert r.status_code == 200, r.text


def test_the_backup_a_change_makes_holds_the_configuration_in_force_when_it_came(admin):
    gw, h, conf = admin

    def change(device):
        r = gw.post("/api/devices", headers=h, json={"id": device, "protocol": "modbus-tcp", "endpoint": "127.0.0.1:9"})
        assert r.status_code == 200, r.text
        return json.loads((conf / backups_of(conf)[-1]).read_text())

    def last_login():
        with closing(sqlite3.connect(gw.data / "brenvo.db")) as db:
            return db.execute("SELECT last_login_at_ms FROM users WHERE name = 'admin'").fetchone()[0]

    held = change("d1")
    assert [d["device_id"] for d in held.get("devices", [])] == []
    held = change("d2")
    assert [d["device_id"] for d in held.get("devices", [])] == ["d1"]
    # A login changes the account's last login in force without a new version: the next change's
    # backup holds it as it is then, not as the version it was made from had it.
    before = last_login()
    assert gw.login().status_code == 200
    deadline = time.monotonic() + 30
    while (stored := last_login()) == before:
        assert time.monotonic() < deadline, "the login's time was never stored"
        time.sleep(0.05)
    held = change("d3")
    assert [d["device_id"] for d in held.get("devices", [])] == ["d1", "d2"]
    assert [u["last_login_at_ms"] for u in held["mgmt_auth"]["users"] if u["name"] == "admin"] == [stored]
    # One backup per change, and nothing beside them but the configuration and its lock once the
    # daemon has stopped.
    made = backups_of(conf)
    gw.stop()
    assert set(os.listdir(conf)) == {"gw.toml", ".gw.toml.lock", *made}
