"""Forwarders (the API's northbound outlets) through the real binary: each write reaches the running
outlets at once and nothing before its save, refusals change nothing (TLS files the runtime cannot
load included), secrets and file contents never come back, and the reachability test of a
configured broker; a rollback reaches the running outlets as the routes do (topic, broker,
credentials, QoS, an outlet deleted or added), checked at the broker."""

import json
import os
import sqlite3
import subprocess
import time

import pytest

from brokers import Subscriber, password_file, wait_until
from conftest import free_port, log_records
from peers import SilentPeer
from test_mgmt_auth import audit_rows, bearer
from test_write_api import admin, call, config_dump, version, vf  # noqa: F401  (admin is a fixture)

SECRET = "Outlet-Pw-5d2e9"
CREATE_SHAPE = ("object {name, broker|target, topic_prefix?, qos?, tls?, encoding?, ca_cert_path?, client_cert_path?, "
                "client_key_path?, server_name?, alpn?, username?, password?, reason?, note?, confirm?}")
NAME_ALLOWED = "outlet name only allows [A-Za-z0-9_-] (ascii letters / digits / underscore / hyphen)"
URL_SECRET = "OUT-S-SEC-2b71"


def simulated_device(gw, h):
    """A device whose one simulated point is polled every 200 ms, made through the API."""
    made = call(gw, "POST", "/api/devices", h,
                {"id": "sim-a", "protocol": "modbus-tcp", "endpoint": "127.0.0.1:1", "poll_interval_ms": 200})
    assert made.status_code == 200, made.text
    point = call(gw, "POST", "/api/points", h,
                 {"device_id": "sim-a", "point_id": "40001", "protocol": "modbus-tcp", "frequency_ms": 200})
    assert point.status_code == 200, point.text
    sim = call(gw, "PUT", "/api/points/sim-a/40001", h, {"sim_enabled": True, "sim_mode": "ramp"})
    assert sim.status_code == 200, sim.text


def history_cycles(data):
    with sqlite3.connect(data / "telemetry.db") as conn:
        return conn.execute("SELECT COUNT(DISTINCT ts_ns) FROM telemetry WHERE device_id='sim-a'").fetchone()[0]


def wait_cycles(data, n):
    """Waits until the data plane has written n more cycles of the device to its history."""
    start = history_cycles(data)
    wait_until(lambda: history_cycles(data) >= start + n, 60, f"{n} more poll cycles")


def topics(sub, prefix):
    return [t for t, _ in sub.snapshot() if t.startswith(prefix + "/")]


