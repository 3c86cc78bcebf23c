"""Derived points whose inputs are gone, in the real daemon: plc1's points read plc2's plain 40001
(direct), plc2's 40003 scaled by its own formula (sum, with a major alert on it) and the sum again
with plc1's own 40001 (chain). Whatever takes plc2's values away - its peer stopped, a restart
while it is down, a configuration change while it is silent, the device disabled - reports the
three BAD at the broker, on the live stream and in the history (with the value computed from
plc2's last values while they are known, as a change keeps them, with no value when they are not,
as after a restart), once per change, and the alert is not resolved (alerts are kept in memory:
after a restart there is none, and a BAD value opens none). A change elsewhere leaves a formula
reading a device that publishes only now and then (an MQTT source) as it was; one whose publisher
stays silent after a restart is reported BAD once. The points of a device not heard from since the
start, or disabled, are BAD on the live stream."""

import json
import time

import pytest

from brokers import eventually
from conftest import free_port, records
from test_acquisition_faults import ModbusPeer as ModbusProcess
from test_codec_registers import ModbusPeer, RecordingBlock
from test_forwarders_api import simulated_device
from test_mqtt_source import ACKED, Broker, Subscriber
from test_streams import SseClient
from test_write_api import admin, call  # noqa: F401  (admin is a fixture)

DERIVED = ("direct", "sum", "chain")
INTERVAL_MS = 300


def wait_until(cond, what, state=lambda: "", timeout=60):
    value = eventually(cond, timeout)
    if not value:
        pytest.fail(f"timed out waiting for {what}: {state()}")
    return value


def setup_plant(gw, h, broker, plc1, plc2):
    r = call(gw, "POST", "/api/forwarders", h, {"name": "north", "target": f"mqtt://127.0.0.1:{broker}",
                                                "topic_prefix": "north", "encoding": "json", "qos": "1"})
    assert r.status_code == 201, r.text
    for device, peer in (("plc2", plc2), ("plc1", plc1)):
        endpoint = f"127.0.0.1:{peer.port}"
        r = call(gw, "POST", "/api/devices", h, {"id": device, "protocol": "modbus-tcp", "endpoint": endpoint,
                                                  "poll_interval_ms": INTERVAL_MS})
        assert r.status_code == 200, r.text
    # The peer process serves 0x1234 at 40001 and 2 at 40003.
    for device, point in (("plc2", {"point_id": "40001"}),
                          ("plc2", {"point_id": "40003", "formula": "[40003] / 10"}),
                          ("plc1", {"point_id": "40001"}),
                          ("plc1", {"point_id": "direct", "point_type": "derived",
                                    "formula": "[40001] + [plc2/40001]"}),
                          ("plc1", {"point_id": "sum", "point_type": "derived", "formula": "[40001] + [plc2/40003]"}),
                          ("plc1", {"point_id": "chain", "point_type": "derived", "formula": "[sum] + [40001]"})):
        # The registers are uint16; a derived point names no type, so its result keeps its fraction.
        typed = {} if point.get("point_type") == "derived" else {"data_type": "uint16"}
        r = call(gw, "POST", "/api/points", h, {"device_id": device, "protocol": "modbus-tcp", **typed,
                                                 "frequency_ms": INTERVAL_MS, **point})
        assert r.status_code == 200, r.text
    r = call(gw, "PUT", "/api/alerts/rules", h, {"rules": [
        {"id": "high", "target": "plc1", "condition": "[sum] > 3", "level": "major"}]})
    assert r.status_code == 200, r.text


def published(sub, point, device="plc1"):
    """(value, quality) of each of the device's `point` at the broker, oldest first; None: no value ("NaN")."""
    return [(None if value == "NaN" else value, quality) for d, p, value, quality in sub.points()
            if (d, p) == (device, point)]


def telemetry(stream):
    """The live stream's telemetry frames so far, oldest first."""
    with stream.cond:
        items = list(stream.items)
    return [json.loads(item["data"]) for item in items if item.get("type") == "telemetry"]


