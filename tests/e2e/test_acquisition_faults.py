"""The real daemon against a Modbus peer that fails as field devices do: silent for a while and
then replaced, killed and restarted, slower than its interval, silent for good, too slow for a
poll's time limit, refusing every poll, and beside a device whose name server never answers. The
peer reports every read it answers, so a fresh peer on the device's port shows that the daemon
connects and polls again."""

import json
import signal
import sqlite3
import time
from pathlib import Path

import pytest
import requests

from brokers import eventually
from conftest import ROOT, free_port, log_records
from peers import ReportingPeer, SilentNameServer
from test_mgmt_auth import JSON_LOGS, Gateway, bearer, wait_serving
from test_streams import SseClient

PEER = ROOT / "tests" / "peers" / "modbus_server.py"
INTERVAL_MS = 500


class ModbusPeer(ReportingPeer):
    """tests/peers/modbus_server.py on a port, counting the reads it answers; with `delay_file`, each
    read is answered after the milliseconds that file holds (see set_delay)."""

    name = "modbus peer"

    def __init__(self, port=0, delay_file=None):
        self.reads = 0
        self.delay_file = delay_file
        extra = ["--delay-file", str(delay_file)] if delay_file else []
        super().__init__(["/usr/bin/python3", str(PEER), "--port", str(port), "--report-reads", *extra])

    def set_delay(self, ms):
        self.delay_file.write_text(str(ms))

    def on_line(self, line):
        if line.startswith("READ "):
            self.reads += 1

    def wait_reads(self, n, timeout):
        deadline = time.monotonic() + timeout
        with self._cond:
            while self.reads < n:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._cond.wait(min(left, 0.2))
        return True

    def pause(self):
        self.proc.send_signal(signal.SIGSTOP)


@pytest.fixture
def peers():
    started = []

    def start(port=0, delay_file=None):
        p = ModbusPeer(port, delay_file)
        started.append(p)
        return p

    yield start
    for p in started:
        p.kill()


def local_ports_to(port):
    """The local ports of the established TCP connections to 127.0.0.1:`port` (the daemon's sessions)."""
    ports = set()
    with open("/proc/net/tcp", encoding="ascii") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            local, remote, state = fields[1], fields[2], fields[3]
            if state == "01" and remote == f"0100007F:{port:04X}":
                ports.add(int(local.split(":")[1], 16))
    return ports


def failures(daemon, group):
    return sum(1 for line in daemon.stdout if f"scheduler: group {group} poll failed" in line)


def wait_failures(daemon, group, n, timeout):
    deadline = time.monotonic() + timeout
    while failures(daemon, group) < n:
        if time.monotonic() > deadline or daemon.proc.poll() is not None:
            pytest.fail(f"fewer than {n} failed polls of {group}\n{daemon.output()}")
        time.sleep(0.05)


def add_device(data: Path, device: str, endpoint: str):
    db = sqlite3.connect(data / "brenvo.db")
    db.execute(
        "INSERT INTO devices(device_id, name, enabled, protocol, endpoint, poll_interval_ms, custom_json)"
        " VALUES (?, ?, 1, 'modbus-tcp', ?, ?, '{}')",
        (device, device, endpoint, INTERVAL_MS),
    )
    db.execute(
        "INSERT INTO points(device_id, point_id, protocol, address, endpoint, frequency_ms, data_type)"
        " VALUES (?, '40001', 'modbus-tcp', '40001', ?, ?, 'uint16')",
        (device, endpoint, INTERVAL_MS),
    )
    db.commit()
    db.close()


def test_a_silent_then_replaced_and_a_killed_then_restarted_peer_are_polled_again(run_daemon, peers, tmp_path):
    data = tmp_path / "data"
    first = run_daemon()
    first.wait_for("bootstrap: daemon running")
    assert first.stop() == 0

    peer = peers()
    port = peer.port
    add_device(data, "plc", f"127.0.0.1:{port}")
    d = run_daemon(env={"BRENVO_LOG_JSON": "1"})
    d.wait_for("bootstrap: daemon running")
    assert peer.wait_reads(2, 30), d.output()

    # Silent for several polls, then replaced by a fresh process on the same port.
    peer.pause()
    wait_failures(d, "plc", failures(d, "plc") + 4, 60)
    peer.kill()
    peer = peers(port)
    assert peer.wait_reads(3, 20), f"no poll reached the replaced peer\n{d.output()}"

    # Killed: refused until it is back.
    peer.kill()
    wait_failures(d, "plc", failures(d, "plc") + 3, 60)
    peer = peers(port)
    assert peer.wait_reads(3, 20), f"no poll reached the restarted peer\n{d.output()}"

    assert d.stop() == 0


