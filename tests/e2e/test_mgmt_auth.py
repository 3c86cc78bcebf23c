"""Management server core through the real binary: the route table with its permissions, router
and CORS answers, the first administrator, login, tokens minted with PyJWT, the signing key file,
and a configuration save that fails."""

import base64
import hashlib
import json
import os
import socket
import sqlite3
import stat
import threading
import time
from pathlib import Path

import argon2
import jwt
import pytest
import requests

from conftest import free_port

JSON_LOGS = {"BRENVO_LOG_JSON": "1"}
ALL_PERMS = [
    "device.view", "audit.view", "audit.export", "account.view", "account.update",
    "ops.restart", "ops.collectors", "ops.logs_read", "device.write", "point.write",
]
MISSING = {"error": "unauthorized", "message": "missing Authorization: Bearer token"}
BAD_CREDENTIALS = {"error": "unauthorized", "message": "invalid credentials"}

# One row per route of the API: method, path, the permission it needs (None: any valid token,
# "open": no token at all), a body, and the status of success. Later modules add their rows.
ROUTES = [
    ("GET", "/api/health", "open", None, 200),
    ("GET", "/healthz", "open", None, 200),
    ("GET", "/api/status", "open", None, 200),
    ("GET", "/api/overview", "open", None, 200),
    ("GET", "/api/metrics", "open", None, 200),
    ("GET", "/api/queue/status", "open", None, 200),
    ("GET", "/api/devices", "open", None, 200),
    ("GET", "/api/points", "open", None, 200),
    ("GET", "/api/outlets", "open", None, 200),
    ("GET", "/api/system/network", "open", None, 200),
    ("GET", "/api/events", "open", None, 200),
    ("GET", "/api/stream", None, None, 200),
    ("GET", "/", "open", None, 404),  # open, and no console files in the test's directory
    ("GET", "/api/auth/whoami", None, None, 200),
    ("GET", "/api/auth/state", "open", None, 200),
    ("POST", "/api/devices", "device.write", {"id": "rt-1", "protocol": "modbus-tcp", "endpoint": "127.0.0.1:9"}, 200),
    ("PUT", "/api/devices/rt-1", "device.write", {"name": "Route"}, 200),
    ("GET", "/api/devices/rt-1", "open", None, 200),
    ("GET", "/api/devices/rt-1/history", "open", None, 200),
    ("POST", "/api/devices/rt-1/heartbeat", "device.view", {}, 200),
    ("POST", "/api/devices/test", "device.view", {"device_id": "rt-1", "timeout_ms": 100}, 200),
    ("POST", "/api/devices/test", ("device.view", "device.write"),
     {"protocol": "modbus-tcp", "address": "127.0.0.1:1", "timeout_ms": 100}, 200),
    ("POST", "/api/points", "point.write", {"device_id": "rt-1", "point_id": "40001", "protocol": "modbus-tcp"}, 200),
    ("PUT", "/api/points/rt-1/40001", "point.write", {"unit": "bar"}, 200),
    ("DELETE", "/api/points/rt-1/40001", "point.write", {}, 200),
    ("DELETE", "/api/devices/rt-1", "device.write", {}, 200),
    ("GET", "/api/groups", "open", None, 200),
    ("POST", "/api/groups", "device.write", {"id": "rt-g", "name": "G"}, 200),
    ("PUT", "/api/groups/rt-g", "device.write", {"name": "H"}, 200),
    ("DELETE", "/api/groups/rt-g", "device.write", {"confirm": True}, 200),
    ("GET", "/api/settings", "device.view", None, 200),
    ("PUT", "/api/settings", "device.write", {"basic": {"gateway_id": "route-gw"}}, 200),
    ("GET", "/api/settings/backups", "open", None, 200),
    ("GET", "/api/points/export", "open", None, 200),
    ("POST", "/api/points/import", "point.write", {"csv": "device_id,point_id,protocol,endpoint,frequency_ms"}, 200),
    ("POST", "/api/settings/rollback", "device.write", {}, 200),  # granted; the backup of the last write
    ("GET", "/api/settings/backup-policy", "open", None, 200),
    ("PUT", "/api/settings/backup-policy", "device.write", {"retention_count": 20}, 200),
    ("POST", "/api/settings/backups", "device.write", None, 200),  # granted; the stored configuration
    ("GET", "/api/system/backups", None, None, 200),
    ("POST", "/api/system/backup", "ops.restart", None, 200),
    # It replaces the accounts too; no such backup.
    ("POST", "/api/system/restore", ("ops.restart", "account.update"), {"backup_id": 1}, 404),
    ("GET", "/api/config/export.toml", "device.write", None, 200),
    ("GET", "/api/brand", "open", None, 200),
    ("GET", "/api/forwarders", "open", None, 200),
    ("POST", "/api/forwarders", "device.write", {"name": "rt-f", "broker": "mqtt://127.0.0.1:1"}, 201),
    ("PUT", "/api/forwarders/rt-f", "device.write", {"qos": 0}, 200),
    ("POST", "/api/forwarders/rt-f/test?timeout_ms=100", "device.view", None, 200),
    ("GET", "/api/rules", "device.view", None, 200),
    ("POST", "/api/rules", "device.write", {"id": "rt-r", "name": "R", "actions": [{"kind": "publish", "topic": "t"}]}, 201),
    ("PUT", "/api/rules/rt-r", "device.write", {"priority": 1}, 200),
    ("DELETE", "/api/rules/rt-r", "device.write", {}, 200),
    ("DELETE", "/api/forwarders/rt-f", "device.write", {}, 200),
    ("GET", "/api/alerts/rules", "device.view", None, 200),
    ("PUT", "/api/alerts/rules", "device.write", {"rules": [{"id": "rt-a", "op": "gt", "threshold": 1}]}, 200),
    ("PUT", "/api/alerts/rules/rt-a", "device.write", {"enabled": False}, 200),
    ("DELETE", "/api/alerts/rules/rt-a", "device.write", {}, 200),
    ("GET", "/api/alerts", "device.view", None, 200),
    ("POST", "/api/alerts/rt-none/ack", "device.write", {"state": "acking"}, 404),  # granted; no such alert
    ("GET", "/api/permissions", "account.view", None, 200),
    ("GET", "/api/updates/check", "ops.logs_read", None, 200),  # updates off: reported, not attempted
    ("POST", "/api/updates/apply", "ops.collectors", {}, 200),
    ("GET", "/api/service/autostart", "ops.logs_read", None, 501),  # no reg tool: the service manager's
    ("PUT", "/api/service/autostart", "ops.collectors", {"enable": False}, 501),
    ("GET", "/api/diagnostics/selfcheck", "ops.logs_read", None, 200),
    ("GET", "/api/roles", "account.view", None, 200),
    ("POST", "/api/roles", "account.update", {"name": "Route Role", "permissions": ["device.view"]}, 200),
    ("PUT", "/api/roles/route_role", "account.update", {"name": "Route Role 2"}, 200),
    ("GET", "/api/accounts", "account.view", None, 200),
    ("POST", "/api/accounts", "account.update", {"account": "rt-a", "role": "system", "password": "12345678"}, 200),
    ("POST", "/api/accounts", "account.update", {"account": "rt-b", "role": "route_role", "password": "12345678"}, 200),
    ("PUT", "/api/accounts/rt-b", "account.update", {"role": "ops"}, 200),
    ("DELETE", "/api/accounts/rt-b", "account.update", {}, 200),
    ("DELETE", "/api/roles/route_role", "account.update", {}, 200),
    ("GET", "/api/audit", "audit.view", None, 200),
    ("GET", "/api/audit/export", "audit.export", None, 200),
    # Control routes; unknown ids answer 404 once the permission is granted.
    ("POST", "/api/control/issue", "device.write",
     {"commands": [{"device_id": "rt-none", "address": "40001", "op": "write_register", "value": 1}]}, 404),
    ("GET", "/api/control/status", "open", None, 200),
    ("GET", "/api/control/history", "audit.view", None, 200),
    ("GET", "/api/control/schedules", "device.write", None, 200),
    # Granted; a schedule or trigger for a device the configuration does not have is refused.
    ("POST", "/api/control/schedules", "device.write", {"name": "rt", "device_id": "rt-none", "address": "40001",
                                                        "op": "write_register", "value": 1, "every_seconds": 3600}, 400),
    ("GET", "/api/control/schedules/rt-none", "device.write", None, 404),
    ("PUT", "/api/control/schedules/rt-none", "device.write", {"name": "rt", "device_id": "rt-none", "address": "1",
                                                               "op": "write_coil", "value": 1, "every_seconds": 1}, 404),
    ("DELETE", "/api/control/schedules/rt-none", "device.write", None, 404),
    ("POST", "/api/control/schedules/rt-none/run", "device.write", None, 404),
    ("GET", "/api/control/data-triggers", "device.write", None, 200),
    ("POST", "/api/control/data-triggers", "device.write", {"name": "rt", "device_id": "rt-none", "point_id": "p",
                                                            "op": "write_register", "address": "40001", "value": 1},
     400),
    ("GET", "/api/control/data-triggers/rt-none", "device.write", None, 404),
    ("PUT", "/api/control/data-triggers/rt-none", "device.write", {"name": "rt", "device_id": "rt-none", "point_id": "p",
                                                                   "op": "write_value", "address": "x", "value": 1}, 404),
    ("DELETE", "/api/control/data-triggers/rt-none", "device.write", None, 404),
    ("POST", "/api/control/data-triggers/rt-none/enable", "device.write", {"enabled": True}, 404),
    ("GET", "/api/control/mqtt/status", "open", None, 200),
    ("GET", "/api/control/mqtt/config", "audit.view", None, 200),
    ("POST", "/api/control/mqtt/config", "device.write", {}, 200),
    ("POST", "/api/control/mqtt/test", "device.write", {}, 400),  # disabled: nothing is attempted
    # Operations routes. Granted restart and stop get a body that is not an object, so that this
    # test's daemon keeps running (their success is in test_ops_api.py).
    ("POST", "/api/ops/restart", "ops.restart", [], 400),
    ("POST", "/api/ops/stop", "ops.restart", [], 400),
    ("POST", "/api/ops/collectors", "ops.collectors", {"action": "pause"}, 501),
    ("GET", "/api/ops/logs?actor=rt", "ops.logs_read", None, 200),
    ("GET", "/api/ops/scheduled-restart", "open", None, 200),
    ("PUT", "/api/ops/scheduled-restart", "ops.restart", {"at": ""}, 200),
    ("GET", "/api/logs?actor=rt", None, None, 403),  # outside the guard: its handler refuses without ops.logs_read
]


