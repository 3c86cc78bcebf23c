"""The data plane in the real daemon with simulated points (no device needed): history rows in
telemetry.db with a sequence that resumes after a restart, and the outlet lanes through a real
mosquitto (one JSON payload per device and cycle, one protobuf payload per cycle)."""

import json
import sqlite3
import struct
import subprocess
import time

import pytest

from brokers import Subscriber, eventually, wait_until
from conftest import records

JSON_LOGS = {"BRENVO_LOG_JSON": "1"}
PRIMED = "dataplane: telemetry seq primed from store MAX(seq) (restart resume)"


def first_start(run_daemon):
    d = run_daemon()
    d.wait_for("bootstrap: daemon running")
    assert d.stop() == 0


def add_device(db, device, custom=None):
    db.execute(
        "INSERT INTO devices(device_id, name, enabled, protocol, endpoint, poll_interval_ms, custom_json)"
        " VALUES (?, ?, 1, 'modbus-tcp', '127.0.0.1:1', 200, ?)",
        (device, device.upper(), json.dumps(custom or {})),
    )


def add_point(db, device, point, *, push=1, unit=None, mode="ramp"):
    db.execute(
        "INSERT INTO points(device_id, point_id, protocol, address, frequency_ms, push_enabled, unit,"
        " point_type, formula, sim_enabled, sim_mode, sim_min, sim_max, sim_dec)"
        " VALUES (?, ?, 'modbus-tcp', 'sim', 200, ?, ?, ?, ?, ?, ?, 0, 100, 2)",
        (device, point, push, unit, "physical", None, 1, mode),
    )


def history(data):
    path = data / "telemetry.db"
    if not path.exists():
        return []
    with sqlite3.connect(path) as conn:
        try:
            return conn.execute(
                "SELECT seq, device_id, point_key, ts_ns, quality FROM telemetry ORDER BY seq").fetchall()
        except sqlite3.OperationalError:
            return []


def test_history_rows_and_their_sequence_resume_after_a_restart(run_daemon, tmp_path):
    data = tmp_path / "data"
    first_start(run_daemon)
    with sqlite3.connect(data / "brenvo.db") as db:
        add_device(db, "sim-1")
        add_point(db, "sim-1", "temp", unit="°C")
        add_point(db, "sim-1", "quiet", push=0, mode="fixed")
        add_point(db, "sim-1", "level", mode="random")

    d = run_daemon(env=JSON_LOGS)
    d.wait_for("bootstrap: daemon running")
    rows = wait_until(lambda: (r := history(data)) and len({k for _, _, k, _, _ in r}) == 3 and len(r) >= 9 and r,
                      what="history rows of all three points")
    assert d.stop() == 0
    rows = history(data)
    seqs = [r[0] for r in rows]
    assert seqs == list(range(1, len(rows) + 1))
    assert {r[1] for r in rows} == {"sim-1"}
    # A physical point's raw value equals its value: one row per point and cycle, no "#raw" rows.
    assert {r[2] for r in rows} == {"temp", "quiet", "level"}
    assert {r[4] for r in rows} == {"GOOD"}
    # Every cycle stamps its rows with one time.
    by_ts = {}
    for _, _, key, ts, _ in rows:
        by_ts.setdefault(ts, []).append(key)
    assert all(sorted(keys) == ["level", "quiet", "temp"] for keys in by_ts.values())
    assert all(ts > 1_600_000_000 * 10**9 for ts in by_ts)  # nanoseconds
    last = seqs[-1]

    again = run_daemon(env=JSON_LOGS)
    again.wait_for(PRIMED)
    [primed] = records(again, PRIMED)
    assert primed["fields"]["base_seq"] == last
    wait_until(lambda: len(history(data)) >= last + 6, what="rows after the restart")
    assert again.stop() == 0
    seqs = [r[0] for r in history(data)]
    assert seqs == list(range(1, len(seqs) + 1))


# ---- outlets ----------------------------------------------------------------------------------


@pytest.fixture
def broker(mosquitto):
    """An anonymous mosquitto on a free port."""
    return mosquitto().port


def decode_raw(payload):
    out = subprocess.run(["protoc", "--decode_raw"], input=payload, capture_output=True, check=True)
    return out.stdout.decode()


