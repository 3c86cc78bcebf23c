"""Host names served to the real daemon by a name server of the test's own: one that never answers
(the MQTT and OPC UA device probes answer within their `timeout_ms`, and an outlet whose broker name
hangs fails each connect attempt at its limit while the history goes on, and stops in time; the
resolver waits 30 s per try, three tries), and one whose answer changes after the first lookup (a
probe connects only to the address its management-listener check looked at). The daemon runs in its
own mount namespace, where /etc/resolv.conf names that server."""

import json
import signal
import socket
import sqlite3
import time
from contextlib import closing

import pytest
import requests

from brokers import wait_until
from conftest import free_port, records
from peers import SilentNameServer
from test_mgmt_auth import JSON_LOGS, Gateway, bearer, wait_serving

SLOW_RESOLVER = {"RES_OPTIONS": "timeout:30 attempts:3", **JSON_LOGS}
CONNECT_FAILED = "north driver: poll failed; backing off before reconnect"


def history_count(data):
    with closing(sqlite3.connect(data / "telemetry.db")) as db:
        return db.execute("SELECT COUNT(*) FROM telemetry").fetchone()[0]


class ChangingNameServer(SilentNameServer):
    """Answers the first A query for each of its names with `first` and every later one with
    `then`, always with a time to live of 0; other queries of those names get no address, and
    queries of other names are answered "no such name"."""

    def __init__(self, root, names, first, then):
        self.names = {name: 0 for name in names}  # A queries taken, by name
        self.first, self.then = socket.inet_aton(first), socket.inet_aton(then)
        super().__init__(root)

    def lookups(self, name):
        with self._lock:
            return self.names[name]

    def _take(self):
        while True:
            try:
                query, peer = self.sock.recvfrom(4096)
            except OSError:
                return
            if not query:  # shut down by close()
                return
            reply = self._reply(query)
            if reply:
                self.sock.sendto(reply, peer)

    def _reply(self, query):
        labels, at = [], 12
        while at < len(query) and query[at]:
            labels.append(query[at + 1:at + 1 + query[at]].decode("ascii", "replace").lower())
            at += 1 + query[at]
        end = at + 5  # the root label, then type and class
        if len(query) < end or at < 13:
            return None
        name, qtype = ".".join(labels), int.from_bytes(query[at + 1:at + 3], "big")
        address = None
        with self._lock:
            self.queries += 1
            if name in self.names and qtype == 1:
                self.names[name] += 1
                address = self.first if self.names[name] == 1 else self.then
        rcode = 0 if name in self.names else 3
        head = query[:2] + bytes([0x84 | (query[2] & 0x01), 0x80 | rcode]) + (1).to_bytes(2, "big") + \
            (1 if address else 0).to_bytes(2, "big") + bytes(4)
        answer = b"\xc0\x0c" + bytes([0, 1, 0, 1]) + bytes(4) + (4).to_bytes(2, "big") + address if address else b""
        return head + query[12:end] + answer


@pytest.fixture
def dns(tmp_path):
    server = SilentNameServer(tmp_path)
    yield server
    server.close()


# The host is looked up before the probe (to keep the management API out of its reach), within
# the budget; a lookup that does not answer in it ends the probe there.
PROBES = [(address, protocol, {"error_kind": "invalid_endpoint", "ok": False,
                               "reason": f'cannot resolve endpoint "{address}" (expected host:port or resolvable host)'})
          for address, protocol in [("mqtt://broker.stall.invalid:1883", "mqtt"),
                                    ("opc.tcp://plc.stall.invalid:4840", "opcua")]]


@pytest.mark.parametrize("address,protocol,expected", PROBES, ids=[p[1] for p in PROBES])
def test_a_probe_answers_within_its_budget_when_the_name_never_resolves(run_daemon, tmp_path, dns, address, protocol,
                                                                        expected):
    port = free_port()
    d = run_daemon("--bind", f"127.0.0.1:{port}", env=SLOW_RESOLVER, with_bind=False, wrap=dns.wrap())
    d.wait_for("bootstrap: daemon running")
    wait_serving(port)
    gw = Gateway(d, port, tmp_path / "data")
    assert gw.bootstrap().status_code == 200
    h = bearer(gw.login().json()["token"])
    for attempt in range(2):  # the second while the first one's lookup still hangs
        started = time.monotonic()
        r = requests.post(gw.url("/api/devices/test"), headers=h, timeout=120,
                          json={"protocol": protocol, "address": address, "timeout_ms": 500})
        took = time.monotonic() - started
        assert r.status_code == 200, r.text
        # The lookup is bounded by the budget (500 ms), not by the resolver's 90 s.
        assert r.json() == expected, r.text
        assert took < 30, (attempt, took)
    assert dns.seen() >= 1
    assert d.stop(signal.SIGTERM, timeout=30) == 0


