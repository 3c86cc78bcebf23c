"""MQTT control writes through the real daemon: mosquitto and a pymodbus device started here, the
subscriber enabled by seeding control_mqtt_config. A write is acknowledged once and answered as a
duplicate afterwards (also after a restart) while the same key with other commands is refused,
refusals leave an observation and no acknowledgement, an unprotected configuration stays idle, and
a lost broker is retried at growing intervals. Ids, topics and keys are bounded, what no MQTT
packet carries is refused and credentials taken as given; settings stored beyond what a save takes
leave the subscriber idle. A retained request is carried out once, whatever makes the subscriber
subscribe again, and the self-test never takes the subscriber's session over."""

import hashlib
import json
import os
import queue
import re
import sqlite3
import threading
import time
from datetime import datetime

import paho.mqtt.client as paho
import pytest
import requests
from pymodbus.datastore import ModbusSequentialDataBlock, ModbusSlaveContext

from brokers import Mosquitto, eventually as wait_until
from conftest import log_records, records
from peers import PymodbusServer, add_modbus_device
from test_write_api import admin, call  # noqa: F401  (admin is a fixture)

JSON_LOGS = {"BRENVO_LOG_JSON": "1"}
TOKEN = "ctl-Token-5b9e"
TOPIC = "brenvo/control/issue"
WRITE_FCS = (5, 6, 15, 16)
# Holding register 40010 (index 9) takes the writes; 40101 (index 100) refuses them.
TARGET = "40010"
REFUSING = "40101"


def when(record):
    return datetime.strptime(record["timestamp"], "%Y-%m-%dT%H:%M:%S.%fZ").timestamp()


class WriteContext(ModbusSlaveContext):
    """Holding registers that count every write request and refuse writes to one register."""

    def __init__(self, refused_index, **kwargs):
        super().__init__(**kwargs)
        self.refused_index = refused_index
        self.writes = []  # (function code, zero-based address, count)
        self.lock = threading.Lock()

    def validate(self, fc_as_hex, address, count=1):
        if fc_as_hex in WRITE_FCS:
            with self.lock:
                self.writes.append((fc_as_hex, address, count))
            if address <= self.refused_index < address + count:
                return False
        return super().validate(fc_as_hex, address, count)

    def write_count(self, index):
        with self.lock:
            return sum(1 for _, a, n in self.writes if a <= index < a + n)


class ModbusPeer(PymodbusServer):
    """A pymodbus device whose holding registers count writes and refuse the REFUSING register."""

    def __init__(self, response_manipulator=None):
        self.context = WriteContext(
            int(REFUSING) - 40001,
            hr=ModbusSequentialDataBlock(0, [0] * 200),
            zero_mode=True,
        )
        super().__init__(self.context, response_manipulator=response_manipulator)

    def register(self, address):
        return self.context.getValues(3, int(address) - 40001, 1)[0]


class Broker(Mosquitto):
    """An anonymous mosquitto on a fixed free port, logging its clients; it can be killed and
    started again on the same port. It keeps its retained messages in `root` across a stop."""

    def __init__(self, root):
        super().__init__(root, ["per_listener_settings false", "allow_anonymous true", "persistence true",
                                f"persistence_location {root}/"], log=True)

    def stop(self):
        """A graceful stop, which saves the retained messages for the next start."""
        self.proc.terminate()
        self.proc.wait(timeout=10)
        assert wait_until(lambda: not self.accepts(), 10), "mosquitto still listening"


