"""Accounts, custom roles and the permission catalogue through the real binary: a role and an
account made over the API log in and get exactly their permissions, changes of role, password and
status reach the login at once, the guards that keep a way in, refusals that change nothing, and
no password or hash in any reply, log line or audit record."""

import concurrent.futures
import socket
import sqlite3
import time

import argon2
import pytest
import requests

from conftest import free_port
from test_mgmt_auth import DEV_ADMIN, JSON_LOGS, Gateway, audit_rows, bearer, wait_serving

CATALOGUE = [
    ("device.view", "设备查看", "设备"), ("device.write", "设备配置写", "设备"), ("point.write", "点位配置写", "设备"),
    ("audit.view", "审计日志查看", "审计"), ("audit.export", "审计日志导出", "审计"),
    ("account.view", "账号查看", "账号"), ("account.update", "账号更新", "账号"),
    ("ops.restart", "远程重启", "运维"), ("ops.collectors", "采集器启停", "运维"), ("ops.logs_read", "运维日志查询", "运维"),
]
SYSTEM_PERMS = ["device.view", "audit.view", "audit.export", "account.view", "account.update",
                "ops.restart", "ops.collectors", "ops.logs_read", "device.write", "point.write"]
BAD_CREDENTIALS = {"error": "unauthorized", "message": "invalid credentials"}
KEEP_USABLE = "keep at least one active account with a resolvable role"
KEEP_ADMIN = 'keep at least one active account with the builtin role "system"'
DANGER_SHAPE = "object {reason?, note?, confirm?} (all optional)"


@pytest.fixture
def admin(run_daemon, tmp_path):
    """A daemon with a first administrator "admin"; called again, it restarts on the same data.
    `env`: more environment for the daemon."""

    def start(fresh=True, env=None):
        port = free_port()
        d = run_daemon("--bind", f"127.0.0.1:{port}", env={**JSON_LOGS, **(env or {})}, with_bind=False)
        d.wait_for("bootstrap: daemon running")
        wait_serving(port)
        gw = Gateway(d, port, tmp_path / "data")
        if fresh:
            assert gw.bootstrap().status_code == 200
        return gw, login(gw, "admin", "12345678")

    return start


def login(gw, name, password):
    r = gw.login(name, password)
    assert r.status_code == 200, r.text
    return bearer(r.json()["token"])


def call(gw, method, path, headers, body=None):
    """`body`: a text is sent as it is, anything else as JSON, None sends no body."""
    kw = {"data": body.encode()} if isinstance(body, str) else ({} if body is None else {"json": body})
    return requests.request(method, gw.url(path), headers=headers, timeout=120, **kw)


def vf(field, reason, allowed):
    return {"allowed": allowed, "error": "validation_failed", "field": field, "reason": reason}


def accepted(r):
    assert r.status_code == 200, r.text
    body = r.json()
    assert set(body) == {"accepted", "config_version"} and body["accepted"] is True
    assert isinstance(body["config_version"], str) and body["config_version"].isdigit()
    return int(body["config_version"])


def users(data):
    db = sqlite3.connect(data / "brenvo.db")
    try:
        return {r[0]: r[1:] for r in db.execute("SELECT name, role, status, password_hash FROM users")}
    finally:
        db.close()


