"""A broker URL names one target for every part that reads it: the control-MQTT route keeps the
stored password only for the broker its client then connects to. Every spelling that one reading
or another has taken for a second host (a bracketed literal after a path, a `;` parameter, user
information, a query) is refused by the self-test and the save alike, and listeners on [::1] and
127.0.0.2 that record every CONNECT never see the stored password; what follows the port is masked
wherever a stored URL is shown."""

import json
import socket
import sqlite3
import threading

import pytest

from brokers import wait_until
from conftest import log_records
from test_mgmt_auth import audit_rows, bearer
from test_write_api import admin, call  # noqa: F401  (admin is a fixture)

SECRET = "Plant-Pw-3c81"
PLANT_USER = "plant-user"


def ipv6_loopback():
    try:
        socket.create_server(("::1", 0), family=socket.AF_INET6).close()
        return True
    except OSError:
        return False


class ConnectRecorder:
    """Listeners on one port at each of `hosts` that keep every CONNECT they receive and answer it
    with CONNACK 5 (not authorised)."""

    def __init__(self, *hosts):
        self.connects = []
        self.lock = threading.Lock()
        self.listeners = []
        port = 0
        for host in hosts:
            family = socket.AF_INET6 if ":" in host else socket.AF_INET
            listener = socket.create_server((host, port), family=family)
            port = listener.getsockname()[1]
            self.listeners.append(listener)
            threading.Thread(target=self._serve, args=(listener,), daemon=True).start()
        self.port = port

    @staticmethod
    def _complete(data):
        length, shift, at = 0, 0, 1
        while at < len(data):
            length |= (data[at] & 0x7F) << shift
            at += 1
            if not data[at - 1] & 0x80:
                return len(data) >= at + length
            shift += 7
        return False

    def _serve(self, listener):
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=self._take, args=(conn,), daemon=True).start()

    def _take(self, conn):
        with conn:
            conn.settimeout(30)
            data = b""
            try:
                while not self._complete(data):
                    chunk = conn.recv(4096)
                    if not chunk:
                        return
                    data += chunk
                with self.lock:
                    self.connects.append(data)
                conn.sendall(bytes([0x20, 0x02, 0x00, 0x05]))
                while conn.recv(4096):
                    pass
            except OSError:
                pass

    def received(self):
        with self.lock:
            return list(self.connects)

    def with_secret(self):
        return [c for c in self.received() if SECRET.encode() in c or PLANT_USER.encode() in c]

    def close(self):
        for listener in self.listeners:
            listener.close()


REFUSED, OTHER, SAME = "refused", "another broker", "the plant broker"
# (spelling, what it names). {plant} is the plant broker's port on 127.0.0.1; {v6} a recorder's on
# [::1] (and on 127.0.0.1, wherever `localhost` resolves), {v4} a recorder's on 127.0.0.2.
SPELLINGS = [
    ("tcp://127.0.0.1:{plant}/[::ffff:127.0.0.2]:{v4}", REFUSED),
    ("tcp://127.0.0.1:{plant}/[::1]:{v6}", REFUSED),
    ("tcp://127.0.0.1:{plant}/[127.0.0.2]:{v4}", REFUSED),
    ("tcp://127.0.0.1:{plant}/[localhost]:{v6}", REFUSED),
    ("tcp://127.0.0.1:{plant}/x/[::1]:{v6}", REFUSED),
    ("tcp://127.0.0.1:{plant}/;token=[::1]:{v6}", REFUSED),
    ("tcp://127.0.0.1:{plant};token=[::1]:{v6}", REFUSED),
    ("tcp://127.0.0.1:{plant}[::1]:{v6}", REFUSED),
    ("tcp://127.0.0.1:{plant}/?[::1]:{v6}", REFUSED),
    ("tcp://127.0.0.1:{plant}#[::1]:{v6}", REFUSED),
    ("tcp://127.0.0.1:{plant}@[::1]:{v6}", REFUSED),
    ("tcp://127.0.0.1:{plant}/@127.0.0.2:{v4}", REFUSED),
    ("tcp://[127.0.0.2]:{v4}", REFUSED),
    ("tcp://[localhost]:{v6}", REFUSED),
    ("tcp://[::1]:{v6}/x", REFUSED),
    ("tcp://[::1]:{v6}", OTHER),
    ("tcp://127.0.0.2:{v4}", OTHER),
    ("tcp://127.0.0.1:{plant}/", SAME),
]