class Client:
    """A paho client that publishes requests and collects the acknowledgements."""

    def __init__(self, port):
        self.acks = queue.Queue()
        self.client = paho.Client(client_id=f"test-{os.getpid()}-{time.monotonic_ns()}", clean_session=True)
        subscribed = threading.Event()
        # A self-test's probe is no acknowledgement.
        self.client.on_message = lambda c, u, m: m.topic.endswith("/ack/self-test") or self.acks.put(
            (m.topic, m.payload.decode()))
        self.client.on_subscribe = lambda c, u, mid, q: subscribed.set()
        self.client.connect("127.0.0.1", port)
        self.client.loop_start()
        self.client.subscribe(f"{TOPIC}/ack/#", qos=1)
        assert subscribed.wait(10), "test client was not subscribed"

    def publish(self, payload, topic=TOPIC, retain=False):
        text = payload if isinstance(payload, str) else json.dumps(payload)
        self.client.publish(topic, text, qos=1, retain=retain).wait_for_publish(10)
        return text

    def ack(self, timeout=30):
        try:
            return self.acks.get(timeout=timeout)
        except queue.Empty:
            pytest.fail("no acknowledgement arrived")

    def no_ack(self):
        assert self.acks.empty(), f"unexpected acknowledgement: {self.acks.get_nowait()}"

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


@pytest.fixture
def broker(tmp_path):
    root = tmp_path / "broker"
    root.mkdir()
    b = Broker(root)
    yield b
    if b.proc.poll() is None:
        b.kill()


@pytest.fixture
def peer():
    p = ModbusPeer()
    yield p
    p.close()


def seed(run_daemon, data, peer, settings):
    """A first start creates brenvo.db; the device and the control settings are then written into it."""
    first = run_daemon()
    first.wait_for("bootstrap: daemon running")
    assert first.stop() == 0
    db = sqlite3.connect(data / "brenvo.db")
    add_modbus_device(db, "plc", f"127.0.0.1:{peer.port}")
    db.execute("CREATE TABLE IF NOT EXISTS control_mqtt_config (key TEXT PRIMARY KEY, value TEXT NOT NULL)")
    for key, value in settings.items():
        db.execute("INSERT OR REPLACE INTO control_mqtt_config (key, value) VALUES (?, ?)", (key, value))
    db.commit()
    db.close()


def observation(data):
    db = sqlite3.connect(data / "brenvo.db")
    try:
        rows = dict(db.execute(
            "SELECT key, value FROM control_mqtt_config WHERE key IN"
            " ('last_message_at_ns', 'last_inbound_status', 'last_inbound_detail')").fetchall())
    finally:
        db.close()
    return rows


def next_observation(data, before):
    """Waits for an observation newer than `before` (a last_message_at_ns text) and returns it."""
    seen = {}

    def newer():
        nonlocal seen
        seen = observation(data)
        return seen.get("last_message_at_ns", "") != before

    assert wait_until(newer, 30), f"no observation after {before}"
    return seen


def enabled_settings(broker, **extra):
    return {"enabled": "true", "broker_url": f"tcp://127.0.0.1:{broker.port}", "token": TOKEN, **extra}


def request(key=None, device="plc", address=TARGET, value=258, token=TOKEN):
    body = {"commands": [{"device_id": device, "address": address, "op": "write_register", "value": value}]}
    if key is not None:
        body["idempotency_key"] = key
    if token is not None:
        body["token"] = token
    return body


def ack_json(key, duplicate, address=TARGET):
    return json.dumps({
        "duplicate": duplicate,
        "idempotency_key": key,
        "commands": [{"device_id": "plc", "point_id": None, "address": address, "op": "write_register",
                      "delivered": True, "reason": "ok", "outcome": "written"}],
    }, separators=(",", ":"))


def subacks(broker):
    """SUBACKs to the subscriber's client id itself (not to a self-test's "brenvo-control-test-{n}")."""
    return len(re.findall(r"Sending SUBACK to brenvo-control$", broker.log_text(), re.M))


def start_connected(run_daemon, broker):
    before = subacks(broker)
    d = run_daemon(env=JSON_LOGS)
    d.wait_for("bootstrap: daemon running")
    assert wait_until(lambda: records(d, "control mqtt: connected (CONNACK acknowledged)"), 30), d.output()
    # The subscription follows the CONNACK; the broker logs it.
    assert wait_until(lambda: subacks(broker) > before, 20)
    return d