class Gateway:
    """A running daemon and its management address."""

    def __init__(self, daemon, port, data):
        self.daemon, self.port, self.data = daemon, port, data
        self.base = f"http://127.0.0.1:{port}"

    def url(self, path):
        return self.base + path

    def key(self) -> bytes:
        return bytes.fromhex((self.data / "jwt.key").read_text().strip())

    def get(self, path, **kw):
        return requests.get(self.url(path), timeout=30, **kw)

    def post(self, path, **kw):
        return requests.post(self.url(path), timeout=60, **kw)

    def bootstrap(self, username="admin", password="12345678", **extra):
        return self.post("/api/auth/bootstrap", json={"username": username, "password": password, **extra})

    def login(self, username="admin", password="12345678"):
        return self.post("/api/auth/login", json={"username": username, "password": password})

    def logs(self):
        return [json.loads(line) for line in self.daemon.stdout if line.startswith("{")]

    def stop(self):
        assert self.daemon.stop() == 0


def wait_serving(port, timeout=30.0):
    deadline = time.monotonic() + timeout
    while True:
        try:
            return requests.get(f"http://127.0.0.1:{port}/api/auth/state", timeout=5)
        except requests.ConnectionError:
            if time.monotonic() > deadline:
                pytest.fail("management server never answered")
            time.sleep(0.1)


