"""MQTT source devices in the real daemon against mosquitto: published values arrive GOOD (or BAD
when they are not numeric), a broker that refuses the credentials leaves the device not connected,
a burst beyond the queue keeps the newest 1,024 values and counts the rest, after the broker was
killed and restarted the subscriber subscribes again, so the next publish still arrives, a message
over the size limit is read past without being kept, its point BAD, the session going on, and a
client_id the MQTT library cannot take is refused without closing anything of the daemon's. A
retained reading handed over again when the device subscribes anew fires no data trigger."""

import json
import os
import sqlite3
import struct
import subprocess

import pytest

import brokers
from brokers import Mosquitto, eventually, password_file, wait_until
from conftest import records
from test_control_routing import call, seeded
from test_write_batches import add_device, issue

JSON_LOGS = {"BRENVO_LOG_JSON": "1"}
ACKED = "mqtt-in subscriptions acknowledged"


class Broker(Mosquitto):
    """A mosquitto on a fixed free port that can be killed and started again on it; with `passwd`
    (name, password) only that user may log in."""

    def __init__(self, root, passwd=None):
        root.mkdir(parents=True, exist_ok=True)
        if passwd:
            pw = password_file(root / "passwd", passwd)
            settings = ["per_listener_settings false", "allow_anonymous false", f"password_file {pw}"]
        else:
            settings = ["per_listener_settings false", "allow_anonymous true"]
        super().__init__(root, settings)

    def publish(self, topic, payload, *extra):
        subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(self.port), "-q", "1", "-t", topic,
                        "-m", payload, *extra], check=True, timeout=20)


class Subscriber(brokers.Subscriber):
    """mosquitto_sub on the northbound broker, the JSON documents point by point."""

    def points(self):
        return [(d["device_id"], p["point_id"], p.get("value_f64", p.get("value")), p["quality"])
                for d in self.docs() for p in d["points"]]


@pytest.fixture
def north(tmp_path):
    broker = Broker(tmp_path / "north")
    sub = Subscriber(broker.port, "north/#")
    yield broker, sub
    sub.close()
    broker.kill()


@pytest.fixture
def source(tmp_path):
    started = []

    def make(passwd=None):
        b = Broker(tmp_path / f"source{len(started)}", passwd)
        started.append(b)
        return b

    yield make
    for b in started:
        b.kill()


def configure(run_daemon, data, north_port, source_port, topics, *, custom=None, interval=300):
    d = run_daemon()
    d.wait_for("bootstrap: daemon running")
    assert d.stop() == 0
    custom = {"json_path": "$.v", **(custom or {})}
    with sqlite3.connect(data / "brenvo.db") as db:
        if north_port:
            outlets = [{"name": "js", "broker": f"mqtt://127.0.0.1:{north_port}", "topic_prefix": "north",
                        "encoding": "json", "qos": 1}]
            db.execute("UPDATE config SET data=? WHERE section='outlets'", (json.dumps(outlets),))
        db.execute(
            "INSERT INTO devices(device_id, name, enabled, protocol, endpoint, poll_interval_ms, custom_json)"
            " VALUES ('m1', 'm1', 1, 'mqtt', ?, ?, ?)",
            (f"tcp://127.0.0.1:{source_port}", interval, json.dumps(custom)))
        for topic in topics:
            # A topic alone, or (topic, data_type).
            topic, data_type = (topic, None) if isinstance(topic, str) else topic
            db.execute("INSERT INTO points(device_id, point_id, protocol, address, frequency_ms, data_type)"
                       " VALUES ('m1', ?, 'mqtt', ?, ?, ?)", (topic, topic, interval, data_type))


def test_published_values_arrive_good_or_bad(run_daemon, tmp_path, north, source):
    nb, sub = north
    src = source()
    configure(run_daemon, tmp_path / "data", nb.port, src.port, ["plant/t1", "plant/t2"])
    d = run_daemon(env=JSON_LOGS)
    d.wait_for(ACKED)
    src.publish("plant/t1", '{"v":21.5}')
    src.publish("plant/t2", '{"v":"warm"}')
    wait_until(lambda: ("m1", "plant/t1", 21.5, "GOOD") in sub.points(), what="21.5 GOOD")
    wait_until(lambda: ("m1", "plant/t2", "NaN", "BAD") in sub.points(), what="warm as a BAD NaN")
    assert d.stop() == 0