def test_write_is_acknowledged_once_and_replayed_as_duplicate_across_a_restart(run_daemon, tmp_path, broker, peer):
    data = tmp_path / "data"
    seed(run_daemon, data, peer, enabled_settings(broker))
    d = start_connected(run_daemon, broker)
    [connected] = records(d, "control mqtt: connected (CONNACK acknowledged)")
    assert connected["fields"] == {"broker": f"127.0.0.1:{broker.port}", "topic": TOPIC}
    client = Client(broker.port)
    try:
        client.publish(request("k-1"))
        assert client.ack() == (f"{TOPIC}/ack/k-1", ack_json("k-1", False))
        assert peer.register(TARGET) == 0x0102
        # The observation is written right after the acknowledgement is queued.
        assert wait_until(lambda: observation(data).get("last_inbound_status") == "ok", 10)
        assert observation(data)["last_inbound_detail"] == "accepted"

        client.publish(request("k-1"))
        assert client.ack() == (f"{TOPIC}/ack/k-1", ack_json("k-1", True))

        # Without a key: "mqtt:{unix seconds}:{sha256 of the payload}".
        before = time.time()
        sent = client.publish(request(value=7))
        topic, body = client.ack()
        match = re.fullmatch(rf"{TOPIC}/ack/(mqtt:(\d+):([0-9a-f]{{64}}))", topic)
        assert match, topic
        assert match.group(3) == hashlib.sha256(sent.encode()).hexdigest()
        assert int(before) - 1 <= int(match.group(2)) <= time.time() + 1
        assert json.loads(body)["idempotency_key"] == match.group(1)
        assert peer.register(TARGET) == 7

        assert d.stop() == 0
        d = start_connected(run_daemon, broker)
        before = observation(data)["last_message_at_ns"]
        client.publish(request("k-1"))
        assert client.ack() == (f"{TOPIC}/ack/k-1", ack_json("k-1", True))
        # The duplicate's observation follows its acknowledgement; the next one is the refusal's.
        before = next_observation(data, before)["last_message_at_ns"]
        # The key names its first batch: other commands under it are refused, not answered as it.
        client.publish(request("k-1", value=999))
        seen = next_observation(data, before)
        assert (seen["last_inbound_status"], seen["last_inbound_detail"]) == (
            "unsupported", "idempotency_key `k-1` was already used for a different batch; nothing was written")
        client.no_ack()
        assert peer.register(TARGET) == 7
        assert peer.context.write_count(int(TARGET) - 40001) == 2, peer.context.writes
    finally:
        client.close()
    for line in d.stdout + d.stderr:
        assert TOKEN not in line


