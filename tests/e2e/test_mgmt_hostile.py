"""The management server under hostile and careless clients, through the real binary: a page of
another site in a browser on the gateway, a smuggled second request, more idle connections than
descriptors, large bodies without a token, and stream clients that never read."""

import resource
import socket
import threading
import time

import pytest
import requests

from brokers import wait_until
from conftest import free_port
from test_mgmt_auth import JSON_LOGS, Gateway, audit_rows, bearer, gateway, wait_serving  # noqa: F401 (a fixture)
from test_write_api import admin, call, config_dump  # noqa: F401 (admin is a fixture)
from test_views import SIM, seeded  # noqa: F401 (seeded is a fixture)


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def read_all(sock, timeout=20.0):
    sock.settimeout(timeout)
    out = b""
    while True:
        try:
            chunk = sock.recv(65536)
        except (ConnectionResetError, socket.timeout):
            return out
        if not chunk:
            return out
        out += chunk


def test_a_page_of_another_site_cannot_create_the_first_administrator(gateway):  # noqa: F811
    gw = gateway()
    body = '{"username":"eve","password":"12345678"}'
    for headers, status in [
        # a form or beacon from another site's page
        ({"Content-Type": "text/plain", "Origin": "http://evil.example"}, 403),
        ({"Content-Type": "text/plain"}, 415),
        # DNS rebinding: the page's own origin, its name resolving to loopback
        ({"Content-Type": "text/plain", "Origin": "http://evil.example", "Host": "evil.example"}, 415),
        ({"Content-Type": "application/json", "Origin": "http://evil.example", "Host": "evil.example"}, 403),
        ({"Content-Type": "application/json", "Host": "evil.example"}, 403),
    ]:
        r = requests.post(gw.url("/api/auth/bootstrap"), data=body, headers=headers, timeout=30)
        assert r.status_code == status, (headers, r.text)
    assert gw.get("/api/auth/state").json()["initialized"] is False
    # The operator on the gateway itself, and the console on an allowed origin, still get through.
    r = requests.post(gw.url("/api/auth/bootstrap"), data=body, timeout=30,
                      headers={"Content-Type": "application/json", "Origin": "http://localhost:5173",
                               "Host": "localhost"})
    assert r.status_code == 200, r.text


@pytest.mark.parametrize("encoding", [b"xchunked", b"chunked, identity", b"identity"])
def test_transfer_encoding_other_than_chunked_is_refused_and_nothing_after_it_runs(gateway, encoding):  # noqa: F811
    gw = gateway()
    smuggled = b"POST /api/auth/bootstrap HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" \
               b"Content-Length: 42\r\n\r\n" + b'{"username":"eve","password":"12345678"}  '
    c = socket.create_connection(("127.0.0.1", gw.port), timeout=20)
    c.sendall(b"POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
              b"Transfer-Encoding: " + encoding + b"\r\n\r\n" + smuggled)
    replies = read_all(c)
    c.close()
    assert replies == b"HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"
    # The bytes after the refused head never ran as a request of their own.
    assert gw.get("/api/auth/state").json()["initialized"] is False


def limited_gateway(run_daemon, tmp_path):
    """A gateway with the usual descriptor limit of an installation's service (1024), whatever this
    shell allows, and a first administrator; this process gets room for its own clients. Returns
    the gateway and this process's limit to restore."""
    port = free_port()
    d = run_daemon("--bind", f"127.0.0.1:{port}", env=JSON_LOGS, with_bind=False,
                   wrap=("prlimit", "--nofile=1024:1024", "--"))
    d.wait_for("bootstrap: daemon running")
    wait_serving(port)
    gw = Gateway(d, port, tmp_path / "data")
    assert gw.bootstrap().status_code == 200
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(max(soft, 4096), hard), hard))
    return gw, (soft, hard)