@pytest.fixture
def gateway(run_daemon, tmp_path):
    def start(env=None, bind=None, port=None):
        port = port or free_port()
        data = tmp_path / "data"
        d = run_daemon("--bind", bind or f"127.0.0.1:{port}", env={**JSON_LOGS, **(env or {})}, with_bind=False)
        d.wait_for("bootstrap: daemon running")
        wait_serving(port)
        return Gateway(d, port, data)

    return start


# A gateway without accounts answers to the development administrator, so tokens minted for it
# ("root") are taken there.
DEV_ADMIN = {"BRENVO_DEV_ADMIN_PASS": "dev-pass-1"}


def mint(key, sub="admin", role="system", perms=ALL_PERMS, exp_in=3600, iat_off=0, **extra):
    now = int(time.time())
    claims = {"sub": sub, "role": role, "exp": now + exp_in, "iat": now + iat_off, "jti": "t-1", **extra}
    if perms is not None:
        claims["perms"] = perms
    return jwt.encode(claims, key, algorithm="HS256")


def verify(token, key):
    # The signature and exp are checked; nbf is written as null, which PyJWT cannot compare.
    return jwt.decode(token, key, algorithms=["HS256"], options={"verify_nbf": False})


def bearer(token):
    return {"Authorization": f"Bearer {token}"}


def test_route_table_answers_by_token_and_permission(gateway):
    gw = gateway()
    assert gw.bootstrap().status_code == 200  # the account the minted tokens name
    key = gw.key()
    for method, path, perm, body, ok in ROUTES:
        # Streamed, so that the endless body of an event stream is never waited for.
        call = lambda **kw: requests.request(method, gw.url(path), json=body, timeout=30, stream=True, **kw)
        if perm == "open":
            assert call().status_code == ok, path
            continue
        missing = call()
        assert (missing.status_code, missing.json()) == (401, MISSING), path
        perms = () if perm is None else perm if isinstance(perm, tuple) else (perm,)
        for needed in perms:
            others = [p for p in ALL_PERMS if p != needed]
            denied = call(headers=bearer(mint(key, role="ops", perms=others)))
            assert denied.status_code == 403, path
            assert denied.json() == {"error": "forbidden", "message": f'role "ops" is not granted "{needed}"'}
        granted = call(headers=bearer(mint(key, perms=list(perms))))
        assert granted.status_code == ok, (path, granted.text)