def test_an_outlet_whose_broker_name_hangs_holds_up_neither_the_history_nor_the_stop(run_daemon, tmp_path, dns):
    data = tmp_path / "data"
    first = run_daemon()
    first.wait_for("bootstrap: daemon running")
    assert first.stop() == 0
    outlet = {"name": "far", "broker": "mqtt://broker.stall.invalid:1883", "topic_prefix": "gw", "encoding": "json",
              "qos": 1}
    with closing(sqlite3.connect(data / "brenvo.db")) as db, db:
        db.execute("UPDATE config SET data=? WHERE section='outlets'", (json.dumps([outlet]),))
        db.execute("INSERT INTO devices(device_id, name, enabled, protocol, endpoint, poll_interval_ms, custom_json)"
                   " VALUES ('sim', 'sim', 1, 'modbus-tcp', '127.0.0.1:1', 200, '{}')")
        db.execute("INSERT INTO points(device_id, point_id, protocol, address, frequency_ms, data_type, sim_enabled,"
                   " sim_mode, sim_min, sim_max, sim_dec) VALUES ('sim', 'level', 'modbus-tcp', 'sim', 200, 'uint16',"
                   " 1, 'ramp', 0, 100, 0)")
    d = run_daemon(env=SLOW_RESOLVER, wrap=dns.wrap())
    d.wait_for("bootstrap: daemon running")
    wait_until(lambda: dns.seen() >= 1, what="the outlet's broker lookup")
    # Each connect attempt gives up at its own limit (10 s) and is retried, a WARN line each.
    wait_until(lambda: len(records(d, CONNECT_FAILED)) >= 2, timeout=60, what="two failed connect attempts")
    errors = [r["fields"]["error"] for r in records(d, CONNECT_FAILED)]
    assert errors[:2] == ["NetworkError: mqtt network timeout"] * 2, errors
    wait_until(lambda: history_count(data) >= 10, what="history rows while the broker's name hangs")
    assert d.stop(signal.SIGTERM, timeout=30) == 0
    assert "graceful shutdown completed" in d.output()


# No TCP connection reaches a multicast address: the kernel refuses it at once, whatever the network.
HARMLESS = "224.0.0.1"
REBOUND = {"http": "http://http.rebind.test:{port}/api/health", "mqtt": "tcp://mqtt.rebind.test:{port}",
           "opcua": "opc.tcp://opcua.rebind.test:{port}"}


def test_a_probe_connects_only_to_the_address_its_listener_check_looked_at(run_daemon, tmp_path):
    # The first answer is harmless; a second lookup would be told the management listener's address.
    names = [f"{protocol}.rebind.test" for protocol in REBOUND]
    dns = ChangingNameServer(tmp_path, names, first=HARMLESS, then="127.0.0.1")
    try:
        port = free_port()
        d = run_daemon("--bind", f"127.0.0.1:{port}", with_bind=False, wrap=dns.wrap())
        d.wait_for("bootstrap: daemon running")
        wait_serving(port)
        gw = Gateway(d, port, tmp_path / "data")
        assert gw.bootstrap().status_code == 200
        h = bearer(gw.login().json()["token"])
        seen = {}
        for (protocol, url), name in zip(REBOUND.items(), names):
            r = requests.post(gw.url("/api/devices/test"), headers=h, timeout=60,
                              json={"protocol": protocol, "address": url.format(port=port), "timeout_ms": 1000})
            assert r.status_code == 200, (protocol, r.text)
            body = r.json()
            seen[protocol] = (body["ok"], body.get("error_kind"), body.get("reason", body.get("detail")),
                              dns.lookups(name))
        # Refused by the kernel at the checked address, after one lookup; the listener (which would
        # have answered the HTTP request, or closed on the other protocols' first bytes) never reached.
        for protocol, (ok, kind, reason, lookups) in seen.items():
            assert (ok, kind, "Network is unreachable" in reason, lookups) == (False, "unreachable", True, 1), seen
        assert d.stop(signal.SIGTERM, timeout=30) == 0
    finally:
        dns.close()
