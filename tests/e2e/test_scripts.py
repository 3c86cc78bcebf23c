"""Device scripts in the real daemon: runaway pre and post scripts end with their texts while another
HTTP device keeps polling on time; a script stuck past its budget gives "script timeout" and is
interrupted on its worker; scripts that never end, at the default interval, leave the other devices
their polls, a healthy device added beside scripts that outrun theirs finds a worker, and probes
keep to one worker; scripts reach only the device and the targets it lists, and a script call to
the management API is never a local operator."""

import concurrent.futures
import http.server
import json
import sqlite3
import subprocess
import threading
import time

import pytest

from brokers import wait_until
from conftest import free_port
from peers import add_http_device
from test_mgmt_auth import JSON_LOGS, Gateway, bearer, wait_serving
from test_write_api import admin, call  # noqa: F401  (admin is a fixture)

DOC = {"data": {"temperature": 21.5}, "items": [{"value": " 7 "}]}


class DeviceServer:
    """A JSON device on 127.0.0.1 that records when each path was requested."""

    def __init__(self, answer=None):
        self.hits = []
        self.lock = threading.Lock()
        answer = answer or (lambda path, body: (200, DOC))
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def _serve(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                with outer.lock:
                    outer.hits.append((self.path, time.monotonic()))
                status, doc = answer(self.path, body)
                data = json.dumps(doc).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            do_GET = _serve
            do_POST = _serve

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def times(self, path):
        with self.lock:
            return [t for p, t in self.hits if p == path]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def device():
    server = DeviceServer()
    yield server
    server.close()


def first_start(run_daemon, **kw):
    d = run_daemon(**kw)
    d.wait_for("bootstrap: daemon running")
    assert d.stop() == 0


def script_threads(pid):
    out = subprocess.run(["ps", "-T", "-o", "comm=", "-p", str(pid)], capture_output=True, text=True,
                         check=True).stdout
    return sorted(line.strip() for line in out.splitlines() if line.strip().startswith("brenvo-script-"))


def largest_gap(times):
    return max((b - a for a, b in zip(times, times[1:])), default=0.0)


def test_runaway_scripts_fail_with_their_texts_while_others_poll(run_daemon, tmp_path, device):
    data = tmp_path / "data"
    first_start(run_daemon)
    url = f"http://127.0.0.1:{device.port}"
    with sqlite3.connect(data / "brenvo.db") as db:
        add_http_device(db, "steady", f"{url}/steady", interval=1000)
        add_http_device(db, "loop", f"{url}/loop", {"http_pre_script": "for(;;){}"})
        # Filling the memory cap or the call stack takes these scripts a while under the
        # sanitizers: their interval gives them time to reach their own limits first.
        add_http_device(db, "strings", f"{url}/strings", {"http_post_script": "var s='x'; for(;;) s = s + s;"},
                   interval=3000)
        add_http_device(db, "sparse", f"{url}/sparse", {"http_post_script": "a=[];a.length=4e9;vars.set('a',a)"})
        add_http_device(db, "deep", f"{url}/deep", {"http_post_script": "function f(){ return 1 + f() } f()"},
                   interval=3000)
        add_http_device(db, "hex", f"{url}/hex", {"http_post_script": 'points.set("t", "0x10")'})
        add_http_device(db, "wide", f"{url}/wide", {"http_post_script": 'points.set("t", "-9007199254740993")'})
        # A point the document does not hold, set by the script; its jobs go to idle workers.
        add_http_device(db, "set", f"{url}/set",
                   {"http_post_script": "points.set('$.t', response.json().data.temperature * 2)"},
                   points=("$.t",), interval=1000)
    d = run_daemon()
    d.wait_for("bootstrap: daemon running")
    started = time.monotonic()
    d.wait_for("group loop poll failed: ProtocolError: http pre-script: script error: loop iteration limit exceeded")
    d.wait_for("group strings poll failed: ProtocolError: http post-script: script error: alloc failed")
    d.wait_for("group sparse poll failed: ProtocolError: http post-script: script error: "
               "JSON conversion: array length 4000000000 exceeds 100000")
    d.wait_for("group deep poll failed: ProtocolError: http post-script: script error: callstack limit")
    d.wait_for('group hex poll failed: ProtocolError: http post-script: script error: '
               'points.set: value "0x10" is not a number or numeric string')
    d.wait_for("group wide poll failed: ProtocolError: http post-script: script error: points.set: the integer "
               "-9007199254740993 has no exact float64")
    # Each of them again, and the loop well within its budget (3 s + 7 s): no worker was retired.
    wait_until(lambda: d.output().count("group loop poll failed") >= 3, what="repeated loop failures")
    assert "script timeout" not in d.output()
    assert script_threads(d.proc.pid) == [f"brenvo-script-{i}" for i in range(1, 5)]
    # The device without scripts was polled on time throughout (every second; generous slack).
    steady = wait_until(lambda: [t for t in device.times("/steady") if t >= started][4:] and
                        [t for t in device.times("/steady") if t >= started], what="five polls of the steady device")
    assert largest_gap(steady) < 3.0, steady
    assert "group steady poll failed" not in d.output()
    wait_until(lambda: len(device.times("/set")) >= 5, what="five polls of the scripted device")
    assert d.stop() == 0
    with sqlite3.connect(data / "telemetry.db") as conn:
        rows = conn.execute("SELECT point_key, quality FROM telemetry WHERE device_id='set'").fetchall()
    assert rows and {r for r in rows} == {("$.t", "GOOD")}


def test_a_script_past_its_budget_is_interrupted_and_its_worker_kept(run_daemon, tmp_path, device):
    data = tmp_path / "data"
    first_start(run_daemon)
    url = f"http://127.0.0.1:{device.port}"
    with sqlite3.connect(data / "brenvo.db") as db:
        add_http_device(db, "steady", f"{url}/steady", interval=1000)
        # A tail call loops without a jump: only the job's deadline (0.5 s + 7 s) stops it, since
        # the poll's own limit (20 s) comes later.
        add_http_device(db, "stuck", f"{url}/stuck", {"http_post_script": "function f(){ return f() } f()",
                                                 "http_timeout_ms": "500"}, interval=20000)
        db.execute("UPDATE points SET frequency_ms=20000 WHERE device_id='stuck'")
    d = run_daemon()
    d.wait_for("bootstrap: daemon running")
    wait_until(lambda: len(script_threads(d.proc.pid)) == 4, what="the four script threads")
    started = time.monotonic()
    d.wait_for("group stuck poll failed: ProtocolError: http post-script: script timeout", timeout=40)
    waited = time.monotonic() - started
    assert waited >= 6.0, waited
    # Interrupted as its caller gave up: the same four threads go on, none was given up.
    assert script_threads(d.proc.pid) == [f"brenvo-script-{i}" for i in range(1, 5)]
    assert "script worker abandoned" not in d.output()
    steady = [t for t in device.times("/steady") if t >= started]
    assert largest_gap(steady) < 3.0, steady
    assert d.stop() == 0


def test_scripts_reach_listed_targets_only_and_never_act_as_local_operator(run_daemon, tmp_path, device):
    data = tmp_path / "data"
    mgmt = free_port()
    first_start(run_daemon, port=mgmt)
    helper = DeviceServer(lambda path, body: (200, {"factor": 3}))
    try:
        url = f"http://127.0.0.1:{device.port}"
        ask_helper = (f"var f = http.request('GET', 'http://127.0.0.1:{helper.port}/f').json().factor;"
                      "if (f !== 3) throw new Error('factor ' + f);"
                      "points.set('$.t', f * response.json().data.temperature)")
        # The first-run bootstrap is open to the gateway host itself only: a script's call, although
        # it comes from 127.0.0.1, must be refused (403) and create no account.
        bootstrap = (f"var r = http.request('POST', 'http://127.0.0.1:{mgmt}/api/auth/bootstrap',"
                     " {headers: {'Content-Type': 'application/json'},"
                     "  body: JSON.stringify({username: 'mallory', password: 'long enough pw'})});"
                     "if (r.status !== 403) throw new Error('bootstrap answered ' + r.status + ' ' + r.body);"
                     "points.set('$.t', r.status)")
        with sqlite3.connect(data / "brenvo.db") as db:
            # Two requests per poll through a loaded machine: the poll's limit (its interval) is generous.
            add_http_device(db, "listed", f"{url}/listed", {"http_post_script": ask_helper,
                                                       "script_http_allow": f"127.0.0.1:{helper.port}"},
                       points=("$.t",), interval=2000)
            add_http_device(db, "unlisted", f"{url}/unlisted", {"http_post_script": ask_helper},
                       points=("$.t",))
            add_http_device(db, "api", f"{url}/api", {"http_post_script": bootstrap}, points=("$.t",))
            # A pre script may not move the device's own request elsewhere either.
            add_http_device(db, "moved", f"{url}/moved",
                       {"http_pre_script": f"request.url = 'http://127.0.0.1:{helper.port}/moved-away'"})
            add_http_device(db, "apilisted", f"{url}/apilisted",
                       {"http_post_script": bootstrap, "script_http_allow": f" localhost:1; 127.0.0.1:{mgmt} "},
                       points=("$.t",), interval=2000)
        d = run_daemon(port=mgmt)
        d.wait_for("bootstrap: daemon running")
        refused = ("ProtocolError: http post-script: script error: http.request failed: script error: "
                   "SecurityError: http.request target 127.0.0.1:{} is not allowed (list it in custom "
                   "script_http_allow)")
        d.wait_for("group unlisted poll failed: " + refused.format(helper.port))
        d.wait_for("group api poll failed: " + refused.format(mgmt))
        d.wait_for(f"http.request target 127.0.0.1:{helper.port} is not allowed (list it in custom "
                   "script_http_allow)")
        wait_until(lambda: len(helper.times("/f")) >= 3, what="the listed device's script requests")
        assert "group moved poll failed" in d.output()
        assert helper.times("/moved-away") == []
        wait_until(lambda: len(device.times("/apilisted")) >= 3, what="the listed management calls")
        out = d.output()
        assert "group listed poll failed" not in out
        assert "group apilisted poll failed" not in out, out
        assert d.stop() == 0
    finally:
        helper.close()
    with sqlite3.connect(data / "telemetry.db") as conn:
        for device_id in ("listed", "apilisted"):
            rows = conn.execute("SELECT DISTINCT quality FROM telemetry WHERE device_id=? AND point_key='$.t'",
                                (device_id,)).fetchall()
            assert rows == [("GOOD",)], (device_id, rows)


def add_scripted_device(gw, h, device_id, url, post_script, interval_ms=None):
    """An HTTP device made through the API, polled every `interval_ms` (by default every second), one
    point `$.t`."""
    body = {"id": device_id, "protocol": "http", "endpoint": url, "custom": {"http_post_script": post_script}}
    if interval_ms:
        body["poll_interval_ms"] = interval_ms
    made = call(gw, "POST", "/api/devices", h, body)
    assert made.status_code == 200, made.text
    point = call(gw, "POST", "/api/points", h, {"device_id": device_id, "point_id": "$.t", "protocol": "http",
                                                "endpoint": url, "data_type": "float64"})
    assert point.status_code == 200, point.text


def keeps_its_polls(d, device, device_id):
    """Over 20 s the device keeps at least 90 % of its polls (each poll is one request)."""
    failed_before = d.output().count(f"group {device_id} poll failed")
    began = time.monotonic()
    time.sleep(20)
    polls = len([t for t in device.times(f"/{device_id}") if began <= t < began + 20])
    failed = d.output().count(f"group {device_id} poll failed") - failed_before
    reasons = [line[-300:] for line in d.output().splitlines() if f"group {device_id} poll failed" in line]
    assert polls >= 10, (polls, reasons[-5:])
    assert failed <= 0.1 * polls, (failed, polls, reasons[-failed:])


HEALTHY = "points.set('$.t', response.json().data.temperature)"
ENDLESS = "function f(){ return f() } f()"  # a tail call: no loop and no stack growth
CATASTROPHIC = "var s = new Array(41).join('a') + '!'; for (;;) { try { /(a+)+$/.test(s) } catch (e) {} }"


def test_scripts_that_never_end_leave_the_other_devices_their_workers(admin, device):  # noqa: F811
    gw, h = admin()
    d = gw.daemon
    url = f"http://127.0.0.1:{device.port}"
    add_scripted_device(gw, h, "healthy", f"{url}/healthy", HEALTHY)
    add_scripted_device(gw, h, "endless", f"{url}/endless", ENDLESS)
    add_scripted_device(gw, h, "regex", f"{url}/regex", CATASTROPHIC)
    d.wait_for("group endless poll failed", timeout=30)
    d.wait_for("group regex poll failed", timeout=30)

    keeps_its_polls(d, device, "healthy")
    # The bad ones went on failing, each at its poll's or its script's limit (10 s), and the pool
    # never ran dry.
    assert len(device.times("/endless")) >= 3
    assert "script worker pool is empty" not in d.output()

    for device_id in ("endless", "regex"):
        gone = call(gw, "DELETE", f"/api/devices/{device_id}?cascade=true", h, {})
        assert gone.status_code == 200, gone.text
    wait_until(lambda: len(script_threads(d.proc.pid)) == 4, timeout=30, what="four script threads")
    with sqlite3.connect(gw.data / "telemetry.db") as conn:
        rows = conn.execute("SELECT DISTINCT quality FROM telemetry WHERE device_id='healthy'").fetchall()
    assert ("GOOD",) in rows, rows


SORT_BOUND = "var a = JSON.parse('[' + '7,3,'.repeat(300000) + '1]'); for (;;) { a.sort(); a.reverse(); }"


def test_scripts_bound_in_long_native_calls_leave_a_healthy_device_its_polls_and_their_threads(
        admin, device):  # noqa: F811
    gw, h = admin()
    d = gw.daemon
    url = f"http://127.0.0.1:{device.port}"
    add_scripted_device(gw, h, "healthy", f"{url}/healthy", HEALTHY)
    # Healthy already: its script has ended in time once before the others come (on a loaded
    # machine its first poll may otherwise come after theirs, and the pool cannot yet tell it apart
    # from them).
    wait_until(lambda: call(gw, "GET", "/api/devices/healthy", h).json().get("last_sample_at"), timeout=30,
               what="a first good poll of the healthy device")
    # Each spends its time in the engine's sort, one call far longer than its poll's limit.
    bound = [f"sort{i}" for i in range(8)]
    for device_id in bound:
        add_scripted_device(gw, h, device_id, f"{url}/{device_id}", SORT_BOUND)
    for device_id in bound:
        d.wait_for(f"group {device_id} poll failed", timeout=60)

    keeps_its_polls(d, device, "healthy")
    # Every call was interrupted as its caller left: no worker had to be given up.
    assert "script worker abandoned" not in d.output()

    for device_id in bound:
        gone = call(gw, "DELETE", f"/api/devices/{device_id}?cascade=true", h, {})
        assert gone.status_code == 200, gone.text
    wait_until(lambda: len(script_threads(d.proc.pid)) == 4, timeout=30, what="the four idle script threads")
    assert d.stop() == 0


def test_a_rarely_polled_healthy_device_beside_scripts_that_outrun_their_polls_finds_a_worker(
        run_daemon, tmp_path, device):
    # The pool remembers a device for 15 s here (an hour by default): the healthy device, polled
    # every 20 s, is news to it at each poll, while the sort-bound ones, whose scripts are cut at
    # their polls' 10 s limit and run again at once, stay known as late.
    port = free_port()
    d = run_daemon("--bind", f"127.0.0.1:{port}", env={**JSON_LOGS, "BRENVO_SCRIPT_MEMORY_MS": "15000"},
                   with_bind=False)
    d.wait_for("bootstrap: daemon running")
    wait_serving(port)
    gw = Gateway(d, port, tmp_path / "data")
    assert gw.bootstrap().status_code == 200
    h = bearer(gw.login().json()["token"])
    url = f"http://127.0.0.1:{device.port}"
    # Three of them hold three of the four workers, and are kept off the last one.
    bound = [f"sort{i}" for i in range(3)]
    for device_id in bound:
        add_scripted_device(gw, h, device_id, f"{url}/{device_id}", SORT_BOUND)
    wait_until(lambda: all(d.output().count(f"group {i} poll failed") >= 2 for i in bound), timeout=90,
               what="two failed polls of every sort-bound device")
    add_scripted_device(gw, h, "healthy", f"{url}/healthy", HEALTHY, interval_ms=20000)
    # Its first three polls (each is one request), and then a fourth begun: each found a worker.
    wait_until(lambda: len(device.times("/healthy")) >= 4, timeout=120, what="four polls of the healthy device")
    refused = [line for line in d.output().splitlines() if "group healthy poll failed" in line and "workers busy" in line]
    assert not refused, refused[-3:]
    assert d.stop() == 0
    with sqlite3.connect(gw.data / "telemetry.db") as conn:
        rows = conn.execute("SELECT DISTINCT quality FROM telemetry WHERE device_id='healthy'").fetchall()
    assert ("GOOD",) in rows, rows


def test_probes_keep_to_one_script_worker_and_end_with_their_budget(admin, device):  # noqa: F811
    gw, h = admin()
    d = gw.daemon
    url = f"http://127.0.0.1:{device.port}"
    add_scripted_device(gw, h, "healthy", f"{url}/healthy", HEALTHY)
    wait_until(lambda: len(device.times("/healthy")) >= 2, timeout=30, what="the healthy device's polls")

    def hanging_probe(_):
        return call(gw, "POST", "/api/devices/test", h, {"protocol": "http", "address": f"{url}/probe",
                                                         "timeout_ms": 3000,
                                                         "custom": {"http_post_script": ENDLESS}})

    failed_before = d.output().count("group healthy poll failed")
    began = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(max_workers=12) as pool:
        hanging = [pool.submit(hanging_probe, i) for i in range(12)]
        time.sleep(1)
        # A trivial probe meanwhile is answered within its own budget (2 x 1 s + 2 s), whatever it says.
        quick_began = time.monotonic()
        quick = call(gw, "POST", "/api/devices/test", h, {"protocol": "http", "address": f"{url}/quick",
                                                          "timeout_ms": 1000, "custom": {"http_post_script": HEALTHY}})
        assert quick.status_code == 200, quick.text
        assert int(quick.json()["elapsed_ms"]) <= 4500, quick.json()
        assert time.monotonic() - quick_began < 15
        for f in hanging:
            r = f.result()
            assert r.status_code == 200 and r.json()["ok"] is False, r.text
            assert int(r.json()["elapsed_ms"]) <= 8500, r.json()
    ended = time.monotonic()
    # Acquisition kept its workers throughout.
    polls = len([t for t in device.times("/healthy") if began <= t < ended])
    failed = d.output().count("group healthy poll failed") - failed_before
    assert polls >= 5, polls
    assert failed <= 0.1 * polls + 1, (failed, polls)