# Published value (the JSON text at $.v), point data_type (None: none given), what the broker shows:
# the number in the point's type, or BAD; the reason a BAD one is told with.
NOT_HELD = ("has no exact float64, the form of every reading (exact up to 2^53 = 9007199254740992): it would show as "
            "another number")
TYPED = [
    ("229.8", None, 229.8, None),
    ("229.8", "float64", 229.8, None),
    ("229.8", "float32", struct.unpack("<f", struct.pack("<f", 229.8))[0], None),
    ("229.8", "int32", 230, None),
    ("229.8", "int16", 230, None),
    ("70000", "int16", "BAD", "ProtocolError: the value 70000 does not fit the point's data_type Int16 (-32768 to 32767)"),
    ("-1", "uint16", "BAD", "ProtocolError: the value -1 does not fit the point's data_type Uint16 (0 to 65535)"),
    ("1", "bool", 1, None),
    ("229.8", "bool", "BAD", "ProtocolError: the value 229.8 does not fit the point's data_type Bool (0 or 1)"),
    # true and false read as 1 and 0, as a post script's do; what is no number is BAD with the reason.
    ("true", "bool", 1, None),
    ("false", "bool", 0, None),
    ("true", None, 1, None),
    ('"on"', None, "BAD", 'string "on" is not numeric'),
    ('{"a": 1}', None, "BAD", "unsupported json type object for numeric conversion"),
    ('"NaN"', "float64", "BAD", 'string "NaN" is no finite number'),
    ("1e400", None, "BAD", "number beyond the float64 range"),
    ("9007199254740993", None, "BAD", "the integer 9007199254740993 " + NOT_HELD),
    ("18446744073709551615", "uint64", "BAD", "the integer 18446744073709551615 " + NOT_HELD),
    ("1152921504606846976", "int64", 2**60, None),
]


def test_a_published_value_is_shown_in_the_points_data_type_or_bad_with_the_reason(run_daemon, tmp_path, north,
                                                                                     source):
    nb, sub = north
    src = source()
    topics = [(f"plant/{i}", data_type) for i, (_, data_type, _, _) in enumerate(TYPED)]
    configure(run_daemon, tmp_path / "data", nb.port, src.port, topics)
    d = run_daemon(env=JSON_LOGS)
    d.wait_for(ACKED)
    for i, (value, _, _, _) in enumerate(TYPED):
        src.publish(f"plant/{i}", f'{{"v": {value}}}')
    want = {(f"plant/{i}", shown) for i, (_, _, shown, _) in enumerate(TYPED)}

    def shown():
        return {(point, "BAD" if quality == "BAD" else value) for _, point, value, quality in sub.points()}

    if not eventually(lambda: want <= shown()):
        pytest.fail(f"not every published value in its point's type: missing {sorted(want - shown(), key=str)}")
    told = {r["fields"]["point_id"]: r["fields"]["error"] for r in records(
        d, "southbound poll: sample decode failed; the point is reported BAD (said again only when the reason changes)")}
    reasons = {f"plant/{i}": reason for i, (_, _, _, reason) in enumerate(TYPED) if reason}
    assert set(told) == set(reasons), told
    for point, reason in reasons.items():
        assert told[point].endswith(reason), (point, told[point])
    assert d.stop() == 0