def test_refused_messages_leave_observations_and_no_ack(run_daemon, tmp_path, broker, peer):
    data = tmp_path / "data"
    seed(run_daemon, data, peer, enabled_settings(broker))
    d = start_connected(run_daemon, broker)
    client = Client(broker.port)
    refused_index = int(REFUSING) - 40001
    try:
        cases = [
            (request("k-tok", token="wrong"), "auth_failed", "inbound token does not match configured token"),
            (request("k-tok", token=None), "auth_failed", "inbound token does not match configured token"),
            (request("k-dev", device="nope"), "not_found", "device nope is not registered (no device or point row)"),
            (request("a/b"), "bad_request",
             "idempotency_key must not contain `/`, `+`, `#` or NUL and must be at most 128 bytes"),
            (request("k" * 129), "bad_request",
             "idempotency_key must not contain `/`, `+`, `#` or NUL and must be at most 128 bytes"),
            ("{not json", "bad_request", None),
            ({"token": TOKEN, "commands": []}, "bad_request", "commands must contain at least one command"),
        ]
        before = observation(data).get("last_message_at_ns", "")
        for body, status, detail in cases:
            client.publish(body)
            seen = next_observation(data, before)
            before = seen["last_message_at_ns"]
            assert seen["last_inbound_status"] == status, (body, seen)
            if detail is not None:
                assert seen["last_inbound_detail"] == detail, (body, seen)
            else:
                assert seen["last_inbound_detail"].startswith("malformed JSON: "), seen
        assert records(d, "control mqtt: inbound message rejected (token mismatch); not dispatched")

        # A write the device refuses keeps its error under its key: sent again, it is answered from
        # the stored outcome and the device sees no second write.
        client.publish(request("k-fail", address=REFUSING))
        first = next_observation(data, before)
        assert first["last_inbound_status"] == "delivery_failed", first
        assert peer.context.write_count(refused_index) == 1
        client.publish(request("k-fail", address=REFUSING))
        again = next_observation(data, first["last_message_at_ns"])
        assert (again["last_inbound_status"], again["last_inbound_detail"]) == (
            first["last_inbound_status"], first["last_inbound_detail"])
        assert peer.context.write_count(refused_index) == 1

        # Nothing above was acknowledged; a good message afterwards still is.
        client.publish(request("k-ok"))
        assert client.ack() == (f"{TOPIC}/ack/k-ok", ack_json("k-ok", False))
        client.no_ack()
        assert peer.context.write_count(int(TARGET) - 40001) == 1
    finally:
        client.close()

    # Settings changed behind the store's back are noticed within five quiet seconds.
    db = sqlite3.connect(data / "brenvo.db")
    db.execute("INSERT OR REPLACE INTO control_mqtt_config (key, value) VALUES ('client_id', 'brenvo-control-2')")
    db.commit()
    db.close()
    assert wait_until(lambda: records(d, "control mqtt: config changed; reconnecting"), 30)
    [changed] = records(d, "control mqtt: config changed; reconnecting")
    assert changed["fields"] == {"generation": 0}
    assert wait_until(lambda: "as brenvo-control-2 " in broker.log_text(), 30)


def test_enabled_without_token_or_user_stays_idle(run_daemon, tmp_path, broker, peer):
    data = tmp_path / "data"
    seed(run_daemon, data, peer, {"enabled": "true", "broker_url": f"tcp://127.0.0.1:{broker.port}"})
    d = run_daemon(env=JSON_LOGS)
    d.wait_for("bootstrap: daemon running")
    assert wait_until(lambda: records(d, "control mqtt: enabled without a token or broker user name; staying idle"), 20)
    [warn] = records(d, "control mqtt: enabled without a token or broker user name; staying idle")
    assert warn["level"] == "WARN" and warn["target"] == "daemon::control_mqtt"
    client = Client(broker.port)
    try:
        client.publish(request("k-idle", token=None))
        # The test client's own message went through the broker; the daemon never connected.
        assert wait_until(lambda: "Received PUBLISH from test-" in broker.log_text(), 10)
        assert "brenvo-control" not in broker.log_text()
        assert not records(d, "control mqtt: connected (CONNACK acknowledged)")
        assert "last_inbound_status" not in observation(data)
        assert peer.context.write_count(int(TARGET) - 40001) == 0
        client.no_ack()
    finally:
        client.close()


def test_lost_broker_is_retried_at_growing_intervals_then_messages_flow_again(run_daemon, tmp_path, broker, peer):
    data = tmp_path / "data"
    seed(run_daemon, data, peer, enabled_settings(broker))
    d = start_connected(run_daemon, broker)
    broker.kill()
    assert wait_until(lambda: records(d, "control mqtt: connection lost; reconnecting with backoff"), 60)
    [lost] = records(d, "control mqtt: connection lost; reconnecting with backoff")
    assert lost["level"] == "WARN"
    assert lost["fields"]["broker"] == f"127.0.0.1:{broker.port}"

    failures = lambda: records(d, "control mqtt: connect failed; reconnecting with backoff")  # noqa: E731
    assert wait_until(lambda: len(failures()) >= 3, 60)
    lines = failures()
    for r in lines:
        assert r["fields"]["error"].startswith("NetworkError: control mqtt io: "), r
    # Waits of 1 s after the loss, then 2 s and 4 s between the failed attempts.
    assert when(lines[1]) - when(lines[0]) >= 1.9
    assert when(lines[2]) - when(lines[1]) >= 3.9

    before = subacks(broker)
    broker.start()
    assert wait_until(lambda: len(records(d, "control mqtt: connected (CONNACK acknowledged)")) >= 2, 90)
    assert wait_until(lambda: subacks(broker) > before, 20)
    client = Client(broker.port)
    try:
        client.publish(request("k-after"))
        assert client.ack() == (f"{TOPIC}/ack/k-after", ack_json("k-after", False))
        assert peer.register(TARGET) == 0x0102
    finally:
        client.close()


