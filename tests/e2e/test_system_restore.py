"""Whole-database backup and restore through the real binary: the restore is swapped in before any
store opens the database, so the state is the backup's and what the first run after it writes
stays (settings, idempotency keys); what the replaced database held that the backup cannot (batches
still waiting for their broker, idempotency keys used since, the end of tokens) is kept; a corrupt
or foreign backup is refused and the gateway keeps its database; a backup carries the key files, so
its history reads on a fresh data directory; only operators with the operations (and account)
permissions may back up and restore, and each is audited; a backup cut by a kill is never taken for
a whole one, and a new backup never prunes the one a restore is reading."""

import json
import os
import re
import secrets
import shutil
import sqlite3
import stat
import subprocess
import threading
import time

import pytest
import requests

from brokers import Subscriber, wait_until
from conftest import free_port, records
from test_control_api import call, gateway, peer, write  # noqa: F401  (fixtures)
from test_control_mqtt import TARGET
from test_mgmt_auth import JSON_LOGS, Gateway, audit_rows, bearer, wait_serving

STAGED = "backup staged: it replaces the current databases at the next start; restart the daemon to apply it"


def mqtt_settings(url):
    # Disabled, so that no broker is needed; the URL tells the saves apart.
    return {"enabled": False, "broker_url": url, "username": "ctl", "password": "pw-1"}


def saved_url(gw):
    r = call(gw, "GET", "/api/control/mqtt/config")
    assert r.status_code == 200, r.text
    return r.json()["config"]["broker_url"]


def device_ids(gw):
    return sorted(d["id"] for d in gw.get("/api/devices").json())


def restart(gw):
    gw.stop()
    again = gw.start()
    again.headers = gw.headers
    again.start = gw.start
    return again


def restart_removing_slowly(gw, run_daemon):
    """Restarts under strace, which holds every removal of the replaced database up for 3 s: once
    the daemon says it runs, the file is gone."""
    strace = strace_to("slow the removal down")
    gw.stop()
    replaced = gw.data / "brenvo.db.replaced"
    calls = "?unlink,unlinkat"
    wrap = [strace, "-f", "-qq", "-o", "/dev/null", "-e", f"trace={calls}",
            "-e", f"inject={calls}:delay_enter=3000000", f"-P{replaced}"]
    port = free_port()
    # The leak check cannot run under a tracer; the runs before and after this one make it.
    asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS", ""), "detect_leaks=0"]))
    d = run_daemon("--bind", f"127.0.0.1:{port}", env={**JSON_LOGS, "ASAN_OPTIONS": asan}, with_bind=False,
                   wrap=wrap)
    # The server answers while the start goes on: the status it gives is read before the file is
    # looked at, so "running" with the file still there is caught.
    wait_serving(port, timeout=60)
    again = Gateway(d, port, gw.data)

    def once_running():
        running = again.get("/api/status").json()["status"] == "running"
        return running and ("replaced database kept" if replaced.exists() else "replaced database removed")

    assert wait_until(once_running, 60, "the start reported running") == "replaced database removed"
    d.wait_for("bootstrap: daemon running")
    assert not replaced.exists()
    again.headers = gw.headers
    again.start = gw.start
    return again


def stop_through_the_api(gw):
    """strace keeps the signals a test would send for itself: the daemon under it is stopped as an
    operator would."""
    assert call(gw, "POST", "/api/ops/stop", {"reason": "test"}).status_code == 200
    assert gw.daemon.wait(60) == 0, gw.daemon.output()


def test_restore_is_swapped_in_before_the_stores_open(gateway, peer, run_daemon):  # noqa: F811
    gw = gateway
    target = int(TARGET) - 40001
    assert call(gw, "POST", "/api/control/mqtt/config", mqtt_settings("tcp://127.0.0.1:1001")).status_code == 200
    assert call(gw, "POST", "/api/control/issue", write(TARGET, 11, "before-backup")).status_code == 200
    backup = call(gw, "POST", "/api/system/backup")
    assert backup.status_code == 200, backup.text
    backup_id = backup.json()["backup_id"]

    # Changed after the backup: all of it is undone by the restore.
    assert call(gw, "POST", "/api/devices", {"id": "later", "protocol": "modbus-tcp",
                                             "endpoint": "127.0.0.1:9"}).status_code == 200
    assert call(gw, "POST", "/api/control/mqtt/config", mqtt_settings("tcp://127.0.0.1:1002")).status_code == 200
    assert call(gw, "POST", "/api/control/issue", write(TARGET, 22, "after-backup")).status_code == 200
    restored = call(gw, "POST", "/api/system/restore", {"backup_id": backup_id})
    assert restored.status_code == 200, restored.text
    assert restored.json()["message"] == STAGED and restored.json()["restart_required"] is True
    # Nothing changes under the running gateway.
    assert device_ids(gw) == ["later", "plc"]

    # The start succeeded: the replaced database is no longer kept once the daemon reports running.
    gw = restart_removing_slowly(gw, run_daemon)
    assert device_ids(gw) == ["plc"]
    assert saved_url(gw) == "tcp://127.0.0.1:1001"
    # The keys used since the backup were written to the device: the ledger keeps them.
    keys = [row["idempotency_key"] for row in call(gw, "GET", "/api/control/history?limit=50").json()]
    assert "before-backup" in keys and "after-backup" in keys
    assert not (gw.data / "restore.staged").exists()

    # Written by the first run on the restored database: each must outlive the next restart.
    assert call(gw, "POST", "/api/control/mqtt/config", mqtt_settings("tcp://127.0.0.1:1003")).status_code == 200
    first = call(gw, "POST", "/api/control/issue", write(TARGET, 33, "after-restore"))
    assert (first.status_code, first.json()["duplicate"]) == (200, False), first.text
    writes = peer.context.write_count(target)

    stop_through_the_api(gw)
    gw = restart(gw)
    assert saved_url(gw) == "tcp://127.0.0.1:1003"
    again = call(gw, "POST", "/api/control/issue", write(TARGET, 33, "after-restore"))
    assert (again.status_code, again.json()["duplicate"]) == (200, True), again.text
    assert peer.context.write_count(target) == writes
    gw.stop()


