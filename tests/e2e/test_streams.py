"""The management event stream and the live value stream through the real binary, read by an
independent client (the npm eventsource package) and byte by byte: exact frames, resumption by
seq (also across a restart), the keep-alive comment, tokens in the header and the query, and the
first-user path of a device made through the API whose values arrive on the live stream."""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest
import requests

from conftest import ROOT, free_port
from test_mgmt_auth import DEV_ADMIN, bearer, gateway, mint, wait_serving  # noqa: F401 (gateway is a fixture)
from test_views import SIM, seeded, wait_for  # noqa: F401 (seeded is a fixture)

PEER = ROOT / "tests" / "peers" / "npm" / "eventsource"


class SseClient:
    """The eventsource package on one stream; every event it delivers, as a dict, in order."""

    def __init__(self, url, auth=None):
        if not (PEER / "node_modules" / "eventsource").exists():
            subprocess.run(["npm", "ci", "--no-audit", "--no-fund"], cwd=PEER, check=True, timeout=300)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        if auth:
            env["BRENVO_SSE_AUTH"] = auth
        self.proc = subprocess.Popen(["node", "client.js", url], cwd=PEER, env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        self.items = []
        self.cond = threading.Condition()
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for line in self.proc.stdout:
            with self.cond:
                self.items.append(json.loads(line))
                self.cond.notify_all()

    def wait(self, pred, timeout=60.0, what="event"):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for item in self.items:
                    if pred(item):
                        return item
                left = deadline - time.monotonic()
                if left <= 0:
                    pytest.fail(f"no {what} within {timeout}s; last of {len(self.items)}: {self.items[-3:]}")
                self.cond.wait(min(left, 0.5))

    def events(self, count, timeout=60.0):
        self.wait(lambda _: len([i for i in self.items if "type" in i]) >= count, timeout, f"{count} events")
        with self.cond:
            return [i for i in self.items if "type" in i][:count]

    def close(self):
        self.proc.kill()
        self.proc.wait(timeout=10)


@pytest.fixture
def sse():
    clients = []

    def open_stream(url, auth=None):
        c = SseClient(url, auth)
        clients.append(c)
        return c

    yield open_stream
    for c in clients:
        c.close()


class RawStream:
    """One stream read as bytes: the status line and headers, then the body as it arrives."""

    def __init__(self, port, target, headers=()):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=40)
        extra = "".join(f"{h}\r\n" for h in headers)
        self.sock.sendall(f"GET {target} HTTP/1.1\r\nHost: x\r\n{extra}\r\n".encode())
        self.buf = b""
        head = self.read_until(b"\r\n\r\n")
        self.head = head.decode()

    def read_until(self, marker, timeout=40.0):
        deadline = time.monotonic() + timeout
        while marker not in self.buf:
            if time.monotonic() > deadline:
                pytest.fail(f"no {marker!r} within {timeout}s; got {self.buf!r}")
            chunk = self.sock.recv(65536)
            if not chunk:
                pytest.fail(f"connection closed before {marker!r}; got {self.buf!r}")
            self.buf += chunk
        at = self.buf.index(marker) + len(marker)
        out, self.buf = self.buf[:at], self.buf[at:]
        return out

    def frame(self, timeout=40.0):
        """The next chunk's payload (the body is chunked: size line, payload, CRLF)."""
        size = int(self.read_until(b"\r\n", timeout)[:-2], 16)
        while len(self.buf) < size + 2:
            self.buf += self.sock.recv(65536)
        payload, self.buf = self.buf[:size], self.buf[size + 2:]
        return payload

    def close(self):
        self.sock.close()


def event(kind, **data):
    return {"type": kind, "data": json.dumps(data, separators=(",", ":"), sort_keys=True), "lastEventId": ""}