def configure_outlets(data, port):
    url = f"mqtt://127.0.0.1:{port}"
    outlets = [
        {"name": "js", "broker": url, "topic_prefix": "dp/js", "encoding": "json", "qos": 1},
        {"name": "pb", "broker": url, "topic_prefix": "dp/pb", "encoding": "protobuf", "qos": 1},
        {"name": "only-b", "broker": url, "topic_prefix": "dp/ob", "encoding": "json", "qos": 1,
         "device_filter": "selected", "device_ids": ["sim-b"]},
    ]
    with sqlite3.connect(data / "brenvo.db") as db:
        db.execute("UPDATE config SET data=? WHERE section='outlets'", (json.dumps(outlets),))
        add_device(db, "sim-a", custom={"site": "north-hall", "api_token": "tok-5e3a",
                                        "http_pre_script": "login('scr-7c1');"})
        add_device(db, "sim-b")
        for dev in ("sim-a", "sim-b"):
            add_point(db, dev, "level", unit="m")
            add_point(db, dev, "internal", push=0, mode="fixed")


def by_lane(messages, prefix):
    return [(int(t.rsplit("/", 1)[1]), p) for t, p in messages if t.startswith(prefix + "/")]


def test_outlet_lanes_publish_per_device_json_and_per_cycle_protobuf(run_daemon, tmp_path, broker):
    data = tmp_path / "data"
    first_start(run_daemon)
    configure_outlets(data, broker)
    sub = Subscriber(broker, "dp/#")
    try:
        time.sleep(0)  # the subscription is made before the daemon starts publishing (below)
        wait_until(lambda: sub.proc.poll() is None, 5, "mosquitto_sub")
        d = run_daemon(env=JSON_LOGS)
        d.wait_for("bootstrap: daemon running")
        wait_until(lambda: len(by_lane(sub.snapshot(), "dp/pb")) >= 4 and len(by_lane(sub.snapshot(), "dp/ob")) >= 2,
                   what="payloads on every lane")
        assert d.stop() == 0
        msgs = sub.snapshot()

        js = by_lane(msgs, "dp/js")
        seqs = [s for s, _ in js]
        assert seqs[:len(seqs)] == list(range(seqs[0], seqs[0] + len(seqs)))
        docs = [json.loads(p) for _, p in js]
        for doc in docs:
            assert doc["device_id"] in ("sim-a", "sim-b")
            assert [p["point_id"] for p in doc["points"]] == ["level"]  # push-disabled point left out
            assert doc["points"][0]["unit"] == "m" and doc["points"][0]["quality"] == "GOOD"
            assert int(doc["ts"]) > 1_600_000_000_000  # milliseconds as text
        a = [doc for doc in docs if doc["device_id"] == "sim-a"]
        assert a and a[0]["site"] == "north-hall" and "api_token" not in a[0] and "http_pre_script" not in a[0]
        # Neither secrets nor scripts, where a device logs in, travel in any payload.
        assert not any("tok-5e3a" in p.decode("utf-8", "replace") or "scr-7c1" in p.decode("utf-8", "replace")
                       for _, p in msgs)

        pb = by_lane(msgs, "dp/pb")
        assert [s for s, _ in pb] == list(range(pb[0][0], pb[0][0] + len(pb)))
        for _, payload in pb:
            text = decode_raw(payload)
            # One device per cycle (each device is its own poll group): one point, the pushed one.
            assert text.count('2: "level"') == 1 and "internal" not in text, text
            assert "tok-5e3a" not in text and "scr-7c1" not in text

        ob = by_lane(msgs, "dp/ob")
        assert ob and all(json.loads(p)["device_id"] == "sim-b" for _, p in ob)

        # The push-disabled points are still in the history.
        keys = {(r[1], r[2]) for r in history(data)}
        assert {("sim-a", "internal"), ("sim-b", "internal"), ("sim-a", "level")} <= keys

        # An outlet's numbers go on with the next process: after a clean stop right after the last
        # one. The first payloads seen after the restart may be the first run's: batches its stop
        # handed to the offline queue, replayed under their own numbers, or ones still on their
        # way through the broker at the snapshot.
        before = len(msgs)
        last = {lane: max(s for s, _ in by_lane(msgs, lane)) for lane in ("dp/pb", "dp/js")}
        d2 = run_daemon(env=JSON_LOGS)
        d2.wait_for("bootstrap: daemon running")

        def went_on():
            after = sub.snapshot()[before:]
            return all(any(s > last[lane] + 4 for s, _ in by_lane(after, lane)) for lane in last)

        wait_until(went_on, what="the new process's batches on both lanes")
        assert d2.stop() == 0
        for lane in last:
            numbers = sorted({s for s, _ in by_lane(sub.snapshot(), lane)})
            assert numbers == list(range(1, len(numbers) + 1)), (lane, numbers)
    finally:
        sub.close()