def test_writes_reach_the_running_outlets_and_a_failed_save_changes_nothing(admin, mosquitto, tmp_path):  # noqa: F811
    gw, h = admin()
    first, second = mosquitto("first"), mosquitto("second")
    on_first, on_second = Subscriber(first.port, "#"), Subscriber(second.port, "#")
    try:
        simulated_device(gw, h)
        made = call(gw, "POST", "/api/forwarders", h,
                    {"name": " north-1 ", "target": f"mqtt://127.0.0.1:{first.port}", "topic_prefix": "t1",
                     "encoding": "json", "qos": "0", "username": "gw", "password": SECRET, "reason": "r",
                     "confirm": "yes"})
        assert made.status_code == 201, made.text
        body = made.json()
        assert body == {"config_version": body["config_version"], "ok": True, "forwarder": {
            "device_filter": "all", "device_ids": [], "encoding": "json", "id": "north-1", "name": "north-1",
            "qos": "0", "target": f"mqtt://127.0.0.1:{first.port}", "tls": False, "topic_prefix": "t1"}}
        wait_until(lambda: topics(on_first, "t1"), 60, "a batch on t1")
        assert gw.get("/api/forwarders").json() == [{
            "encoding": "json", "id": "north-1", "name": "north-1", "qos": "0",
            "target": f"mqtt://127.0.0.1:{first.port}", "tls": False, "topic_prefix": "t1"}]

        # A save that fails leaves the configuration and the running outlet as they were.
        v, dump = version(gw, h), config_dump(gw.data)
        holder = sqlite3.connect(gw.data / "brenvo.db", isolation_level=None, timeout=30)
        holder.execute("CREATE TRIGGER no_outlets BEFORE INSERT ON config WHEN NEW.section = 'outlets' "
                       "BEGIN SELECT RAISE(ABORT, 'outlets refused'); END")
        failed = call(gw, "PUT", "/api/forwarders/north-1", h, {"topic_prefix": "t-failed"})
        holder.execute("DROP TRIGGER no_outlets")
        holder.close()
        assert failed.status_code == 500 and failed.json()["message"].startswith("config save failed: ")
        assert version(gw, h) == v and config_dump(gw.data) == dump
        seen = len(topics(on_first, "t1"))
        wait_until(lambda: len(topics(on_first, "t1")) >= seen + 3, 60, "batches still on t1")
        assert topics(on_first, "t-failed") == []

        # A new topic, then a new broker: the next batches follow each change.
        moved = call(gw, "PUT", "/api/forwarders/north-1", h, {"topic_prefix": "t2", "device_ids": ["sim-a"]})
        assert moved.status_code == 200 and moved.json()["updated"] is True
        assert int(moved.json()["config_version"]) == int(v) + 1
        wait_until(lambda: topics(on_first, "t2"), 60, "a batch on t2")
        same = call(gw, "PUT", "/api/forwarders/north-1", h, {"topic_prefix": " t2 ", "tls": True, "qos": None})
        assert same.json() == {"forwarder": moved.json()["forwarder"], "ok": True, "updated": False,
                               "note": "no updatable field received; outlet unchanged"}
        # The stored password is the first broker's: a new broker gets credentials of its own.
        switched = call(gw, "PUT", "/api/forwarders/north-1", h,
                        {"broker": f"mqtt://127.0.0.1:{second.port}", "username": "gw", "password": SECRET})
        assert switched.status_code == 200, switched.text
        wait_until(lambda: topics(on_second, "t2"), 60, "a batch at the second broker")

        # Deleted: the outlet stops while the device goes on being polled. The outlet is retired
        # before the reply; batches of earlier cycles may still reach a slow subscriber after it,
        # so what must never arrive is a batch of a cycle polled after the reply.
        gone = call(gw, "DELETE", "/api/forwarders/north-1", h, {"reason": " done ", "note": "n"})
        reply = gone.json()
        assert reply.pop("queued").isdigit(), "the batches it leaves in the offline queue, counted"
        assert reply == {"config_version": str(int(v) + 3), "deleted": True, "id": "north-1", "ok": True}
        deleted_ms = time.time() * 1000
        wait_cycles(gw.data, 5)
        late = [t for t, p in on_second.snapshot() if int(json.loads(p)["ts"]) > deleted_ms]
        assert late == []
        assert gw.get("/api/forwarders").json() == []
    finally:
        on_first.close()
        on_second.close()

    details = [d for _, e, o, d in audit_rows(gw.data) if d.startswith("forwarder_")]
    assert details[0].startswith('forwarder_create: create outlet "north-1" (broker="mqtt://127.0.0.1:')
    assert ", tls=false, encoding=Json); config_version=" in details[0]
    assert any(d.startswith('forwarder_update: update outlet "north-1" (broker=') and "SQLite save failed" in d
               for d in details)
    assert 'forwarder_update: empty partial update for outlet "north-1"; nothing changed' in details
    assert details[-1].startswith('forwarder_delete: delete outlet "north-1" (reason="done" note="n"); config_version=')
    # The password went to the broker, and nowhere else the operator can read.
    everything = "\n".join([made.text, gw.get("/api/forwarders").text, *details, *gw.daemon.stdout, *gw.daemon.stderr])
    assert SECRET not in everything