def test_event_stream_frames_resumption_and_restart(gateway, sse):  # noqa: F811
    gw = gateway()
    version = gw.get("/api/status").json()["config_version"]
    first = sse(gw.url("/api/events"))
    assert first.events(2) == [event("lifecycle_changed", seq="1", state="running", type="lifecycle_changed"),
                               event("config_reloaded", seq="2", type="config_reloaded", version=version)]

    # A configuration change (the first administrator) comes from the version watch with seq 0.
    token = gw.bootstrap().json()["token"]
    newer = str(int(version) + 1)
    first.wait(lambda e: e.get("data") == event("config_reloaded", seq="0", type="config_reloaded",
                                                version=newer)["data"], what="config_reloaded seq 0")
    made = requests.post(gw.url("/api/devices"), headers=bearer(token), timeout=30,
                         json={"id": "ev-1", "protocol": "modbus-tcp", "endpoint": "127.0.0.1:9"})
    assert made.status_code == 200, made.text
    changed = first.wait(lambda e: e.get("type") == "device_changed", what="device_changed")
    seq = json.loads(changed["data"])["seq"]
    assert int(seq) > 2

    # Resuming after seq 2 replays only the newer events, without current-state frames.
    resumed = sse(gw.url("/api/events?seq=2"))
    assert resumed.events(1)[0] == changed
    raw = RawStream(gw.port, "/api/events?seq=2")
    assert raw.head.startswith("HTTP/1.1 200 OK\r\n")
    assert "content-type: text/event-stream\r\n" in raw.head.lower()
    assert "cache-control: no-cache\r\n" in raw.head.lower()
    assert raw.frame() == (f'event: device_changed\ndata: {{"device_id":"ev-1","seq":"{seq}",'
                           f'"type":"device_changed"}}\n\n').encode()
    raw.close()
    # Later events reach a resumed subscriber once, with their own seq.
    requests.post(gw.url("/api/devices"), headers=bearer(token), timeout=30,
                  json={"id": "ev-2", "protocol": "modbus-tcp", "endpoint": "127.0.0.1:9"})
    resumed.wait(lambda e: '"device_id":"ev-2"' in e.get("data", ""), what="ev-2 changed")
    gw.stop()

    # After a restart the counter starts again: a seq from the first run gets the current state.
    gw = gateway()
    version = gw.get("/api/status").json()["config_version"]
    again = sse(gw.url(f"/api/events?seq={seq}"))
    assert again.events(2) == [event("lifecycle_changed", seq="1", state="running", type="lifecycle_changed"),
                               event("config_reloaded", seq="2", type="config_reloaded", version=version)]


def test_keep_alive_comment_on_both_streams(gateway):  # noqa: F811
    gw = gateway(env=DEV_ADMIN)
    token = mint(gw.key(), sub="root", perms=[])
    events = RawStream(gw.port, "/api/events")
    assert events.frame().startswith(b"event: lifecycle_changed\n")
    assert events.frame().startswith(b"event: config_reloaded\n")
    live = RawStream(gw.port, f"/api/stream?token={token}")
    assert live.head.startswith("HTTP/1.1 200 OK\r\n")
    started = time.monotonic()
    assert events.frame(timeout=40) == b":\n\n"
    assert live.frame(timeout=40) == b":\n\n"
    assert time.monotonic() - started >= 10  # not before its idle time (15 s)
    events.close()
    live.close()


FRAME = re.compile(r'^event: telemetry\ndata: \{"enc":"json","points":\[(?P<points>.*)\],"ts":"\d+",'
                   r'"gateway_id":"[^"]*","auth":null\}\n\n$', re.S)
POINT = re.compile(r'\{"device_id":"sim","point_id":"p[12]","value":[-0-9.e]+,"unit":"[^"]*","ts":"\d+",'
                   r'"quality":"[A-Z_]+","quality_code":\d+,"raw_value":([-0-9.e]+|null)\}')