def streamed(stream, point, device="plc1"):
    """(value, quality) of each of the device's `point` on the live stream, oldest first."""
    return [(p["value"], p["quality"]) for batch in telemetry(stream) for p in batch["points"]
            if (p["device_id"], p["point_id"]) == (device, point)]


def stored(gw, h, point, device="plc1"):
    """(value, quality) of each history row of the device's `point`, oldest first."""
    r = call(gw, "GET", f"/api/devices/{device}/history?point_id={point}&limit=10000", h)
    assert r.status_code == 200, r.text
    return [(None if row["value"] == "null" else float(row["value"]), row["quality"])
            for row in r.json()["points"] if row["kind"] == "push"]


def alerts(gw, h):
    return {a["id"]: a["state"] for a in call(gw, "GET", "/api/alerts", h).json()["items"]}


# What takes plc2's values away; each returns the gateway and headers to go on with.
def stop_peer(admin, gw, h, plc2):  # noqa: F811
    plc2.kill()
    return gw, h


def restart_while_down(admin, gw, h, plc2):  # noqa: F811
    gw.stop()
    plc2.kill()
    return admin(fresh=False)


def change_while_silent(admin, gw, h, plc2):  # noqa: F811
    # plc2 takes connections and never answers; the change comes before its poll gives up.
    plc2.pause()
    r = call(gw, "POST", "/api/points", h, {"device_id": "plc1", "point_id": "40002", "protocol": "modbus-tcp",
                                             "frequency_ms": INTERVAL_MS})
    assert r.status_code == 200, r.text
    return gw, h


def disable(admin, gw, h, plc2):  # noqa: F811
    r = call(gw, "PUT", "/api/devices/plc2", h, {"enabled": False})
    assert r.status_code == 200, r.text
    return gw, h


# (event, whether plc2's last values are still known (the value is then computed from them), the
# alert's state after the event)
CASES = {
    "peer stopped": (stop_peer, True, "open"),
    "restart while plc2 is down": (restart_while_down, False, None),
    "change while plc2 is silent": (change_while_silent, True, "open"),
    "plc2 disabled": (disable, True, "open"),
}


@pytest.mark.parametrize("case", list(CASES))
def test_a_derived_point_without_fresh_inputs_is_bad_everywhere_once(admin, mosquitto, case):  # noqa: F811
    event, held, alert = CASES[case]
    broker = mosquitto().port
    sub = Subscriber(broker, "north/#")
    block = RecordingBlock([5, 0, 0, 0])
    plc1, plc2 = ModbusPeer(block), ModbusProcess()
    stream = None
    try:
        gw, h = admin()
        setup_plant(gw, h, broker, plc1, plc2)
        good = {"direct": 4665.0, "sum": 5.2, "chain": 10.2}
        wait_until(lambda: all(published(sub, p)[-1:] == [(pytest.approx(v), "GOOD")] for p, v in good.items()),
                   "the derived points GOOD at the broker", lambda: {p: published(sub, p)[-2:] for p in DERIVED})
        wait_until(lambda: alerts(gw, h).get("high|plc1|sum") == "open", "the alert on sum",
                   lambda: alerts(gw, h))

        gw, h = event(admin, gw, h, plc2)
        token = h["Authorization"].split()[1]
        stream = SseClient(gw.url(f"/api/stream?token={token}"))
        wait_until(lambda: streamed(stream, "40001"), "plc1 on the live stream")
        # A new reading of plc1 while plc2 is gone: computed again (so also after the stream joined
        # a restarted daemon), still BAD.
        block.setValues(0, [6])
        computed = {"direct": 4666.0, "sum": 6.2, "chain": 12.2}
        want = {p: (pytest.approx(v) if held else None, "BAD") for p, v in computed.items()}

        def bad_everywhere():
            return all(published(sub, p)[-1:] == [want[p]] and streamed(stream, p)[-1:] == [want[p]]
                       and stored(gw, h, p)[-1:] == [want[p]] for p in DERIVED)

        wait_until(bad_everywhere, "the derived points BAD at the broker, on the stream and in the history",
                   lambda: {p: (published(sub, p)[-2:], streamed(stream, p)[-2:], stored(gw, h, p)[-2:])
                            for p in DERIVED})
        # One message per change: nothing more while plc1's reading and plc2's absence stay. plc1's
        # cycles reach the broker and the history in order: once later ones are there, so is
        # everything before them.
        def more_cycles(n):
            cycles = (len(published(sub, "40001")), len(stored(gw, h, "40001")))
            wait_until(lambda: len(published(sub, "40001")) >= cycles[0] + n
                       and len(stored(gw, h, "40001")) >= cycles[1] + n, f"{n} more cycles of plc1")

        more_cycles(2)
        before = {p: (len(published(sub, p)), len(stored(gw, h, p))) for p in DERIVED}
        more_cycles(5)
        assert {p: (len(published(sub, p)), len(stored(gw, h, p))) for p in DERIVED} == before
        assert alerts(gw, h).get("high|plc1|sum") == alert
        gw.stop()
    finally:
        if stream is not None:
            stream.close()
        sub.close()
        plc1.close()
        plc2.kill()