BAD = [
    ("POST", {"name": "a", "broker": "mqtt://h", "target": "mqtt://h"}, 400, vf(
        "body", "malformed JSON: duplicate field `broker` at line 1 column 44", CREATE_SHAPE)),
    ("POST", '"x"', 400, vf(
        "body", 'malformed JSON: invalid type: string "x", expected struct ForwarderUpsertBody at line 1 column 3',
        CREATE_SHAPE)),
    ("POST", {"name": "a", "broker": "mqtt://h", "confirm": True}, 400, vf(
        "body", "malformed JSON: invalid type: boolean `true`, expected a string at line 1 column 51",
        "object {..., reason?, note?, confirm?}")),
    ("POST", {"name": "a", "broker": "mqtt://h", "username": "u", "password": 98765432}, 400, vf(
        "body", "malformed JSON: invalid type: integer, expected a string at line 1 column 73", CREATE_SHAPE)),
    ("POST", {"name": "a.b", "broker": "mqtt://h"}, 400, vf("name", "outlet name contains illegal characters",
                                                           NAME_ALLOWED)),
    ("POST", {"name": "a" * 65, "broker": "mqtt://h"}, 400, vf("name", "outlet name exceeds 64 characters",
                                                              NAME_ALLOWED)),
    ("POST", {"name": "a", "broker": "mqtts://h", "tls": False}, 400, vf(
        "tls", "tls=false conflicts with broker scheme mqtts://", "set tls=true to match mqtts:// (or switch scheme)")),
    ("POST", {"name": "a", "broker": "tcp://h"}, 400, vf(
        "broker", "broker scheme must be mqtt:// or mqtts://", "mqtt://host:port | mqtts://host:port")),
    ("POST", {"name": "a", "broker": "mqtt://h", "ca_cert_path": "/nonexistent/ca.pem"}, 400, vf(
        "ca_cert_path", 'cert file does not exist: "/nonexistent/ca.pem"',
        "an existing PEM file path (absolute or config-relative)")),
    ("POST", {"name": "a", "broker": "mqtt://h", "password": "p"}, 400, vf(
        "password", "password requires username (MQTT auth is pairwise)",
        "provide both username and password, or omit both")),
    ("POST", {"name": "a", "broker": "mqtt://h", "qos": 3}, 400, vf(
        "qos", "qos must be 0, 1 or 2", "0 | 1 | 2 (number or string)")),
    ("POST", {"name": "a", "broker": "mqtt://h", "encoding": "JSON"}, 400, vf(
        "encoding", 'unknown encoding "JSON"', "protobuf | json")),
    ("POST", {"name": "a", "broker": "mqtt://h", "topic_prefix": "x/+"}, 400, vf(
        "outlet", "outlet `a`: topic_prefix must be non-empty and free of MQTT wildcards (`+` / `#`)",
        "settings the north runtime can start: a broker host and port 1-65535, TLS files, server_name and alpn only "
        "on an mqtts:// broker, server_name equal to the broker host, topic_prefix without + or #")),
    ("POST", {"name": "keep", "broker": "mqtt://h"}, 400, vf(
        "name", 'outlet "keep" already exists', "unique outlet name (charset [A-Za-z0-9_-])")),
    ("PUT", {"broker": "mqtt://h", "tls": True}, 400, vf(
        "tls", "tls=true conflicts with broker scheme mqtt://", "set tls=false to match mqtt:// (or switch scheme)")),
    ("PUT", {"client_cert_path": "/etc/hostname"}, 400, vf(
        "client_cert_path", "client_cert_path and client_key_path must be provided together (mTLS is pairwise)",
        "provide both, or omit both")),
    ("DELETE", "", 400, vf("body", "malformed JSON: EOF while parsing a value at line 1 column 0",
                           "object {reason?, note?, confirm?} (all optional)")),
    # What follows the port is read as the outlet's client reads it, and refused without quoting it.
    *[(method, {"name": "a", "broker": url} if method == "POST" else {"broker": url}, 400, vf(
        "broker", "broker url holds a path or a `;` parameter after the host and port, which no broker connection "
        "takes", "mqtt://host:port | mqtts://host:port"))
      for method, url in [("POST", f"mqtt://127.0.0.1:54945/;token={URL_SECRET}"),
                          ("PUT", f"mqtt://127.0.0.1:54945;token={URL_SECRET}"),
                          ("PUT", f"mqtts://127.0.0.1:8883/{URL_SECRET}/[::1]:8883")]],
    # Credentials are taken as given, or not at all: a line break at their edge would be trimmed away.
    *[(method, body, 400, vf(field, f"{field} holds CR, LF or NUL", "a user name and password without CR, LF or NUL"))
      for method, body, field in [("POST", {"name": "a", "broker": "mqtt://h", "username": "u\r\n", "password": "p"},
                                   "username"),
                                  ("PUT", {"username": "u", "password": f"{URL_SECRET}\n"}, "password"),
                                  ("PUT", {"username": "u", "password": f"{URL_SECRET}\u0000"}, "password")]],
]