PROBE = "40020"
RETAINED = "control mqtt: retained message not carried out (handed over by the broker on subscribing)"


def recent(gw):
    """The statuses of the newest observations, oldest first."""
    return [e["status"] for e in requests.get(gw.url("/api/control/mqtt/status"), timeout=30).json()["recent"]]


def test_a_retained_request_is_carried_out_once_whatever_subscribes_again(run_daemon, tmp_path, broker, peer,
                                                                         admin):  # noqa: F811
    data = tmp_path / "data"
    seed(run_daemon, data, peer, enabled_settings(broker))
    gw, h = admin()
    assert wait_until(lambda: subacks(broker) == 1, 30), gw.daemon.output()

    def self_test(gw, h):
        r = call(gw, "POST", "/api/control/mqtt/test", h, {})
        assert r.json()["ok"], r.text
        return gw, h

    def save(gw, h):
        # The stored settings saved again: a new generation, so the subscriber connects anew.
        r = call(gw, "POST", "/api/control/mqtt/config", h, {})
        assert r.status_code == 200, r.text
        return gw, h

    def restart(gw, h):
        gw.stop()
        return admin(fresh=False)

    def broker_outage(gw, h):
        nonlocal client
        client.close()
        broker.stop()
        broker.start()
        client = Client(broker.port)
        return gw, h

    client = Client(broker.port)
    try:
        # Published retained while the subscriber is connected: it arrives as a live message.
        client.publish(request(), retain=True)
        topic, _ = client.ack()
        assert topic.startswith(f"{TOPIC}/ack/mqtt:"), topic
        assert peer.context.write_count(int(TARGET) - 40001) == 1

        # What may subscribe anew, and whether it does: each subscription gets the retained message.
        for cause, resubscribes in [(self_test, False), (save, True), (restart, True), (broker_outage, True)]:
            before = subacks(broker)
            gw, h = cause(gw, h)
            if resubscribes:
                assert wait_until(lambda: subacks(broker) > before, 90), (cause.__name__, gw.daemon.output())
            # Published right after: the subscriber's session is there to take it, and a retained
            # message its new subscription brought came before it.
            key = f"k-{cause.__name__}"
            client.publish(request(key, address=PROBE))
            assert client.ack() == (f"{TOPIC}/ack/{key}", ack_json(key, False, address=PROBE)), cause.__name__
            assert peer.context.write_count(int(TARGET) - 40001) == 1, (cause.__name__, peer.context.writes)
            # A self-test has a client of its own: the subscriber never subscribed again.
            assert subacks(broker) == before + resubscribes, cause.__name__
            # The observation of a request follows its acknowledgement.
            expected = ["retained"] * resubscribes + ["ok"]
            assert wait_until(lambda: recent(gw)[-len(expected):] == expected, 10), (cause.__name__, recent(gw))
    finally:
        client.close()
    assert "as brenvo-control-test-" in broker.log_text()
    # The daemon started last saw the retained message at its start and after the outage.
    told = records(gw.daemon, RETAINED)
    assert [(r["level"], r["fields"]) for r in told] == [("INFO", {"topic": TOPIC})] * 2, told


def bound(member, n):
    return f"{member} is {n} characters long; at most 256 are allowed"


def uncarried(member):
    return f"{member} holds a character MQTT does not carry (a control character or a Unicode non-character)"