@pytest.mark.skipif(not ipv6_loopback(), reason="no IPv6 loopback")
def test_the_stored_password_reaches_the_plant_broker_only_whatever_the_spelling(admin):  # noqa: F811
    gw, h = admin()
    made = call(gw, "POST", "/api/roles", h, {"name": "Engineering", "permissions": ["device.view", "device.write"]})
    assert made.status_code == 200, made.text
    made = call(gw, "POST", "/api/accounts", h, {"account": "eng", "role": "engineering", "password": "eng-pass-1"})
    assert made.status_code == 200, made.text
    eng = bearer(gw.login("eng", "eng-pass-1").json()["token"])
    plant, v6, v4 = ConnectRecorder("127.0.0.1"), ConnectRecorder("::1", "127.0.0.1"), ConnectRecorder("127.0.0.2")
    try:
        ports = {"plant": plant.port, "v6": v6.port, "v4": v4.port}
        saved = call(gw, "POST", "/api/control/mqtt/config", h, {
            "enabled": True, "broker_url": f"tcp://127.0.0.1:{plant.port}", "token": "ctl-token-1",
            "username": PLANT_USER, "password": SECRET})
        assert saved.status_code == 200, saved.text
        wait_until(lambda: plant.with_secret(), 30, "the subscriber's login at the plant broker")

        for spelling, names in SPELLINGS:
            url = spelling.format(**ports)
            at_plant = len(plant.with_secret())
            tested = call(gw, "POST", "/api/control/mqtt/test", eng, {"broker_url": url})
            stored = call(gw, "POST", "/api/control/mqtt/config", eng, {"broker_url": url})
            assert not v6.with_secret() and not v4.with_secret(), url
            if names == REFUSED:
                assert (tested.status_code, tested.json()["error"], tested.json()["config_valid"]) == (
                    400, "bad_request", False), (url, tested.text)
                assert stored.status_code == 400, (url, stored.text)
            elif names == OTHER:
                # Reached without the plant's credentials; a save needs the new broker's own.
                assert (tested.status_code, tested.json()["error"]) == (200, "connection_failed"), (url, tested.text)
                assert stored.status_code == 400 and "password" in stored.json()["message"], (url, stored.text)
            else:
                assert (tested.status_code, tested.json()["error"]) == (200, "connection_failed"), (url, tested.text)
                assert len(plant.with_secret()) > at_plant, url
                assert stored.status_code == 200, (url, stored.text)

        # The subscriber follows every save; a save of the topic makes it log in again, at the plant.
        at_plant = len(plant.with_secret())
        assert call(gw, "POST", "/api/control/mqtt/config", h, {"topic": "plant/control"}).status_code == 200
        wait_until(lambda: len(plant.with_secret()) > at_plant, 60, "the subscriber's new login at the plant")
        # The recorders did see the tests of the other brokers, each without credentials.
        assert v6.received() and v4.received()
        assert not v6.with_secret() and not v4.with_secret()
        shown = call(gw, "GET", "/api/control/mqtt/config", h).json()["config"]["broker_url"]
        assert shown == f"tcp://127.0.0.1:{plant.port}/"
    finally:
        for recorder in (plant, v6, v4):
            recorder.close()


PATH_REFUSED = ("ConfigError: control mqtt: broker_url must end after the host and port: a path or a `;` parameter "
                "is taken by no broker connection; set `username` and `password` for credentials")
URL_SECRET = "Ctl-S-Sec-61d0"


def test_a_secret_after_the_port_is_refused_and_a_stored_one_masked(admin):  # noqa: F811
    gw, h = admin()
    for body in [{"enabled": False, "broker_url": f"tcp://127.0.0.1:1/;token={URL_SECRET}"},
                 {"enabled": False, "broker_url": f"tcp://127.0.0.1:1;token={URL_SECRET}"},
                 {"enabled": True, "token": "t", "broker_url": f"tcp://127.0.0.1:1/{URL_SECRET}"}]:
        r = call(gw, "POST", "/api/control/mqtt/config", h, body)
        assert (r.status_code, r.json()) == (400, {"error": "bad_request", "message": PATH_REFUSED}), body
    gw.stop()

    # One stored by an earlier build: shown masked, and refused for a connection without being quoted.
    db = sqlite3.connect(gw.data / "brenvo.db")
    for key, value in [("enabled", "false"), ("token", "t"), ("broker_url", f"tcp://127.0.0.1:1/;token={URL_SECRET}")]:
        db.execute("INSERT OR REPLACE INTO control_mqtt_config (key, value) VALUES (?, ?)", (key, value))
    db.commit()
    db.close()
    gw, h = admin(fresh=False)
    shown = call(gw, "GET", "/api/control/mqtt/config", h).json()["config"]["broker_url"]
    assert shown == "tcp://127.0.0.1:1/******"
    enabled = call(gw, "POST", "/api/control/mqtt/config", h, {"enabled": True})
    assert (enabled.status_code, enabled.json()) == (400, {"error": "bad_request", "message": PATH_REFUSED})
    tested = call(gw, "POST", "/api/control/mqtt/test", h, {"enabled": True})
    assert (tested.status_code, tested.json()["message"]) == (400, PATH_REFUSED)
    fixed = call(gw, "POST", "/api/control/mqtt/config", h, {"broker_url": "tcp://127.0.0.1:1"})
    assert fixed.status_code == 200, fixed.text

    everything = "\n".join([*gw.daemon.stdout, *gw.daemon.stderr, json.dumps(audit_rows(gw.data)),
                            json.dumps(log_records(gw.daemon))])
    assert URL_SECRET not in everything