def corrupt(path, how):
    if how == "garbage":
        path.write_bytes(b"\x00" * 4096)
    elif how == "torn":
        data = path.read_bytes()
        path.write_bytes(data[: len(data) // 2])
    else:  # a database of another program
        path.unlink()
        db = sqlite3.connect(path)
        db.execute("CREATE TABLE notes (t TEXT)")
        db.commit()
        db.close()


def test_a_corrupt_or_foreign_backup_is_refused_and_the_gateway_keeps_its_database(gateway):  # noqa: F811
    gw = gateway
    for how, reason in [("garbage", "integrity check failed: "), ("torn", "integrity check failed: "),
                        ("foreign", "not a database of this gateway (no schema_migrations ledger)")]:
        made = call(gw, "POST", "/api/system/backup")
        assert made.status_code == 200, made.text
        backup_id = made.json()["backup_id"]
        if how == "torn":
            # Large enough that half of it leaves pages out.
            db = sqlite3.connect(gw.data / "backups" / str(backup_id) / "brenvo.db")
            db.execute("CREATE TABLE filler (b BLOB)")
            db.executemany("INSERT INTO filler VALUES (randomblob(4000))", [()] * 100)
            db.commit()
            db.close()
        corrupt(gw.data / "backups" / str(backup_id) / "brenvo.db", how)
        r = call(gw, "POST", "/api/system/restore", {"backup_id": backup_id})
        assert r.status_code == 422, (how, r.text)
        assert r.json()["error"].startswith(f"backup {backup_id} cannot be restored: brenvo.db: {reason}"), r.text
        assert not (gw.data / "restore.staged").exists()
    assert ("admin", "config_change", "bad_request") in [r[:3] for r in audit_rows(gw.data)
                                                         if "system_restore" in r[3]]

    # A staged file damaged after it was accepted: the start keeps the current database.
    assert call(gw, "POST", "/api/devices", {"id": "kept", "protocol": "modbus-tcp",
                                             "endpoint": "127.0.0.1:9"}).status_code == 200
    made = call(gw, "POST", "/api/system/backup").json()
    assert call(gw, "POST", "/api/system/restore", {"backup_id": made["backup_id"]}).status_code == 200
    (gw.data / "restore.staged" / "brenvo.db").write_bytes(b"\x00" * 4096)
    gw = restart(gw)
    assert device_ids(gw) == ["kept", "plc"]
    assert (gw.data / "restore.rejected" / "brenvo.db").exists()
    assert not (gw.data / "restore.staged").exists()
    [refused] = records(gw.daemon, "restore: [ERROR] staged restore refused; the current databases stay in use")
    assert refused["fields"]["file"] == "brenvo.db" and "integrity check failed" in refused["fields"]["error"]
    gw.stop()


def simulated_device(gw, h):
    assert call(gw, "POST", "/api/devices", {"id": "tank", "protocol": "modbus-tcp", "endpoint": "127.0.0.1:9",
                                             "poll_interval_ms": 200}, h).status_code == 200
    assert call(gw, "POST", "/api/points", {"device_id": "tank", "point_id": "40001",
                                            "protocol": "modbus-tcp"}, h).status_code == 200
    r = call(gw, "PUT", "/api/points/tank/40001", {"sim_enabled": True, "sim_mode": "fixed", "sim_min": 42,
                                                   "sim_max": 42}, h)
    assert r.status_code == 200, r.text


def history(gw):
    return gw.get("/api/devices/tank/history").json()


def start_on(run_daemon, data):
    port = free_port()
    d = run_daemon("--bind", f"127.0.0.1:{port}", env=JSON_LOGS, with_bind=False, data_dir=data)
    d.wait_for("bootstrap: daemon running")
    wait_serving(port)
    return Gateway(d, port, data)


def admin_on(run_daemon, data):
    """A daemon on `data` with its first administrator, and the administrator's headers."""
    gw = start_on(run_daemon, data)
    assert gw.bootstrap().status_code == 200
    return gw, bearer(gw.login().json()["token"])


def strace_to(purpose):
    strace = shutil.which("strace")
    assert strace, f"strace is needed to {purpose} (scripts/setup-deps.sh installs it)"
    return strace


def test_history_reads_after_restoring_a_backup_onto_a_fresh_data_directory(run_daemon, tmp_path):
    first = start_on(run_daemon, tmp_path / "first")
    assert first.bootstrap().status_code == 200
    h = bearer(first.login().json()["token"])
    simulated_device(first, h)
    wait_until(lambda: int(history(first)["count"]) >= 3, what="history rows")
    made = call(first, "POST", "/api/system/backup", headers=h)
    assert made.status_code == 200, made.text
    files = made.json()["files"]
    assert (files["telemetry_db"], files["telemetry_key"], files["jwt_key"]) == (True, True, True)
    folder = first.data / "backups" / str(made.json()["backup_id"])
    assert stat.S_IMODE(folder.stat().st_mode) == 0o700
    for name in ("brenvo.db", "telemetry.db", "telemetry.key", "jwt.key"):
        assert stat.S_IMODE((folder / name).stat().st_mode) == 0o600, name
    first.stop()

    # The disk is lost: a new installation gets the backup folder and restores it.
    fresh = tmp_path / "fresh"
    shutil.copytree(folder, fresh / "backups" / folder.name)
    second = start_on(run_daemon, fresh)
    assert second.bootstrap(username="other", password="87654321").status_code == 200
    h2 = bearer(second.login(username="other", password="87654321").json()["token"])
    r = call(second, "POST", "/api/system/restore", {"backup_id": int(folder.name)}, h2)
    assert r.status_code == 200, r.text
    assert r.json()["telemetry_restored"] is True
    second.stop()

    second = start_on(run_daemon, fresh)
    assert (fresh / "telemetry.key").read_bytes() == (folder / "telemetry.key").read_bytes()
    rows = history(second)
    assert rows["skippedUndecryptable"] == "0" and int(rows["count"]) >= 3, rows
    assert {float(p["value"]) for p in rows["points"]} == {42.0}, rows
    # The accounts and their signing key came with it: the first installation's login works.
    assert second.login().status_code == 200
    second.stop()


def test_backup_and_restore_need_operations_permissions_and_are_audited(gateway):  # noqa: F811
    gw = gateway

    def account(name, permissions):
        role = call(gw, "POST", "/api/roles", {"name": f"{name}s", "permissions": permissions})
        assert role.status_code == 200, role.text
        made = call(gw, "POST", "/api/accounts", {"account": name, "role": f"{name}s", "password": "12345678"})
        assert made.status_code == 200, made.text
        return bearer(gw.login(name, "12345678").json()["token"])

    reader = account("reader", ["device.view", "ops.logs_read"])
    operator = account("operator", ["ops.restart"])
    for h, path, body in [(reader, "/api/system/backup", None), (reader, "/api/system/restore", {"backup_id": 1}),
                          (operator, "/api/system/restore", {"backup_id": 1})]:
        r = call(gw, "POST", path, body, h)
        assert r.status_code == 403, (path, r.text)
    assert not (gw.data / "backups").exists()

    made = call(gw, "POST", "/api/system/backup", headers=operator)
    assert made.status_code == 200, made.text
    backup_id = made.json()["backup_id"]
    assert call(gw, "POST", "/api/system/restore", {"backup_id": backup_id}).status_code == 200

    rows = [r for r in audit_rows(gw.data) if "system_backup" in r[3] or "system_restore" in r[3]]
    assert [(a, e, o) for a, e, o, _ in rows] == [
        ("reader", "authz_failed", "denied"), ("reader", "authz_failed", "denied"),
        ("operator", "authz_failed", "denied"), ("operator", "config_change", "accepted"),
        ("admin", "config_change", "accepted")]
    assert f"system backup {backup_id} created" in rows[3][3]
    assert f"system restore of backup {backup_id} staged" in rows[4][3] and "applied at the next start" in rows[4][3]
    gw.stop()


# ---- Restores that cannot half-happen ----------------------------------------------------------

SET = ("brenvo.db", "telemetry.db", "telemetry.key", "jwt.key")


def sql(path, *statements):
    db = sqlite3.connect(path)
    try:
        for statement in statements:
            db.execute(*statement) if isinstance(statement, tuple) else db.execute(statement)
        db.commit()
    finally:
        db.close()


def device(gw, name, h=None):
    r = call(gw, "POST", "/api/devices", {"id": name, "protocol": "modbus-tcp", "endpoint": "127.0.0.1:9"}, h)
    assert r.status_code == 200, r.text


def test_a_restore_cut_at_any_step_of_its_replace_leaves_one_whole_set(run_daemon, tmp_path):
    strace = strace_to("cut the restore")
    data = tmp_path / "data"
    gw, h = admin_on(run_daemon, data)
    # Two backups that differ in every file: a device, a marker in the history database and key
    # files of their own (neither history holds rows, so the keys open what there is).
    backups = {}
    for name in ("a", "b"):
        device(gw, name, h)
        made = call(gw, "POST", "/api/system/backup", headers=h)
        assert made.status_code == 200, made.text
        assert call(gw, "DELETE", f"/api/devices/{name}", {}, h).status_code == 200
        folder = data / "backups" / str(made.json()["backup_id"])
        sql(folder / "telemetry.db", "CREATE TABLE marker (name TEXT)", ("INSERT INTO marker VALUES (?)", (name,)))
        for key in ("telemetry.key", "jwt.key"):
            (folder / key).write_text(secrets.token_hex(32) + "\n")
        backups[name] = made.json()["backup_id"], {key: (folder / key).read_text() for key in ("telemetry.key", "jwt.key")}
    device(gw, "live", h)
    gw.stop()
    pristine = tmp_path / "pristine"
    shutil.copytree(data, pristine)

    staged, earlier = data / "restore.staged", data / "restore.staged.old"
    watched = [staged, earlier] + [folder / name for folder in (staged, earlier) for name in SET]
    calls = "?rename,renameat,renameat2,?unlink,unlinkat,?rmdir"
    # The second restore replaces the staged set of the first: the daemon is killed at the n-th
    # rename or removal naming a staging folder or a file in one (strace counts each kind of call
    # apart). 1 cuts it before it touches the first set, the later ones while it replaces it.
    for step in (1, 2, 3):
        shutil.rmtree(data)
        shutil.copytree(pristine, data)
        wrap = [strace, "-f", "-qq", "-o", "/dev/null", "-e", f"trace={calls}",
                "-e", f"inject={calls}:signal=SIGKILL:when={step}", *[f"-P{p}" for p in watched]]
        port = free_port()
        d = run_daemon("--bind", f"127.0.0.1:{port}", env=JSON_LOGS, with_bind=False, data_dir=data, wrap=wrap)
        d.wait_for("bootstrap: daemon running")
        wait_serving(port)
        cut = Gateway(d, port, data)
        h = bearer(cut.login().json()["token"])
        assert call(cut, "POST", "/api/system/restore", {"backup_id": backups["a"][0]}, h).status_code == 200
        try:
            call(cut, "POST", "/api/system/restore", {"backup_id": backups["b"][0]}, h)
        except requests.RequestException:
            pass  # killed mid-request
        assert d.wait(timeout=30) != 0, f"step {step}: the daemon was not cut"

        after = start_on(run_daemon, data)
        h = bearer(after.login().json()["token"])
        applied = device_ids(after)
        assert applied in (["a"], ["b"]), (step, applied)
        name = applied[0]
        db = sqlite3.connect(data / "telemetry.db")
        try:
            assert db.execute("SELECT name FROM marker").fetchall() == [(name,)], step
        finally:
            db.close()
        for key, text in backups[name][1].items():
            assert (data / key).read_text() == text, (step, key)
        assert not staged.exists() and not earlier.exists(), step
        assert not [p for p in data.iterdir() if p.name.startswith("restore.staged")], step
        after.stop()


@pytest.mark.parametrize("removed, reason", [
    ("telemetry.db", "telemetry.key without its telemetry.db"),
    ("telemetry.key", "telemetry.db without its telemetry.key"),
])
def test_a_staged_set_with_a_history_or_its_key_alone_is_refused(gateway, removed, reason):  # noqa: F811
    gw = gateway
    made = call(gw, "POST", "/api/system/backup").json()
    assert (made["files"]["telemetry_db"], made["files"]["telemetry_key"]) == (True, True)
    assert call(gw, "POST", "/api/system/restore", {"backup_id": made["backup_id"]}).status_code == 200
    device(gw, "kept")
    key = (gw.data / "telemetry.key").read_bytes()
    # As a replace cut short would leave it, or a hand at work in the data directory.
    staged = gw.data / "restore.staged"
    (staged / removed).unlink()
    if (staged / "telemetry.key").exists():
        # Another history's key: swapped in alone, it would lock the current history.
        (staged / "telemetry.key").write_text(secrets.token_hex(32) + "\n")
    gw = restart(gw)
    assert device_ids(gw) == ["kept", "plc"]
    assert (gw.data / "telemetry.key").read_bytes() == key
    assert not (gw.data / "restore.staged").exists() and (gw.data / "restore.rejected").is_dir()
    [refused] = records(gw.daemon, "restore: [ERROR] staged restore refused; the current databases stay in use")
    assert reason in refused["fields"]["error"], refused
    gw.stop()


def test_a_configuration_this_build_cannot_load_is_refused_and_a_failed_start_puts_the_files_back(gateway):  # noqa: F811
    gw = gateway
    made = call(gw, "POST", "/api/system/backup").json()
    unloadable = ("UPDATE config SET data = '{\"oem\": 42' WHERE section = 'settings'",)
    sql(gw.data / "backups" / str(made["backup_id"]) / "brenvo.db", *unloadable)
    r = call(gw, "POST", "/api/system/restore", {"backup_id": made["backup_id"]})
    assert r.status_code == 422, r.text
    assert r.json()["error"].startswith(
        f"backup {made['backup_id']} cannot be restored: brenvo.db: configuration cannot be loaded by this build: "), r.text
    assert not (gw.data / "restore.staged").exists()

    # Damaged after it was staged: the start fails on the restored files and goes on with the files
    # they replaced.
    made = call(gw, "POST", "/api/system/backup").json()
    assert call(gw, "POST", "/api/system/restore", {"backup_id": made["backup_id"]}).status_code == 200
    device(gw, "kept")
    sql(gw.data / "restore.staged" / "brenvo.db", *unloadable)
    gw = restart(gw)
    assert device_ids(gw) == ["kept", "plc"]
    assert (gw.data / "restore.rejected" / "brenvo.db").exists()
    assert not [p for p in gw.data.iterdir() if p.name.endswith(".replaced")]
    [why] = records(gw.daemon, "restore: [ERROR] the start on the restored files failed; the files they replaced are "
                               "put back and the restored ones moved to restore.rejected")
    assert "settings" in why["fields"]["error"], why
    gw.stop()


def test_audit_entries_since_the_backup_survive_the_restore_chained_after_it(gateway):  # noqa: F811
    gw = gateway
    made = call(gw, "POST", "/api/system/backup").json()
    backup_id = made["backup_id"]
    device(gw, "later")
    assert call(gw, "POST", "/api/system/restore", {"backup_id": backup_id}).status_code == 200
    before = audit_rows(gw.data)
    # From the backup's own record on: none of them is in the backup.
    [first] = [i for i, (_, _, _, d) in enumerate(before) if f"system backup {backup_id} created" in d]
    assert any("later" in d for _, _, _, d in before[first:])
    gw = restart(gw)
    assert device_ids(gw) == ["plc"]
    after = audit_rows(gw.data)
    # Everything the log held before the restart, in its order, then the record of the restore.
    assert after[:len(before)] == before
    actor, event, outcome, detail = after[len(before)]
    assert (actor, event, outcome) == ("system-restore", "config_change", "accepted")
    audited = ("system restore applied at start (brenvo.db, telemetry.db, telemetry.key, jwt.key); "
               f"{len(before) - first} audit entries written since the backup carried over")
    # The device's values recorded since the backup came along too.
    assert re.fullmatch(re.escape(audited) + r"(; \d+ history rows recorded since the backup carried over)?", detail), detail
    chain = call(gw, "GET", "/api/audit/export?limit=1").json()["chain"]
    assert chain["ok"] is True and chain["verified"] == chain["total"], chain
    gw.stop()


def test_records_a_stop_kept_for_the_lock_come_before_the_restores_own_record(gateway):  # noqa: F811
    """A restore staged, then a wrong login while another program holds brenvo.db's lock through
    the stop: its record is kept beside brenvo.db, and the start that applies the restore writes
    it among the entries carried over, ahead of the record of the restore."""
    gw = gateway
    backup_id = call(gw, "POST", "/api/system/backup").json()["backup_id"]
    assert call(gw, "POST", "/api/system/restore", {"backup_id": backup_id}).status_code == 200
    db = sqlite3.connect(gw.data / "brenvo.db", isolation_level=None, check_same_thread=False)
    try:
        db.execute("BEGIN IMMEDIATE")
        assert gw.login("kept-through-the-stop", "not-the-password").status_code == 401
        gw.stop()
    finally:
        db.execute("ROLLBACK")
        db.close()
    assert (gw.data / "audit.kept").exists()
    gw = restart(gw)
    rows = audit_rows(gw.data)
    [kept] = [i for i, r in enumerate(rows) if r[:2] == ("kept-through-the-stop", "login_failed")]
    [restore] = [i for i, r in enumerate(rows) if r[0] == "system-restore"]
    assert kept < restore, rows[kept - 1:]
    assert call(gw, "GET", "/api/audit/export?limit=1").json()["chain"]["ok"] is True
    gw.stop()


def simulated_plant(run_daemon, data, broker, prefix):
    """A data directory whose outlet "up" publishes to `broker` under `prefix` the values of one
    simulated point read every 200 ms."""
    first = run_daemon(data_dir=data)
    first.wait_for("bootstrap: daemon running")
    assert first.stop() == 0
    outlet = {"name": "up", "broker": f"mqtt://127.0.0.1:{broker.port}", "topic_prefix": prefix,
              "encoding": "json", "qos": 1}
    sql(data / "brenvo.db", ("UPDATE config SET data = ? WHERE section = 'outlets'", (json.dumps([outlet]),)),
        "INSERT INTO devices(device_id, name, enabled, protocol, endpoint, poll_interval_ms, custom_json)"
        " VALUES ('sim', 'SIM', 1, 'modbus-tcp', '127.0.0.1:1', 200, '{}')",
        "INSERT INTO points(device_id, point_id, protocol, address, frequency_ms, push_enabled, point_type,"
        " sim_enabled, sim_mode, sim_min, sim_max, sim_dec)"
        " VALUES ('sim', 'level', 'modbus-tcp', 'sim', 200, 1, 'physical', 1, 'ramp', 0, 100, 2)")


def quiet(sub, for_s=1.0):
    """True when the subscriber got nothing more for `for_s` seconds."""
    before = len(sub.snapshot())
    time.sleep(for_s)
    return len(sub.snapshot()) == before


def test_batch_numbers_after_a_restore_continue_above_the_highest_published(run_daemon, tmp_path, mosquitto):
    broker = mosquitto()
    sub = Subscriber(broker.port, "rs/#")
    data = tmp_path / "data"
    try:
        simulated_plant(run_daemon, data, broker, "rs/up")

        def numbers():
            return [int(topic.rsplit("/", 1)[1]) for topic, _ in sub.snapshot()]

        gw, h = admin_on(run_daemon, data)
        wait_until(lambda: len(numbers()) >= 3, what="batches before the backup")
        made = call(gw, "POST", "/api/system/backup", headers=h)
        assert made.status_code == 200, made.text
        assert call(gw, "POST", "/api/system/restore", {"backup_id": made.json()["backup_id"]}, h).status_code == 200
        gw.stop()
        # The stopped run's last batches may still be on their way from the broker to the subscriber.
        wait_until(lambda: quiet(sub), what="the stopped run's batches at the subscriber")
        # The run after the backup went on for long, as a graceful stop leaves it: far more batches
        # than the numbers the backup holds stored ahead.
        published = 5000
        sql(data / "brenvo.db", ("UPDATE queue_meta SET v = ? WHERE k = 'batch_seq:up'", (str(published),)))
        seen = len(numbers())
        highest = max([published, *numbers()])

        gw = start_on(run_daemon, data)
        wait_until(lambda: len(numbers()) >= seen + 3, what="batches after the restore")
        gw.stop()
        later = numbers()[seen:]
        assert min(later) > highest, (highest, later[:5])
        [carried] = records(gw.daemon, "restore: what the current files gained since the backup carried into the "
                                       "staged ones")
        assert carried["fields"]["outlets_raised"] == 1
    finally:
        sub.close()


def queued_numbers(data, outlet):
    db = sqlite3.connect(data / "brenvo.db")
    try:
        return [n for (n,) in db.execute("SELECT batch_seq FROM queue WHERE outlet = ? ORDER BY seq", (outlet,))]
    finally:
        db.close()


def restore_record(data):
    [applied] = [detail for actor, _, _, detail in audit_rows(data) if actor == "system-restore"]
    return applied


def test_a_restore_keeps_the_batches_not_yet_delivered_and_the_keys_used_since_the_backup(gateway, peer, mosquitto):  # noqa: F811
    gw = gateway
    target = int(TARGET) - 40001
    broker = mosquitto()
    gw.stop()
    outlet = {"name": "up", "broker": f"mqtt://127.0.0.1:{broker.port}", "topic_prefix": "rq/up",
              "encoding": "json", "qos": 1}
    sql(gw.data / "brenvo.db", ("UPDATE config SET data = ? WHERE section = 'outlets'", (json.dumps([outlet]),)))
    sub = Subscriber(broker.port, "rq/#")
    gw = restart(gw)
    wait_until(lambda: len(sub.snapshot()) >= 2, what="batches before the backup")
    made = call(gw, "POST", "/api/system/backup")
    assert made.status_code == 200, made.text
    sub.close()

    # Since the backup: the broker went down, so the batches wait in the offline queue, and a write
    # reached the device under its key.
    broker.kill()
    first = call(gw, "POST", "/api/control/issue", write(TARGET, 44, "after-backup"))
    assert (first.status_code, first.json()["duplicate"]) == (200, False), first.text
    writes = peer.context.write_count(target)
    wait_until(lambda: len(queued_numbers(gw.data, "up")) >= 3, what="batches waiting for the broker")
    assert call(gw, "POST", "/api/system/restore", {"backup_id": made.json()["backup_id"]}).status_code == 200
    gw.stop()
    waiting = queued_numbers(gw.data, "up")

    broker.start()
    sub = Subscriber(broker.port, "rq/#")
    try:
        gw = restart(gw)
        # Every batch that waited at the restore reaches the broker, under its own number.
        wait_until(lambda: set(waiting) <= {int(t.rsplit("/", 1)[1]) for t, _ in sub.snapshot()},
                   what="the batches that waited at the restore")
    finally:
        sub.close()
    again = call(gw, "POST", "/api/control/issue", write(TARGET, 44, "after-backup"))
    assert (again.status_code, again.json()["duplicate"]) == (200, True), again.text
    assert peer.context.write_count(target) == writes
    applied = restore_record(gw.data)
    assert "queued batches not yet delivered carried over" in applied, applied
    assert applied.endswith("; 1 control idempotency keys used since the backup carried over"), applied
    gw.stop()


def test_a_restore_ends_the_tokens_of_the_accounts_it_changes_and_names_them(gateway):  # noqa: F811
    gw = gateway
    assert call(gw, "POST", "/api/accounts", {"account": "op", "role": "ops", "password": "first-pass"}).status_code == 200
    op = bearer(gw.login("op", "first-pass").json()["token"])
    made = call(gw, "POST", "/api/system/backup")
    assert made.status_code == 200, made.text
    # Since the backup the password was changed: the token issued before it ended.
    assert call(gw, "PUT", "/api/accounts/op", {"password": "second-pass"}).status_code == 200
    assert call(gw, "GET", "/api/auth/whoami", headers=op).status_code == 401

    staged = call(gw, "POST", "/api/system/restore", {"backup_id": made.json()["backup_id"]})
    assert staged.status_code == 200, staged.text
    gw = restart(gw)
    # The backup's account is back, yet the token issued before the restore stays ended.
    assert call(gw, "GET", "/api/auth/whoami", headers=op).status_code == 401
    assert staged.json()["accounts_changed"] == ["op"], staged.text
    assert gw.login("op", "first-pass").status_code == 200
    # The administrator's account is as it was: its token goes on.
    assert call(gw, "GET", "/api/auth/whoami").status_code == 200
    applied = restore_record(gw.data)
    assert applied.endswith("; accounts changed, their earlier tokens end: op (password)"), applied
    gw.stop()


def telemetry_rows(path, above=0):
    db = sqlite3.connect(path)
    try:
        return db.execute("SELECT seq, device_id, point_key, ts_ns FROM telemetry WHERE seq > ? ORDER BY seq",
                          (above,)).fetchall()
    finally:
        db.close()


def test_a_restore_keeps_the_history_since_the_backup_and_resends_no_delivered_batch(run_daemon, tmp_path, mosquitto):
    strace = strace_to("cut the start")
    broker = mosquitto()
    data = tmp_path / "data"
    simulated_plant(run_daemon, data, broker, "rh/up")

    def numbers(sub):
        return [int(topic.rsplit("/", 1)[1]) for topic, _ in sub.snapshot()]

    gw, h = admin_on(run_daemon, data)
    sub = Subscriber(broker.port, "rh/#")
    wait_until(lambda: len(numbers(sub)) >= 3, what="batches before the backup")
    sub.close()
    # The backup holds batches waiting for a broker that is down.
    broker.kill()
    wait_until(lambda: len(queued_numbers(data, "up")) >= 2, what="batches waiting at the backup")
    made = call(gw, "POST", "/api/system/backup", headers=h)
    assert made.status_code == 200, made.text
    folder = data / "backups" / str(made.json()["backup_id"])
    at_backup = queued_numbers(folder, "up")
    assert at_backup, "the backup holds no waiting batch"
    # Since the backup the broker took them all, then went down again with later batches waiting.
    broker.start()
    sub = Subscriber(broker.port, "rh/#")
    wait_until(lambda: set(at_backup) <= set(numbers(sub)) and not queued_numbers(data, "up"),
               what="the batches of the backup delivered")
    sub.close()
    broker.kill()
    wait_until(lambda: len(queued_numbers(data, "up")) >= 2, what="batches waiting at the restore")
    assert call(gw, "POST", "/api/system/restore", {"backup_id": made.json()["backup_id"]}, h).status_code == 200
    gw.stop()
    waiting = queued_numbers(data, "up")
    backup_seq = max(seq for seq, *_ in telemetry_rows(folder / "telemetry.db"))
    since = telemetry_rows(data / "telemetry.db", backup_seq)
    assert len(since) >= 5, "too little history since the backup"

    # A start killed once the queue is carried, as it begins on the history: the next start carries
    # the rest and counts what the restored files hold beyond the backup.
    wrap = [strace, "-f", "-qq", "-o", "/dev/null", "-e", "trace=openat",
            "-e", "inject=openat:signal=SIGKILL:when=1", f"-P{data / 'telemetry.db'}"]
    cut = run_daemon(env=JSON_LOGS, data_dir=data, wrap=wrap)
    assert cut.wait(timeout=120) != 0, "the start was not cut"
    assert (data / "restore.staged").exists()

    broker.start()
    sub = Subscriber(broker.port, "rh/#")
    try:
        gw = start_on(run_daemon, data)
        wait_until(lambda: set(waiting) <= set(numbers(sub)), what="the batches that waited at the restore")
        # They were queued behind those of the backup: a batch delivered before is not sent again.
        assert not set(at_backup) & set(numbers(sub)), (at_backup, numbers(sub))
    finally:
        sub.close()
    assert telemetry_rows(data / "telemetry.db", backup_seq)[:len(since)] == since
    page = gw.get("/api/devices/sim/history", params={"from": "0", "limit": "10000"}).json()
    assert page["skippedUndecryptable"] == "0", page
    assert {p["seq"] for p in page["points"]} >= {str(seq) for seq, *_ in since}
    applied = restore_record(data)
    for clause in (f"; {len(since)} history rows recorded since the backup carried over",
                   f"; {len(waiting)} queued batches not yet delivered carried over",
                   f"; {len(at_backup)} batches queued at the backup and delivered since removed from the queue"):
        assert clause in applied, applied
    gw.stop()


# ---- Backups cut short, pruned under a restore, and a restore's record across a cut -------------

def test_a_restore_reads_its_backup_whole_while_a_new_backup_would_prune_it(run_daemon, tmp_path):
    strace = strace_to("slow the restore down")
    data = tmp_path / "data"
    gw, h = admin_on(run_daemon, data)
    ids = []
    for _ in range(5):
        made = call(gw, "POST", "/api/system/backup", headers=h)
        assert made.status_code == 200, made.text
        ids.append(made.json()["backup_id"])
    gw.stop()

    # Every opening of the oldest backup's brenvo.db waits 4 s: the restore is still reading it when
    # the sixth backup is made, which prunes the oldest.
    oldest = data / "backups" / str(ids[0]) / "brenvo.db"
    wrap = [strace, "-f", "-qq", "-o", "/dev/null", "-e", "trace=openat",
            "-e", "inject=openat:delay_enter=4000000", f"-P{oldest}"]
    port = free_port()
    asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS", ""), "detect_leaks=0"]))
    d = run_daemon("--bind", f"127.0.0.1:{port}", env={**JSON_LOGS, "ASAN_OPTIONS": asan}, with_bind=False,
                   data_dir=data, wrap=wrap)
    d.wait_for("bootstrap: daemon running")
    wait_serving(port)
    gw = Gateway(d, port, data)
    gw.headers = bearer(gw.login().json()["token"])
    replies = {}
    restore = threading.Thread(
        target=lambda: replies.update(restore=call(gw, "POST", "/api/system/restore", {"backup_id": ids[0]})))
    restore.start()
    wait_until(lambda: any(p.name.startswith("restore.staged.tmp-") for p in data.iterdir()), 60,
               "the restore copying the backup")
    made = call(gw, "POST", "/api/system/backup")
    restore.join(timeout=120)
    assert replies["restore"].status_code == 200, replies["restore"].text
    assert made.status_code == 200, made.text
    assert made.json()["pruned"] == [ids[0]]
    assert (data / "restore.staged" / "brenvo.db").exists() and not oldest.exists()
    stop_through_the_api(gw)


def test_a_backup_cut_by_a_kill_is_neither_listed_nor_kept(run_daemon, tmp_path):
    strace = strace_to("cut the backup")
    data = tmp_path / "data"
    gw, h = admin_on(run_daemon, data)
    # Killed as the backup opens the history's key to copy it: brenvo.db and the history are copied,
    # the keys are not.
    tracer = subprocess.Popen([strace, "-f", "-p", str(gw.daemon.proc.pid), "-o", "/dev/null", "-e", "trace=openat",
                               "-e", "inject=openat:signal=SIGKILL:when=1", f"-P{data / 'telemetry.key'}"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        assert "attached" in tracer.stderr.readline(), "strace did not attach"
        try:
            call(gw, "POST", "/api/system/backup", headers=h)
        except requests.RequestException:
            pass  # killed mid-request
        assert gw.daemon.wait(timeout=60) != 0, "the backup was not cut"
    finally:
        tracer.wait(timeout=30)
    assert list((data / "backups").iterdir()), "the cut backup left nothing to look at"

    gw = start_on(run_daemon, data)
    h = bearer(gw.login().json()["token"])
    assert gw.get("/api/system/backups", headers=h).json()["backups"] == []
    assert list((data / "backups").iterdir()) == []
    # Each of the five kept places goes to a whole backup.
    made = []
    for _ in range(5):
        r = call(gw, "POST", "/api/system/backup", headers=h)
        assert r.status_code == 200, r.text
        made.append(r.json())
    assert [m["pruned"] for m in made] == [[]] * 5
    listed = gw.get("/api/system/backups", headers=h).json()["backups"]
    assert [b["backup_id"] for b in listed] == [m["backup_id"] for m in made][::-1]
    for m in made:
        assert set(os.listdir(m["dir"])) == {"sequence", *SET}, m
    gw.stop()


def test_a_restore_cut_after_it_carried_the_control_keys_still_records_them(gateway, peer, run_daemon):  # noqa: F811
    gw = gateway
    target = int(TARGET) - 40001
    made = call(gw, "POST", "/api/system/backup")
    assert made.status_code == 200, made.text
    first = call(gw, "POST", "/api/control/issue", write(TARGET, 55, "since-the-backup"))
    assert (first.status_code, first.json()["duplicate"]) == (200, False), first.text
    writes = peer.context.write_count(target)
    assert call(gw, "POST", "/api/system/restore", {"backup_id": made.json()["backup_id"]}).status_code == 200
    gw.stop()

    # Killed once the keys are carried, as the start begins on the history: the next start finds
    # them carried already.
    strace = strace_to("cut the start")
    wrap = [strace, "-f", "-qq", "-o", "/dev/null", "-e", "trace=openat",
            "-e", "inject=openat:signal=SIGKILL:when=1", f"-P{gw.data / 'telemetry.db'}"]
    cut = run_daemon(env=JSON_LOGS, data_dir=gw.data, wrap=wrap)
    assert cut.wait(timeout=120) != 0, "the start was not cut"
    assert (gw.data / "restore.staged").exists()

    again = gw.start()
    again.headers = gw.headers
    applied = restore_record(again.data)
    assert applied.endswith("; 1 control idempotency keys used since the backup carried over"), applied
    repeated = call(again, "POST", "/api/control/issue", write(TARGET, 55, "since-the-backup"))
    assert (repeated.status_code, repeated.json()["duplicate"]) == (200, True), repeated.text
    assert peer.context.write_count(target) == writes
    again.stop()


def test_a_restore_names_the_writers_it_brings_back(gateway):  # noqa: F811
    """A trigger and a schedule deleted since the backup, and the control-MQTT subscriber switched off
    since, come back with it and write at once once it is applied: the reply and the audit record
    name them, and not a trigger the gateway still has."""
    gw = gateway
    trigger = {"device_id": "plc", "point_id": "40001", "op": "write_register", "address": TARGET, "value": 5,
               "cooldown_ms": 3_600_000}
    gone = call(gw, "POST", "/api/control/data-triggers", {**trigger, "name": "relay"}).json()["id"]
    kept = call(gw, "POST", "/api/control/data-triggers", {**trigger, "name": "kept"}).json()["id"]
    pump = call(gw, "POST", "/api/control/schedules", {"name": "pump", "device_id": "plc", "address": TARGET,
                                                        "op": "write_register", "value": 7, "every_seconds": 3600})
    assert pump.status_code == 200, pump.text
    subscriber = {"enabled": True, "broker_url": f"tcp://127.0.0.1:{free_port()}", "token": "tk-1"}
    assert call(gw, "POST", "/api/control/mqtt/config", subscriber).status_code == 200
    backup_id = call(gw, "POST", "/api/system/backup").json()["backup_id"]

    assert call(gw, "DELETE", f"/api/control/data-triggers/{gone}").status_code == 200
    assert call(gw, "DELETE", f"/api/control/schedules/{pump.json()['id']}").status_code == 200
    assert call(gw, "POST", "/api/control/mqtt/config", {"enabled": False}).status_code == 200
    # Kept, but set to write another value since: the restore puts the backup's back, and says so.
    changed = call(gw, "PUT", f"/api/control/data-triggers/{kept}", {**trigger, "name": "kept", "value": 6})
    assert changed.status_code == 200, changed.text
    restored = call(gw, "POST", "/api/system/restore", {"backup_id": backup_id})
    assert restored.status_code == 200, restored.text
    assert restored.json()["writes_again"] == {"control_mqtt": True,
                                               "data_triggers": [{"id": gone, "name": "relay"}],
                                               "schedules": [{"id": pump.json()["id"], "name": "pump"}]}
    assert restored.json()["settings_put_back"] == {"data_triggers": [{"id": kept, "name": "kept"}], "schedules": []}
    detail = [r[3] for r in audit_rows(gw.data) if "system restore of backup" in r[3]][-1]
    assert detail.endswith(f"; once applied these write to devices again at once: data triggers {gone} (relay); "
                           f"schedules {pump.json()['id']} (pump); the control-MQTT subscriber; once applied these "
                           f"write as the backup set them: data triggers {kept} (kept)"), detail

    # A backup holding nothing the gateway lacks or sets otherwise brings nothing back: no such member.
    now = call(gw, "POST", "/api/system/backup").json()["backup_id"]
    again = call(gw, "POST", "/api/system/restore", {"backup_id": now})
    assert again.status_code == 200 and "writes_again" not in again.json(), again.text
    assert "settings_put_back" not in again.json(), again.text
    gw.stop()