F32 = struct.unpack("<f", struct.pack("<f", 229.8))[0]
# Numbers the gateway makes, shown in the point's data_type (None: none given) or BAD: simulated
# points fixed at a number, derived points computing one.
SIMULATED = [("s-none", None, 229.8, 229.8), ("s-f32", "float32", 229.8, F32), ("s-i16", "int16", 229.8, 230),
             ("s-big", "int16", 70000, "BAD"), ("s-bool", "bool", 229.8, "BAD"), ("s-on", "bool", 1, 1)]
DERIVED = [("d-none", None, "[s-none] * 2", 459.6), ("d-i32", "int32", "[s-none] * 2", 460),
           ("d-big", "int16", "[s-none] * 1000", "BAD"), ("d-bool", "bool", "[s-none]", "BAD"),
           ("d-flag", "bool", "[s-none] > 100", 1)]


def test_simulated_and_derived_numbers_are_shown_in_the_points_data_type(run_daemon, tmp_path, broker):
    data = tmp_path / "data"
    first_start(run_daemon)
    with sqlite3.connect(data / "brenvo.db") as db:
        outlets = [{"name": "js", "broker": f"mqtt://127.0.0.1:{broker}", "topic_prefix": "dp", "encoding": "json",
                    "qos": 1}]
        db.execute("UPDATE config SET data=? WHERE section='outlets'", (json.dumps(outlets),))
        add_device(db, "gen")
        for point, data_type, number, _ in SIMULATED:
            db.execute(
                "INSERT INTO points(device_id, point_id, protocol, address, frequency_ms, data_type, sim_enabled,"
                " sim_mode, sim_min, sim_max, sim_dec) VALUES ('gen', ?, 'modbus-tcp', 'sim', 200, ?, 1, 'fixed', ?,"
                " ?, 2)", (point, data_type, number, number))
        for point, data_type, formula, _ in DERIVED:
            db.execute(
                "INSERT INTO points(device_id, point_id, protocol, address, frequency_ms, data_type, point_type,"
                " formula) VALUES ('gen', ?, 'modbus-tcp', ?, 200, ?, 'derived', ?)",
                (point, point, data_type, formula))
    sub = Subscriber(broker, "dp/#")
    try:
        d = run_daemon(env=JSON_LOGS)
        d.wait_for("bootstrap: daemon running")
        want = {(point, shown) for point, _, _, shown in SIMULATED + DERIVED}

        def shown():
            return {(p["point_id"], "BAD" if p["quality"] == "BAD" else p.get("value"))
                    for doc in sub.docs() for p in doc["points"]}

        if not eventually(lambda: want <= shown()):
            pytest.fail(f"not every number in its point's type: missing {sorted(want - shown(), key=str)}")
        assert d.stop() == 0
    finally:
        sub.close()


def test_an_alarm_rule_that_does_not_compile_is_skipped_with_its_reason(run_daemon, tmp_path):
    data = tmp_path / "data"
    first_start(run_daemon)
    alarms = {"enabled": True, "rules": [
        {"id": "vague", "name": "Vague", "condition": "[temp] is hot", "enabled": True},
        {"id": "hot", "name": "Hot", "condition": "[temp] > 50", "enabled": True},
    ]}
    with sqlite3.connect(data / "brenvo.db") as db:
        db.execute("INSERT OR REPLACE INTO config(section, data) VALUES ('alarms', ?)", (json.dumps(alarms),))
        add_device(db, "sim-1")
        add_point(db, "sim-1", "temp")

    d = run_daemon(env=JSON_LOGS)
    d.wait_for("bootstrap: daemon running")
    wait_until(lambda: len(history(data)) >= 3, what="cycles with the alarm stage")
    assert d.stop() == 0
    [skipped] = records(d, "alarm: rule skipped by the engine")
    assert skipped["level"] == "WARN" and skipped["target"] == "daemon::alarm"
    assert '"vague"' in skipped["fields"]["error"], skipped
    assert "has no comparison operator" in skipped["fields"]["error"], skipped
