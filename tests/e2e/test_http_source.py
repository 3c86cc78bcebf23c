"""HTTP devices in the real daemon: values from `python3 -m http.server` reach a northbound
mosquitto (and a write, which it answers with 501, fails with the status), each field shown in its
point's type or BAD with the reason, the exact request bytes (Basic, Bearer, PUT) reach the
project's own HTTP peer, and each fault of a device (chunked body, status 999, short body, silence,
closed port) ends its poll with the exact text while the other devices keep polling, those that
keep their connection open after a whole answer included; a write goes in the session the device's
pre script logs in for."""

import http.server
import json
import sqlite3
import struct
import subprocess
import sys
import threading
from pathlib import Path

import pytest

import brokers
from brokers import accepts, eventually, wait_until
from conftest import free_port, log_records
from peers import add_http_device
from test_write_api import admin, call  # noqa: F401  (admin is a fixture)

PEERS = Path(__file__).resolve().parents[1] / "peers"
DOC = {"data": {"temperature": 21.5}, "items": [{"value": " 7 "}]}
# Written as text: JSON has no way to say 1e400 but as such.
METER = ('{"phase": [230.1, 229.8, 231.0], "energy": "229.8", "big": 70000, "on": 1, "nan": "NaN", "inf": "inf",'
         ' "minf": "-Infinity", "e999": "1e999", "huge": 1e400, "yes": true, "no": false, "over": 9007199254740993,'
         ' "max": 9223372036854775807, "umax": 18446744073709551615, "far": 1152921504606846976}')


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
    (root / "meter.json").write_text(METER)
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
METER_PATHS = ("$.phase[1]", "$.energy", "$.big", "$.on", "$.nan", "$.inf", "$.minf", "$.e999", "$.huge", "$.yes",
               "$.no", "$.over", "$.max", "$.umax", "$.far")
# No number (NaN, infinities, past the float64 range) and integers a float64 reading would round:
# BAD in every type, with the reason. true and false read 1 and 0.
UNREAD = (BAD,) * 5
BOOLS = (1, 0)
ROUNDED = (BAD,) * 3
# The meter read by one device per point data_type (None: none given): each field as the broker
# shows it, the number the meter gave in the point's type, or BAD. Never the bits of the float64
# the driver hands over read as the type (16492, 1080867225, 3.6988).
SHOWN = {
    None: (229.8, 229.8, 70000, 1, *UNREAD, *BOOLS, *ROUNDED, 2**60),
    "float64": (229.8, 229.8, 70000, 1, *UNREAD, *BOOLS, *ROUNDED, 2**60),
    "float32": (F32, F32, 70000, 1, *UNREAD, *BOOLS, *ROUNDED, 2**60),
    "int64": (230, 230, 70000, 1, *UNREAD, *BOOLS, *ROUNDED, 2**60),
    "int32": (230, 230, 70000, 1, *UNREAD, *BOOLS, *ROUNDED, BAD),
    "int16": (230, 230, BAD, 1, *UNREAD, *BOOLS, *ROUNDED, BAD),
    "uint16": (230, 230, BAD, 1, *UNREAD, *BOOLS, *ROUNDED, BAD),
    "bool": (BAD, BAD, BAD, 1, *UNREAD, *BOOLS, *ROUNDED, BAD),
}
NOT_HELD = (" has no exact float64, the form of every reading (exact up to 2^53 = 9007199254740992): it would show as"
            " another number")
# What the log says of each field no type shows.
REASONS = {"$.nan": 'string "NaN" is no finite number', "$.inf": 'string "inf" is no finite number',
           "$.minf": 'string "-Infinity" is no finite number', "$.e999": 'string "1e999" is no finite number',
           "$.huge": "number beyond the float64 range", "$.over": "the integer 9007199254740993" + NOT_HELD,
           "$.max": "the integer 9223372036854775807" + NOT_HELD, "$.umax": "the integer 18446744073709551615" + NOT_HELD}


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
        def told(device):
            return {r["fields"]["point_id"]: r["fields"]["error"] for r in log_records(d)
                    if r["level"] == "WARN" and r.get("fields", {}).get("group") == device}

        assert told("m-int16")["$.big"] == (
            "ProtocolError: the value 70000 does not fit the point's data_type Int16 (-32768 to 32767)")
        # Each field no type shows is BAD with its reason, never told without one.
        untyped = told("m-None")
        assert set(untyped) == set(REASONS), untyped
        for path, reason in REASONS.items():
            assert untyped[path] == (f"ProtocolError: http point {path} extraction failed: json path {path[2:]}: "
                                     f"{reason}"), untyped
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
        add_http_device(db, "plain", f"http://127.0.0.1:{port}/doc?dev=plain", {"auth": "basic", "token": "svc:pw"})
    d = run_daemon()
    d.wait_for("bootstrap: daemon running")

    def by_device():
        out = {}
        for r in requests():
            out.setdefault(r["path"].split("dev=")[-1], r["raw"])
        return out if len(out) == 4 else None

    raw = wait_until(by_device, what="a request of every device")
    head = f"Host: 127.0.0.1:{port}\r\nAccept: application/json\r\nConnection: close\r\n"
    assert raw["basic"] == (f"GET /doc?dev=basic HTTP/1.1\r\n{head}X-Site: north\r\nX-Line: 2\r\n"
                            "Authorization: Basic dXNlcjpwYXNz\r\n\r\n")
    assert raw["bearer"] == f"GET /doc?dev=bearer HTTP/1.1\r\n{head}Authorization: Bearer t0k\r\n\r\n"
    assert raw["put"] == f"PUT /doc?dev=put HTTP/1.1\r\n{head}\r\n"
    # user:password goes Base64-encoded; a token without a colon is sent as the encoded form it is.
    assert raw["plain"] == f"GET /doc?dev=plain HTTP/1.1\r\n{head}Authorization: Basic c3ZjOnB3\r\n\r\n"
    assert d.stop() == 0