def test_custom_role_account_logs_in_with_exactly_its_permissions(admin):
    gw, root = admin()
    catalogue = call(gw, "GET", "/api/permissions?x=1", root)
    assert catalogue.json() == [{"group": g, "id": i, "label": l, "scope": "gateway"} for i, l, g in CATALOGUE]
    roles = call(gw, "GET", "/api/roles", root).json()
    assert [(r["id"], r["builtin"], r["accountCount"]) for r in roles] == [
        ("ops", True, 0), ("risk", True, 0), ("system", True, 1)]
    assert roles[2] == {"accountCount": 1, "builtin": True, "id": "system", "name": "系统管理员（全部权限）",
                        "permissions": SYSTEM_PERMS}

    accepted(call(gw, "POST", "/api/roles", root, {"name": "  Line Viewers ", "permissions": ["device.view", "audit.view"]}))
    accepted(call(gw, "POST", "/api/accounts", root, {"account": " viewer ", "role": "line_viewers", "password": "pässwörd"}))
    role = call(gw, "GET", "/api/roles", root).json()[3]
    assert role == {"accountCount": 1, "builtin": False, "id": "line_viewers", "name": "Line Viewers",
                    "permissions": ["device.view", "audit.view"]}

    r = gw.login("viewer", "pässwörd")
    assert r.status_code == 200 and r.json()["role"] == "line_viewers"
    viewer = bearer(r.json()["token"])
    assert call(gw, "GET", "/api/audit", viewer).status_code == 200
    for method, path, perm in [("GET", "/api/accounts", "account.view"), ("GET", "/api/audit/export", "audit.export"),
                               ("POST", "/api/roles", "account.update")]:
        denied = call(gw, method, path, viewer, {})
        assert denied.status_code == 403, path
        assert denied.json() == {"error": "forbidden", "message": f'role "line_viewers" is not granted "{perm}"'}
    denials = [row for row in audit_rows(gw.data) if row[0] == "viewer" and row[1] == "authz_failed"]
    assert denials == [("viewer", "authz_failed", "denied", "role_create: forbidden")]

    listed = call(gw, "GET", "/api/accounts", root).json()
    assert [a["account"] for a in listed] == ["admin", "viewer"]
    assert set(listed[1]) == {"account", "created_at", "display_name", "last_login_at", "role", "status"}
    assert (listed[1]["role"], listed[1]["status"], listed[1]["display_name"]) == ("line_viewers", "active", None)
    assert listed[1]["created_at"].isdigit() and listed[1]["last_login_at"].isdigit()


def test_changes_of_role_password_and_status_reach_the_login(admin):
    gw, root = admin()
    made = {"account": "op", "role": "ops", "password": "first-pass", "reason": " shift B "}
    # A member the create does not take is refused, not skipped: the account would not be the one asked for.
    r = call(gw, "POST", "/api/accounts", root, {**made, "display_name": "Op"})
    assert (r.status_code, r.json()["reason"]) == (400, 'names members this route does not take: "display_name"')
    accepted(call(gw, "POST", "/api/accounts", root, made))
    assert gw.login("op", "first-pass").json()["role"] == "ops"

    accepted(call(gw, "PUT", "/api/accounts/op", root, {"role": " risk ", "status": None}))
    assert gw.login("op", "first-pass").json()["role"] == "risk"

    accepted(call(gw, "PUT", "/api/accounts/op", root, {"password": "second-pass"}))
    assert (gw.login("op", "first-pass").status_code, gw.login("op", "first-pass").json()) == (401, BAD_CREDENTIALS)
    assert gw.login("op", "second-pass").status_code == 200

    accepted(call(gw, "PUT", "/api/accounts/op", root, {"status": "disabled"}))
    refused = gw.login("op", "second-pass")
    assert (refused.status_code, refused.json()) == (401, BAD_CREDENTIALS)
    accepted(call(gw, "PUT", "/api/accounts/op", root, {"status": "active"}))
    assert gw.login("op", "second-pass").status_code == 200

    accepted(call(gw, "DELETE", "/api/accounts/op", root, {"reason": "left"}))
    assert gw.login("op", "second-pass").status_code == 401

    changes = [d for a, e, o, d in audit_rows(gw.data) if e == "config_change" and d.startswith("account_")]
    assert changes[0].startswith('account_create: create account "op"; reason="shift B"; config_version=')
    assert changes[1].startswith('account_update: update account "op"; config_version=')
    assert changes[-1].startswith('account_delete: delete account "op"; reason="left"; config_version=')

    # Still there after a restart, with its Argon2id hash.
    accepted(call(gw, "POST", "/api/accounts", root, {"account": "kept", "role": "risk", "password": "kept-pass-1"}))
    gw.stop()
    gw, _ = admin(fresh=False)
    assert gw.login("kept", "kept-pass-1").json()["role"] == "risk"
    phc = users(gw.data)["kept"][2]
    assert phc.startswith("$argon2id$v=19$m=19456,t=2,p=1$") and argon2.PasswordHasher().verify(phc, "kept-pass-1")