def test_router_and_cors_answers(gateway):
    gw = gateway()
    for path in ["/nope", "/api/auth/state/", "/API/auth/state"]:
        r = gw.get(path)
        assert (r.status_code, r.content) == (404, b""), path
        assert "content-type" not in r.headers
    r = requests.put(gw.url("/api/auth/state"), timeout=30)
    assert (r.status_code, r.headers["allow"], r.content) == (405, "GET,HEAD", b"")
    r = requests.get(gw.url("/api/auth/bootstrap"), timeout=30)
    assert (r.status_code, r.headers["allow"]) == (405, "POST")

    got = gw.get("/api/auth/state")
    head = requests.head(gw.url("/api/auth/state"), timeout=30)
    assert head.status_code == 200 and head.content == b""
    assert head.headers["content-type"] == "application/json"
    assert head.headers["content-length"] == str(len(got.content))

    preflight = requests.options(
        gw.url("/api/auth/login"),
        headers={
            "Origin": "http://localhost:5173",
            "Access-Control-Request-Method": "POST",
            "Access-Control-Request-Headers": "authorization,content-type",
        },
        timeout=30,
    )
    assert preflight.status_code == 204 and preflight.content == b""
    assert preflight.headers["access-control-allow-origin"] == "http://localhost:5173"
    assert preflight.headers["vary"] == "Origin"
    assert preflight.headers["access-control-allow-methods"] == "GET, POST, PUT, PATCH, DELETE, OPTIONS"
    assert preflight.headers["access-control-allow-headers"] == "Authorization, Content-Type"
    assert preflight.headers["access-control-max-age"] == "600"

    simple = gw.get("/nope", headers={"Origin": "http://127.0.0.1:8080"})
    assert simple.headers["access-control-allow-origin"] == "http://127.0.0.1:8080"
    assert "access-control-allow-methods" not in simple.headers
    for origin in ["https://localhost", "http://LOCALHOST", "http://localhost.example"]:
        r = requests.options(gw.url("/api/auth/login"), headers={"Origin": origin}, timeout=30)
        assert r.status_code == 204
        assert not [h for h in r.headers if h.lower().startswith("access-control")], origin
        assert "access-control-allow-origin" not in gw.get("/api/auth/state", headers={"Origin": origin}).headers


def audit_rows(data, event=None):
    db = sqlite3.connect(data / "brenvo.db")
    try:
        rows = db.execute("SELECT actor, event, outcome, detail FROM audit_log ORDER BY seq").fetchall()
    finally:
        db.close()
    return [r for r in rows if event is None or r[1] == event]


def test_first_administrator(gateway):
    gw = gateway()
    state = gw.get("/api/auth/state").json()
    assert (state["initialized"], state["accounts"], state["roles"]) == (False, 0, 0)
    assert len(state["server_time"]) == 20 and state["server_time"].endswith("Z")

    short = gw.bootstrap(password="1234567")
    assert short.status_code == 400
    assert short.json() == {"allowed": "非空账号，且口令长度 ≥ 8", "error": "validation_failed",
                            "field": "password", "reason": "口令至少需要 8 个字符"}
    blank = gw.post("/api/auth/bootstrap", data=b"")
    assert blank.json() == {"allowed": "非空账号", "error": "validation_failed", "field": "username",
                            "reason": "账号不能为空"}

    made = gw.bootstrap(username="  admin ", password="中文口令中文口令", display_name=" Ops ",
                        idempotency_key="k" * 40)
    assert made.status_code == 200, made.text
    body = made.json()
    assert set(body) == {"token", "role", "config_version"}
    assert body["role"] == "system" and body["config_version"].isdigit()
    claims = verify(body["token"], gw.key())
    assert claims["sub"] == "admin" and claims["perms"] == ALL_PERMS

    again = gw.bootstrap(username="other")
    assert again.status_code == 409
    assert again.json() == {"error": "already_initialized", "message": "账号体系已初始化，创建首个管理员的入口已永久关闭"}
    state = gw.get("/api/auth/state").json()
    assert (state["initialized"], state["accounts"]) == (True, 1)

    db = sqlite3.connect(gw.data / "brenvo.db")
    name, phc, role, display, status = db.execute(
        "SELECT name, password_hash, role, display_name, status FROM users").fetchone()
    db.close()
    assert (name, role, display, status) == ("admin", "system", "Ops", "active")
    assert phc.startswith("$argon2id$v=19$m=19456,t=2,p=1$")
    assert argon2.PasswordHasher().verify(phc, "中文口令中文口令")

    outcomes = [(a, o, d) for a, e, o, d in audit_rows(gw.data) if d.startswith("auth.bootstrap: ")]
    assert outcomes[0][0:2] == ("admin", "accepted")
    assert f"idempotency_key={'k' * 32}; config_version={body['config_version']}" in outcomes[0][2]
    # A closed bootstrap is recorded under the caller's address: the name it gives is no actor.
    assert outcomes[1][0:2] == ("127.0.0.1", "denied") and "account=other peer=127.0.0.1:" in outcomes[1][2]
    assert outcomes[1][2].endswith("idempotency_key=none; bootstrap refused: already initialized")


