"""HTTP devices in the real daemon: values from `python3 -m http.server` reach a northbound
mosquitto (and a write, which it answers with 501, fails with the status), the exact request bytes (Basic, Bearer, PUT) reach the project's own HTTP peer, and each
fault of a device (chunked body, status 999, short body, silence, closed port) ends its poll with
the exact text while the other devices keep polling."""

import json
import sqlite3
import struct
import subprocess
import sys
from pathlib import Path

import pytest

import brokers
from brokers import accepts, eventually, wait_until
from conftest import free_port, log_records
from peers import add_http_device

PEERS = Path(__file__).resolve().parents[1] / "peers"
DOC = {"data": {"temperature": 21.5}, "items": [{"value": " 7 "}]}
METER = {"phase": [230.1, 229.8, 231.0], "energy": "229.8", "big": 70000, "on": 1}


def first_start(run_daemon):
    d = run_daemon()
    d.wait_for("bootstrap: daemon running")
    assert d.stop() == 0


@pytest.fixture
def broker(mosquitto):
    """An anonymous mosquitto on a free port."""
    return mosquitto().port


class Subscriber(brokers.Subscriber):
    """The northbound JSON documents, point by point."""

    def points(self):
        return [(d["device_id"], p["point_id"], p.get("value"), p["quality"]) for d in self.docs() for p in d["points"]]


