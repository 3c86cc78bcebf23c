"""Configuration download and rollback through the real binary: the download needs device.write and
carries no secret; a rollback restores the newest or a named backup (older gateways' copies of a
TOML configuration file are read too) and backs the configuration in force up first (so it can be
undone), and every refusal changes nothing."""

import json
import os
import re
import sqlite3
import stat

import pytest
import requests

from conftest import excerpt, free_port
from test_mgmt_auth import ALL_PERMS, JSON_LOGS, MISSING, Gateway, audit_rows, bearer, mint, wait_serving
from test_streams import RawStream

CURRENT = '[gateway]\ngateway_id = "gw-file"\n\n[[devices]]\ndevice_id = "file-dev"\n'
OLD = """[gateway]
gateway_id = "gw-old"

[[devices]]
device_id = "old-dev"
protocol = "modbus-tcp"
endpoint = "127.0.0.1:9"

[[points]]
device_id = "old-dev"
point_id = "40001"
protocol = "modbus-tcp"
address = "127.0.0.1:9"

[[outlets]]
name = "cloud"
broker = "mqtt://127.0.0.1:1"
username = "gw"
password = "s3cret-outlet"
"""
NEWER = '[gateway]\ngateway_id = "gw-newer"\n\n[[devices]]\ndevice_id = "newer-dev"\n'
# Dated ahead of the backups the gateway makes now, so that the newest is one of these.
OLD_NAME = "gw.toml.20970101-000000-000.bak"
NEWER_NAME = "gw.toml.20970102-000000-000.bak"
BROKEN_NAME = "gw.toml.20970101-120000-000.bak"
OTA_KEY = "c2lnbmluZy1rZXktb2YtdGhpcy1pbnN0YWxsYXRpb24="


def administrator_toml(data):
    """The stored administrator as a TOML account table: a backup that keeps the accounts as they are."""
    db = sqlite3.connect(data / "brenvo.db")
    name, role, password_hash, created = db.execute(
        "SELECT name, role, password_hash, created_at_ms FROM users").fetchone()
    db.close()
    return (f'\n[[mgmt_auth.users]]\nname = "{name}"\nrole = "{role}"\npassword_hash = {json.dumps(password_hash)}\n'
            f"created_at_ms = {created}\n")


@pytest.fixture
def admin(run_daemon, tmp_path):
    """A daemon whose configuration path is conf/gw.toml, beside its backups, with an administrator."""
    conf = tmp_path / "conf"
    conf.mkdir()
    (conf / "gw.toml").write_text(CURRENT)
    port = free_port()
    d = run_daemon("--bind", f"127.0.0.1:{port}", "--config", str(conf / "gw.toml"),
                   env={**JSON_LOGS, "BRENVO_OTA_SIGNING_KEY_B64": OTA_KEY}, with_bind=False)
    d.wait_for("bootstrap: daemon running")
    wait_serving(port)
    gw = Gateway(d, port, tmp_path / "data")
    assert gw.bootstrap().status_code == 200
    login = gw.login()
    assert login.status_code == 200, login.text
    account = administrator_toml(gw.data)
    (conf / OLD_NAME).write_text(OLD + account)
    (conf / NEWER_NAME).write_text(NEWER + account)
    (conf / BROKEN_NAME).write_text("[gateway\n")
    # Newer-looking names that are no regular files: never chosen, never read.
    (conf / "gw.toml.20990101-000000-000.bak").mkdir()
    os.symlink(conf / OLD_NAME, conf / "gw.toml.20980101-000000-000.bak")
    return gw, bearer(login.json()["token"]), conf


def rollback(gw, h, body=None, raw=None):
    kw = {"data": raw.encode()} if raw is not None else ({} if body is None else {"json": body})
    return requests.post(gw.url("/api/settings/rollback"), headers=h, timeout=60, **kw)


def devices(gw):
    return [d["id"] for d in gw.get("/api/devices").json()]


def version(gw, h):
    return gw.get("/api/settings", headers=h).json()["config_version"]


def backups(conf):
    return sorted(p.name for p in conf.iterdir() if p.name.startswith("gw.toml."))


