"""Batch order at the broker under a steady load, through the real binary: dozens of simulated
devices polled every 100 ms on one shared tick, each device's cycle its own batch, published by one
JSON outlet at QoS 1 to a local broker that is stopped for a moment now and then (shorter than the
outlet's cut-off), so that batches pile up behind it. A consumer that keeps the latest value per
device must never see an older one: every batch number arrives above the ones before it (a resent
copy aside), with none missing, and each device's cycles arrive in the order they were polled.
The same holds across a storm of outlet changes through the API, each rebuilding the outlet, at
QoS 0 (where no acknowledgement tells what the broker took) and at QoS 1."""

import json
import signal
import sqlite3
import time

import pytest
import requests

from brokers import Mosquitto, Subscriber, wait_until
from conftest import free_port
from test_mgmt_auth import Gateway, bearer
from test_north_delivery import history_cycles
from test_north_silent_link import queued_cycles

JSON_LOGS = {"BRENVO_LOG_JSON": "1"}
DEVICES = 36
INTERVAL_MS = 100
PAUSES = 3
PAUSE_S = 1.0  # the outlet is cut off after 2 s without an acknowledgement


def configure(run_daemon, data, port, qos=1):
    """A first start creates brenvo.db; then one JSON outlet at `qos` and simulated devices."""
    first = run_daemon()
    first.wait_for("bootstrap: daemon running")
    assert first.stop() == 0
    outlets = [{"name": "order", "broker": f"mqtt://127.0.0.1:{port}", "topic_prefix": "ord", "encoding": "json",
                "qos": qos}]
    with sqlite3.connect(data / "brenvo.db") as db:
        db.execute("UPDATE config SET data=? WHERE section='outlets'", (json.dumps(outlets),))
        for i in range(DEVICES):
            device = f"sim-{i:02d}"
            db.execute(
                "INSERT INTO devices(device_id, name, enabled, protocol, endpoint, poll_interval_ms, custom_json)"
                " VALUES (?, ?, 1, 'modbus-tcp', '127.0.0.1:1', ?, '{}')", (device, device.upper(), INTERVAL_MS))
            db.execute(
                "INSERT INTO points(device_id, point_id, protocol, address, frequency_ms, push_enabled, unit,"
                " point_type, formula, sim_enabled, sim_mode, sim_min, sim_max, sim_dec)"
                " VALUES (?, 'level', 'modbus-tcp', 'sim', ?, 1, 'm', 'physical', NULL, 1, 'ramp', 0, 100, 2)",
                (device, INTERVAL_MS))


def settled(sub):
    """Nothing more arrived for a second."""
    count = len(sub.snapshot())
    time.sleep(1)
    return len(sub.snapshot()) == count


def arrivals(sub):
    """(batch number, device, ts) of every batch in arrival order, a resent copy (a number already
    received: the client sends again what a broker never acknowledged) left out."""
    seen, out = set(), []
    for topic, payload in sub.snapshot():
        number = int(topic.rsplit("/", 1)[1])
        if number in seen:
            continue
        seen.add(number)
        doc = json.loads(payload)
        out.append((number, doc["device_id"], int(doc["ts"])))
    return out


def assert_in_order(got):
    numbers = [n for n, _, _ in got]
    behind = [(a, b) for a, b in zip(numbers, numbers[1:]) if b < a]
    assert not behind, f"{len(behind)} batch numbers arrived below an earlier one, first {behind[:5]}"
    assert numbers == list(range(1, len(numbers) + 1)), "every number from the outlet's first, none missing"


def test_batches_reach_the_broker_in_the_order_made_across_spills(run_daemon, tmp_path):
    broker = Mosquitto(tmp_path / "broker")
    data = tmp_path / "data"
    configure(run_daemon, data, broker.port)
    sub = Subscriber(broker.port, "ord/#", qos=1)
    try:
        d = run_daemon(env=JSON_LOGS)
        d.wait_for("bootstrap: daemon running")
        wait_until(lambda: len(sub.snapshot()) >= 2 * DEVICES, 60, "the flow at the broker")
        for _ in range(PAUSES):
            time.sleep(3)
            broker.proc.send_signal(signal.SIGSTOP)
            time.sleep(PAUSE_S)
            broker.proc.send_signal(signal.SIGCONT)
        time.sleep(3)
        assert d.stop() == 0
        wait_until(lambda: settled(sub), 30, "the last batches at the subscriber")
    finally:
        sub.close()
        broker.kill()

    got = arrivals(sub)
    assert_in_order(got)
    latest, older = {}, []
    for number, device, ts in got:
        if ts < latest.get(device, ts):
            older.append((number, device, ts, latest[device]))
        latest[device] = max(ts, latest.get(device, ts))
    assert not older, f"{len(older)} cycles older than one already received for their device, first {older[:5]}"


REBUILDS = 60


@pytest.mark.parametrize("qos", [0, 1])
def test_every_batch_reaches_the_broker_in_order_across_a_storm_of_rebuilds(run_daemon, tmp_path, qos):
    """Each change of the topic rebuilds the outlet: its session ends and a new one of the same client
    id begins. The broker takes every publish of the ending session before the next one connects,
    and none of the new session's before them."""
    broker = Mosquitto(tmp_path / "broker")
    data = tmp_path / "data"
    configure(run_daemon, data, broker.port, qos)
    sub = Subscriber(broker.port, "ord/#", qos=1)
    try:
        mgmt = free_port()
        d = run_daemon(env=JSON_LOGS, port=mgmt)
        d.wait_for("bootstrap: daemon running")
        gw = Gateway(d, mgmt, data)
        assert gw.bootstrap().status_code == 200
        h = bearer(gw.login().json()["token"])
        wait_until(lambda: len(sub.snapshot()) >= 2 * DEVICES, 60, "the flow at the broker")
        for i in range(REBUILDS):
            r = requests.put(gw.url("/api/forwarders/order"), headers=h, json={"topic_prefix": f"ord/{i % 2}"},
                             timeout=60)
            assert r.status_code == 200, r.text
        assert d.stop() == 0
        wait_until(lambda: settled(sub), 30, "the last batches at the subscriber")
    finally:
        sub.close()
        broker.kill()

    got = arrivals(sub)
    # Those the stop found still unsent wait on disk for the next start.
    missing = sorted(history_cycles(data) - {(device, ts) for _, device, ts in got} - queued_cycles(data, "order"))
    assert not missing, f"{len(missing)} cycles neither at the broker nor on disk, first {missing[:5]}"
    assert_in_order(got)