def test_bootstrap_refuses_a_mapped_loopback_peer(gateway):
    if not socket.has_ipv6:
        pytest.fail("this host has no IPv6 stack")
    port = free_port()
    gw = gateway(bind=f"[::]:{port}", port=port)
    r = gw.bootstrap()
    assert r.status_code == 403
    assert r.json() == {"error": "forbidden", "message": "该操作仅允许从本机回环地址调用（127.0.0.1 / ::1）"}
    assert gw.get("/api/auth/state").json()["initialized"] is False
    ok = requests.post(f"http://[::1]:{port}/api/auth/bootstrap", json={"username": "admin", "password": "12345678"},
                       timeout=60)
    assert ok.status_code == 200


def test_login_and_token_checks(gateway):
    gw = gateway()
    assert gw.bootstrap().status_code == 200
    key = gw.key()

    r = gw.login()
    assert r.status_code == 200 and set(r.json()) == {"token", "role"} and r.json()["role"] == "system"
    token = r.json()["token"]
    claims = verify(token, key)
    payload = json.loads(base64.urlsafe_b64decode(token.split(".")[1] + "=="))
    assert list(payload) == ["exp", "gen", "iat", "jti", "nbf", "perms", "role", "sub"]
    assert payload["nbf"] is None and payload["perms"] == ALL_PERMS and claims["exp"] - claims["iat"] == 3600
    # The account's generation, as stored with the account.
    db = sqlite3.connect(gw.data / "brenvo.db")
    assert db.execute("SELECT generation FROM users WHERE name = 'admin'").fetchone() == (payload["gen"],)
    db.close()
    assert len(payload["gen"]) == 32 and int(payload["gen"], 16) >= 0
    assert gw.login().json()["token"] != token  # a fresh jti every time

    for attempt in [
        {"json": {"username": "admin", "password": "wrong-password"}},
        {"json": {"username": "nobody", "password": "12345678"}},
        {"data": b""},
        {"data": b'{"username":"admin","username":"admin","password":"12345678"}'},
        {"json": {"username": " admin", "password": "12345678"}},
    ]:
        bad = gw.post("/api/auth/login", **attempt)
        assert (bad.status_code, bad.json()) == (401, BAD_CREDENTIALS), attempt
    # Logins without credentials to check are recorded once a minute per address.
    failed = audit_rows(gw.data, "login_failed")
    assert [a for a, *_ in failed] == ["admin", "nobody", "<missing>", "admin"]

    who = gw.get("/api/auth/whoami", headers=bearer(token))
    assert who.json() == {"exp": str(claims["exp"]), "role": "system", "sub": "admin"}

    def refused(tok):
        r = gw.get("/api/auth/whoami", headers=bearer(tok))
        return r.status_code, r.json()["message"]

    assert refused(mint(b"x" * 32)) == (401, "JwtSignatureMismatch: MAC verification failed (constant-time compare)")
    none = base64.urlsafe_b64encode(b'{"alg":"none","typ":"JWT"}').rstrip(b"=").decode()
    body = token.split(".")[1]
    assert refused(f"{none}.{body}.") == (401, 'JwtBadAlg: alg "none" not allowed (HS256 only)')
    expired = mint(key, exp_in=-61)
    exp = jwt.decode(expired, options={"verify_signature": False})["exp"]
    status, message = refused(expired)
    now = int(message.rsplit("now=", 1)[1])
    assert status == 401 and message == f"JwtExpired: exp={exp} now={now}" and exp + 61 <= now <= exp + 70
    # A token the server has accepted (and remembers as verified) is refused once it expires.
    late = mint(key, exp_in=-58)
    assert gw.get("/api/auth/whoami", headers=bearer(late)).status_code == 200
    late_exp = jwt.decode(late, options={"verify_signature": False})["exp"]
    deadline = time.monotonic() + 30
    while gw.get("/api/auth/whoami", headers=bearer(late)).status_code == 200 and time.monotonic() < deadline:
        time.sleep(0.2)
    status, message = refused(late)
    assert status == 401 and message.startswith(f"JwtExpired: exp={late_exp} now=")
    assert late_exp + 61 <= int(message.rsplit("now=", 1)[1]) <= late_exp + 70
    assert refused(mint(key, role="admin", perms=None)) == (403, 'unknown role "admin" in token')
    assert refused(mint(key, perms=["Device.View"])) == (403, 'unknown permission id "Device.View" in token')
    assert refused("a.b") == (401, "JwtMalformed: expected 3 dot-separated segments, got 2")


def test_legacy_hash_account_logs_in_and_is_upgraded(gateway, run_daemon, tmp_path):
    gw = gateway()
    gw.stop()
    db = sqlite3.connect(gw.data / "brenvo.db")
    digest = hashlib.sha256("legacy-pass".encode()).hexdigest().upper()
    db.execute("INSERT INTO users(name, password_hash, role, status) VALUES ('old', ?, 'ops', 'active')", (digest,))
    db.commit()
    db.close()

    gw = gateway()
    version = gw.get("/api/status").json()["config_version"]
    r = gw.login("old", "legacy-pass")
    assert r.status_code == 200 and r.json()["role"] == "ops"
    db = sqlite3.connect(gw.data / "brenvo.db")
    phc, last_login = db.execute("SELECT password_hash, last_login_at_ms FROM users WHERE name='old'").fetchone()
    db.close()
    assert phc.startswith("$argon2id$") and argon2.PasswordHasher().verify(phc, "legacy-pass")
    assert last_login is not None
    upgraded = [r for r in gw.logs() if r["message"].startswith("auth: legacy password hash upgraded")]
    assert len(upgraded) == 1
    assert gw.login("old", "legacy-pass").status_code == 200
    # A login's bookkeeping (last login, the upgraded hash) is no configuration change: the version
    # stays, so nothing is rebuilt and no device is polled again because someone logged in.
    assert gw.get("/api/status").json()["config_version"] == version