def test_refusals_change_nothing_and_unknown_outlets_are_not_found(admin):  # noqa: F811
    gw, h = admin()
    assert call(gw, "POST", "/api/forwarders", h, {"name": "keep", "broker": "mqtt://127.0.0.1:1"}).status_code == 201
    v, dump = version(gw, h), config_dump(gw.data)
    for method, body, status, reply in BAD:
        path = "/api/forwarders" if method == "POST" else "/api/forwarders/keep"
        r = call(gw, method, path, h, body)
        assert (r.status_code, r.json()) == (status, reply), (method, body)
    for method in ["PUT", "DELETE"]:
        r = call(gw, method, "/api/forwarders/%20nope%20", h, {})
        assert (r.status_code, r.json()) == (404, {"error": "not_found", "message": 'forwarder "nope" not found'})
    assert version(gw, h) == v and config_dump(gw.data) == dump
    # The refused numeric password is named by its type only, in the audit log too; a secret after
    # the port or in a credential is quoted nowhere.
    assert not [d for *_, d in audit_rows(gw.data) if "98765432" in d]
    everything = "\n".join([*(d for *_, d in audit_rows(gw.data)), *gw.daemon.stdout, *gw.daemon.stderr])
    assert URL_SECRET not in everything


USERINFO_ALLOWED = "mqtt://host:port | mqtts://host:port without user@; credentials go in username / password"
LEAKED = "Url-Pw-81c3"
USERINFO_WARN = ("config: outlet broker URL carries user information; it is masked in every view and the outlet "
                 "is not started; set `username`/`password` and a broker URL without `user@`")


def test_user_information_in_broker_urls_is_refused_and_a_stored_one_is_masked(admin):  # noqa: F811
    gw, h = admin()
    refused = vf("broker", "broker url must not carry user information (user:pass@)", USERINFO_ALLOWED)
    assert call(gw, "POST", "/api/forwarders", h, {"name": "keep", "broker": "mqtt://127.0.0.1:1"}).status_code == 201
    v = version(gw, h)
    # Passwords holding `/`, `?` or `#` too: the whole of them is user information.
    secrets = [LEAKED, "Url/Pw-81c3", "Url?Pw-81c3", "Url#Pw-81c3"]
    for method, path, broker in [("POST", "/api/forwarders", "mqtt://bob@127.0.0.1:1883"),
                                 *[("POST", "/api/forwarders", f"mqtt://bob:{s}@127.0.0.1:1883") for s in secrets],
                                 *[("PUT", "/api/forwarders/keep", f"mqtts://bob:{s}@127.0.0.1:8883") for s in secrets]]:
        r = call(gw, method, path, h, {"name": "a", "broker": broker} if method == "POST" else {"broker": broker})
        assert (r.status_code, r.json()) == (400, refused), (method, broker)
    # Nor a query or fragment, where a password may have been put instead: refused without quoting it.
    in_query = vf("broker", "broker url must not hold a query or fragment (?, #)", USERINFO_ALLOWED)
    for method, path, broker in [("POST", "/api/forwarders", f"mqtt://127.0.0.1:1883?password={LEAKED}"),
                                 ("POST", "/api/forwarders", f"mqtt://127.0.0.1#{LEAKED}"),
                                 ("PUT", "/api/forwarders/keep", f"mqtts://127.0.0.1/?password={LEAKED}")]:
        r = call(gw, method, path, h, {"name": "a", "broker": broker} if method == "POST" else {"broker": broker})
        assert (r.status_code, r.json()) == (400, in_query), (method, broker)
    assert version(gw, h) == v
    gw.stop()

    # A configuration stored before the rule still loads; its URL is shown masked everywhere.
    db = sqlite3.connect(gw.data / "brenvo.db")
    outlets = [{"name": "legacy", "broker": "mqtt://bob:Url/Pw-81c3@127.0.0.1:1883"}]
    db.execute("UPDATE config SET data=? WHERE section='outlets'", (json.dumps(outlets),))
    db.commit()
    db.close()
    gw, h = admin(fresh=False)
    masked = "mqtt://******@127.0.0.1:1883"
    assert [o["target"] for o in gw.get("/api/forwarders").json()] == [masked]
    assert [o["target"] for o in call(gw, "GET", "/api/outlets", h).json()] == [masked]
    assert [o["broker"] for o in call(gw, "GET", "/api/settings", h).json()["network"]["outlets"]] == [masked]
    assert call(gw, "POST", "/api/forwarders/legacy/test", h).json() == {
        "error_kind": "invalid_target", "ok": False,
        "reason": f'broker url "{masked}" carries user information; set username / password instead'}
    warned = [r for r in log_records(gw.daemon) if r["message"] == USERINFO_WARN]
    assert [(r["level"], r["fields"]["outlet"]) for r in warned] == [("WARN", "legacy")], warned

    # Any update must replace the URL; a clean one is taken.
    r = call(gw, "PUT", "/api/forwarders/legacy", h, {"topic_prefix": "t"})
    assert (r.status_code, r.json()) == (400, vf(
        "broker", "stored broker url carries user information (user:pass@); send a new broker", USERINFO_ALLOWED))
    r = call(gw, "PUT", "/api/forwarders/legacy", h, {"broker": "mqtt://127.0.0.1:1", "username": "bob"})
    assert r.status_code == 200, r.text
    assert r.json()["forwarder"]["target"] == "mqtt://127.0.0.1:1"

    everything = "\n".join([*(d for *_, d in audit_rows(gw.data)), *gw.daemon.stdout, *gw.daemon.stderr])
    assert "Pw-81c3" not in everything