def test_rollback_restores_newest_and_named_backups_and_can_be_undone(admin):
    gw, h, conf = admin
    before = int(version(gw, h))
    present = backups(conf)
    events = RawStream(gw.port, "/api/events")

    r = rollback(gw, h)  # no body: the newest regular backup file
    assert r.status_code == 200, r.text
    # The gateway id changed: stored now, in force from the next start.
    assert r.json() == {"accepted": True, "config_version": str(before + 1),
                        "note": "当前配置已在回滚前再次备份（回滚可逆）；restart_required 所列设置在下次启动时生效，"
                                "其余热重载即时生效",
                        "restart_required": ["basic.gateway_id"], "restored_from": NEWER_NAME}
    assert devices(gw) == ["newer-dev"]
    # Announced by the rollback itself (a sequence number), not only by the version watch (seq 0).
    announced = re.compile(r'event: config_reloaded\ndata: \{"seq":"[1-9][0-9]*","type":"config_reloaded",'
                           rf'"version":"?{before + 1}"?\}}')
    for _ in range(50):
        if announced.search(events.frame().decode()):
            break
    else:
        pytest.fail("no config_reloaded event of the rollback")
    events.close()
    # The configuration in force was backed up whole first: the stored one, not the file.
    made = [n for n in backups(conf) if n not in present]
    assert len(made) == 1
    copied = json.loads((conf / made[0]).read_text())
    assert copied["gateway"]["gateway_id"] == "gw-unset" and "devices" not in copied
    assert [u["name"] for u in copied["mgmt_auth"]["users"]] == ["admin"]
    assert stat.S_IMODE((conf / made[0]).stat().st_mode) == 0o600

    r = rollback(gw, h, {"backup": f"  {OLD_NAME} ", "reason": " undo ", "note": "ignored"})
    assert r.status_code == 200, r.text
    assert (r.json()["restored_from"], r.json()["config_version"]) == (OLD_NAME, str(before + 2))
    assert devices(gw) == ["old-dev"]
    assert [p["point_id"] for p in gw.get("/api/points").json()] == ["40001"]
    assert audit_rows(gw.data, "config_change")[-1] == (
        "admin", "config_change", "accepted",
        f'settings_rollback: rollback config to backup "{OLD_NAME}"; reason="undo"; config_version={before + 2}')

    # The download of what is now running: attachment, device.write, no secret in it.
    export = gw.get("/api/config/export.toml", headers=h)
    assert export.status_code == 200
    assert export.headers["content-type"] == "application/json; charset=utf-8"
    assert export.headers["content-disposition"] == 'attachment; filename="config.json"'
    doc = export.json()
    assert list(doc) == ["gateway", "outlets", "points", "devices", "mgmt_auth", "settings", "ops"]
    assert [(u["name"], u["password_hash"]) for u in doc["mgmt_auth"]["users"]] == [("admin", "<redacted>")]
    assert doc["gateway"]["gateway_id"] == "gw-old"
    assert doc["gateway"]["ota"]["signing_key_b64"] == "<redacted>"
    assert (doc["outlets"][0]["username"], doc["outlets"][0]["password"]) == ("gw", "<redacted>")
    assert doc["points"] == [{"device_id": "old-dev", "point_id": "40001", "protocol": "modbus-tcp",
                              "address": "127.0.0.1:9", "frequency_ms": 1000, "push_enabled": True,
                              "point_type": "physical", "sim_enabled": False}]
    assert "s3cret-outlet" not in export.text and OTA_KEY not in export.text
    assert export.text.startswith('{\n  "gateway": {\n    "gateway_id": "gw-old",') and not export.text.endswith("\n")

    # The copy made before the first rollback undoes it.
    r = rollback(gw, h, {"backup": made[0]})
    assert r.status_code == 200, r.text
    assert r.json()["restored_from"] == made[0]
    assert devices(gw) == []
    assert gw.get("/api/forwarders").json() == []