def test_refused_credentials_leave_the_device_not_connected(run_daemon, tmp_path, source):
    src = source(passwd=("dev", "s3cret-pw"))
    configure(run_daemon, tmp_path / "data", None, src.port, ["plant/t1"], custom={"username": "dev", "password": "wrong"})
    d = run_daemon(env=JSON_LOGS)
    d.wait_for(f"southbound mqtt: device m1 is not connected to its broker (tcp://127.0.0.1:{src.port})")
    # The poll may find the device unconnected before the session's refusal is logged.
    [warn, *_] = wait_until(lambda: records(d, "mqtt-in eventloop error; backing off before next poll"), 30,
                            "the refused session's WARN line")
    assert warn["fields"]["error"] == "connection refused: NotAuthorized", warn
    assert not records(d, "mqtt-in connected; subscriptions requested")
    assert "s3cret-pw" not in d.output() and "wrong" not in json.dumps([r for r in records(d, warn["message"])])
    assert d.stop() == 0


BAD_CLIENT_ID = ("mqtt client: client_id holds a character MQTT does not carry (a control character or a Unicode "
                 "non-character)")


def test_a_client_id_the_mqtt_library_cannot_take_is_refused_and_closes_nothing_of_the_daemon(
        run_daemon, tmp_path, source):
    """A device whose client_id holds a control character: its session and every publish_mqtt to it
    are refused naming the client_id, and the management connection each publish came on answers
    (the library, refusing the id, would close descriptor 0 as its own: whatever socket the daemon
    held there)."""
    src = source()
    gw = seeded(run_daemon, tmp_path / "data", lambda db: add_device(
        db, "m1", "mqtt", f"tcp://127.0.0.1:{src.port}", ["plant/t1"], {"client_id": "gw\u0001"}))
    [warn, *_] = wait_until(lambda: records(gw.daemon, "mqtt-in session assembly failed; backing off before retry"),
                            30, "the refused session")
    assert warn["fields"]["error"].endswith(BAD_CLIENT_ID), warn
    for i in range(5):
        r = issue(gw, [{"device_id": "m1", "point_id": "plant/t1", "address": "plant/t1", "op": "publish_mqtt",
                        "value": i}])
        assert BAD_CLIENT_ID in r.json()["message"], r.text
    assert call(gw, "GET", "/api/devices/m1").status_code == 200
    # Saved by the API, such settings are refused at once, on create and on change alike.
    endpoint = f"tcp://127.0.0.1:{src.port}"
    for method, path, body in [
            ("POST", "/api/devices", {"id": "m2", "protocol": "mqtt", "endpoint": endpoint,
                                      "custom": {"client_id": "gw\u0007"}}),
            ("PUT", "/api/devices/m1", {"custom": {"client_id": "gw", "username": "u\u0000"}})]:
        r = call(gw, method, path, body)
        assert r.status_code == 400 and "MQTT does not carry" in r.text, (method, r.text)
    assert call(gw, "GET", "/api/devices/m2").status_code == 404
    assert gw.daemon.stop() == 0


def test_a_burst_beyond_the_queue_keeps_the_newest_1024(run_daemon, tmp_path, north, source):
    nb, sub = north
    src = source()
    # The first tick (after one interval) starts the subscriber, the next one an interval later
    # drains its queue: the burst must land between the two, which on a busy machine (a publisher
    # waiting for each acknowledgement, a daemon logging each drop) takes well over 15 s.
    configure(run_daemon, tmp_path / "data", nb.port, src.port, ["plant/t1"], interval=40000)
    d = run_daemon(env=JSON_LOGS)
    d.wait_for(ACKED, timeout=90)
    lines = "".join(f'{{"v":{i}}}\n' for i in range(1100))
    subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(src.port), "-q", "1", "-t", "plant/t1", "-l"],
                   input=lines, text=True, check=True, timeout=60)
    drops = wait_until(lambda: (r := records(d, "mqtt-in bounded queue full; oldest sample dropped")) and len(r) >= 76 and r,
                       what="76 drops")
    # The next poll drains the queue: its newest value reaches the broker.
    wait_until(lambda: ("m1", "plant/t1", 1099.0, "GOOD") in sub.points(), timeout=90, what="the newest value north")
    drops = records(d, "mqtt-in bounded queue full; oldest sample dropped")
    assert [r["fields"]["dropped_total"] for r in drops] == list(range(1, 77))
    assert {r["fields"]["topic"] for r in drops} == {"plant/t1"}
    assert d.stop() == 0