TLS_FILE_ALLOWED = ("a readable PEM file: CA certificates for ca_cert_path, the client certificate and its private "
                    "key for client_cert_path / client_key_path")


def test_tls_files_the_runtime_cannot_load_are_refused_without_their_contents(admin, tmp_path):  # noqa: F811
    gw, h = admin()
    key = tmp_path / "broker.key"
    subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", str(key)], check=True, capture_output=True)
    ca = tmp_path / "ca.pem"
    subprocess.run(["openssl", "req", "-x509", "-key", str(key), "-subj", "/CN=test ca", "-days", "2", "-out", str(ca)],
                   check=True, capture_output=True)
    garbage = tmp_path / "garbage.pem"
    garbage.write_text("-----BEGIN CERTIFICATE-----\nNot-Base64!Body-5e7a\n-----END CERTIFICATE-----\n")
    # The CA, then a hole up to 64 MiB: a file named by mistake is refused from its size, unread.
    huge = tmp_path / "huge.pem"
    huge.write_bytes(ca.read_bytes())
    os.truncate(huge, 64 << 20)
    made = call(gw, "POST", "/api/forwarders", h, {"name": "tls-1", "broker": "mqtts://127.0.0.1:1", "ca_cert_path": str(ca)})
    assert made.status_code == 201, made.text
    v, dump = version(gw, h), config_dump(gw.data)

    for method, body, field, reason in [
        ("POST", {"name": "tls-2", "broker": "mqtts://127.0.0.1:1", "ca_cert_path": str(key)}, "ca_cert_path",
         f"outlet tls: `ca_cert_path` `{key}` contains no certificate"),
        ("PUT", {"ca_cert_path": str(key)}, "ca_cert_path", f"outlet tls: `ca_cert_path` `{key}` contains no certificate"),
        ("PUT", {"ca_cert_path": str(garbage)}, "ca_cert_path", "outlet tls: parse ca_cert_path: "),
        ("PUT", {"client_cert_path": str(ca), "client_key_path": str(ca)}, "client_key_path",
         "outlet tls: `client_key_path` contains no private key"),
        ("PUT", {"ca_cert_path": str(huge)}, "ca_cert_path",
         f"outlet tls: ca_cert_path `{huge}` is 67108864 bytes, more than the 4 MiB a PEM file may hold"),
    ]:
        path = "/api/forwarders" if method == "POST" else "/api/forwarders/tls-1"
        r = call(gw, method, path, h, body)
        assert r.status_code == 400, (body, r.text)
        refused = r.json()
        assert (refused["error"], refused["field"], refused["allowed"]) == ("validation_failed", field, TLS_FILE_ALLOWED)
        assert refused["reason"].startswith(reason), refused
    assert version(gw, h) == v and config_dump(gw.data) == dump

    # No file's contents in a reply, the log or the audit log: only paths and the library's reasons.
    key_lines = [line for line in key.read_text().splitlines() if not line.startswith("-----")]
    everything = "\n".join([*(d for *_, d in audit_rows(gw.data)), *gw.daemon.stdout, *gw.daemon.stderr])
    assert key_lines and not [line for line in key_lines if line in everything]
    assert "Body-5e7a" not in everything