def test_signing_key_file_survives_restarts_and_never_shows(gateway):
    gw = gateway()
    key_file = gw.data / "jwt.key"
    assert stat.S_IMODE(key_file.stat().st_mode) == 0o600
    key_hex = key_file.read_text().strip()
    assert len(key_hex) == 64
    token = gw.bootstrap().json()["token"]
    login_token = gw.login().json()["token"]
    gw.stop()

    gw2 = gateway(env={"BRENVO_JWT_SECRET": "not-hex"})
    assert gw2.get("/api/auth/whoami", headers=bearer(token)).status_code == 200
    assert gw2.key() == bytes.fromhex(key_hex)
    gw2.stop()
    for line in gw.daemon.stdout + gw.daemon.stderr + gw2.daemon.stdout + gw2.daemon.stderr:
        for secret in (key_hex, token, login_token, token.split(".")[2]):
            assert secret not in line


def test_unusable_key_file_is_kept_and_replaced_for_the_run_only(gateway, tmp_path):
    data = tmp_path / "data"
    data.mkdir(parents=True)
    (data / "jwt.key").write_text("garbage")
    os.chmod(data / "jwt.key", 0o600)
    gw = gateway()
    errors = [r for r in gw.logs() if r["level"] == "ERROR" and "signing key file unusable" in r["message"]]
    assert len(errors) == 1
    assert (data / "jwt.key").read_text() == "garbage"
    token = gw.bootstrap().json()["token"]
    assert gw.get("/api/auth/whoami", headers=bearer(token)).status_code == 200


@pytest.mark.parametrize("how", ["locked", "refused"])
def test_failed_save_changes_nothing(gateway, how):
    gw = gateway()
    holder = sqlite3.connect(gw.data / "brenvo.db", isolation_level=None, timeout=30)
    if how == "locked":
        holder.execute("BEGIN IMMEDIATE")  # held past the daemon's busy timeout
    else:
        holder.execute("CREATE TRIGGER no_users BEFORE INSERT ON users BEGIN SELECT RAISE(ABORT, 'users refused'); END")
    r = gw.bootstrap()
    if how == "locked":
        holder.execute("ROLLBACK")
    else:
        holder.execute("DROP TRIGGER no_users")
    holder.close()
    assert r.status_code == 500
    assert r.json()["error"] == "internal" and r.json()["message"].startswith("config save failed: ")
    assert gw.get("/api/auth/state").json()["initialized"] is False
    db = sqlite3.connect(gw.data / "brenvo.db")
    assert db.execute("SELECT COUNT(*) FROM users").fetchone()[0] == 0
    db.close()
    if how == "refused":
        failed = [row for row in audit_rows(gw.data) if row[2] == "failed"]
        assert len(failed) == 1 and failed[0][0] == "admin"
        assert failed[0][3].startswith("auth.bootstrap: first-run bootstrap: account=admin peer=127.0.0.1:")
        assert ": SQLite save failed: " in failed[0][3] and "users refused" in failed[0][3]
    # Neither memory nor the version moved: the next save is version 2.
    ok = gw.bootstrap()
    assert ok.status_code == 200 and ok.json()["config_version"] == "2"


def test_development_administrator_stands_in_until_an_account_exists(gateway):
    gw = gateway(env={"BRENVO_DEV_ADMIN_PASS": "dev-pass-1"})
    state = gw.get("/api/auth/state").json()
    assert (state["initialized"], state["accounts"]) == (True, 1)
    r = gw.login("root", "dev-pass-1")
    assert r.status_code == 200 and r.json()["role"] == "system"
    assert verify(r.json()["token"], gw.key())["perms"] == ALL_PERMS
    closed = gw.bootstrap()
    assert closed.status_code == 409
    enabled = [x for x in gw.logs() if x["message"].startswith("[WARN] dev admin enabled")]
    assert len(enabled) == 1 and "dev-pass-1" not in json.dumps(gw.logs())


NO_LOGIN = "mgmt auth: no login credentials configured (mgmt_auth absent, BRENVO_DEV_ADMIN_PASS unset); "