def test_download_needs_device_write_and_redacts_account_hashes(admin):
    gw, h, _ = admin
    assert (gw.get("/api/config/export.toml").status_code, gw.get("/api/config/export.toml").json()) == (401, MISSING)
    denied = gw.get("/api/config/export.toml",
                    headers=bearer(mint(gw.key(), role="ops", perms=[p for p in ALL_PERMS if p != "device.write"])))
    assert (denied.status_code, denied.json()) == (
        403, {"error": "forbidden", "message": 'role "ops" is not granted "device.write"'})
    doc = gw.get("/api/config/export.toml", headers=h).json()
    assert [(u["name"], u["password_hash"]) for u in doc["mgmt_auth"]["users"]] == [("admin", "<redacted>")]
    assert "argon2" not in gw.get("/api/config/export.toml", headers=h).text


def test_rollback_refusals_change_nothing(admin):
    gw, h, conf = admin
    before = version(gw, h)
    present = backups(conf)
    allowed = "backup file name (gw.toml.YYYYMMDD-HHmmss-NNN.bak or legacy gw.toml.bak-*) within the config directory"

    def invalid(name):
        quoted = excerpt(name).replace("\\", "\\\\")
        return {"allowed": allowed, "error": "validation_failed", "field": "backup",
                "reason": f'invalid backup name "{quoted}"'}

    def missing(name):
        return {"error": "no_backup", "message": f'backup "{name}" not found in the config directory'}

    refusals = [
        ({"backup": f"../conf/{OLD_NAME}"}, None, 400, invalid(f"../conf/{OLD_NAME}")),
        ({"backup": f"sub\\{OLD_NAME}"}, None, 400, invalid(f"sub\\{OLD_NAME}")),
        ({"backup": "other.toml.20240101-000000-000.bak"}, None, 400, invalid("other.toml.20240101-000000-000.bak")),
        ({"backup": "gw.toml"}, None, 400, invalid("gw.toml")),
        ({"backup": "gw.toml.20980101-000000-000.bak"}, None, 404, missing("gw.toml.20980101-000000-000.bak")),
        ({"backup": "gw.toml.20990101-000000-000.bak"}, None, 404, missing("gw.toml.20990101-000000-000.bak")),
        ({"backup": "gw.toml.20240105-000000-000.bak"}, None, 404, missing("gw.toml.20240105-000000-000.bak")),
        (None, "   ", 400, {"allowed": "object {backup?, reason?} (both optional)", "error": "validation_failed",
                             "field": "body", "reason": "malformed JSON: EOF while parsing a value at line 1 column 3"}),
        (None, '{"backup":"a","backup":"b"}', 400, None),
        # A backup that is no configuration is the caller's choice, refused with why.
        ({"backup": BROKEN_NAME}, None, 400, {
            "allowed": "a configuration backup this gateway wrote (JSON) or a TOML configuration file, UTF-8, at most "
                       "16777216 bytes, each member given once",
            "error": "validation_failed", "field": "backup",
            "reason": f'backup "{BROKEN_NAME}" is not a configuration this gateway reads: toml parse: line 1, column 9: '
                      "Error while parsing table header: expected ']', saw '\\n'"}),
    ]
    for body, raw, status, reply in refusals:
        r = rollback(gw, h, body, raw)
        assert r.status_code == status, (body, raw, r.text)
        if reply is not None:
            assert r.json() == reply, (body, raw)
    failed = audit_rows(gw.data, "config_change")[-1]
    assert failed[2] == "bad_request" and failed[3].startswith(
        f'settings_rollback: backup "{BROKEN_NAME}" not parseable: ')
    assert backups(conf) == present  # no copy is made for a rollback that cannot happen

    assert rollback(gw, {}).json() == MISSING
    denied = rollback(gw, bearer(mint(gw.key(), role="ops", perms=["point.write"])))
    assert (denied.status_code, denied.json()["message"]) == (403, 'role "ops" is not granted "device.write"')
    assert audit_rows(gw.data, "authz_failed")[-1][:3] == ("admin", "authz_failed", "denied")

    # No backup left at all.
    for name in present:
        path = conf / name
        if path.is_symlink() or path.is_file():
            path.unlink()
        else:
            path.rmdir()
    r = rollback(gw, h)
    assert (r.status_code, r.json()) == (404, {
        "error": "no_backup",
        "message": "no gw.toml.YYYYMMDD-HHmmss-NNN.bak (or legacy gw.toml.bak-*) backup found; write a config change "
                   "first (each write creates a pre-write backup)"})

    assert version(gw, h) == before
    assert devices(gw) == []
    assert backups(conf) == []
