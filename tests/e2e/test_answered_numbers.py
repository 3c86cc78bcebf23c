"""Numbers an HTTP answer and an MQTT payload give at the edges of what a reading holds, through the
real daemon: an integer beyond 64 bits (as a number or as text) reads exactly where a float64 holds
it and is BAD where it would round, never a neighbouring number; a number past the float64 range
is BAD for its own point alone, from either source, and in a post script's `response.json()`."""

import json
import sqlite3
import subprocess
import sys

import pytest

import brokers
from brokers import accepts, eventually, wait_until
from conftest import free_port
from peers import add_http_device

BAD = "BAD"
# A value as the device writes it in its JSON, and what its point shows: the exact number, or BAD.
NUMBERS = [
    ("-9223372036854775808", -2**63),
    ("-9223372036854775809", BAD),
    ("18446744073709551616", 2**64),
    ("18446744073709551617", BAD),
    ("-18446744073709551616", -2**64),
    ("-18446744073709551617", BAD),
    ("100000000000000000000", 10**20),
    ("100000000000000000001", BAD),
    ("1" + "0" * 400, BAD),
    ('"18446744073709551617"', BAD),
    ('" -9223372036854775809 "', BAD),
    ('"18446744073709551616"', 2**64),
    ("1e400", BAD),
    ("-1E400", BAD),
    ("21.5", 21.5),
]
FINE = next(i for i, (text, _) in enumerate(NUMBERS) if text == "21.5")
HUGE = next(i for i, (text, _) in enumerate(NUMBERS) if text == "1e400")


class Subscriber(brokers.Subscriber):
    """The northbound JSON documents, point by point."""

    def latest(self):
        shown = {}
        for doc in self.docs():
            for p in doc["points"]:
                shown[(doc["device_id"], p["point_id"])] = BAD if p["quality"] == "BAD" else p.get("value")
        return shown


@pytest.fixture
def answer_server(tmp_path):
    """`python3 -m http.server` answering every NUMBERS value under its own member."""
    root = tmp_path / "www"
    root.mkdir()
    members = ", ".join(f'"n{i}": {text}' for i, (text, _) in enumerate(NUMBERS))
    (root / "answer.json").write_text("{" + members + "}")
    port = free_port()
    proc = subprocess.Popen([sys.executable, "-m", "http.server", str(port), "--bind", "127.0.0.1"],
                            cwd=root, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_until(lambda: accepts(port), 10, "http.server")
    yield f"http://127.0.0.1:{port}/answer.json"
    proc.kill()
    proc.wait(timeout=10)


def test_each_number_shows_exactly_or_bad_from_either_source(run_daemon, tmp_path, mosquitto, answer_server):
    broker = mosquitto().port
    d = run_daemon()
    d.wait_for("bootstrap: daemon running")
    assert d.stop() == 0
    topics = [f"plant/n{i}" for i in range(len(NUMBERS))]
    with sqlite3.connect(tmp_path / "data" / "brenvo.db") as db:
        outlets = [{"name": "js", "broker": f"mqtt://127.0.0.1:{broker}", "topic_prefix": "north",
                    "encoding": "json", "qos": 1}]
        db.execute("UPDATE config SET data=? WHERE section='outlets'", (json.dumps(outlets),))
        add_http_device(db, "http", answer_server, points=[f"$.n{i}" for i in range(len(NUMBERS))], interval=1000,
                        data_type=None)
        # A post script reads the same answer as JavaScript has it: 1e400 is Infinity, not a failed poll.
        script = f"var j = response.json(); points.set('$.n{FINE}', j.n{FINE} + (j.n{HUGE} === Infinity ? 1 : 0))"
        add_http_device(db, "scripted", answer_server, {"http_post_script": script}, points=[f"$.n{FINE}"],
                        interval=1000, data_type=None)
        db.execute("INSERT INTO devices(device_id, name, enabled, protocol, endpoint, poll_interval_ms, custom_json)"
                   " VALUES ('mqtt', 'mqtt', 1, 'mqtt', ?, 1000, ?)",
                   (f"tcp://127.0.0.1:{broker}", json.dumps({"json_path": "$.v"})))
        for topic in topics:
            db.execute("INSERT INTO points(device_id, point_id, protocol, address, frequency_ms)"
                       " VALUES ('mqtt', ?, 'mqtt', ?, 1000)", (topic, topic))
    for topic, (text, _) in zip(topics, NUMBERS):
        # Retained: the device reads it whenever it subscribes.
        subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(broker), "-q", "1", "-r", "-t", topic,
                        "-m", f'{{"v": {text}}}'], check=True, timeout=20)
    sub = Subscriber(broker, "north/#")
    try:
        d = run_daemon()
        d.wait_for("bootstrap: daemon running")
        want = {("scripted", f"$.n{FINE}"): NUMBERS[FINE][1] + 1}
        for i, (_, shown) in enumerate(NUMBERS):
            want[("http", f"$.n{i}")] = shown
            want[("mqtt", f"plant/n{i}")] = shown

        def wrong():
            latest = sub.latest()
            return {key: (latest.get(key, "nothing yet"), shown) for key, shown in want.items()
                    if key not in latest or latest[key] != shown}

        if not eventually(lambda: not wrong()):
            pytest.fail(f"shown as (got, want): {wrong()}")
        assert "poll failed" not in d.output()
        assert d.stop() == 0
    finally:
        sub.close()