def test_a_start_without_a_usable_account_names_the_way_in_while_it_is_open(gateway):
    def closed_logins(gw):
        return [x["message"] for x in gw.logs() if x["message"].startswith(NO_LOGIN)]

    gw = gateway()
    assert closed_logins(gw) == [NO_LOGIN + "/api/auth/login is fail-closed (all logins rejected) until the first "
                                 "account is made with POST /api/auth/bootstrap from the gateway itself (127.0.0.1 "
                                 "or ::1)"]
    # The way in takes no name past the bound every account name keeps.
    long = gw.bootstrap(username="名" * 257)
    assert (long.status_code, long.json()["field"]) == (400, "username")
    assert long.json()["reason"].endswith("is 257 characters long; at most 256 are allowed"), long.text
    gw.stop()
    # Accounts are configured, none of them usable: the bootstrap is closed, and the line does not
    # send anyone there.
    db = sqlite3.connect(gw.data / "brenvo.db")
    db.execute("INSERT INTO users(name, password_hash, role, status) VALUES ('old', 'not-a-hash', 'ops', 'active')")
    db.commit()
    db.close()
    gw = gateway()
    assert closed_logins(gw) == [NO_LOGIN + "/api/auth/login is fail-closed (all logins rejected)"]
    assert gw.bootstrap().status_code == 409


def raw_exchange(port, request: bytes) -> bytes:
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(request)
        chunks = []
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return b"".join(chunks)
            chunks.append(chunk)


def test_server_limits_and_keep_alive(gateway):
    gw = gateway()
    big = raw_exchange(gw.port, b"POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 9437184\r\n\r\n")
    assert big.startswith(b"HTTP/1.1 413 ")
    head = raw_exchange(gw.port, b"GET /api/auth/state HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 20000 + b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 431 ")
    garbage = raw_exchange(gw.port, b"NOT HTTP AT ALL\r\n\r\n")
    assert garbage.startswith(b"HTTP/1.1 400 ")
    # Two requests on one connection, the second closing it.
    both = raw_exchange(gw.port, b"GET /api/auth/state HTTP/1.1\r\nHost: x\r\n\r\n"
                                 b"GET /nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    assert both.startswith(b"HTTP/1.1 200 ") and b"HTTP/1.1 404 " in both
    # Reply framing, byte for byte: 1.1 says when it closes, 1.0 when it keeps the connection.
    assert both.endswith(b"}HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n")
    body = gw.get("/api/health").content
    ten = raw_exchange(gw.port, b"GET /api/health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
                                b"GET /api/health HTTP/1.0\r\n\r\n")
    reply = b"HTTP/1.0 200 OK\r\ncontent-type: application/json\r\n%sContent-Length: %d\r\n\r\n%s"
    assert ten == reply % (b"Connection: keep-alive\r\n", len(body), body) + reply % (b"", len(body), body)


def login_from(port, address, username, password):
    """A login sent from a local address of our choosing: status, Retry-After, body."""
    import http.client
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60, source_address=(address, 0))
    try:
        c.request("POST", "/api/auth/login", json.dumps({"username": username, "password": password}),
                  {"Content-Type": "application/json"})
        r = c.getresponse()
        return r.status, r.getheader("Retry-After"), json.loads(r.read())
    finally:
        c.close()


def test_failed_logins_are_throttled_per_address_and_audited_once(gateway):
    gw = gateway()
    assert gw.bootstrap().status_code == 200
    for _ in range(5):
        assert login_from(gw.port, "127.0.0.2", "admin", "wrong-pass")[0] == 401
    refused = [login_from(gw.port, "127.0.0.2", "admin", password) for password in ["wrong-pass"] * 20 + ["12345678"]]
    for status, retry_after, body in refused:
        assert status == 429 and body["error"] == "too_many_requests"
        assert 1 <= int(retry_after) <= 60 and f"try again in {retry_after} s" in body["message"]
    # Another address logs in meanwhile.
    assert login_from(gw.port, "127.0.0.3", "admin", "12345678")[0] == 200
    gw.stop()
    # Five failures one by one, then the refused burst as one row with its count.
    rows = [(actor, outcome, detail) for actor, event, outcome, detail in audit_rows(gw.data, "login_failed")]
    assert rows == [("admin", "denied", "mgmt login")] * 5 + [("127.0.0.2", "throttled", rows[-1][2])]
    assert rows[-1][2].startswith("mgmt login throttled: 21 attempts refused within ")


def test_wrong_logins_sent_at_once_reach_no_more_checks_than_the_limit(gateway):
    gw = gateway()
    assert gw.bootstrap().status_code == 200
    # 100 from one address and 25 from each of four others, all in flight together.
    senders = ["127.0.0.2"] * 100 + [f"127.0.0.{i}" for i in range(4, 8) for _ in range(25)]
    start = threading.Barrier(len(senders) + 1, timeout=60)
    results = {}

    def send(i, address):
        start.wait()
        results[i] = (address, login_from(gw.port, address, "admin", "wrong-pass")[0])

    threads = [threading.Thread(target=send, args=(i, a)) for i, a in enumerate(senders)]
    for t in threads:
        t.start()
    start.wait()
    # The administrator, from an address of its own, gets in while they are answered.
    assert login_from(gw.port, "127.0.0.3", "admin", "12345678")[0] == 200
    for t in threads:
        t.join(120)
    statuses = {}
    for address, status in results.values():
        statuses.setdefault(address, []).append(status)
    assert {a: (s.count(401), s.count(429)) for a, s in statuses.items()} == {
        "127.0.0.2": (5, 95), **{f"127.0.0.{i}": (5, 20) for i in range(4, 8)}}
    # Only the checked ones left an audit row each.
    gw.stop()
    assert [o for _, _, o, d in audit_rows(gw.data, "login_failed") if d == "mgmt login"] == ["denied"] * 25


