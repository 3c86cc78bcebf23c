"""Host names whose name server never answers, in the real daemon: the MQTT and OPC UA device probes
answer within their `timeout_ms`, and an outlet whose broker name hangs fails each connect attempt at
its limit while the history goes on, and stops in time. The daemon runs in its own mount namespace
with a resolver that waits 30 s per try, three tries."""

import json
import signal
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