def test_no_change_leaves_the_gateway_without_a_way_in(admin):
    gw, root = admin()
    accepted(call(gw, "POST", "/api/roles", root, {"name": "Auditors", "permissions": ["audit.view"]}))
    accepted(call(gw, "POST", "/api/accounts", root, {"account": "aud", "role": "auditors", "password": "12345678"}))
    before = users(gw.data)

    no_login = vf("account", "this change would leave zero usable accounts (login lockout)", KEEP_USABLE)
    no_login_del = vf("account", "deleting this account would leave zero usable accounts (login lockout)", KEEP_USABLE)
    no_admin = vf("account", 'this change would leave no active account with the role "system" (administration lockout)',
                  KEEP_ADMIN)
    no_admin_del = vf("account", 'deleting this account would leave no active account with the role "system" '
                                 "(administration lockout)", KEEP_ADMIN)
    # Only custom-role accounts would be left to log in.
    for method, body, reply in [("PUT", {"status": "disabled"}, no_login), ("PUT", {"role": "auditors"}, no_login),
                                ("DELETE", {}, no_login_del)]:
        r = call(gw, method, "/api/accounts/admin", root, body)
        assert (r.status_code, r.json()) == (400, reply), body
    # An ops account can log in, but nobody could manage accounts any more.
    accepted(call(gw, "POST", "/api/accounts", root, {"account": "op", "role": "ops", "password": "12345678"}))
    for method, body, reply in [("PUT", {"status": "disabled"}, no_admin), ("PUT", {"role": "risk"}, no_admin),
                                ("DELETE", {}, no_admin_del)]:
        r = call(gw, method, "/api/accounts/admin", root, body)
        assert (r.status_code, r.json()) == (400, reply), body
    assert {k: v for k, v in users(gw.data).items() if k != "op"} == before
    details = [d for a, e, o, d in audit_rows(gw.data) if e == "authz_failed" and o == "bad_request"]
    assert details == ["account_update: change would leave zero usable accounts"] * 2 + [
        "account_delete: delete would leave zero usable accounts"] + [
        "account_update: change would leave no active system account"] * 2 + [
        "account_delete: delete would leave no active system account"]

    # With a second administrator the first may go, and the gateway still answers to the second.
    accepted(call(gw, "POST", "/api/accounts", root, {"account": "admin2", "role": "system", "password": "12345678"}))
    accepted(call(gw, "PUT", "/api/accounts/admin", root, {"status": "disabled"}))
    assert gw.login("admin", "12345678").status_code == 401
    admin2 = login(gw, "admin2", "12345678")
    accepted(call(gw, "DELETE", "/api/accounts/admin", admin2, "{}"))
    assert [a["account"] for a in call(gw, "GET", "/api/accounts", admin2).json()] == ["aud", "op", "admin2"]


GONE = {"error": "unauthorized", "message": "account no longer exists or is disabled"}
CHANGED = {"error": "unauthorized", "message": "account changed since the token was issued; log in again"}


def test_a_token_stands_for_its_account_as_it_is_now(admin):
    gw, root = admin()
    accepted(call(gw, "POST", "/api/accounts", root, {"account": "admin2", "role": "system", "password": "12345678"}))
    intruder = {"account": "intruder", "role": "system", "password": "12345678"}

    def refused(token, reply):
        for method, path, body in [("GET", "/api/accounts", None), ("POST", "/api/accounts", intruder)]:
            r = call(gw, method, path, token, body)
            assert (r.status_code, r.json()) == (401, reply), path

    # Each change that takes power from the account ends the tokens issued before it; the
    # account's next login works with the account as it is now.
    for password, change, reply, after in [
        ("12345678", {"role": "ops"}, CHANGED, "12345678"),  # demoted
        ("12345678", {"role": "system", "password": "87654321"}, CHANGED, "87654321"),
        ("87654321", {"status": "disabled"}, GONE, None),
    ]:
        token = login(gw, "admin2", password)
        accepted(call(gw, "PUT", "/api/accounts/admin2", root, change))
        refused(token, reply)
        if after:
            assert call(gw, "GET", "/api/devices", login(gw, "admin2", after)).status_code == 200
    # Enabled again, even with a new password, the account does not revive the tokens of before.
    accepted(call(gw, "PUT", "/api/accounts/admin2", root, {"status": "active", "password": "abcdefgh"}))
    refused(token, CHANGED)

    # Deleted and made again at once under the same name, with another role: the old token does not
    # pass for the new account.
    token = login(gw, "admin2", "abcdefgh")
    accepted(call(gw, "DELETE", "/api/accounts/admin2", root, {}))
    refused(token, GONE)
    accepted(call(gw, "POST", "/api/accounts", root, {"account": "admin2", "role": "ops", "password": "87654321"}))
    refused(token, CHANGED)
    assert call(gw, "GET", "/api/devices", login(gw, "admin2", "87654321")).status_code == 200

    # Tokens follow their account across a restart; a change of a custom role's permissions ends
    # the tokens of its accounts, which carry the permissions they were issued with.
    accepted(call(gw, "POST", "/api/roles", root, {"name": "Viewers", "permissions": ["account.view"]}))
    accepted(call(gw, "POST", "/api/accounts", root, {"account": "v", "role": "viewers", "password": "12345678"}))
    viewer = login(gw, "v", "12345678")
    gw.stop()
    gw, root = admin(fresh=False)
    assert call(gw, "GET", "/api/accounts", viewer).status_code == 200
    accepted(call(gw, "PUT", "/api/roles/viewers", root, {"permissions": ["device.view"]}))
    r = call(gw, "GET", "/api/accounts", viewer)
    assert (r.status_code, r.json()) == (401, CHANGED)
    listed = call(gw, "GET", "/api/accounts", root)
    assert listed.status_code == 200 and [a["account"] for a in listed.json()] == ["admin", "admin2", "v"]