def post_from(port, address, path, body: bytes):
    """A POST sent from a local address of our choosing, its body as given: status and body."""
    import http.client
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60, source_address=(address, 0))
    try:
        c.request("POST", path, body, {"Content-Type": "application/json"})
        r = c.getresponse()
        return r.status, r.read()
    finally:
        c.close()


def test_only_logins_whose_credentials_were_checked_count_against_the_address(gateway):
    gw = gateway()
    assert gw.bootstrap().status_code == 200
    # Bodies that name no credentials to check: none of them uses up the address's attempts.
    for body in [b"", b"not json", b'{"username":"admin"}', b'{"password":"x"}', b'{"username":"","password":""}'] * 3:
        assert post_from(gw.port, "127.0.0.2", "/api/auth/login", body)[0] == 401, body
    assert login_from(gw.port, "127.0.0.2", "admin", "12345678")[0] == 200
    for _ in range(5):
        assert login_from(gw.port, "127.0.0.2", "admin", "wrong-pass")[0] == 401
    assert login_from(gw.port, "127.0.0.2", "admin", "wrong-pass")[0] == 429


def test_the_closed_bootstrap_is_refused_first_and_counts_as_a_failed_login(gateway):
    gw = gateway()
    assert gw.bootstrap().status_code == 200
    # Refused before its body is judged or its password hashed, and counted like a failed login.
    first = {"username": "eve", "password": "12345678"}
    attempts = [first, {"username": "eve"}, {"username": "mallory", "password": "x"}, first, first]
    for body in attempts:
        status, reply = post_from(gw.port, "127.0.0.2", "/api/auth/bootstrap", json.dumps(body).encode())
        assert status == 409, (body, reply)
    assert post_from(gw.port, "127.0.0.2", "/api/auth/bootstrap", json.dumps(first).encode())[0] == 429
    assert login_from(gw.port, "127.0.0.2", "admin", "12345678")[0] == 429
    assert login_from(gw.port, "127.0.0.3", "admin", "12345678")[0] == 200
    gw.stop()
    # The first refusal as it came, the others of the address as one row with their count.
    rows = [(a, o, d) for a, e, o, d in audit_rows(gw.data, "authz_failed") if d.startswith("auth.bootstrap: ")]
    assert [(a, o) for a, o, _ in rows] == [("127.0.0.2", "denied")] * 2, rows
    assert "account=eve peer=127.0.0.2:" in rows[0][2] and rows[0][2].endswith("bootstrap refused: already initialized")
    assert rows[1][2].startswith("auth.bootstrap: 4 more refused within ")


def test_refused_writes_are_recorded_by_the_minute_with_their_count(gateway):
    gw = gateway()
    root = bearer(gw.bootstrap().json()["token"])
    made = requests.post(gw.url("/api/accounts"), json={"account": "op1", "role": "ops", "password": "op1-pass-1"},
                         headers=root, timeout=30)
    assert made.ok, made.text
    op1 = bearer(gw.login("op1", "op1-pass-1").json()["token"])
    for method, path, body, times in [("PUT", "/api/devices/d1", {"name": "x"}, 120),
                                      ("POST", "/api/forwarders", {"name": "f", "broker": "mqtt://h:1"}, 30),
                                      ("PUT", "/api/accounts/admin", {"status": "disabled"}, 30)]:
        for _ in range(times):
            r = requests.request(method, gw.url(path), json=body, headers=op1, timeout=30)
            assert r.status_code == 403, (path, r.text)
    gw.stop()
    # Per route, the first refusal as it came, then the others of the minute as one row.
    by_route = {}
    for actor, event, outcome, detail in audit_rows(gw.data, "authz_failed"):
        assert (actor, outcome) == ("op1", "denied"), detail
        action, text = detail.split(": ", 1)
        by_route.setdefault(action, []).append(text)
    assert sorted(by_route) == ["account_update", "device_update", "forwarder_create"], by_route
    for action, times in [("device_update", 120), ("forwarder_create", 30), ("account_update", 30)]:
        rows = by_route[action]
        # A slow machine may see a minute end midway: then one more pair of rows.
        assert len(rows) in (2, 4) and rows[0].lower().startswith("forbidden"), rows
        firsts = [r for r in rows if r.lower().startswith("forbidden")]
        counts = [int(r.split(" more refused within ")[0]) for r in rows if r not in firsts]
        assert len(firsts) == len(counts) and len(firsts) + sum(counts) == times, rows