def test_reachability_of_a_configured_broker(admin, mosquitto):  # noqa: F811
    gw, h = admin()
    broker = mosquitto()
    closed = free_port()
    assert call(gw, "POST", "/api/forwarders", h, {"name": "up", "broker": f"mqtt://127.0.0.1:{broker.port}"}).ok
    assert call(gw, "POST", "/api/forwarders", h, {"name": "down", "broker": f"mqtt://127.0.0.1:{closed}"}).ok

    up = call(gw, "POST", "/api/forwarders/up/test?timeout_ms=5", h).json()
    assert int(up.pop("elapsed_ms")) >= 0
    assert up == {"id": "up", "note": "TCP reachability only; TLS handshake / MQTT CONNACK are not probed",
                  "ok": True, "probe": "tcp_connect", "target": f"mqtt://127.0.0.1:{broker.port}"}
    down = call(gw, "POST", "/api/forwarders/down/test", h).json()
    assert (down["ok"], down["error_kind"]) == (False, "unreachable")
    assert down["reason"].startswith(f"tcp connect to 127.0.0.1:{closed} failed: ")
    for bad in ["", "-5", "abc", "1.5"]:
        r = call(gw, "POST", f"/api/forwarders/up/test?timeout_ms={bad}", h)
        assert (r.status_code, r.json()) == (400, vf("timeout_ms", "not a valid u64", "integer in [100, 10000] (ms)"))
    missing = call(gw, "POST", "/api/forwarders/%20up/test", h)
    assert (missing.status_code, missing.json()["message"]) == (404, 'forwarder " up" not found')


# Each target with stored credentials: the route, the body that stores them for a target where
# nothing listens, and the member that names the target.
CREDENTIAL_TARGETS = [
    ("PUT", "/api/forwarders/f1", {"broker": "mqtt://127.0.0.1:1", "username": "gw", "password": SECRET}, "broker",
     "mqtt://127.0.0.1:{}"),
    ("POST", "/api/control/mqtt/config", {"enabled": True, "token": "ctl-token-1", "broker_url": "tcp://127.0.0.1:1",
                                          "username": "gw", "password": SECRET}, "broker_url", "tcp://127.0.0.1:{}"),
]


@pytest.mark.parametrize("method,path,stored,member,url", CREDENTIAL_TARGETS, ids=["outlet", "control mqtt"])
def test_a_stored_password_never_goes_to_a_new_target(admin, method, path, stored, member, url):  # noqa: F811
    gw, h = admin()
    # An engineering role that may change devices and outlets, and nothing of accounts or audit.
    made = call(gw, "POST", "/api/roles", h, {"name": "Engineering", "permissions": ["device.view", "device.write"]})
    assert made.status_code == 200, made.text
    made = call(gw, "POST", "/api/accounts", h, {"account": "eng", "role": "engineering", "password": "eng-pass-1"})
    assert made.status_code == 200, made.text
    eng = bearer(gw.login("eng", "eng-pass-1").json()["token"])
    assert call(gw, "POST", "/api/forwarders", h, {"name": "f1", "broker": "mqtt://127.0.0.1:1"}).status_code == 201
    assert call(gw, method, path, h, stored).ok
    listener = SilentPeer()
    try:
        before = config_dump(gw.data)
        moved = {member: url.format(listener.port)}
        r = call(gw, method, path, eng, moved)
        assert r.status_code == 400 and "password" in r.text, r.text
        assert config_dump(gw.data) == before
        # The same request with the new target's own credentials is taken, and only those reach it.
        r = call(gw, method, path, eng, {**moved, "username": "gw2", "password": "New-Pw-77a1"})
        assert r.status_code == 200, r.text
        wait_until(lambda: b"New-Pw-77a1" in listener.received(), 60, "a connection with the new password")
        assert SECRET.encode() not in listener.received()
    finally:
        listener.close()