def test_a_name_that_never_resolves_holds_up_no_other_device_nor_the_stop(run_daemon, peers, tmp_path):
    data = tmp_path / "data"
    first = run_daemon()
    first.wait_for("bootstrap: daemon running")
    assert first.stop() == 0

    near = peers()
    add_device(data, "near", f"127.0.0.1:{near.port}")
    add_device(data, "far", "plc.unanswered.test:502")
    dns = SilentNameServer(tmp_path, options="timeout:30 attempts:2")
    try:
        d = run_daemon(env={"BRENVO_LOG_JSON": "1"}, wrap=dns.wrap())
        d.wait_for("bootstrap: daemon running")
        assert eventually(lambda: dns.seen() >= 1, 30), f"the daemon never asked the name server\n{d.output()}"
        # Every poll of far ends at its time limit while the one lookup hangs; near is polled meanwhile.
        d.wait_for("scheduler: group far poll failed: ProtocolError: group far: poll timeout after 10000ms", timeout=60)
        reads = near.reads
        wait_failures(d, "far", failures(d, "far") + 1, 60)
        assert near.wait_reads(reads + 3, 20), d.output()
        assert failures(d, "near") == 0, d.output()
        # The lookup outlives the stop by far (30 s a try): the daemon does not wait for it.
        assert d.stop(timeout=20) == 0
    finally:
        dns.close()


# ---- through the management API: slow, silent and refusing devices ----------------------------


def start_gateway(run_daemon, tmp_path, env=None):
    """A daemon with JSON logs and an administrator; the gateway and the administrator's token."""
    port = free_port()
    d = run_daemon("--bind", f"127.0.0.1:{port}", env={**JSON_LOGS, **(env or {})}, with_bind=False)
    d.wait_for("bootstrap: daemon running")
    wait_serving(port)
    gw = Gateway(d, port, tmp_path / "data")
    assert gw.bootstrap().status_code == 200
    login = gw.login()
    assert login.status_code == 200, login.text
    return gw, login.json()["token"]


def add_modbus(gw, token, device, endpoint, interval_ms, registers):
    r = gw.post("/api/devices", headers=bearer(token),
                json={"id": device, "protocol": "modbus-tcp", "endpoint": endpoint, "poll_interval_ms": interval_ms})
    assert r.status_code == 200, r.text
    for register in registers:
        r = gw.post("/api/points", headers=bearer(token),
                    json={"device_id": device, "point_id": register, "protocol": "modbus-tcp", "data_type": "uint16",
                          "frequency_ms": interval_ms})
        assert r.status_code == 200, r.text


def view(gw, token, device):
    return gw.get(f"/api/devices/{device}", headers=bearer(token)).json()


def pace(gw, token, device):
    """The device's entry of the metrics' polling figures, {} before it has one."""
    polling = gw.get("/api/metrics", headers=bearer(token)).json()["polling"]
    return polling.get("by_device", {}).get(device, {})


def live(stream, device):
    """(ts_ns, point, quality) of the device's points on the live stream so far."""
    return [frame[:3] for frame in live_points(stream, device)]


def history(data, device):
    """(point key, quality) of the device's history rows."""
    try:
        with sqlite3.connect(data / "telemetry.db") as db:
            return db.execute("SELECT point_key, quality FROM telemetry WHERE device_id=?", (device,)).fetchall()
    except sqlite3.OperationalError:  # not made yet
        return []


def wait_until(cond, timeout, what, state=lambda: ""):
    value = eventually(cond, timeout)
    if not value:
        pytest.fail(f"timed out waiting for {what}: {state()}")
    return value


@pytest.fixture
def stream():
    opened = []

    def open_stream(gw, token):
        s = SseClient(gw.url(f"/api/stream?token={token}"))
        opened.append(s)
        return s

    yield open_stream
    for s in opened:
        s.close()


def wait_all_good(live_stream, device, registers):
    wait_until(lambda: {p for _, p, q in live(live_stream, device) if q == "GOOD"} == set(registers), 60,
               f"every point of {device} GOOD on the live stream", lambda: live(live_stream, device)[-8:])