def test_idle_connections_beyond_the_descriptors_leave_room_for_a_real_client(run_daemon, tmp_path):
    gw, (soft, hard) = limited_gateway(run_daemon, tmp_path)
    try:
        idle = []
        try:
            for _ in range(1100):
                try:
                    idle.append(socket.create_connection(("127.0.0.1", gw.port), timeout=20))
                except OSError:
                    break
            assert len(idle) == 1100
            # The daemon's own limit is 1024 descriptors: without a cap of its own, no new client
            # could be accepted now.
            r = gw.login()
            assert r.status_code == 200, r.text
            assert requests.get(gw.url("/api/devices"), headers=bearer(r.json()["token"]), timeout=30).status_code == 200
        finally:
            for s in idle:
                s.close()
        accept_failures = [l for l in gw.logs() if l["message"] == "mgmt server: accept failed"]
        assert len(accept_failures) <= 2
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def test_large_bodies_without_a_token_are_refused_from_the_head(gateway):  # noqa: F811
    gw = gateway()
    pid = gw.daemon.proc.pid
    before = rss_kib(pid)
    conns = []
    for _ in range(40):
        c = socket.create_connection(("127.0.0.1", gw.port), timeout=20)
        c.sendall(b"POST /api/devices HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                  b"Content-Length: 8388000\r\n\r\n")
        conns.append(c)
    chunk = b"x" * 65536
    for c in conns:
        # The refusal comes from the head: the server reads no more than its small-body size.
        c.settimeout(20)
        try:
            for _ in range(16):
                c.sendall(chunk)
        except (BrokenPipeError, ConnectionResetError, socket.timeout):
            pass
    for c in conns:
        reply = read_all(c)
        assert reply.startswith(b"HTTP/1.1 401 Unauthorized\r\n"), reply[:200]
        assert b"missing Authorization: Bearer token" in reply
        c.close()
    assert rss_kib(pid) - before < 64 * 1024
    # A large body with a valid token is still read whole and reaches its handler.
    assert gw.bootstrap().status_code == 200
    token = gw.login().json()["token"]
    big = b'{"id":"' + b"d" * (200 * 1024) + b'"}'
    r = requests.post(gw.url("/api/devices"), data=big, timeout=60,
                      headers={**bearer(token), "content-type": "application/json"})
    assert r.status_code == 400 and "id" in r.text


def test_stream_clients_that_never_read_are_closed_and_do_not_hold_a_stop(seeded):  # noqa: F811
    gw = seeded([SIM], [("sim", f"p{i:04d}") for i in range(1500)])
    assert gw.bootstrap().status_code == 200
    token = gw.login().json()["token"]
    stuck = []
    for _ in range(50):
        c = socket.socket()
        c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        c.connect(("127.0.0.1", gw.port))
        c.sendall(b"GET /api/stream?token=" + token.encode() + b" HTTP/1.1\r\nHost: x\r\n\r\n")
        stuck.append(c)
    # Frames pile up for clients that never read, until the write deadline closes their streams.
    ports = {c.getsockname()[1] for c in stuck}
    deadline = time.monotonic() + 60
    while (closed := closed_by_server(gw.port, ports)) < len(ports) and time.monotonic() < deadline:
        time.sleep(0.5)
    assert closed == len(ports), f"{closed} of {len(ports)} stuck streams closed by the server"
    # A normal client is served meanwhile, and the stop does not wait for the stuck clients.
    assert requests.get(gw.url("/api/devices"), headers=bearer(token), timeout=30).status_code == 200
    started = time.monotonic()
    gw.stop()
    print(f"stop with {len(stuck)} stuck stream clients took {time.monotonic() - started:.1f} s")
    for c in stuck:
        c.close()


def closed_by_server(server_port, client_ports):
    """How many of the clients' connections the server's side has closed (its socket no longer
    ESTABLISHED, or gone), as the kernel shows them."""
    established = set()
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            local, remote, state = fields[1], fields[2], fields[3]
            if int(local.split(":")[1], 16) == server_port and state == "01":
                established.add(int(remote.split(":")[1], 16))
    return len(client_ports - established)


@pytest.mark.parametrize("hold", ["slow heads", "event streams", "event streams of one account"])
def test_held_connections_cannot_lock_the_api_out(run_daemon, tmp_path, hold):
    gw, limit = limited_gateway(run_daemon, tmp_path)
    first = b"G" if hold == "slow heads" else b"GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n"
    if hold == "event streams of one account":
        # A token of the least role is enough to open streams.
        root = bearer(gw.login().json()["token"])
        made = requests.post(gw.url("/api/accounts"), json={"account": "op1", "role": "ops", "password": "op1-pass-1"},
                             headers=root, timeout=30)
        assert made.ok, made.text
        token = gw.login("op1", "op1-pass-1").json()["token"]
        first = f"GET /api/events?token={token} HTTP/1.1\r\nHost: x\r\n\r\n".encode()
    held = {}
    try:
        # 600 clients from 20 addresses, more than the daemon's cap of 512 connections.
        for i in range(600):
            address = f"127.0.0.{2 + i % 20}"
            s = socket.socket()
            s.settimeout(20)
            try:
                s.bind((address, 0))
                s.connect(("127.0.0.1", gw.port))
                s.sendall(first)
            except OSError:
                pass  # refused at the cap
            held.setdefault(address, []).append(s)
        r = gw.login()
        assert r.status_code == 200, r.text
        # Each on a connection of its own, as a console's requests come.
        served = [requests.get(gw.url("/api/auth/whoami"), headers=bearer(r.json()["token"]), timeout=30).status_code
                  for _ in range(20)]
        assert served == [200] * 20
        if hold != "slow heads":
            # Streams have caps below the connection cap: those that need no token per address and
            # overall, those of one account their own; the others were answered 503 at once.
            streaming = {a: sum(reply(s).startswith(b"HTTP/1.1 200") for s in socks) for a, socks in held.items()}
            if hold == "event streams":
                assert max(streaming.values()) <= 16 and 0 < sum(streaming.values()) <= 128, streaming
            else:
                assert 0 < sum(streaming.values()) <= 32, streaming
    finally:
        for socks in held.values():
            for s in socks:
                s.close()
        resource.setrlimit(resource.RLIMIT_NOFILE, limit)


def reply(sock):
    try:
        return sock.recv(12)
    except OSError:
        return b""


# Every route that reads a body of its own, with the member its body is nested under.
BODY_ROUTES = [
    ("POST", "/api/auth/login", "username"), ("POST", "/api/auth/bootstrap", "username"),
    ("POST", "/api/devices", "id"), ("PUT", "/api/devices/d1", "name"), ("DELETE", "/api/devices/d1", "reason"),
    ("POST", "/api/devices/test", "device_id"), ("POST", "/api/devices/d1/heartbeat", "ts"),
    ("POST", "/api/points", "point_id"), ("PUT", "/api/points/d1/40001", "unit"),
    ("DELETE", "/api/points/d1/40001", "reason"),
    ("POST", "/api/groups", "name"), ("PUT", "/api/groups/g1", "name"), ("DELETE", "/api/groups/g1", "reason"),
    ("PUT", "/api/settings", "basic"), ("POST", "/api/points/import", "csv"), ("POST", "/api/settings/rollback", "name"),
    ("PUT", "/api/settings/backup-policy", "retention_count"), ("POST", "/api/system/restore", "backup_id"),
    ("POST", "/api/forwarders", "name"), ("PUT", "/api/forwarders/f1", "qos"), ("DELETE", "/api/forwarders/f1", "reason"),
    ("POST", "/api/rules", "id"), ("PUT", "/api/rules/r1", "priority"), ("DELETE", "/api/rules/r1", "reason"),
    ("PUT", "/api/alerts/rules", "rules"), ("PUT", "/api/alerts/rules/a1", "enabled"),
    ("DELETE", "/api/alerts/rules/a1", "reason"), ("POST", "/api/alerts/x/ack", "state"),
    ("POST", "/api/roles", "name"), ("PUT", "/api/roles/r1", "name"), ("DELETE", "/api/roles/r1", "reason"),
    ("POST", "/api/accounts", "account"), ("PUT", "/api/accounts/admin", "role"),
    ("DELETE", "/api/accounts/admin", "reason"),
    ("POST", "/api/updates/apply", "version"), ("PUT", "/api/service/autostart", "enable"),
    ("POST", "/api/control/issue", "commands"), ("POST", "/api/control/schedules", "name"),
    ("PUT", "/api/control/schedules/s1", "name"), ("POST", "/api/control/data-triggers", "name"),
    ("PUT", "/api/control/data-triggers/t1", "name"), ("POST", "/api/control/data-triggers/t1/enable", "enabled"),
    ("POST", "/api/control/mqtt/config", "broker_url"), ("POST", "/api/control/mqtt/test", "timeout_ms"),
    ("POST", "/api/ops/restart", "reason"), ("POST", "/api/ops/stop", "reason"), ("POST", "/api/ops/collectors", "action"),
    ("PUT", "/api/ops/scheduled-restart", "at"),
]


def test_no_body_can_crash_the_daemon(gateway):  # noqa: F811
    gw = gateway()
    assert gw.bootstrap().status_code == 200
    token = bearer(gw.login().json()["token"])
    deep = "[" * 100_000 + "]" * 100_000
    answered = []
    for method, path, member in BODY_ROUTES:
        body = f'{{"{member}":{deep}}}'
        r = requests.request(method, gw.url(path), data=body, timeout=60,
                             headers={**token, "content-type": "application/json"})
        answered.append((method, path, r.status_code, len(r.content)))
    # Refused by the reader's nesting limit, and no reply echoes the value back; a login with a body
    # it cannot read is a failed login, and the closed bootstrap is closed, whatever the body.
    expected = {"/api/auth/login": 401, "/api/auth/bootstrap": 409}
    assert [(m, p, s) for m, p, s, _ in answered if s != expected.get(p, 400)] == []
    assert max(size for *_, size in answered) < 1024
    # A value the reader takes but a field refuses is named by its kind or an excerpt, not echoed.
    for value, shown in [(list(range(100_000)), "an array"), ("7" * 100_000 + "x", '"' + "7" * 31 + "…")]:
        r = requests.put(gw.url("/api/settings/backup-policy"), json={"retention_count": value}, headers=token, timeout=60)
        assert (r.status_code, r.json()["reason"]) == (400, f"not a valid u32: {shown}")
    assert gw.daemon.proc.poll() is None
    assert gw.get("/api/health").status_code == 200


# A value no refusal may quote beyond an excerpt: 10-character periods, so any 33 characters in a
# row of it are one of ten texts.
ECHO = "EchoProbe-" * 10_000
ECHO_WINDOWS = [ECHO[i:i + 33] for i in range(10)]
ECHO_ID = ECHO[:2000]  # in a path, within the head limit


def echo_rows():
    """(method, path, body) of every route that may name a value it refuses: ids in the path, then
    members of a body. The objects named as existing are made first (see the test)."""
    v, i = ECHO, ECHO_ID
    alarm = {"id": "a1", "name": "hot", "condition": "[40001] > 80", "level": "major", "target": "d1"}
    schedule = {"name": "s", "device_id": "d1", "address": "40010", "op": "write_register", "value": 1,
                "every_seconds": 60}
    trigger = {"name": "t", "device_id": "d1", "point_id": "40001", "op": "write_register", "address": "40010",
               "value": 1}
    rows = [
        ("GET", f"/api/devices/{i}", None), ("PUT", f"/api/devices/{i}", {"name": "n"}),
        ("DELETE", f"/api/devices/{i}", None), ("GET", f"/api/devices/{i}/history", None),
        ("POST", f"/api/devices/{i}/heartbeat", {}), ("PUT", f"/api/points/{i}/40001", {"unit": "u"}),
        ("PUT", f"/api/points/d1/{i}", {"unit": "u"}), ("DELETE", f"/api/points/d1/{i}", None),
        ("PUT", f"/api/groups/{i}", {"name": "n"}), ("DELETE", f"/api/groups/{i}", None),
        ("PUT", f"/api/forwarders/{i}", {"qos": 1}), ("DELETE", f"/api/forwarders/{i}", None),
        ("POST", f"/api/forwarders/{i}/test", None), ("PUT", f"/api/rules/{i}", {"priority": 1}),
        ("DELETE", f"/api/rules/{i}", None), ("PUT", f"/api/alerts/rules/{i}", {"enabled": False}),
        ("DELETE", f"/api/alerts/rules/{i}", None), ("POST", f"/api/alerts/{i}/ack", {"state": "acking"}),
        ("PUT", f"/api/roles/{i}", {"name": "n"}), ("DELETE", f"/api/roles/{i}", None),
        ("PUT", f"/api/accounts/{i}", {"role": "ops"}), ("DELETE", f"/api/accounts/{i}", None),
        ("GET", f"/api/control/schedules/{i}", None), ("PUT", f"/api/control/schedules/{i}", schedule),
        ("DELETE", f"/api/control/schedules/{i}", None), ("POST", f"/api/control/schedules/{i}/run", None),
        ("GET", f"/api/control/data-triggers/{i}", None), ("PUT", f"/api/control/data-triggers/{i}", trigger),
        ("DELETE", f"/api/control/data-triggers/{i}", None),
        ("POST", f"/api/control/data-triggers/{i}/enable", {"enabled": True}),
        ("POST", "/api/devices", {"id": v, "protocol": "modbus-tcp", "endpoint": "127.0.0.1:1"}),
        ("POST", "/api/devices", {"id": "d2", "protocol": v, "endpoint": "127.0.0.1:1"}),
        ("POST", "/api/devices", {"id": "d2", "protocol": "modbus-tcp", "endpoint": v}),
        ("PUT", "/api/devices/d1", {"endpoint": v}), ("PUT", "/api/devices/d1", {"group_id": v}),
        ("POST", "/api/devices/test", {"protocol": v}),
        ("POST", "/api/devices/test", {"protocol": "modbus-tcp", "endpoint": v}),
        ("POST", "/api/devices/test", {"device_id": v}),
        ("POST", "/api/points", {"device_id": v, "point_id": "40002", "protocol": "modbus-tcp"}),
        ("POST", "/api/points", {"device_id": "d1", "point_id": v, "protocol": "modbus-tcp"}),
        ("PUT", "/api/points/d1/40001", {"data_type": v}),
        ("POST", "/api/groups", {"id": v, "name": "n"}), ("POST", "/api/groups", {"id": "g1", "name": "n"}),
        ("PUT", "/api/settings", {v: {}}), ("PUT", "/api/settings", {"basic": {v: 1}}),
        ("PUT", "/api/settings", {"basic": {"gateway_name": v}}),
        ("POST", "/api/settings/rollback", {"backup": v}), ("POST", "/api/system/restore", {"backup_id": v}),
        ("PUT", "/api/settings/backup-policy", {v: 1}),
        ("POST", "/api/forwarders", {"name": v, "broker": "mqtt://127.0.0.1:1"}),
        ("POST", "/api/forwarders", {"name": "f2", "broker": v}),
        ("POST", "/api/forwarders", {"name": "f2", "broker": "mqtt://127.0.0.1:1", "encoding": v}),
        ("POST", "/api/forwarders", {"name": "f2", "broker": "mqtts://127.0.0.1:1", "ca_cert_path": v}),
        ("POST", "/api/rules", {"id": v, "name": "x", "actions": [{"kind": "publish", "topic": "t"}]}),
        ("POST", "/api/rules", {"id": "r2", "name": "x", "forwarder_id": v,
                                "actions": [{"kind": "publish", "topic": "t"}]}),
        ("PUT", "/api/rules/r1", {"depends_on": [v]}), ("PUT", "/api/rules/r1", {"actions": [{"kind": v}]}),
        ("PUT", "/api/alerts/rules", {"rules": [{**alarm, "condition": v}]}),
        ("PUT", "/api/alerts/rules", {"rules": [{**alarm, "level": v}]}),
        ("PUT", "/api/alerts/rules/a1", {"condition": v}), ("PUT", "/api/alerts/rules/a1", {"target": v}),
        ("POST", "/api/alerts/x/ack", {"state": v}),
        ("POST", "/api/roles", {"name": "n", "permissions": [v]}), ("PUT", "/api/roles/custom1", {"permissions": [v]}),
        ("POST", "/api/accounts", {"account": v, "role": "ops", "password": "12345678"}),
        ("POST", "/api/accounts", {"account": "a2", "role": v, "password": "12345678"}),
        ("PUT", "/api/accounts/admin", {"status": v}), ("PUT", "/api/accounts/admin", {"role": v}),
        ("POST", "/api/control/issue", {"commands": [{"device_id": v, "address": "40010", "op": "write_register",
                                                      "value": 1}]}),
        ("POST", "/api/control/issue", {"commands": [{"device_id": "d1", "address": v, "op": "write_register",
                                                      "value": 1}]}),
        ("POST", "/api/control/issue", {"commands": [{"device_id": "d1", "address": "40010", "op": v, "value": 1}]}),
        ("POST", "/api/control/schedules", {**schedule, "op": v}),
        ("POST", "/api/control/schedules", {**schedule, "device_id": v}),
        ("POST", "/api/control/schedules", {**schedule, "address": v}),
        ("POST", "/api/control/data-triggers", {**trigger, "op": v}),
        ("POST", "/api/control/data-triggers", {**trigger, "point_id": v}),
        ("POST", "/api/control/mqtt/config", {"topic": v + "#"}),
        ("POST", "/api/control/mqtt/config", {"enabled": True, "token": "t", "broker_url": v}),
        ("POST", "/api/control/mqtt/test", {"enabled": True, "broker_url": "tcp://" + v}),
        ("POST", "/api/updates/apply", {"version": v}), ("PUT", "/api/ops/scheduled-restart", {"at": v}),
        ("PUT", "/api/ops/scheduled-restart", {v: 1}), ("POST", "/api/ops/collectors", {"action": v}),
        ("PUT", "/api/service/autostart", {"enable": v}),
        # The readers' own refusals: a mistyped member, a member given twice, only undeclared ones.
        ("PUT", "/api/devices/d1", {"enabled": v}), ("POST", "/api/control/mqtt/config", {"enabled": v}),
        ("POST", "/api/devices", f'{{"{v}":1,"{v}":2}}'), ("PUT", "/api/accounts/admin", {v: 1}),
        ("PUT", "/api/rules/r1", {"when": {"kind": v}}),
        ("PUT", "/api/rules/r1", {"when": {"kind": "cmp", "field": "value", "op": v, "value": 1}}),
        ("POST", "/api/rules", {"id": "r3", "name": "x", "actions": [{"kind": "publish", "topic": "t"}],
                                "when": {"kind": "cmp", "field": "value", "op": {v: None}, "value": 1}}),
        # Values that other modules' checks quote: a broker port, an ALPN entry, a point a condition
        # names, a console file, a bootstrap's account.
        ("POST", "/api/forwarders", {"name": "f2", "broker": "mqtt://127.0.0.1:" + v}),
        ("PUT", "/api/forwarders/f1", {"broker": "mqtt://127.0.0.1:" + v}),
        ("POST", "/api/forwarders", {"name": "f2", "broker": "mqtts://127.0.0.1:1", "alpn": [v]}),
        ("PUT", "/api/alerts/rules/a1", {"condition": f"[{v}] > 80"}),
        ("PUT", "/api/alerts/rules", {"rules": [{**alarm, "condition": f"[{v}] > 80"}]}),
        # Below the length at which the reader itself cuts a text.
        ("PUT", "/api/alerts/rules", {"rules": [{**alarm, "id": "a2", "condition": v[:1000]}]}),
        ("PUT", "/api/alerts/rules", {"rules": [{**alarm, "id": "a2", "condition": "[40001] > " + v[:1000]}]}),
        ("GET", f"/assets/{i}", None), ("POST", "/api/auth/bootstrap", {"username": v, "password": "12345678"}),
        ("POST", "/api/auth/login", {"username": v, "password": "12345678"}), ("POST", "/api/auth/login", {"username": v}),
        ("GET", f"/api/audit?event={i}", None), ("GET", f"/api/logs?level={i}", None),
        ("GET", f"/api/devices/d1/history?from={i}", None), ("GET", f"/api/control/history?limit={i}", None),
    ]
    return rows


def test_no_refusal_quotes_more_than_an_excerpt_of_a_value(admin):  # noqa: F811
    gw, h = admin()
    publish = [{"kind": "publish", "topic": "t"}]
    for path, body in [
        ("/api/devices", {"id": "d1", "protocol": "modbus-tcp", "endpoint": "127.0.0.1:1"}),
        ("/api/points", {"device_id": "d1", "point_id": "40001", "protocol": "modbus-tcp"}),
        ("/api/devices", {"id": "dk", "protocol": "modbus-tcp", "endpoint": "127.0.0.1:1"}),
        ("/api/points", {"device_id": "dk", "point_id": "40001", "protocol": "modbus-tcp"}),
        ("/api/groups", {"id": "g1", "name": "g"}),
        ("/api/forwarders", {"name": "f1", "broker": "mqtt://127.0.0.1:1"}),
        ("/api/rules", {"id": "r1", "name": "r", "forwarder_id": "f1", "actions": publish}),
        ("/api/roles", {"name": "custom1", "permissions": ["device.view"]}),
    ]:
        made = call(gw, "POST", path, h, body)
        assert made.ok, (path, made.text)
    alarm = {"id": "a1", "name": "hot", "condition": "[40001] > 80", "level": "major", "target": "d1"}
    assert call(gw, "PUT", "/api/alerts/rules", h, {"rules": [alarm]}).ok
    echoed = []
    for method, path, body in echo_rows():
        r = call(gw, method, path, h, body)
        # A refusal, or a test that failed: what was taken may be named, what was refused only cut.
        refused = r.status_code >= 400 or '"ok":false' in r.text
        text = "\n".join([r.text, *(f"{k}: {v}" for k, v in r.headers.items())])
        if refused and any(w in text for w in ECHO_WINDOWS):
            shown = list(body)[:2] if isinstance(body, dict) else str(body)[:20]
            echoed.append((method, path[:40], shown, r.status_code, r.text[:80]))
    assert echoed == [], "\n".join(map(str, echoed))
    # A control write's idempotency key, in the record of the write (once the device takes writes).
    keyed = {"idempotency_key": ECHO, "commands": [
        {"device_id": "dk", "address": "40010", "op": "write_register", "value": 1}]}
    wait_until(lambda: call(gw, "POST", "/api/control/issue", h, keyed).status_code != 404, 60, "a write to dk")
    # A value that is no text is named by its kind, whatever its size.
    big = list(range(100_000))
    for body in [{"commands": [{"device_id": "d1", "address": "40010", "op": "write_register", "value": big}]},
                 {"commands": [{"device_id": "d1", "address": "40010", "op": "write_register", "value": [big]}]}]:
        r = call(gw, "POST", "/api/control/issue", h, body)
        assert r.status_code == 400 and len(r.content) < 1024, (r.status_code, r.text[:200])
    # Nor does the audit log keep a whole value it was given, as the actor (a login's name) or in the detail.
    kept = [(actor[:40], detail[:60]) for actor, _, outcome, detail in audit_rows(gw.data)
            if outcome != "accepted" and any(w in actor + detail for w in ECHO_WINDOWS)]
    assert kept == []


SECRET = "pw-Q7xSecret"
# (protocol, device made first, one of its point ids, endpoint with user information)
CREDENTIAL_ENDPOINTS = [
    ("mqtt", "src", "plant/t", f"tcp://u:{SECRET}@127.0.0.1:1883"),
    ("mqtt", "src", "plant/t", f"mqtt://u:{SECRET}@broker"),
    ("mqtt", "src", "plant/t", f"tcp://u:{SECRET[:3]}/{SECRET[3:]}@127.0.0.1"),
    ("http", "meter", "$.v", f"http://u:{SECRET}@127.0.0.1/v"),
    ("http", "meter", "$.v", f"http://u:{SECRET[:3]}/{SECRET[3:]}@127.0.0.1:8080/v"),
    ("opcua", "ua", "ns=2;i=1", f"opc.tcp://u:{SECRET}@127.0.0.1"),
    ("opcua", "ua", "ns=2;i=1", f"opc.tcp://u:{SECRET[:3]}/{SECRET[3:]}@127.0.0.1/ua"),
    # A password holding `?` or `#`: what stands before it is no host and port.
    ("http", "meter", "$.v", f"http://u:{SECRET[:3]}?{SECRET[3:]}@127.0.0.1/v"),
    ("http", "meter", "$.v", f"http://u:{SECRET[:3]}#{SECRET[3:]}@127.0.0.1:8080/v"),
    ("opcua", "ua", "ns=2;i=1", f"opc.tcp://u:{SECRET[:3]}?{SECRET[3:]}@127.0.0.1:4840/ua"),
]


def test_no_endpoint_takes_a_credential(admin):  # noqa: F811
    gw, h = admin()
    for proto, dev, point, endpoint in [("mqtt", "src", "plant/t", "tcp://127.0.0.1:1"),
                                        ("http", "meter", "$.v", "http://127.0.0.1:1/v"),
                                        ("opcua", "ua", "ns=2;i=1", "opc.tcp://127.0.0.1:1")]:
        assert call(gw, "POST", "/api/devices", h, {"id": dev, "protocol": proto, "endpoint": endpoint}).ok
        assert call(gw, "POST", "/api/points", h, {"device_id": dev, "point_id": point, "protocol": proto}).ok
    for proto, dev, point, endpoint in CREDENTIAL_ENDPOINTS:
        csv = f"device_id,point_id,protocol,endpoint,frequency_ms\n{dev},x{point},{proto},{endpoint},1000\n"
        for method, path, body, field in [
            ("POST", "/api/devices", {"id": "new", "protocol": proto, "endpoint": endpoint}, "endpoint"),
            ("PUT", f"/api/devices/{dev}", {"endpoint": endpoint}, "endpoint"),
            ("POST", "/api/points", {"device_id": dev, "point_id": "x" + point, "protocol": proto,
                                     "endpoint": endpoint}, "endpoint"),
            ("PUT", f"/api/points/{dev}/{requests.utils.quote(point, safe='')}", {"endpoint": endpoint}, "endpoint"),
            ("POST", "/api/devices/test", {"protocol": proto, "address": endpoint}, "address"),
            ("POST", "/api/points/import", csv, None),
        ]:
            r = call(gw, method, path, h, body)
            assert r.status_code == 400, (method, path, endpoint, r.text)
            assert SECRET[3:] not in r.text and f"u:{SECRET[:3]}" not in r.text, (method, path, r.text)
            assert "user information" in r.text, (method, path, r.text)
            if field is not None:
                assert r.json()["field"] == field, (method, path, r.text)
    shown = [gw.get(p).text for p in ("/api/devices", "/api/points", "/api/points/export")]
    recorded = [detail for *_, detail in audit_rows(gw.data)] + [str(r) for r in gw.logs()]
    # Neither part of a password: a refused endpoint holding an `@` is not quoted, masked or not.
    assert not [t for t in shown + recorded if SECRET[3:] in t or f"u:{SECRET[:3]}" in t]
    refused = [d for *_, d in audit_rows(gw.data) if "invalid endpoint" in d]
    assert refused and all("(not quoted: it holds an @)" in d for d in refused), refused


QUERY_PASSWORD = "QA1secret?QB1tail"


def seed_credentials(db):
    """Endpoints an earlier build stored: user information in each, a token in an HTTP query."""
    for dev, proto, endpoint, point in [
        ("old-src", "mqtt", f"tcp://u:{SECRET}@127.0.0.1:1", "plant/t"),
        ("old-ua", "opcua", f"opc.tcp://u:{SECRET}@127.0.0.1:1", "ns=2;i=1"),
        ("old-plc", "modbus-tcp", f"u:{SECRET}@127.0.0.1:1", "40001"),
        ("old-web", "http", f"http://127.0.0.1:1/v?token={SECRET}", "$.v"),
        # A password holding `/`: user information all the same.
        ("old-meter", "http", f"http://u:{SECRET}/x@127.0.0.1:1/v", "$.v"),
        ("old-ua-query", "opcua", f"opc.tcp://127.0.0.1:1/ua?token={SECRET}", "ns=2;i=1"),
        # A password holding `?`: no query, the whole of it user information.
        ("old-q", "http", f"http://plantuser:{QUERY_PASSWORD}@127.0.0.1:1/v", "$.v"),
        ("old-ua-q", "opcua", f"opc.tcp://u:{QUERY_PASSWORD}@127.0.0.1:1/ua", "ns=2;i=1"),
        # A token in a path parameter, and a broker URL with a query or fragment (none takes one).
        ("old-web-param", "http", f"http://127.0.0.1:1/v;token={SECRET}", "$.v"),
        ("old-src-query", "mqtt", f"tcp://127.0.0.1:1/?password={SECRET}", "plant/t"),
        ("old-src-frag", "mqtt", f"tcp://127.0.0.1:1#{SECRET}", "plant/t"),
    ]:
        db.execute("INSERT INTO devices(device_id, name, enabled, protocol, endpoint, poll_interval_ms, custom_json)"
                   " VALUES (?, ?, 1, ?, ?, 500, '{}')", (dev, dev, proto, endpoint))
        db.execute("INSERT INTO points(device_id, point_id, protocol, address, endpoint, frequency_ms, data_type)"
                   " VALUES (?, ?, ?, ?, ?, 500, 'float64')", (dev, point, proto, endpoint, endpoint))


def test_stored_credentials_in_endpoints_are_masked_and_never_connected_to(seeded):  # noqa: F811
    from test_mgmt_auth import DEV_ADMIN, mint

    gw = seeded(fill=seed_credentials, env=DEV_ADMIN)
    token = bearer(mint(gw.key(), sub="root"))
    probes = []
    for dev in ("old-src", "old-ua", "old-plc", "old-meter", "old-q", "old-ua-q"):
        shown = wait_until(lambda: [d for d in gw.get("/api/devices").json()
                                    if d["id"] == dev and d["fail_streak"] >= 2], 60, f"{dev} polled")[0]
        assert "******@127.0.0.1:1" in shown["endpoint"]
        assert "user information" in shown["offline_reason"], shown
        probe = call(gw, "POST", "/api/devices/test", token, {"device_id": dev})
        assert probe.json()["error_kind"] == "invalid_endpoint", probe.text
        probes.append(probe.text)
    assert gw.get("/api/devices/old-q").json()["endpoint"] == "http://******@127.0.0.1:1/v"
    web = gw.get("/api/devices/old-web").json()
    assert web["endpoint"] == "http://127.0.0.1:1/v?******"
    # The OPC UA device with a query token fails its polls, told in a WARN.
    wait_until(lambda: [d for d in gw.get("/api/devices").json()
                        if d["id"] == "old-ua-query" and d["fail_streak"] >= 2], 60, "old-ua-query polled")
    assert gw.get("/api/devices/old-web-param").json()["endpoint"] == "http://127.0.0.1:1/v;******"
    # So do the broker URLs with a query or fragment, and their probes say why.
    for dev, shown in (("old-src-query", "tcp://127.0.0.1:1/******"), ("old-src-frag", "tcp://127.0.0.1:1#******")):
        polled = wait_until(lambda: [d for d in gw.get("/api/devices").json()
                                     if d["id"] == dev and d["fail_streak"] >= 2], 60, f"{dev} polled")[0]
        assert polled["endpoint"] == shown, polled
        probe = call(gw, "POST", "/api/devices/test", token, {"device_id": dev})
        assert probe.json()["ok"] is False and shown in probe.json()["reason"], probe.text
        probes.append(probe.text)
    # Given on a write, such an endpoint is refused, and neither the reply nor its record quotes it.
    for endpoint in (f"tcp://127.0.0.1:1/{SECRET}", f"tcp://127.0.0.1:1/?password={SECRET}"):
        refused = call(gw, "POST", "/api/devices", token, {"id": "new-src", "protocol": "mqtt", "endpoint": endpoint})
        assert (refused.status_code, refused.json()["field"]) == (400, "endpoint"), refused.text
        probes.append(refused.text)
    # Shown without a token, downloaded with one, recorded or logged: never the password nor a query token.
    texts = [gw.get(p).text for p in ("/api/devices", "/api/devices/old-src", "/api/devices/old-q",
                                      "/api/devices/old-ua-q", "/api/points", "/api/points/export")]
    export = gw.get("/api/config/export.toml", headers=token)
    assert export.status_code == 200
    assert "http://127.0.0.1:1/v?******" in export.text and "http://******@127.0.0.1:1/v" in export.text
    texts += probes + [export.text] + [detail for *_, detail in audit_rows(gw.data)] + [str(r) for r in gw.logs()]
    secrets = (SECRET, *QUERY_PASSWORD.split("?"))
    assert not [t[:200] for t in texts if any(s in t for s in secrets)]


# Each protocol whose endpoint is a host and port, with a point id its driver reads.
HOST_PORT = [("modbus-tcp", "40001"), ("modbus-rtu", "40001"), ("s7", "DB1.DBW0"), ("mc", "D100"),
             ("fins", "DM100"), ("ads", "MAIN.x"), ("ethernet-ip", "Tag1")]
URL_TOKEN = f"http://127.0.0.1:1/v?token={SECRET}"


def seed_urls(db):
    """A URL with a query token as an earlier build took it for a protocol of host and port."""
    for proto, point in HOST_PORT:
        db.execute("INSERT INTO devices(device_id, name, enabled, protocol, endpoint, poll_interval_ms, custom_json)"
                   " VALUES (?, ?, 1, ?, ?, 500, '{}')", (f"url-{proto}", proto, proto, URL_TOKEN))
        db.execute("INSERT INTO points(device_id, point_id, protocol, address, endpoint, frequency_ms, data_type)"
                   " VALUES (?, ?, ?, ?, NULL, 500, 'int16')", (f"url-{proto}", point, proto, URL_TOKEN))
    # An HTTP device kept by its point alone, whose protocol a point update or a CSV row may change.
    db.execute("INSERT INTO points(device_id, point_id, protocol, address, endpoint, frequency_ms, data_type)"
               " VALUES ('pts', 'D100', 'http', ?, ?, 500, 'float64')", (URL_TOKEN, URL_TOKEN))


def test_a_protocol_of_host_and_port_takes_no_url(seeded):  # noqa: F811
    from test_mgmt_auth import DEV_ADMIN, mint

    gw = seeded(fill=seed_urls, env=DEV_ADMIN)
    token = bearer(mint(gw.key(), sub="root"))
    replies = []
    for proto, _ in HOST_PORT:
        # One stored: shown masked, never connected to, not probed.
        dev = f"url-{proto}"
        shown = wait_until(lambda: [d for d in gw.get("/api/devices").json()
                                    if d["id"] == dev and d["fail_streak"] >= 2], 60, f"{dev} polled")[0]
        assert shown["endpoint"] == "http://127.0.0.1:1/v?******", shown
        assert "is a URL, which protocol" in shown["offline_reason"], shown
        probe = call(gw, "POST", "/api/devices/test", token, {"device_id": dev})
        assert probe.json()["error_kind"] == "invalid_endpoint", probe.text
        # Refused wherever it is given: a new device, a protocol change that keeps it, a probe.
        web = f"web-{proto}"
        assert call(gw, "POST", "/api/devices", token, {"id": web, "protocol": "http", "endpoint": URL_TOKEN}).ok
        csv = f"device_id,point_id,protocol,endpoint,frequency_ms\npts,D100,{proto},,500\n"
        for method, path, body, field in [
            ("POST", "/api/devices", {"id": "new", "protocol": proto, "endpoint": URL_TOKEN}, "endpoint"),
            ("PUT", f"/api/devices/{web}", {"protocol": proto}, "endpoint"),
            ("PUT", "/api/points/pts/D100", {"protocol": proto}, "endpoint"),
            ("POST", "/api/points/import?device_id=pts&replace=true", csv, None),
            ("POST", "/api/devices/test", {"protocol": proto, "address": URL_TOKEN}, "address"),
        ]:
            r = call(gw, method, path, token, body)
            assert (r.status_code, r.json().get("field")) == (400, field), (method, path, r.text)
            replies += [r.text, probe.text]
        assert gw.get(f"/api/devices/{web}").json()["protocol"] == "http"
        assert [p["protocol"] for p in gw.get("/api/points").json() if p["device_id"] == "pts"] == ["http"]
    texts = [gw.get(p).text for p in ("/api/devices", "/api/points", "/api/points/export")]
    texts += [call(gw, "GET", "/api/config/export.toml", token).text]
    texts += replies + [detail for *_, detail in audit_rows(gw.data)] + [str(r) for r in gw.logs()]
    assert not [t[:200] for t in texts if SECRET in t]


# Values of an HTTP device's secrets that no request can carry: taken, they would never be sent.
UNSENDABLE = [("token", "tk-Bad7\r\nX-Evil: 1"), ("token", "tk-Bad7\nx"), ("token", "tk-Bad7\x00x"),
              ("header", "X-Site: hd-Bad7\r\nX-Evil: 1"), ("header", "X-Site\x00: hd-Bad7"),
              # At the edge of a value or of one header of several, where trimming would hide it.
              ("token", "tk-Bad7\n"), ("token", "\r\ntk-Bad7"), ("header", "X-Ok:1;Y:\nhd-Bad7"),
              ("header", "X-Site: hd-Bad7\r\n")]


def test_a_token_or_header_no_request_can_carry_is_refused_where_it_is_saved(admin):  # noqa: F811
    gw, h = admin()
    good = {"auth": "bearer", "token": "tk-Good1"}
    endpoint = "http://127.0.0.1:1/v"
    assert call(gw, "POST", "/api/devices", h, {"id": "web", "protocol": "http", "endpoint": endpoint,
                                                "custom": good}).ok
    version = gw.get("/api/settings", headers=h).json()["config_version"]
    for key, value in UNSENDABLE:
        custom = {**good, key: value}
        for method, path, body in [
            ("POST", "/api/devices", {"id": "web2", "protocol": "http", "endpoint": endpoint, "custom": custom}),
            ("PUT", "/api/devices/web", {"custom": custom}),
        ]:
            r = call(gw, method, path, h, body)
            assert (r.status_code, r.json()["field"]) == (400, "custom"), (method, key, r.text)
            assert f"`{key}` holds CR, LF or NUL" in r.json()["reason"] and "Bad7" not in r.text, r.text
    # A backup holding one (written by hand, or by an earlier build): the rollback refuses it too.
    assert call(gw, "POST", "/api/settings/backups", h).status_code == 200
    newest = gw.data / gw.get("/api/settings/backups").json()[0]["backup"]
    text = newest.read_text()
    assert '"tk-Good1"' in text
    newest.write_text(text.replace('"tk-Good1"', '"tk-Bad7\\r\\nX-Evil: 1"'))
    r = call(gw, "POST", "/api/settings/rollback", h, {"backup": newest.name})
    assert (r.status_code, r.json()["field"]) == (400, "custom"), r.text
    assert "`token` holds CR, LF or NUL" in r.json()["reason"] and "Bad7" not in r.text, r.text
    assert gw.get("/api/settings", headers=h).json()["config_version"] == version
    assert not [d for *_, d in audit_rows(gw.data) if "Bad7" in d]


@pytest.mark.parametrize("proto,point,custom,secret", [
    ("http", "$.v", {"auth": "bearer", "token": "tk-Old1"}, "token"),
    ("mqtt", "plant/t", {"client_id": "gw-src", "username": "u", "password": "tk-Old1"}, "password"),
])
def test_stored_secrets_stay_with_the_target_they_were_given_for(admin, proto, point, custom, secret):  # noqa: F811
    from peers import CredentialListener
    from test_mgmt_auth import mint

    old, new = CredentialListener(), CredentialListener()
    try:
        gw, h = admin()
        url = {"http": "http://127.0.0.1:{}/v", "mqtt": "tcp://127.0.0.1:{}"}[proto]
        assert call(gw, "POST", "/api/devices", h, {"id": "dev", "protocol": proto, "endpoint": url.format(old.port),
                                                    "custom": custom}).ok
        assert call(gw, "POST", "/api/points", h, {"device_id": "dev", "point_id": point, "protocol": proto}).ok
        assert call(gw, "POST", "/api/accounts", h, {"account": "eng", "role": "ops", "password": "12345678"}).ok
        engineer = bearer(mint(gw.key(), sub="eng", role="ops", perms=["device.view", "device.write"]))

        # Only the endpoint: refused, asking for the secret; nothing changed.
        r = call(gw, "PUT", "/api/devices/dev", engineer, {"endpoint": url.format(new.port)})
        assert (r.status_code, r.json()["field"]) == (400, "custom"), r.text
        assert f"`{secret}`" in r.json()["reason"] and "tk-Old1" not in r.text
        masked = {**custom, secret: "******"}
        r = call(gw, "PUT", "/api/devices/dev", engineer, {"endpoint": url.format(new.port), "custom": masked})
        assert r.status_code == 400, r.text
        assert gw.get("/api/devices/dev").json()["endpoint"] == url.format(old.port)

        # Given again with the new endpoint: taken, and only that one reaches the new target.
        r = call(gw, "PUT", "/api/devices/dev", engineer,
                 {"endpoint": url.format(new.port), "custom": {**custom, secret: "tk-New2"}})
        assert r.status_code == 200, r.text
        wait_until(lambda: b"tk-New2" in new.seen(), 60, "the new secret at the new target")
        assert b"tk-Old1" not in new.seen()
    finally:
        old.close()
        new.close()


# (change to the HTTP device's `custom` as the view shows it, secrets given again, status). Each row
# starts from what the rows before it left.
SCRIPT_TARGET_CHANGES = [
    ({"http_pre_script": "request.url = 'http://127.0.0.1:9/';"}, False, 400),
    ({"http_pre_script": "request.url = 'http://127.0.0.1:9/';"}, True, 200),
    ({"script_http_allow": "127.0.0.1:9;127.0.0.1:8"}, False, 400),
    ({"script_http_allow": "127.0.0.1:10"}, False, 400),
    ({"script_http_allow": "127.0.0.1:10"}, True, 200),
    ({"unit": "Wh"}, False, 200),
    ({"http_pre_script": None, "script_http_allow": None}, False, 200),
    ({"http_pre_script": "http.request({url: 'http://127.0.0.1:10/', body: 'x'});"}, False, 400),
    ({"http_pre_script": "http.request({url: 'http://127.0.0.1:10/', body: 'x'});"}, True, 200),
]


def test_a_new_script_or_script_host_asks_for_the_stored_secrets_again(admin):  # noqa: F811
    from test_mgmt_auth import mint

    gw, h = admin()
    custom = {"auth": "bearer", "token": "tk-Old1", "header": "X-Site: hd-Old1", "unit": "kWh",
              "http_pre_script": "request.url = request.url;", "script_http_allow": "127.0.0.1:9"}
    assert call(gw, "POST", "/api/devices", h, {"id": "web", "protocol": "http", "endpoint": "http://127.0.0.1:1/v",
                                                "custom": custom}).ok
    assert call(gw, "POST", "/api/accounts", h, {"account": "eng", "role": "ops", "password": "12345678"}).ok
    engineer = bearer(mint(gw.key(), sub="eng", role="ops", perms=["device.view", "device.write"]))
    shown = {**custom, "token": "******", "header": "******"}
    for n, (change, again, status) in enumerate(SCRIPT_TARGET_CHANGES):
        shown = {k: v for k, v in {**shown, **change}.items() if v is not None}
        sent = {**shown, "token": f"tk-New{n}", "header": f"X-Site: hd-New{n}"} if again else shown
        r = call(gw, "PUT", "/api/devices/web", engineer, {"custom": sent})
        assert r.status_code == status, (change, again, r.text)
        if status == 400:
            assert r.json()["field"] == "custom" and "`header`, `token`" in r.json()["reason"], r.text
    # Each detail starts with its action ("device_update: …").
    details = [detail.split(": ", 1)[-1] for *_, detail in audit_rows(gw.data) if "web" in detail]
    assert [d for d in details if "script target" in d] == [
        'credentials of device "web" kept from a script target (changed http_pre_script)',
        'credentials of device "web" kept from a script target (new script_http_allow entry)',
        'credentials of device "web" kept from a script target (new script_http_allow entry)',
        'credentials of device "web" kept from a script target (new http_pre_script)',
    ], details
    updates = [d.split(";")[0] for d in details if d.startswith("update device")]
    assert updates == ['update device "web" (changed http_pre_script)',
                       'update device "web" (new script_http_allow entry)', 'update device "web"',
                       'update device "web"', 'update device "web" (new http_pre_script)'], updates
    assert not [d for d in details if "tk-" in d or "hd-" in d]


def test_probes_in_flight_are_bounded_in_all_and_per_account(run_daemon, tmp_path):
    from peers import SilentPeer
    from test_mgmt_auth import mint

    silent = SilentPeer()
    port = free_port()
    # 256 descriptors: room for 8 probes at once, 2 of one account.
    d = run_daemon("--bind", f"127.0.0.1:{port}", env=JSON_LOGS, with_bind=False,
                   wrap=("prlimit", "--nofile=256:256", "--"))
    d.wait_for("bootstrap: daemon running")
    wait_serving(port)
    gw = Gateway(d, port, tmp_path / "data")
    assert gw.bootstrap().status_code == 200
    root = bearer(gw.login().json()["token"])
    try:
        assert call(gw, "POST", "/api/devices", root, {"id": "slow", "protocol": "modbus-tcp",
                                                       "endpoint": f"127.0.0.1:{silent.port}"}).ok
        viewers = []
        for n in range(4):
            assert call(gw, "POST", "/api/accounts", root, {"account": f"op{n}", "role": "ops",
                                                            "password": "12345678"}).ok
            viewers.append(bearer(mint(gw.key(), sub=f"op{n}", role="ops", perms=["device.view"])))
        probe = {"device_id": "slow", "timeout_ms": 10000}
        held = []

        def hold(headers):
            t = threading.Thread(target=lambda: held.append(call(gw, "POST", "/api/devices/test", headers, probe)))
            t.start()
            return t

        threads = [hold(viewers[0]), hold(viewers[0])]
        wait_until(lambda: silent.counts()[0] >= 2, 60, "two probes holding the device")
        # The account's third probe, and its forwarder test, wait for none of them.
        for method, path, body in [("POST", "/api/devices/test", probe), ("POST", "/api/forwarders/nope/test", None)]:
            r = call(gw, method, path, viewers[0], body)
            assert r.status_code == 503 and r.headers["retry-after"].isdigit(), (path, r.status_code, r.text)
        threads += [hold(v) for v in viewers[1:] for _ in range(2)]
        wait_until(lambda: silent.counts()[0] >= 8, 60, "eight probes holding the device")
        r = call(gw, "POST", "/api/devices/test", root, probe)
        assert r.status_code == 503, r.text
        # Logins and the API stay served.
        assert gw.login().status_code == 200
        assert requests.get(gw.url("/api/devices"), timeout=30).status_code == 200
        silent.close()
        for t in threads:
            t.join(timeout=60)
        assert [r.status_code for r in held] == [200] * 8
        # Every place given back.
        assert call(gw, "POST", "/api/devices/test", viewers[0], {**probe, "timeout_ms": 100}).status_code == 200
    finally:
        silent.close()


# Update bodies that name nothing to change: nothing at all, a member the route takes set to null,
# or only the members that confirm a change (reason, note, confirm).
NAMES_NOTHING = [
    (path, body)
    for path, member in [
        ("/api/devices/d1", "name"), ("/api/points/d1/40001", "unit"), ("/api/roles/custom1", "name"),
        ("/api/accounts/op1", "role"), ("/api/alerts/rules/a1", "enabled"),
        ("/api/settings/backup-policy", "retention_count"), ("/api/ops/scheduled-restart", "at"),
    ]
    for body in [{}, {member: None}, {"reason": "r", "note": "n", "confirm": "yes"}]
] + [
    ("/api/settings", {"storage": {}}), ("/api/settings", {"basic": {}, "security": {}}),
    # The alarm rules as a set: only a `rules` member replaces them.
    ("/api/alerts/rules", {}), ("/api/alerts/rules", {"reason": "r"}), ("/api/alerts/rules", {"rules": None}),
]


def test_an_update_naming_nothing_changes_nothing(admin):  # noqa: F811
    gw, h = admin()
    for path, body in [
        ("/api/devices", {"id": "d1", "protocol": "modbus-tcp", "endpoint": "127.0.0.1:1"}),
        ("/api/points", {"device_id": "d1", "point_id": "40001", "protocol": "modbus-tcp"}),
        ("/api/roles", {"name": "custom1", "permissions": ["device.view"]}),
        ("/api/accounts", {"account": "op1", "role": "ops", "password": "op1-pass-1"}),
    ]:
        made = call(gw, "POST", path, h, body)
        assert made.ok, (path, made.text)
    alarm = {"id": "a1", "name": "hot", "condition": "[40001] > 80", "level": "major", "target": "d1"}
    assert call(gw, "PUT", "/api/alerts/rules", h, {"rules": [alarm]}).ok
    assert call(gw, "PUT", "/api/ops/scheduled-restart", h, {"at": "03:30"}).ok
    before = (gw.get("/api/settings", headers=h).json()["config_version"], config_dump(gw.data))
    accepted = len([row for row in audit_rows(gw.data) if row[2] == "accepted"])
    answered = [(path, body, call(gw, "PUT", path, h, body)) for path, body in NAMES_NOTHING]
    accepted_anyway = [(path, body, r.status_code, r.text[:120]) for path, body, r in answered if r.status_code != 400]
    assert accepted_anyway == [], "\n".join(map(str, accepted_anyway))
    assert (gw.get("/api/settings", headers=h).json()["config_version"], config_dump(gw.data)) == before
    assert len([row for row in audit_rows(gw.data) if row[2] == "accepted"]) == accepted
    # Only a `rules` member replaces the set: an empty one clears it.
    assert [r["id"] for r in gw.get("/api/alerts/rules", headers=h).json()["items"]] == ["a1"]
    assert call(gw, "PUT", "/api/alerts/rules", h, {"rules": []}).ok
    assert gw.get("/api/alerts/rules", headers=h).json()["items"] == []


# Create bodies, each as the route takes it; the test adds a member no create route takes.
CREATES = [
    ("POST", "/api/devices", {"id": "d2", "protocol": "modbus-tcp", "endpoint": "127.0.0.1:1"}),
    ("POST", "/api/points", {"device_id": "d1", "point_id": "40002", "protocol": "modbus-tcp"}),
    ("POST", "/api/groups", {"id": "g2", "name": "g"}),
    ("POST", "/api/forwarders", {"name": "f2", "broker": "mqtt://127.0.0.1:1"}),
    ("POST", "/api/rules", {"id": "r2", "name": "r", "actions": [{"kind": "publish", "topic": "t"}]}),
    ("POST", "/api/roles", {"name": "custom2", "permissions": ["device.view"]}),
    ("POST", "/api/accounts", {"account": "op2", "role": "ops", "password": "op2-pass-1"}),
    ("POST", "/api/control/schedules", {"name": "s", "device_id": "d1", "address": "40010", "op": "write_register",
                                        "value": 1, "every_seconds": 60}),
    ("POST", "/api/control/data-triggers", {"name": "t", "device_id": "d1", "point_id": "40001",
                                            "op": "write_register", "address": "40010", "value": 1}),
    ("POST", "/api/control/mqtt/config", {"enabled": False}),
]


@pytest.mark.parametrize("unknown", ["colour", "Enabled"])
def test_a_create_refuses_members_it_does_not_take(admin, unknown):  # noqa: F811
    gw, h = admin()
    for path, body in [
        ("/api/devices", {"id": "d1", "protocol": "modbus-tcp", "endpoint": "127.0.0.1:1"}),
        ("/api/points", {"device_id": "d1", "point_id": "40001", "protocol": "modbus-tcp"}),
    ]:
        assert call(gw, "POST", path, h, body).ok
    before = config_dump(gw.data)
    taken = []
    for method, path, body in CREATES:
        r = call(gw, method, path, h, {**body, unknown: 1})
        if r.status_code != 400 or f'"{unknown}"' not in r.json().get("reason", ""):
            taken.append((method, path, r.status_code, r.text[:160]))
    assert taken == [], "\n".join(map(str, taken))
    assert config_dump(gw.data) == before
    assert call(gw, "GET", "/api/control/schedules", h).json() == []
    assert call(gw, "GET", "/api/control/data-triggers", h).json() == []