@pytest.fixture
def http_server(tmp_path):
    """`python3 -m http.server` serving data.json."""
    root = tmp_path / "www"
    root.mkdir()
    (root / "data.json").write_text(json.dumps(DOC))
    (root / "meter.json").write_text(json.dumps(METER))
    port = free_port()
    proc = subprocess.Popen([sys.executable, "-m", "http.server", str(port), "--bind", "127.0.0.1"],
                            cwd=root, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_until(lambda: accepts(port), 10, "http.server")
    yield port
    proc.kill()
    proc.wait(timeout=10)


@pytest.fixture
def device_peer(tmp_path):
    """The project's HTTP device peer; yields (port, a function returning the recorded requests)."""
    log = tmp_path / "requests.jsonl"
    log.touch()
    proc = subprocess.Popen([sys.executable, str(PEERS / "http_device.py"), "--log", str(log)],
                            stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    assert line.startswith("LISTENING "), line
    port = int(line.split()[1])

    def requests():
        return [json.loads(r) for r in log.read_text().splitlines() if r.strip()]

    yield port, requests
    proc.kill()
    proc.wait(timeout=10)


def test_http_server_values_reach_the_broker(run_daemon, tmp_path, http_server, broker):
    data = tmp_path / "data"
    first_start(run_daemon)
    with sqlite3.connect(data / "brenvo.db") as db:
        outlets = [{"name": "js", "broker": f"mqtt://127.0.0.1:{broker}", "topic_prefix": "hs",
                    "encoding": "json", "qos": 1}]
        db.execute("UPDATE config SET data=? WHERE section='outlets'", (json.dumps(outlets),))
        # A poll ends at its interval, and the trigger's write holds the device's connection while
        # it runs: leave a loaded machine room for both in one interval.
        add_http_device(db, "web", f"http://127.0.0.1:{http_server}/data.json",
                        points=("$.data.temperature", "$.items[0].value"), interval=2000)
        # A data trigger writes to the device once: http.server answers a POST with 501.
        db.execute(
            "INSERT INTO control_data_trigger (id, name, enabled, device_id, point_id, op, address, value,"
            " cooldown_ms, created_at_ns, updated_at_ns) VALUES ('cdt-web', 'setpoint', 1, 'web',"
            " '$.data.temperature', 'write_value', '$.data.temperature', '22.5', 3600000, 1, 1)")
    sub = Subscriber(broker, "hs/#")
    try:
        d = run_daemon()
        d.wait_for("bootstrap: daemon running")
        want = {("web", "$.data.temperature", 21.5, "GOOD"), ("web", "$.items[0].value", 7.0, "GOOD")}
        wait_until(lambda: want <= set(sub.points()), what="21.5 and 7 GOOD at the broker")
        assert "poll failed" not in d.output()

        def failed_batch():
            with sqlite3.connect(data / "brenvo.db") as db:
                return db.execute("SELECT status, detail FROM control_batch WHERE status != 'claimed'").fetchall()

        [(status, detail)] = wait_until(failed_batch, what="the refused write")
        assert status == "delivery_failed"
        assert detail.endswith("ProtocolError: http write failed: status 501"), detail
        assert d.stop() == 0
    finally:
        sub.close()


BAD = "BAD"
F32 = struct.unpack("<f", struct.pack("<f", 229.8))[0]
METER_PATHS = ("$.phase[1]", "$.energy", "$.big", "$.on")
# The meter read by one device per point data_type (None: none given): each field as the broker
# shows it, the number the meter gave in the point's type, or BAD. Never the bits of the float64
# the driver hands over read as the type (16492, 1080867225, 3.6988).
SHOWN = {
    None: (229.8, 229.8, 70000, 1),
    "float64": (229.8, 229.8, 70000, 1),
    "float32": (F32, F32, 70000, 1),
    "int32": (230, 230, 70000, 1),
    "int16": (230, 230, BAD, 1),
    "uint16": (230, 230, BAD, 1),
    "bool": (BAD, BAD, BAD, 1),
}


def test_an_answered_number_is_shown_in_the_points_data_type(run_daemon, tmp_path, http_server, broker):
    data = tmp_path / "data"
    first_start(run_daemon)
    url = f"http://127.0.0.1:{http_server}/meter.json"
    with sqlite3.connect(data / "brenvo.db") as db:
        outlets = [{"name": "js", "broker": f"mqtt://127.0.0.1:{broker}", "topic_prefix": "hs",
                    "encoding": "json", "qos": 1}]
        db.execute("UPDATE config SET data=? WHERE section='outlets'", (json.dumps(outlets),))
        for data_type in SHOWN:
            add_http_device(db, f"m-{data_type}", url, points=METER_PATHS, interval=1000, data_type=data_type)
        # A post script's number goes the same way.
        add_http_device(db, "scripted", url, {"http_post_script": "points.set('$.phase[1]', 70000)"},
                        points=("$.phase[1]", "$.energy"), interval=1000, data_type="int16")
    sub = Subscriber(broker, "hs/#")
    try:
        d = run_daemon(env={"BRENVO_LOG_JSON": "1"})
        d.wait_for("bootstrap: daemon running")
        want = {(f"m-{t}", path, shown) for t, row in SHOWN.items() for path, shown in zip(METER_PATHS, row)}
        want |= {("scripted", "$.phase[1]", BAD), ("scripted", "$.energy", 230)}

        def shown():
            latest = {(dev, path): (BAD if quality == "BAD" else value)
                      for dev, path, value, quality in sub.points() if quality in ("GOOD", "BAD")}
            return {(dev, path, value) for (dev, path), value in latest.items()}

        if not eventually(lambda: want <= shown()):
            pytest.fail(f"not every field in its point's type: missing {sorted(want - shown(), key=str)}")
        told = [r for r in log_records(d) if r["level"] == "WARN" and r.get("fields", {}).get("group") == "m-int16"]
        assert [r["fields"]["error"] for r in told] == [
            "ProtocolError: the value 70000 does not fit the point's data_type Int16 (-32768 to 32767)"], told
        assert "poll failed" not in d.output()
        assert d.stop() == 0
    finally:
        sub.close()


def test_request_bytes_carry_the_device_settings(run_daemon, tmp_path, device_peer):
    port, requests = device_peer
    data = tmp_path / "data"
    first_start(run_daemon)
    with sqlite3.connect(data / "brenvo.db") as db:
        add_http_device(db, "basic", f"http://127.0.0.1:{port}/doc?dev=basic",
                        {"auth": "basic", "token": "dXNlcjpwYXNz", "header": "X-Site: north ;; junk; X-Line:2"})
        add_http_device(db, "bearer", f"http://127.0.0.1:{port}/doc?dev=bearer", {"token": "t0k"})
        add_http_device(db, "put", f" http://127.0.0.1:{port}/doc?dev=put ", {"http_method": "put"})
    d = run_daemon()
    d.wait_for("bootstrap: daemon running")

    def by_device():
        out = {}
        for r in requests():
            out.setdefault(r["path"].split("dev=")[-1], r["raw"])
        return out if len(out) == 3 else None

    raw = wait_until(by_device, what="a request of every device")
    head = f"Host: 127.0.0.1:{port}\r\nAccept: application/json\r\nConnection: close\r\n"
    assert raw["basic"] == (f"GET /doc?dev=basic HTTP/1.1\r\n{head}X-Site: north\r\nX-Line: 2\r\n"
                            "Authorization: Basic dXNlcjpwYXNz\r\n\r\n")
    assert raw["bearer"] == f"GET /doc?dev=bearer HTTP/1.1\r\n{head}Authorization: Bearer t0k\r\n\r\n"
    assert raw["put"] == f"PUT /doc?dev=put HTTP/1.1\r\n{head}\r\n"
    assert d.stop() == 0


def test_each_device_fault_ends_its_poll_with_its_text(run_daemon, tmp_path, device_peer):
    port, requests = device_peer
    data = tmp_path / "data"
    closed = free_port()
    first_start(run_daemon)
    with sqlite3.connect(data / "brenvo.db") as db:
        add_http_device(db, "chunked", f"http://127.0.0.1:{port}/chunked",
                        points=("$.data.temperature", "$.items[0].value"))
        add_http_device(db, "odd", f"http://127.0.0.1:{port}/status999")
        add_http_device(db, "short", f"http://127.0.0.1:{port}/short")
        add_http_device(db, "silent", f"http://127.0.0.1:{port}/silent", {"http_timeout_ms": "400"}, interval=2000)
        add_http_device(db, "gone", f"http://127.0.0.1:{closed}/doc")
        add_http_device(db, "tls", "https://127.0.0.1:1/doc")
        add_http_device(db, "empty", "")
    d = run_daemon()
    d.wait_for("bootstrap: daemon running")
    d.wait_for("group odd poll failed: ProtocolError: http status 999")
    d.wait_for("group short poll failed: ProtocolError: truncated body: header declares 100 bytes, got 7")
    d.wait_for("group silent poll failed: NetworkError: http request timeout")
    d.wait_for(f"group gone poll failed: NetworkError: http precheck connect 127.0.0.1:{closed}: ")
    d.wait_for("group tls poll failed: ProtocolError: invalid http url https://127.0.0.1:1/doc: "
               "only http:// scheme supported in V1 (no TLS)")
    d.wait_for("southbound: http device has an empty endpoint; falling back to the default url "
               "(http://127.0.0.1:8080/data) \u2014 almost certainly a misconfiguration")
    # The chunked device keeps succeeding meanwhile: its requests go on and it never fails.
    before = sum(1 for r in requests() if r["path"] == "/chunked")
    wait_until(lambda: sum(1 for r in requests() if r["path"] == "/chunked") >= before + 3,
               what="chunked polls going on")
    assert "group chunked poll failed" not in d.output()
    assert d.stop() == 0
    with sqlite3.connect(data / "telemetry.db") as conn:
        rows = conn.execute("SELECT point_key, quality FROM telemetry WHERE device_id='chunked'").fetchall()
    assert {k for k, _ in rows} == {"$.data.temperature", "$.items[0].value"}
    assert {q for _, q in rows} == {"GOOD"}