def test_a_device_slower_than_its_interval_is_polled_back_to_back_and_reports_good(run_daemon, peers, stream, tmp_path):
    delay = tmp_path / "delay"
    delay.write_text("30")
    peer = peers(delay_file=delay)
    gw, token = start_gateway(run_daemon, tmp_path)
    live_stream = stream(gw, token)
    registers = [str(40001 + i) for i in range(10)]
    # Ten registers each answered 30 ms late: a poll needs 300 ms and more, three of its intervals.
    add_modbus(gw, token, "slow", f"127.0.0.1:{peer.port}", 100, registers)

    wait_until(lambda: {k for k, q in history(gw.data, "slow") if q == "GOOD"} == set(registers), 60,
               "every point of the slow device GOOD in the history", lambda: gw.daemon.output()[-3000:])
    wait_until(lambda: {p for _, p, q in live(live_stream, "slow") if q == "GOOD"} == set(registers), 30,
               "every point of the slow device GOOD on the live stream", lambda: live(live_stream, "slow")[-5:])
    # The operator sees why it is reported less often than asked: the ticks that fell due while
    # its polls ran, and how often it really is polled. The pace is that of the last two polls only,
    # and on a starved machine one pair was seen closer than a whole poll of the ten points (99 ms,
    # load 20, points added one by one just before): the view is awaited until it shows the pace.
    shown = wait_until(lambda: (v := view(gw, token, "slow")) and int(v["skipped_ticks"]) > 0
                       and v["achieved_interval_ms"] and int(v["achieved_interval_ms"]) > 100 and v, 30,
                       "the pace slower than the interval in the device view",
                       lambda: (view(gw, token, "slow"), pace(gw, token, "slow")))
    assert shown["poll_interval_ms"] == "100", shown
    assert int(pace(gw, token, "slow")["skipped_ticks"]) > 0
    assert gw.daemon.stop() == 0


def test_a_device_whose_poll_outlasts_the_offline_window_stays_online_while_it_answers(run_daemon, peers, stream,
                                                                                        tmp_path):
    delay = tmp_path / "delay"
    delay.write_text("2000")
    peer = peers(delay_file=delay)
    gw, token = start_gateway(run_daemon, tmp_path)
    live_stream = stream(gw, token)
    registers = [str(40001 + i) for i in range(4)]
    # Four reads each answered 2 s late, within the driver's own 3 s: a poll of 8 s at a 1 s
    # interval, its successes further apart than the five seconds a 1 s device is given.
    add_modbus(gw, token, "serial", f"127.0.0.1:{peer.port}", 1000, registers)
    wait_all_good(live_stream, "serial", registers)
    wait_until(lambda: view(gw, token, "serial")["achieved_interval_ms"], 30, "the device's achieved interval")
    failed_before = int(pace(gw, token, "serial").get("failed_polls", 0))
    # Across two more polls, whenever its last poll succeeded, it is shown online with no offline
    # reason (a loaded machine may make a read miss its 3 s; that poll fails and counts apart).
    seen, sessions = [], set()
    end = time.monotonic() + 18
    while time.monotonic() < end:
        v = view(gw, token, "serial")
        seen.append((v["status"], v["offline_reason"], v["fail_streak"]))
        sessions |= local_ports_to(peer.port)
        time.sleep(0.5)
    answering = [s for s in seen if s[2] == 0]
    assert answering and all(s[:2] == ("online", "") for s in answering), seen
    # The reconnect sweep leaves its connection alone: the reads go on over one session, and a
    # new one only after a failed poll.
    failed = int(pace(gw, token, "serial").get("failed_polls", 0)) - failed_before
    assert len(sessions) <= 1 + failed, (sessions, failed)
    assert gw.daemon.stop() == 0


def test_a_silent_device_is_shown_failing_with_its_points_bad_on_the_stream(run_daemon, peers, stream, tmp_path):
    peer = peers()
    gw, token = start_gateway(run_daemon, tmp_path)
    live_stream = stream(gw, token)
    add_modbus(gw, token, "quiet", f"127.0.0.1:{peer.port}", 500, ["40001"])
    wait_until(lambda: any(q == "GOOD" for _, _, q in live(live_stream, "quiet")), 60, "a GOOD value of the device")

    # It takes connections and never answers, as a stopped PLC behind its switch.
    d = gw.daemon
    before = failures(d, "quiet")
    peer.pause()
    paused_ns = time.time_ns()
    wait_failures(d, "quiet", before + 2, 60)
    # Every failed poll since is counted in a row (no poll succeeds meanwhile).
    failed = failures(d, "quiet") - before
    failing = view(gw, token, "quiet")
    assert failing["fail_streak"] >= failed and failing["success_rate"] < 100, (failed, failing)
    wait_until(lambda: any(ts > paused_ns and q == "BAD" for ts, _, q in live(live_stream, "quiet")), 30,
               "the silent device's point BAD on the live stream", lambda: live(live_stream, "quiet")[-5:])
    wait_until(lambda: (v := view(gw, token, "quiet"))["status"] == "offline" and v["offline_reason"], 60,
               "the device offline with its reason", lambda: view(gw, token, "quiet"))
    assert gw.daemon.stop() == 0