def mqtt_plant(gw, h, broker):
    """The outlet on `broker`, and m1, an MQTT source on it, whose t1 twice reads."""
    r = call(gw, "POST", "/api/forwarders", h, {"name": "north", "target": f"mqtt://127.0.0.1:{broker.port}",
                                                "topic_prefix": "north", "encoding": "json", "qos": "1"})
    assert r.status_code == 201, r.text
    r = call(gw, "POST", "/api/devices", h, {"id": "m1", "protocol": "mqtt",
                                              "endpoint": f"tcp://127.0.0.1:{broker.port}",
                                              "poll_interval_ms": INTERVAL_MS, "custom": {"json_path": "$.v"}})
    assert r.status_code == 200, r.text
    for point in ({"point_id": "t1"}, {"point_id": "twice", "point_type": "derived", "formula": "[t1] * 2"}):
        r = call(gw, "POST", "/api/points", h, {"device_id": "m1", "protocol": "mqtt", **point})
        assert r.status_code == 200, r.text


def polled_since(gw, h, device, ms):
    last = call(gw, "GET", f"/api/devices/{device}", h).json()["last_sample_at"]
    return last != "" and int(last) > ms


def test_a_change_elsewhere_leaves_a_formula_on_a_quiet_mqtt_source_as_it_was(admin, tmp_path):  # noqa: F811
    """m1 publishes its value now and then (an MQTT source) and twice reads it. Once twice is GOOD,
    a configuration write elsewhere (a new point of another device) leaves it so while m1 publishes
    nothing new: never BAD at the broker nor on the live stream, and m1's next message computes it
    again."""
    broker = Broker(tmp_path / "broker")
    sub = Subscriber(broker.port, "north/#")
    stream = None
    try:
        gw, h = admin()
        mqtt_plant(gw, h, broker)
        simulated_device(gw, h)  # sim-a: its cycles keep the live stream going
        wait_until(lambda: records(gw.daemon, ACKED), "m1 subscribed")
        broker.publish("t1", '{"v":21}')
        wait_until(lambda: published(sub, "twice", "m1")[-1:] == [(42.0, "GOOD")], "twice GOOD at the broker",
                   lambda: published(sub, "twice", "m1"))
        # What came before is not judged here: m1's first polls may find it not connected yet, a BAD it
        # deserves.
        seen = len(published(sub, "twice", "m1"))
        token = h["Authorization"].split()[1]
        stream = SseClient(gw.url(f"/api/stream?token={token}"))
        wait_until(lambda: telemetry(stream), "the live stream joined")

        r = call(gw, "POST", "/api/points", h, {"device_id": "sim-a", "point_id": "half", "protocol": "modbus-tcp",
                                                 "point_type": "derived", "formula": "[40001] / 2"})
        assert r.status_code == 200, r.text
        # Several of m1's polls after the write, each finding nothing new.
        written = time.time() * 1000
        wait_until(lambda: polled_since(gw, h, "m1", written + 4 * INTERVAL_MS), "m1 polled after the write")
        broker.publish("t1", '{"v":22}')
        wait_until(lambda: published(sub, "twice", "m1")[-1:] == [(44.0, "GOOD")]
                   and streamed(stream, "twice", "m1")[-1:] == [(44.0, "GOOD")], "m1's next message computed",
                   lambda: (published(sub, "twice", "m1")[seen:], streamed(stream, "twice", "m1")))
        assert published(sub, "twice", "m1")[seen:] == [(44.0, "GOOD")]
        assert streamed(stream, "twice", "m1") == [(44.0, "GOOD")]
        gw.stop()
    finally:
        if stream is not None:
            stream.close()
        sub.close()
        broker.kill()