# (route, body, message of the 400) of every text beyond its bound or credential with a line break.
REFUSED_TEXTS = [
    ("/api/control/mqtt/config", {"client_id": "c" * 257}, "ConfigError: control mqtt: " + bound("client_id", 257)),
    ("/api/control/mqtt/config", {"client_id": "c" * 70000},
     "ConfigError: control mqtt: " + bound("client_id", 70000)),
    ("/api/control/mqtt/config", {"topic": "t/" * 129}, "ConfigError: control mqtt: " + bound("topic", 258)),
    ("/api/control/mqtt/test", {"enabled": True, "token": TOKEN, "client_id": "é" * 257},
     "ConfigError: control mqtt: " + bound("client_id", 257)),
    ("/api/control/mqtt/config", {"username": "u", "password": " Pw-9a\r\n"},
     "ConfigError: control mqtt: password holds CR, LF or NUL"),
    ("/api/control/mqtt/config", {"token": "\nTok-9a"}, "ConfigError: control mqtt: token holds CR, LF or NUL"),
    ("/api/control/mqtt/test", {"enabled": True, "token": "Tok-9a", "username": "u\u0000"},
     "ConfigError: control mqtt: username holds CR, LF or NUL"),
    ("/api/control/issue", {**request(key="k" * 257, token=None)}, bound("idempotency_key", 257)),
    # What no MQTT packet carries: the client library would refuse it at every attempt (and,
    # refusing a client id, close what the process holds on descriptor 0).
    ("/api/control/mqtt/config", {"client_id": "c\u0001x"}, "ConfigError: control mqtt: " + uncarried("client_id")),
    ("/api/control/mqtt/test", {"enabled": True, "token": TOKEN, "client_id": "c\uffffx"},
     "ConfigError: control mqtt: " + uncarried("client_id")),
    ("/api/control/mqtt/config", {"topic": "t/\u0001x"}, "ConfigError: control mqtt: " + uncarried("topic")),
    ("/api/control/mqtt/config", {"username": "u\tx", "password": "p"},
     "ConfigError: control mqtt: " + uncarried("username")),
    ("/api/control/mqtt/config", {"username": "u", "password": "p" * 65536},
     "ConfigError: control mqtt: password is 65536 bytes long; an MQTT string holds at most 65535"),
]


def test_texts_are_bounded_and_credentials_taken_as_given(admin):  # noqa: F811
    gw, h = admin()
    for path, body, message in REFUSED_TEXTS:
        r = call(gw, "POST", path, h, body)
        assert (r.status_code, r.json()["error"], r.json()["message"]) == (400, "bad_request", message), path
    stored = call(gw, "GET", "/api/control/mqtt/config", h).json()
    assert (stored["generation"], stored["config"]["client_id"], stored["config"]["token_set"]) == (
        0, "brenvo-control", False)
    # At the bound, taken.
    saved = call(gw, "POST", "/api/control/mqtt/config", h, {"client_id": "é" * 256, "topic": "t" * 256})
    assert saved.status_code == 200, saved.text
    assert saved.json()["config"]["client_id"] == "é" * 256


@pytest.mark.parametrize("client_id, refusal", [("c" * 70000, bound("client_id", 70000)),
                                                ("c\u0001x", uncarried("client_id"))])
def test_a_stored_client_id_no_save_takes_leaves_the_subscriber_idle(run_daemon, tmp_path, broker, peer,
                                                                     client_id, refusal):
    data = tmp_path / "data"
    seed(run_daemon, data, peer, enabled_settings(broker, client_id=client_id))
    d = run_daemon(env=JSON_LOGS)
    d.wait_for("bootstrap: daemon running")
    assert wait_until(lambda: records(d, "control mqtt: settings refused; staying idle"), 30), d.output()
    [warn] = records(d, "control mqtt: settings refused; staying idle")
    assert (warn["level"], warn["fields"]["error"]) == ("WARN", "ConfigError: control mqtt: " + refusal)
    # Idle before any attempt: the broker never saw the subscriber.
    assert "New client connected" not in broker.log_text()
    assert not records(d, "control mqtt: connect failed; reconnecting with backoff")