def test_a_poll_cut_by_its_time_limit_is_a_failed_poll(run_daemon, peers, stream, tmp_path):
    delay = tmp_path / "delay"
    peer = peers(delay_file=delay)
    gw, token = start_gateway(run_daemon, tmp_path)
    live_stream = stream(gw, token)
    registers = [str(40001 + i) for i in range(6)]
    add_modbus(gw, token, "cut", f"127.0.0.1:{peer.port}", 1000, registers)
    wait_all_good(live_stream, "cut", registers)

    # Each read answered after 2 s, within the driver's own 3 s: six of them outlast the 10 s limit.
    peer.set_delay(2000)
    slowed_ns = time.time_ns()
    gw.daemon.wait_for("scheduler: group cut poll failed: ProtocolError: group cut: poll timeout after 10000ms",
                       timeout=60)
    wait_until(lambda: {p for ts, p, q in live(live_stream, "cut") if ts > slowed_ns and q == "BAD"} == set(registers),
               30, "the device's points BAD on the live stream", lambda: live(live_stream, "cut")[-8:])
    failing = wait_until(lambda: (v := view(gw, token, "cut"))["fail_streak"] >= 1 and v, 30,
                         "the cut poll in the device view", lambda: view(gw, token, "cut"))
    assert failing["success_rate"] < 100, failing
    assert gw.daemon.stop() == 0


def test_a_device_failing_every_poll_logs_its_first_failure_a_line_a_period_and_its_recovery(
        run_daemon, peers, tmp_path):
    period_s = 2  # a minute in the daemon's own setting
    port = free_port()  # nothing listens there yet: every poll is refused at once
    gw, token = start_gateway(run_daemon, tmp_path, env={"BRENVO_POLL_FAILURE_SUMMARY_MS": str(period_s * 1000)})
    d = gw.daemon
    add_modbus(gw, token, "refused", f"127.0.0.1:{port}", 100, ["40001"])

    d.wait_for("scheduler: group refused poll failed: ", timeout=60)
    began = time.monotonic()
    summary = "scheduler: group refused poll failed "  # "... poll failed {n} more time(s) in {s}s: ..."

    def summaries():
        return [r for r in log_records(d) if r["message"].startswith(summary)]

    wait_until(lambda: len(summaries()) >= 3, 60, "three summaries of the failing device", lambda: d.output()[-3000:])
    elapsed = time.monotonic() - began
    failed = int(pace(gw, token, "refused")["failed_polls"])
    lines = [r for r in log_records(d) if r["level"] in ("WARN", "ERROR") and "refused" in json.dumps(r)]
    # Its first failure, the reload's own line when the point was added, a line a period: not one a poll.
    assert len(lines) <= 3 + elapsed / period_s, [r["message"] for r in lines]
    assert all(int(r["fields"]["failures"]) > 1 for r in summaries()), [r["message"] for r in summaries()]
    assert failed > 2 * len(lines), (failed, len(lines))

    peers(port)
    recovered = wait_until(lambda: [r for r in log_records(d)
                                    if r["message"].startswith("scheduler: group refused polled again after ")], 60,
                           "the line of the device's recovery")
    assert len(recovered) == 1 and recovered[0]["level"] == "INFO"
    assert int(recovered[0]["fields"]["failures"]) >= failed
    assert d.stop() == 0


# ---- configuration changes beside a slow device --------------------------------------------------


def live_points(stream, device):
    """(ts_ns, point, quality, unit) of the device's points on the live stream so far."""
    with stream.cond:
        items = list(stream.items)
    out = []
    for item in items:
        if item.get("type") == "telemetry":
            batch = json.loads(item["data"])
            out += [(int(batch["ts"]), p["point_id"], p["quality"], p.get("unit")) for p in batch["points"]
                    if p["device_id"] == device]
    return out


def put_point(gw, token, device, point, body):
    r = requests.put(gw.url(f"/api/points/{device}/{point}"), headers=bearer(token), json=body, timeout=60)
    assert r.status_code == 200, r.text