def test_live_stream_with_tokens(seeded, sse):  # noqa: F811
    gw = seeded([SIM], [("sim", "p1"), ("sim", "p2")], env=DEV_ADMIN)
    key = gw.key()
    token = mint(key, sub="root")
    by_query = sse(gw.url(f"/api/stream?token={token}"))
    frame = by_query.wait(lambda e: e.get("type") == "telemetry", what="telemetry")
    batch = json.loads(frame["data"])
    assert list(batch) == ["enc", "points", "ts", "gateway_id", "auth"] and batch["auth"] is None
    assert [p["point_id"] for p in batch["points"]] == ["p1", "p2"]
    assert list(batch["points"][0]) == ["device_id", "point_id", "value", "unit", "ts", "quality", "quality_code",
                                        "raw_value"]
    assert frame["lastEventId"] == ""

    by_header = sse(gw.url("/api/stream"), auth=f"Bearer {mint(key, sub='root', role='viewer', perms=[])}")
    by_header.wait(lambda e: e.get("type") == "telemetry", what="telemetry with a token without permissions")

    raw = RawStream(gw.port, "/api/stream", [f"Authorization: Bearer {token}"])
    text = raw.frame().decode()
    while text == ":\n\n":
        text = raw.frame().decode()
    m = FRAME.match(text)
    assert m, text
    assert len(POINT.findall(m.group("points"))) == 2, text
    raw.close()

    refused = sse(gw.url("/api/stream"))
    assert refused.wait(lambda e: "error" in e, what="refusal")["status"] == 401
    r = requests.get(gw.url("/api/stream"), timeout=30)
    assert (r.status_code, r.json()) == (401, {"error": "unauthorized", "message": "missing Authorization: Bearer token"})
    # A header decides over a query token, even a wrong header.
    r = requests.get(gw.url(f"/api/stream?token={token}"), headers={"Authorization": "Bearer nope"}, timeout=30)
    assert r.status_code == 401


def test_streams_end_when_their_token_expires(gateway):  # noqa: F811
    gw = gateway(env=DEV_ADMIN)
    # Expired 57 s ago: taken for about three seconds more, within the minute of clock leeway.
    token = mint(gw.key(), sub="root", exp_in=-57)
    streams = [RawStream(gw.port, f"/api/events?token={token}"),
               RawStream(gw.port, "/api/stream", [f"Authorization: Bearer {token}"])]
    try:
        for raw in streams:
            assert raw.head.startswith("HTTP/1.1 200 "), raw.head
        deadline = time.monotonic() + 40
        for raw in streams:
            # Frames until the last chunk, then the connection closes.
            while raw.frame(timeout=max(1.0, deadline - time.monotonic())) != b"":
                assert time.monotonic() < deadline, "the stream outlived its token"
            assert raw.sock.recv(1) == b""
        r = requests.get(gw.url("/api/auth/whoami"), headers=bearer(token), timeout=30)
        assert r.status_code == 401
    finally:
        for raw in streams:
            raw.close()


def open_when_free(port, target, within=10.0):
    """A stream of the account, opened as soon as the server has a slot for it (503 until then)."""
    deadline = time.monotonic() + within
    while True:
        raw = RawStream(port, target)
        if raw.head.startswith("HTTP/1.1 200 "):
            return raw
        raw.close()
        assert raw.head.startswith("HTTP/1.1 503 "), raw.head
        if time.monotonic() > deadline:
            pytest.fail(f"no slot for a stream of the account within {within}s of closing the others")
        time.sleep(0.1)


def test_streams_the_client_closed_free_their_slots(gateway):  # noqa: F811
    gw = gateway(env=DEV_ADMIN)
    target = f"/api/events?token={mint(gw.key(), sub='root', perms=[])}"
    # A console reloaded a few times: each page opens the account's whole share of streams, reads
    # their first frames and closes them. Nothing is written to them after that but the keep-alive
    # every 15 s, so only the client's close can tell the server they are gone.
    for _ in range(3):
        streams = [open_when_free(gw.port, target) for _ in range(32)]
        for raw in streams:
            assert raw.frame().startswith(b"event: ")
        over = RawStream(gw.port, target)
        assert over.head.startswith("HTTP/1.1 503 "), over.head
        over.close()
        for raw in streams:
            raw.close()
    open_when_free(gw.port, target).close()