def since(sub, ms):
    """(topic, QoS) of every JSON batch the subscriber got of a cycle polled after `ms` (epoch ms)."""
    return [(t, q) for t, p, q in sub.with_qos() if int(json.loads(p)["ts"]) > ms]


def rolled_back(gw, h):
    """Rolls back to the newest backup (the configuration before the last change); the epoch ms
    of its reply: every cycle polled after it must follow the configuration rolled back to."""
    r = call(gw, "POST", "/api/settings/rollback", h, {})
    assert r.status_code == 200, r.text
    return time.time() * 1000


# A change made through the API, then undone by a rollback, which the running outlets must follow.
# "extra" is an outlet that the change adds (the rollback removes it) or deletes (the rollback brings it
# back); "north" is the plant's outlet at broker A under t1, QoS 0, with its password there.
ROLLBACK_ROWS = [
    ("topic", "PUT", "north", {"topic_prefix": "t2"}),
    ("broker", "PUT", "north", {"broker": "B", "username": "gw", "password": "any"}),
    ("credentials", "PUT", "north", {"username": "gw", "password": "wrong-pw"}),
    ("qos", "PUT", "north", {"qos": "1"}),
    ("deleted", "DELETE", "north", {}),
    ("added", "POST", None, {"name": "extra", "broker": "B", "topic_prefix": "tx", "encoding": "json", "qos": "0"}),
]


def test_a_rollback_reaches_the_running_outlets(admin, mosquitto, tmp_path):  # noqa: F811
    gw, h = admin()
    right = "Right-Pw-7d1"
    a = mosquitto("a", settings=("allow_anonymous false", f"password_file {password_file(tmp_path / 'pw', ('gw', right))}"),
                  log=True)
    b = mosquitto("b")
    at_a, at_b = Subscriber(a.port, "#", 2, "gw", right), Subscriber(b.port, "#", 2)
    urls = {"A": f"mqtt://127.0.0.1:{a.port}", "B": f"mqtt://127.0.0.1:{b.port}"}
    try:
        simulated_device(gw, h)
        made = call(gw, "POST", "/api/forwarders", h,
                    {"name": "north", "broker": urls["A"], "topic_prefix": "t1", "encoding": "json", "qos": "0",
                     "username": "gw", "password": right})
        assert made.status_code == 201, made.text
        wait_until(lambda: since(at_a, 0), 60, "the first batch at A")
        for change, method, name, body in ROLLBACK_ROWS:
            body = {k: urls.get(v, v) for k, v in body.items()}
            path = "/api/forwarders" + (f"/{name}" if name else "")
            r = call(gw, method, path, h, body)
            assert r.status_code in (200, 201), (change, r.text)
            connects = a.log_text().count("New client connected")
            moment = rolled_back(gw, h)
            # The plant's outlet is back as it was: at A, under t1, at QoS 0.
            wait_until(lambda: len(since(at_a, moment)) >= 3, 60, f"batches at A after rolling back {change}")
            after = since(at_a, moment)
            assert {(t.split("/")[0], q) for t, q in after} == {("t1", 0)}, (change, after[:3])
            assert since(at_b, moment) == [], (change, since(at_b, moment)[:3])
            assert [f["name"] for f in gw.get("/api/forwarders").json()] == ["north"], change
            if change == "added":
                # A rollback that leaves an outlet as it was leaves its session alone.
                assert a.log_text().count("New client connected") == connects, change
    finally:
        at_a.close()
        at_b.close()