def test_edits_leave_a_slow_device_its_polls_and_its_connection_and_reach_the_edited_device_at_its_next_poll(
        run_daemon, peers, stream, tmp_path):
    delay = tmp_path / "delay"
    delay.write_text("2000")
    slow_peer = peers(delay_file=delay)
    quick_peer = peers()
    # A line for every failed poll: each one's reason shows, and so does any line beyond them.
    gw, token = start_gateway(run_daemon, tmp_path, env={"BRENVO_POLL_FAILURE_SUMMARY_MS": "0"})
    d = gw.daemon
    live_stream = stream(gw, token)
    # Three reads each answered 2 s late, a second within the driver's own 3 s: a poll of 6 s at a
    # 1 s interval, which on its own never reaches its 10 s limit.
    slow = [str(40001 + i) for i in range(3)]
    add_modbus(gw, token, "slow", f"127.0.0.1:{slow_peer.port}", 1000, slow)
    add_modbus(gw, token, "edited", f"127.0.0.1:{quick_peer.port}", 1000, ["40001"])
    add_modbus(gw, token, "down", f"127.0.0.1:{free_port()}", 1000, ["40001"])
    wait_all_good(live_stream, "slow", slow)
    wait_all_good(live_stream, "edited", ["40001"])
    # Judged by how often it really is polled once it has been polled twice.
    wait_until(lambda: view(gw, token, "slow")["achieved_interval_ms"], 30, "the slow device's achieved interval")
    d.wait_for("scheduler: group down poll failed: ", timeout=60)

    edits_began_ns = time.time_ns()
    logged_before = len(log_records(d))
    failed_before = int(pace(gw, token, "slow").get("failed_polls", 0))
    down_failed_before = int(pace(gw, token, "down")["failed_polls"])
    seen, sessions = [], set()

    def watch_slow():
        v = view(gw, token, "slow")
        seen.append((v["status"], v["offline_reason"], v["fail_streak"]))
        sessions.update(local_ports_to(slow_peer.port))

    # Single-point edits of another device, each taken by it at its next poll, at whatever moment
    # of the slow device's poll they come.
    for register in ("40002", "40003", "40004"):
        r = gw.post("/api/points", headers=bearer(token),
                    json={"device_id": "edited", "point_id": register, "protocol": "modbus-tcp",
                          "data_type": "uint16", "frequency_ms": 1000})
        assert r.status_code == 200, r.text
        wait_until(lambda: any(p == register and q == "GOOD" for _, p, q, _ in live_points(live_stream, "edited")),
                   30, f"the edited device's new point {register}", lambda: live_points(live_stream, "edited")[-4:])
        watch_slow()
        time.sleep(1.5)
        watch_slow()
    # The slow device edited itself while it polls: it ends that poll and takes the change at its
    # next one.
    put_point(gw, token, "slow", "40001", {"unit": "bar"})
    wait_until(lambda: any(p == "40001" and q == "GOOD" and u == "bar" for _, p, q, u in live_points(live_stream, "slow")),
               60, "the slow device's point with its new unit", lambda: live_points(live_stream, "slow")[-4:])
    # Two more of its polls after the last edit, on the connection it has.
    reads, deadline = slow_peer.reads, time.monotonic() + 60
    while not slow_peer.wait_reads(reads + 2 * len(slow), 0.5):
        assert time.monotonic() < deadline, f"the slow device stopped answering\n{d.output()[-3000:]}"
        watch_slow()
    watch_slow()

    records = log_records(d)[logged_before:]
    down_failed = int(pace(gw, token, "down")["failed_polls"]) - down_failed_before
    # On its own, a poll of three reads bounded at 3 s each never reaches the 10 s limit.
    timeouts = [r["message"] for r in records if r["message"].startswith("scheduler: group slow poll failed")
                and "poll timeout" in r["message"]]
    assert not timeouts, timeouts
    failed = int(pace(gw, token, "slow").get("failed_polls", 0)) - failed_before
    # Shown online whenever its last poll succeeded; one session, a new one only after a failed poll.
    answering = [s for s in seen if s[2] == 0]
    assert answering and all(s[:2] == ("online", "") for s in answering), seen
    assert len(sessions) <= 1 + failed, (sessions, failed)
    after = [(ts, p, q) for ts, p, q, _ in live_points(live_stream, "slow") if ts > edits_began_ns]
    assert len([1 for _, _, q in after if q == "BAD"]) <= len(slow) * failed, after
    # Every cycle went out once: one frame per poll, each at its own time.
    stamps = [ts for ts, _, q in after if q == "GOOD"]
    assert len(stamps) == len(slow) * len(set(stamps)), after
    # The failing device kept to its log limit through the edits: a line a failed poll (one may be
    # logged and not yet counted).
    down = [r["message"] for r in records if r["level"] in ("WARN", "ERROR")
            and (r.get("fields", {}).get("group") == "down" or "group down " in r["message"])]
    assert len(down) <= down_failed + 1, (down_failed, down)
    assert d.stop() == 0