def test_after_a_broker_restart_the_next_publish_arrives(run_daemon, tmp_path, north, source):
    nb, sub = north
    src = source()
    configure(run_daemon, tmp_path / "data", nb.port, src.port, ["plant/t1"])
    d = run_daemon(env=JSON_LOGS)
    d.wait_for(ACKED)
    src.publish("plant/t1", '{"v":1}')
    wait_until(lambda: ("m1", "plant/t1", 1.0, "GOOD") in sub.points(), what="the first value")

    src.kill()
    wait_until(lambda: records(d, "mqtt-in eventloop error; backing off before next poll"), what="the loss noticed")
    src.start()
    wait_until(lambda: len(records(d, ACKED)) >= 2, timeout=60, what="subscribed again after the restart")
    src.publish("plant/t1", '{"v":2}')
    wait_until(lambda: ("m1", "plant/t1", 2.0, "GOOD") in sub.points(), what="the publish after the restart")
    assert d.stop() == 0


def status_bytes(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise AssertionError(f"no {field}")


def sanitized(pid):
    with open(f"/proc/{pid}/maps") as f:
        return "libasan" in f.read()


# A message kept whole takes one allocation of its size (the library's packet buffer, a string of
# the payload): under the address sanitizer, the daemon is run with every allocation capped far
# below the message, so keeping it ends the process with the sanitizer's report, whatever the
# allocator and the sanitizer hold on their own. Without the sanitizer the peak resident size is
# what shows it.
CAP_MB = 16
BIG_MB = 64


def test_an_oversized_publish_is_read_past_without_being_kept(run_daemon, tmp_path, north, source):
    nb, sub = north
    src = source()
    configure(run_daemon, tmp_path / "data", nb.port, src.port, ["plant/t1"])
    asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS", ""), f"max_allocation_size_mb={CAP_MB}",
                                  "allocator_may_return_null=0"]))
    d = run_daemon(env={**JSON_LOGS, "ASAN_OPTIONS": asan})
    d.wait_for(ACKED)
    src.publish("plant/t1", '{"v":1}')
    wait_until(lambda: ("m1", "plant/t1", 1.0, "GOOD") in sub.points(), what="1 GOOD")
    pid = d.proc.pid
    checked_by_cap = sanitized(pid)
    if not checked_by_cap:
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")  # the peak resident size starts again from the current one
        before = status_bytes(pid, "VmRSS")
    big = tmp_path / "big.json"
    big.write_bytes(b'{"v":"' + b"x" * (BIG_MB << 20) + b'"}')
    subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(src.port), "-q", "1", "-t", "plant/t1",
                    "-f", str(big)], check=True, timeout=60)
    # Its point is BAD, as for any payload over the limit; the session goes on for the next one.
    wait_until(lambda: ("m1", "plant/t1", "NaN", "BAD") in sub.points() or d.proc.poll() is not None, timeout=60,
               what="the big one BAD")
    assert d.proc.poll() is None, d.output()
    if not checked_by_cap:
        grown = status_bytes(pid, "VmHWM") - before
        assert grown < (BIG_MB << 20) // 2, grown
    [oversized] = records(d, "mqtt-in payload exceeds the 10240-byte limit; its points are reported BAD")
    assert oversized["fields"]["bytes"] == big.stat().st_size, oversized
    src.publish("plant/t1", '{"v":2}')
    wait_until(lambda: ("m1", "plant/t1", 2.0, "GOOD") in sub.points(), timeout=60, what="2 GOOD")
    assert len(records(d, ACKED)) == 1
    assert not records(d, "mqtt-in eventloop error; backing off before next poll")
    assert d.stop() == 0
    assert "AddressSanitizer" not in d.output()