def test_a_value_crossing_its_types_bound_back_and_forth_is_told_once(run_daemon, tmp_path, device_peer):
    port, requests = device_peer
    first_start(run_daemon)
    with sqlite3.connect(tmp_path / "data" / "brenvo.db") as db:
        add_http_device(db, "swing", f"http://127.0.0.1:{port}/swing", points=("$.v",), interval=200, data_type="int16")
    d = run_daemon(env={"BRENVO_LOG_JSON": "1"})
    d.wait_for("bootstrap: daemon running")
    # 70000 and 100 in turn: a dozen crossings.
    wait_until(lambda: sum(1 for r in requests() if r["path"] == "/swing") >= 12, what="a dozen polls")
    told = [r for r in log_records(d) if r["level"] == "WARN" and r.get("fields", {}).get("group") == "swing"]
    assert [r["fields"]["error"] for r in told] == [
        "ProtocolError: the value 70000 does not fit the point's data_type Int16 (-32768 to 32767)"], told
    assert d.stop() == 0


def test_each_device_fault_ends_its_poll_with_its_text(run_daemon, tmp_path, device_peer):
    port, requests = device_peer
    data = tmp_path / "data"
    closed = free_port()
    first_start(run_daemon)
    with sqlite3.connect(data / "brenvo.db") as db:
        # Answered whole, by length or in chunks, on a connection the device then keeps open.
        for device, path in (("chunked", "chunked"), ("kept", "kept"), ("kept-chunked", "kept-chunked")):
            add_http_device(db, device, f"http://127.0.0.1:{port}/{path}", points=("$.data.temperature", "$.items[0].value"))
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
    # The devices that answer whole keep succeeding meanwhile: their requests go on, they never fail.
    whole = ("chunked", "kept", "kept-chunked")
    before = {w: sum(1 for r in requests() if r["path"] == f"/{w}") for w in whole}
    for w in whole:
        wait_until(lambda w=w: sum(1 for r in requests() if r["path"] == f"/{w}") >= before[w] + 3,
                   what=f"{w} polls going on")
    for w in whole:
        assert f"group {w} poll failed" not in d.output(), w
    assert d.stop() == 0
    with sqlite3.connect(data / "telemetry.db") as conn:
        for w in whole:
            rows = conn.execute("SELECT point_key, quality FROM telemetry WHERE device_id=?", (w,)).fetchall()
            assert {k for k, _ in rows} == {"$.data.temperature", "$.items[0].value"}, w
            assert {q for _, q in rows} == {"GOOD"}, w


class SessionMeter:
    """A meter that answers only in a session: POST /login gives one, and every other request
    without it in X-Session is answered 401. Records the bodies of the writes it took."""

    SESSION = "s-7f3a"

    def __init__(self):
        self.writes = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def _answer(self, status, doc):
                data = json.dumps(doc).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                if self.headers.get("X-Session") != outer.SESSION:
                    return self._answer(401, {"error": "log in first"})
                self._answer(200, {"v": 21.5})

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                if self.path == "/login":
                    return self._answer(200, {"session": outer.SESSION})
                if self.headers.get("X-Session") != outer.SESSION:
                    return self._answer(401, {"error": "log in first"})
                outer.writes.append(body)
                self._answer(200, {})

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def test_a_write_goes_in_the_session_the_pre_script_logs_in_for(admin):  # noqa: F811
    meter = SessionMeter()
    try:
        gw, h = admin()
        login = (f"if (!vars.get('session')) vars.set('session', http.request('POST', "
                 f"'http://127.0.0.1:{meter.port}/login').json().session);"
                 "request.headers['X-Session'] = vars.get('session');")
        r = call(gw, "POST", "/api/devices", h, {"id": "meter", "protocol": "http", "poll_interval_ms": 1000,
                                                 "endpoint": f"http://127.0.0.1:{meter.port}/values",
                                                 "custom": {"http_pre_script": login}})
        assert r.status_code == 200, r.text
        r = call(gw, "POST", "/api/points", h, {"device_id": "meter", "point_id": "$.v", "protocol": "http",
                                                "data_type": "float64"})
        assert r.status_code == 200, r.text
        body = {"commands": [{"device_id": "meter", "point_id": "$.v", "address": "$.v", "op": "write_value",
                              "value": 22.5}]}
        r = call(gw, "POST", "/api/control/issue", h, body)
        assert r.status_code == 200, r.text
        assert r.json()["commands"][0]["outcome"] == "written", r.text
        # The value's bytes in the point's type, as every HTTP write sends them.
        assert meter.writes == [struct.pack(">d", 22.5)], meter.writes
        assert gw.daemon.stop() == 0
    finally:
        meter.close()