def test_first_user_path_device_online_and_streamed(gateway, sse):  # noqa: F811
    gw = gateway()
    assert gw.bootstrap().status_code == 200
    token = gw.login().json()["token"]
    h = bearer(token)
    stream = sse(gw.url(f"/api/stream?token={token}"))
    r = requests.post(gw.url("/api/devices"), headers=h, timeout=30,
                      json={"id": "tank", "protocol": "modbus-tcp", "endpoint": "127.0.0.1:9"})
    assert r.status_code == 200, r.text
    for point in ("40001", "40002"):
        r = requests.post(gw.url("/api/points"), headers=h, timeout=30,
                          json={"device_id": "tank", "point_id": point, "protocol": "modbus-tcp"})
        assert r.status_code == 200, r.text
        r = requests.put(gw.url(f"/api/points/tank/{point}"), headers=h, timeout=30, json={"sim_enabled": True})
        assert r.status_code == 200, r.text

    def both_simulated(e):  # the simulated values of both points in one frame
        if e.get("type") != "telemetry":
            return False
        points = json.loads(e["data"])["points"]
        return (sorted(p["point_id"] for p in points if p["device_id"] == "tank") == ["40001", "40002"]
                and all(isinstance(p["value"], float) for p in points))

    stream.wait(both_simulated, what="both simulated points with values on the stream")
    wait_for(lambda: {d["id"]: d for d in gw.get("/api/devices").json()}["tank"]["status"],
             lambda s: s == "online", what="tank online")


def traced(tracer_pid):
    """The pid of the daemon strace (`tracer_pid`) runs, once its program is the daemon."""
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{tracer_pid}/task/{tracer_pid}/children", encoding="ascii") as f:
                children = f.read().split()
            for child in children:
                with open(f"/proc/{child}/comm", encoding="ascii") as f:
                    if f.read().strip() == "brenvo-daemon":
                        return int(child)
        except FileNotFoundError:
            pass
        time.sleep(0.05)
    pytest.fail("strace started no daemon")


def test_a_late_client_replays_into_the_state_the_daemon_is_in_after_a_restart(run_daemon, sse, tmp_path):
    strace = shutil.which("strace")
    assert strace, "strace is needed to hold the start-up back (scripts/setup-deps.sh installs it)"
    first = run_daemon()
    first.wait_for("bootstrap: daemon running")
    assert first.stop() == 0

    # Started again with the opening of its history key held back 4 s: the management server
    # serves meanwhile, while the daemon is still starting.
    key = tmp_path / "data" / "telemetry.key"
    wrap = [strace, "-f", "-qq", "-o", "/dev/null", "-e", "trace=openat",
            "-e", "inject=openat:delay_enter=4000000:when=1", f"-P{key}"]
    port = free_port()
    # The leak check cannot run under a tracer; every other run of the daemon has it.
    asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS", ""), "detect_leaks=0"]))
    d = run_daemon("--bind", f"127.0.0.1:{port}", with_bind=False, wrap=wrap, env={"ASAN_OPTIONS": asan})
    daemon_pid = traced(d.proc.pid)
    try:
        wait_serving(port)
        url = f"http://127.0.0.1:{port}/api/events"
        early = sse(url)
        assert early.events(1) == [event("lifecycle_changed", seq="1", state="starting", type="lifecycle_changed")]
        d.wait_for("bootstrap: daemon running")
        early.wait(lambda e: e.get("data") == event("lifecycle_changed", seq="0", state="running",
                                                    type="lifecycle_changed")["data"], what="running, seq 0")

        # Later clients, fresh or with a seq of the last run, replay into the present state, which
        # the early one then has kept too.
        running = event("lifecycle_changed", seq="3", state="running", type="lifecycle_changed")
        for late_url in (url, f"{url}?seq=40"):
            late = sse(late_url)
            replayed = late.events(3)
            assert [json.loads(e["data"])["seq"] for e in replayed] == ["1", "2", "3"], replayed
            assert replayed[-1] == running, replayed
        early.wait(lambda e: e == running, what="the present state kept")
        # Stopped itself: strace passes its exit on.
        os.kill(daemon_pid, signal.SIGINT)
        assert d.wait() == 0, d.output()[-3000:]
    finally:
        try:
            os.kill(daemon_pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