def test_a_retained_oversized_message_keeps_neither_the_source_offline_nor_its_other_topic_silent(
        run_daemon, tmp_path, north, source):
    nb, sub = north
    src = source()
    # The broker sends a retained message again on every subscription to its topic.
    payload = '{"v":"' + "x" * 100_000 + '"}'
    src.publish("plant/big", payload, "-r")
    configure(run_daemon, tmp_path / "data", nb.port, src.port, ["plant/big", "plant/t1"])
    d = run_daemon(env=JSON_LOGS)
    d.wait_for(ACKED)
    for i in range(20):
        src.publish("plant/t1", f'{{"v":{i}}}')
    good = lambda: {v for dev, p, v, q in sub.points() if p == "plant/t1" and q == "GOOD"}  # noqa: E731
    wait_until(lambda: good() >= set(map(float, range(20))), timeout=60, what="the 20 values of the other topic")
    wait_until(lambda: ("m1", "plant/big", "NaN", "BAD") in sub.points(), what="the big one BAD")
    [oversized] = records(d, "mqtt-in payload exceeds the 10240-byte limit; its points are reported BAD")
    assert oversized["fields"]["topic"] == "plant/big" and oversized["fields"]["bytes"] == len(payload), oversized
    # One session all along: the message was acknowledged, so nothing sent it again.
    assert len(records(d, "mqtt-in connected; subscriptions requested")) == 1
    assert not records(d, "mqtt-in eventloop error; backing off before next poll")
    assert d.stop() == 0


def test_a_retained_reading_handed_over_again_fires_no_trigger(run_daemon, tmp_path, source):
    """A trigger on s/a publishing to s/c: a reading published retained fires it once. Handed over
    again when a point added to the device makes it subscribe anew, it is the reading the gateway
    already had: shown again, firing nothing; the next one published fires the trigger again."""
    src = source()

    def seed(db):
        add_device(db, "m1", "mqtt", f"tcp://127.0.0.1:{src.port}", ["s/a", "s/c"], interval=200)

    gw = seeded(run_daemon, tmp_path / "data", seed)
    trigger = {"name": "relay", "device_id": "m1", "point_id": "s/a", "op": "publish_mqtt", "address": "s/c",
               "value": {"go": 1}, "cooldown_ms": 0}
    made = call(gw, "POST", "/api/control/data-triggers", trigger)
    assert made.status_code == 200, made.text
    relay = f"/api/control/data-triggers/{made.json()['id']}"
    wait_until(lambda: records(gw.daemon, ACKED), what="the device subscribed")
    seen = brokers.Subscriber(src.port, "s/#")

    def rows():
        """The history rows of s/a, as (value, quality)."""
        r = call(gw, "GET", "/api/devices/m1/history?point_id=s%2Fa&limit=10000")
        assert r.status_code == 200, r.text
        return [(row["value"], row["quality"]) for row in r.json()["points"] if row["kind"] == "push"]

    try:
        def probed():
            # The test's subscription may not be in place yet: a probe is sent again until it is seen.
            src.publish("s/probe", "0")
            return eventually(seen.snapshot, 2)

        wait_until(probed, what="the test's subscriber")
        fired = lambda: [json.loads(p) for t, p in seen.snapshot() if t == "s/c"]  # noqa: E731
        src.publish("s/a", "5", "-r")
        wait_until(lambda: fired() == [{"go": 1}], what="the trigger fired by the first reading")
        wait_until(lambda: len(rows()) == 1, what="the first reading stored")

        made = call(gw, "POST", "/api/points", {"device_id": "m1", "protocol": "mqtt", "point_id": "s/d"})
        assert made.status_code == 200, made.text
        # The broker hands the retained reading to the new subscription: it is shown again.
        wait_until(lambda: len(rows()) == 2, what="the retained reading handed over again")
        assert rows()[1] == rows()[0], rows()
        # What fires from here on writes another value, so a firing of the reading handed over shows.
        changed = call(gw, "PUT", relay, {**trigger, "value": {"go": 2}})
        assert changed.status_code == 200, changed.text
        src.publish("s/a", "6")
        wait_until(lambda: {"go": 2} in fired(), what="the trigger fired by the next reading")
        assert fired() == [{"go": 1}, {"go": 2}]
    finally:
        seen.close()
    assert gw.daemon.stop() == 0