def test_open_streams_end_with_their_accounts_token(admin):
    gw, root = admin()
    accepted(call(gw, "POST", "/api/accounts", root, {"account": "op", "role": "ops", "password": "12345678"}))
    token = login(gw, "op", "12345678")["Authorization"].split()[1]
    streams = []
    for target in [f"/api/stream?token={token}", f"/api/events?token={token}"]:
        s = socket.create_connection(("127.0.0.1", gw.port), timeout=30)
        s.sendall(f"GET {target} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        assert s.recv(12) == b"HTTP/1.1 200"
        streams.append(s)
    accepted(call(gw, "PUT", "/api/accounts/op", root, {"status": "disabled"}))
    assert [ended_by_server(s) for s in streams] == [True, True]
    for s in streams:
        s.close()


def ended_by_server(sock, within=20.0):
    """Whether the server ends the stream (its last chunk, then the close) within `within` s."""
    deadline = time.monotonic() + within
    got = b""
    while time.monotonic() < deadline:
        sock.settimeout(max(0.1, deadline - time.monotonic()))
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            break
        if not chunk:
            return got.endswith(b"0\r\n\r\n")
        got += chunk
    return False


def test_development_administrators_token_ends_with_the_first_account(run_daemon, tmp_path):
    port = free_port()
    d = run_daemon("--bind", f"127.0.0.1:{port}", env={**JSON_LOGS, **DEV_ADMIN}, with_bind=False)
    d.wait_for("bootstrap: daemon running")
    wait_serving(port)
    gw = Gateway(d, port, tmp_path / "data")
    root = login(gw, "root", DEV_ADMIN["BRENVO_DEV_ADMIN_PASS"])
    accepted(call(gw, "POST", "/api/accounts", root, {"account": "admin", "role": "system", "password": "12345678"}))
    r = call(gw, "GET", "/api/accounts", root)
    assert (r.status_code, r.json()["message"]) == (401, "account no longer exists or is disabled")
    assert call(gw, "GET", "/api/accounts", login(gw, "admin", "12345678")).status_code == 200


def test_refusals_answer_exactly_and_change_nothing(admin):
    gw, root = admin()
    accepted(call(gw, "POST", "/api/roles", root, {"name": "Viewers", "permissions": []}))
    accepted(call(gw, "POST", "/api/accounts", root, {"account": "v", "role": "viewers", "password": "12345678"}))
    perms_allowed = " | ".join(i for i, _, _ in CATALOGUE)
    cases = [
        ("POST", "/api/accounts", "", vf("body", "malformed JSON: EOF while parsing a value at line 1 column 0",
                                         "object {account, role, password}")),
        ("POST", "/api/accounts", '{"account":"a","account":"b"}',
         vf("body", "malformed JSON: duplicate field `account` at line 1 column 24", "object {account, role, password}")),
        ("POST", "/api/accounts", '{"account":"a","confirm":5}',
         vf("body", "malformed JSON: invalid type: integer `5`, expected a string at line 1 column 26",
            "object {account, role, password}")),
        ("POST", "/api/accounts", {}, vf("account", "account is required", "non-empty unique account name")),
        ("POST", "/api/accounts", {"account": "x", "password": " 123456"},
         vf("password", "password must be at least 8 characters", "≥8 characters")),
        ("POST", "/api/accounts", {"account": "x", "password": "12345678", "role": "OPS"},
         vf("role", 'unknown role "OPS"', "a builtin role literal or an existing custom role id")),
        ("POST", "/api/accounts", {"account": " v ", "password": "12345678", "role": "ops"},
         vf("account", 'account "v" already exists', "unique account name")),
        ("PUT", "/api/accounts/v", {"status": "Disabled"}, vf("status", 'unknown status "Disabled"', "active | disabled")),
        ("PUT", "/api/accounts/nobody", {"status": "active"},
         {"error": "not_found", "message": 'account "nobody" not found'}),
        ("PUT", "/api/accounts/v", {}, vf("body", "names nothing to change", "at least one of `role`, `status`, `password`")),
        ("DELETE", "/api/accounts/v", "", vf("body", "malformed JSON: EOF while parsing a value at line 1 column 0",
                                            DANGER_SHAPE)),
        ("DELETE", "/api/accounts/v", '{"reason":null}',
         vf("body", "malformed JSON: invalid type: null, expected a string at line 1 column 14", DANGER_SHAPE)),
        ("POST", "/api/roles", {"name": " "}, vf("name", "name is required", "non-empty role display name")),
        ("POST", "/api/roles", {"name": "x", "permissions": ["device.view", "Device.View"]},
         vf("permissions", 'unknown permission "Device.View"', perms_allowed)),
        ("POST", "/api/roles", {"name": "System"}, vf("name", 'role id "system" already exists', "unique role name")),
        ("POST", "/api/roles", {"name": " viewers "}, vf("name", 'role id "viewers" already exists', "unique role name")),
        ("PUT", "/api/roles/ops", {"name": "x"},
         {"allowed": "custom roles only", "error": "builtin_immutable", "field": "id",
          "reason": 'role "ops" is builtin and cannot be modified or deleted'}),
        ("PUT", "/api/roles/viewers", {"name": "   "}, vf("name", "name must not be empty", "non-empty role display name")),
        ("PUT", "/api/roles/nope", {"name": "   "}, {"error": "not_found", "message": 'role "nope" not found'}),
        ("DELETE", "/api/roles/viewers", {},
         vf("id", 'role "viewers" is still assigned to at least one account', "reassign accounts to another role first")),
    ]
    before = users(gw.data)
    version = call(gw, "GET", "/api/settings", root).json()["config_version"]
    for method, path, body, reply in cases:
        r = call(gw, method, path, root, body)
        assert (r.status_code, r.json()) == (404 if reply.get("error") == "not_found" else 400, reply), (path, body)
    assert users(gw.data) == before
    assert call(gw, "GET", "/api/settings", root).json()["config_version"] == version
    refusals = [row for row in audit_rows(gw.data) if row[2] == "bad_request"]
    assert len(refusals) == len(cases) and {row[1] for row in refusals} == {"authz_failed"}

    # A percent-encoded blank around the id addresses the role itself; once free, it goes.
    accepted(call(gw, "PUT", "/api/accounts/v", root, {"role": "ops"}))
    accepted(call(gw, "DELETE", "/api/roles/%20viewers%20", root, '["obsolete"]'))
    assert [r["id"] for r in call(gw, "GET", "/api/roles", root).json()] == ["ops", "risk", "system"]
    assert audit_rows(gw.data, "config_change")[-1][3].startswith('role_delete: delete role "viewers"; reason="obsolete"')


def test_concurrent_account_writes_are_all_kept(admin):
    gw, root = admin()
    names = [f"user{i}" for i in range(4)]
    with concurrent.futures.ThreadPoolExecutor(len(names)) as pool:
        replies = list(pool.map(lambda n: call(gw, "POST", "/api/accounts", root,
                                               {"account": n, "role": "ops", "password": "12345678"}), names))
    versions = sorted(accepted(r) for r in replies)
    assert versions == list(range(versions[0], versions[0] + len(names)))
    assert set(names) <= set(users(gw.data))


def test_no_password_or_hash_is_ever_shown(admin):
    gw, root = admin()
    secret = "Sekr3t-Passw0rd"
    accepted(call(gw, "POST", "/api/accounts", root, {"account": "s", "role": "ops", "password": secret}))
    accepted(call(gw, "PUT", "/api/accounts/s", root, {"password": secret + "2"}))
    assert call(gw, "POST", "/api/accounts", root, {"account": "t", "role": "nope", "password": secret}).status_code == 400
    phc = users(gw.data)["s"][2]
    replies = [call(gw, "GET", p, root).text for p in ["/api/accounts", "/api/roles", "/api/audit?limit=1000"]]
    gw.stop()
    for text in replies + ["\n".join(map(str, audit_rows(gw.data)))] + gw.daemon.stdout + gw.daemon.stderr:
        for hidden in (secret, phc, phc.rsplit("$", 1)[1], "password_hash"):
            assert hidden not in text