def test_a_formula_on_an_mqtt_source_silent_since_a_start_is_bad_once(admin, tmp_path):  # noqa: F811
    """twice reads m1's t1 (an MQTT source) and is 42 GOOD. After a restart m1's publisher stays
    silent: twice is reported BAD with no value, once, at the broker and in the history (whose newest
    row would otherwise stay the GOOD one from before), and a configuration write elsewhere does not
    report it again."""
    broker = Broker(tmp_path / "broker")
    sub = Subscriber(broker.port, "north/#")
    try:
        gw, h = admin()
        mqtt_plant(gw, h, broker)
        wait_until(lambda: records(gw.daemon, ACKED), "m1 subscribed")
        broker.publish("t1", '{"v":21}')
        wait_until(lambda: stored(gw, h, "twice", "m1")[-1:] == [(42.0, "GOOD")]
                   and published(sub, "twice", "m1")[-1:] == [(42.0, "GOOD")],
                   "twice GOOD in the history and at the broker",
                   lambda: (stored(gw, h, "twice", "m1"), published(sub, "twice", "m1")))
        rows, seen = len(stored(gw, h, "twice", "m1")), len(published(sub, "twice", "m1"))
        gw.stop()

        gw, h = admin(fresh=False)
        since_start = lambda: (stored(gw, h, "twice", "m1")[rows:], published(sub, "twice", "m1")[seen:])  # noqa: E731
        wait_until(lambda: since_start() == ([(None, "BAD")], [(None, "BAD")]),
                   "twice BAD without a value in the history and at the broker", since_start)
        simulated_device(gw, h)
        written = time.time() * 1000
        wait_until(lambda: polled_since(gw, h, "m1", written + 4 * INTERVAL_MS), "m1 polled after the write")
        assert since_start() == ([(None, "BAD")], [(None, "BAD")])
        gw.stop()
    finally:
        sub.close()
        broker.kill()


def test_points_of_a_device_not_heard_since_the_start_or_disabled_are_bad_on_the_live_stream(admin):  # noqa: F811
    """dead's endpoint takes no connection and off is disabled: neither has brought a value since the
    start, and both have their points marked BAD without a value on the live stream at each of their
    polls or ticks, as a device that stops answering has its last ones."""
    gw, h = admin()
    stream = None
    try:
        for device, enabled in (("dead", True), ("off", False)):
            r = call(gw, "POST", "/api/devices", h, {"id": device, "protocol": "modbus-tcp",
                                                      "endpoint": f"127.0.0.1:{free_port()}",
                                                      "poll_interval_ms": INTERVAL_MS, "enabled": enabled})
            assert r.status_code == 200, r.text
            for point in ({"point_id": "40001", "unit": "bar"}, {"point_id": "40002"}):
                r = call(gw, "POST", "/api/points", h, {"device_id": device, "protocol": "modbus-tcp",
                                                         "data_type": "uint16", **point})
                assert r.status_code == 200, r.text
        token = h["Authorization"].split()[1]
        stream = SseClient(gw.url(f"/api/stream?token={token}"))

        def marks(device):
            return [[(p["point_id"], p["value"], p["unit"], p["quality"]) for p in batch["points"]]
                    for batch in telemetry(stream) if {p["device_id"] for p in batch["points"]} == {device}]

        want = [("40001", None, "bar", "BAD"), ("40002", None, "", "BAD")]
        for device in ("dead", "off"):
            wait_until(lambda: marks(device)[-2:] == [want, want], f"{device}'s points BAD, again and again",
                       lambda: marks(device)[-2:])
        gw.stop()
    finally:
        if stream is not None:
            stream.close()
