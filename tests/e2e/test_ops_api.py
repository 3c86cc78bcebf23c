"""Operations routes through the real binary: remote restart (exit 70) and stop (exit 0) after a
graceful shutdown, the guard's refusals, the collectors answer, the log query, and the scheduled
daily restart that fires once in its minute and not again that day; the run command starts the
daemon again after a restart and ends with it otherwise."""

import json
import os
import signal
import subprocess
import time
from pathlib import Path

import jwt
import pytest
import requests

from brokers import wait_until
from conftest import ROOT, daemon_binary, free_port
from test_mgmt_auth import wait_serving

ALL_PERMS = [
    "device.view", "audit.view", "audit.export", "account.view", "account.update",
    "ops.restart", "ops.collectors", "ops.logs_read", "device.write", "point.write",
]
# Local time is UTC for the daemon, so the test can name "this minute" without knowing the host. No
# account is made: the development administrator "root" is the account the tokens name.
BASE_ENV = {"BRENVO_LOG_JSON": "1", "TZ": "UTC0", "BRENVO_DEV_ADMIN_PASS": "dev-pass-1"}


class Gateway:
    def __init__(self, daemon, port, data):
        self.daemon, self.port, self.data = daemon, port, data
        self.base = f"http://127.0.0.1:{port}"

    def token(self, role="system", perms=ALL_PERMS, sub="root"):
        key = bytes.fromhex((self.data / "jwt.key").read_text().strip())
        now = int(time.time())
        return jwt.encode({"sub": sub, "role": role, "exp": now + 3600, "iat": now, "jti": "t", "perms": perms},
                          key, algorithm="HS256")

    def call(self, method, path, token=None, body=None, raw=None):
        headers = {"Content-Type": "application/json"}
        if token:
            headers["Authorization"] = f"Bearer {token}"
        data = raw if raw is not None else (json.dumps(body) if body is not None else None)
        return requests.request(method, self.base + path, data=data, headers=headers, timeout=30)

    def records(self, message):
        return [r for r in (json.loads(l) for l in list(self.daemon.stdout) if l.startswith("{"))
                if r["message"] == message]


@pytest.fixture
def gateway(run_daemon, tmp_path):
    def start(env=None):
        port = free_port()
        d = run_daemon("--bind", f"127.0.0.1:{port}", env={**BASE_ENV, **(env or {})}, with_bind=False)
        d.wait_for("bootstrap: daemon running")
        wait_serving(port)
        return Gateway(d, port, tmp_path / "data")

    return start


def test_restart_is_refused_without_the_permission_then_exits_70_after_a_graceful_stop(gateway):
    gw = gateway()
    ops = gw.token(role="ops", perms=["device.view", "device.write"])
    for path in ["/api/ops/restart", "/api/ops/stop"]:
        r = gw.call("POST", path, ops, {})
        assert r.status_code == 403
        assert r.json() == {"error": "forbidden", "message": 'role "ops" is not granted "ops.restart"'}
        assert gw.call("POST", path, None, {}).status_code == 401
        # Not an object: refused before anything is requested.
        bad = gw.call("POST", path, gw.token(), raw="")
        assert (bad.status_code, bad.json()["message"]) == (400, "body must be a JSON object {actor, reason?, note?, confirm?}")
    assert gw.daemon.proc.poll() is None
    assert gw.call("GET", "/api/health").status_code == 200

    token = gw.token()
    r = gw.call("POST", "/api/ops/restart", token, {"reason": " maintenance ", "force": True})
    assert r.status_code == 200
    assert r.json() == {
        "accepted": True,
        "mode": "graceful",
        "note": "restart requested: the daemon stops gracefully and exits with code 70, so that its supervisor "
                "or service manager (Windows service, systemd) starts it again at once",
    }
    assert gw.daemon.wait(60) == 70
    assert gw.records("bootstrap: graceful shutdown completed")
    [line] = gw.records("remote_ops: graceful shutdown requested via /api/ops/restart")
    assert line["fields"] == {"actor": "root"}
    assert any("EXIT_RESTART_REQUESTED(70)" in l for l in gw.daemon.stdout + gw.daemon.stderr)
    # The bearer token never reaches the log.
    assert token not in "\n".join(gw.daemon.stdout + gw.daemon.stderr)


def test_stop_exits_0_after_a_graceful_stop(gateway):
    gw = gateway()
    r = gw.call("POST", "/api/ops/stop", gw.token(perms=["ops.restart"], role="custom"), {"actor": "night shift"})
    assert r.status_code == 200
    assert r.json() == {
        "accepted": True,
        "mode": "graceful_stop",
        "note": "stop requested: the daemon stops gracefully once the work in progress is done; whether it is "
                "started again is up to its supervisor or service manager",
    }
    assert gw.daemon.wait(60) == 0
    assert gw.records("bootstrap: graceful shutdown completed")
    assert any("已优雅停机" in l for l in gw.daemon.stdout + gw.daemon.stderr)


def test_collectors_the_log_query_and_undecodable_targets(gateway):
    gw = gateway()
    token = gw.token()
    r = gw.call("POST", "/api/ops/collectors", token, {"action": "pause"})
    assert r.status_code == 501
    assert r.json() == {
        "error": "not_implemented",
        "planned": "runtime collector pause/resume via scheduler switch (task 37)",
        "reason": "运行期启停需调度器开关（task 37 拓扑）；鉴权与审计管线已就绪",
    }
    bad = gw.call("POST", "/api/ops/collectors", token, {"action": "Pause"})
    assert (bad.status_code, bad.json()["message"]) == (400, 'action must be "pause" or "resume"')

    for path in ["/api/ops/logs", "/api/logs"]:
        ok = gw.call("GET", path + "?actor=a&since=%2B5&until=5&level=config&source_type=x", token)
        assert (ok.status_code, ok.json()) == (200, [])
        refused = gw.call("GET", path + "?actor=a&since=abc", token)
        assert refused.status_code == 400
        assert refused.json() == {"error": "bad_request",
                                  "message": 'since must be a u64 millisecond timestamp string, got "abc"'}
        assert gw.call("GET", path + "?actor=%20", token).json()["message"] == "actor query parameter is required"
        # A query that does not decode is the server reader's refusal, in plain text.
        undecodable = gw.call("GET", path + "?actor=%FF", token)
        assert (undecodable.status_code, undecodable.headers["content-type"]) == (400, "text/plain; charset=utf-8")
        assert undecodable.text == "Failed to deserialize query string: not valid percent-encoded UTF-8"
    risk = gw.token(role="risk", perms=["audit.view"])
    assert gw.call("GET", "/api/logs?actor=a", risk).json() == {"error": "forbidden",
                                                               "message": "logs_read denied by authorizer"}
    assert gw.call("GET", "/api/ops/logs?actor=a", risk).json()["message"] == 'role "risk" is not granted "ops.logs_read"'
    # So is a path segment that does not decode to text, before any handler runs.
    for method, path in [("GET", "/api/control/schedules/%FF"), ("POST", "/api/control/data-triggers/%C3%28/enable")]:
        r = gw.call(method, path, token, {"enabled": True})
        assert (r.status_code, r.headers["content-type"]) == (400, "text/plain; charset=utf-8"), path
        assert r.text == "Invalid URL: path parameter `id` is not valid percent-encoded UTF-8", path
    assert token not in "\n".join(gw.daemon.stdout + gw.daemon.stderr)
    assert gw.daemon.stop() == 0


def wait_early_in_a_minute(limit_s=25):
    """Waits (at most a minute) until the UTC clock is in the first `limit_s` seconds of a minute."""
    while time.gmtime().tm_sec >= limit_s:
        time.sleep(0.2)
    return time.gmtime()


def test_scheduled_restart_fires_once_in_its_minute_and_not_again_that_day(gateway):
    # A check every 200 ms instead of 30 s; the decision itself is the daemon's own.
    env = {"BRENVO_SCHEDULED_RESTART_TICK_MS": "200",
           "BRENVO_LOG_LEVEL": "info,daemon::scheduler::scheduled_restart=debug"}
    gw = gateway(env)
    token = gw.token(perms=["ops.restart"], role="custom")
    assert gw.call("GET", "/api/ops/scheduled-restart").json() == {
        "at": "", "enabled": False, "last_fired": None,
        "note": "每日定时重启；命中后走与 POST /api/ops/restart 相同的优雅停机通道，同日只触发一次。",
        "timezone": "local",
    }
    refused = gw.call("PUT", "/api/ops/scheduled-restart", token, {"at": "24:00"})
    assert refused.status_code == 400 and refused.json()["reason"] == "not a valid daily time: 24:00"
    ops = gw.token(role="ops", perms=["device.view"])
    assert gw.call("PUT", "/api/ops/scheduled-restart", ops, {"at": "00:00"}).status_code == 403

    now = wait_early_in_a_minute()
    at = f"{now.tm_hour}:{now.tm_min:02d}"
    today = time.strftime("%Y-%m-%d", now)
    r = gw.call("PUT", "/api/ops/scheduled-restart", token, {"at": f"  {at} ", "note": "test"})
    assert r.status_code == 200
    body = r.json()
    assert (body["accepted"], body["at"], body["enabled"]) == (True, at, True)
    assert isinstance(body["config_version"], str) and body["config_version"].isdigit()

    # A restart, not a stop: the supervisor is asked to start the daemon again.
    assert gw.daemon.wait(60) == 70
    [fired] = gw.records("scheduled restart: graceful shutdown requested")
    assert fired["fields"]["date"] == today and fired["fields"]["at"] == at
    assert gw.records("bootstrap: graceful shutdown completed")

    # Started again within the same minute (as a supervisor would): it must not fire again today.
    again = gateway(env)
    again.daemon.wait_for("scheduled restart: already fired today", timeout=30)
    for _ in range(3):
        before = len(again.records("scheduled restart: already fired today"))
        deadline = time.monotonic() + 20
        while len(again.records("scheduled restart: already fired today")) == before:
            assert time.monotonic() < deadline, again.daemon.output()
            time.sleep(0.05)
    assert again.daemon.proc.poll() is None
    assert not again.records("scheduled restart: graceful shutdown requested")
    view = again.call("GET", "/api/ops/scheduled-restart").json()
    assert (view["at"], view["enabled"], view["last_fired"]) == (at, True, today)
    assert again.daemon.stop() == 0


class RunCommand:
    """scripts/run.sh as an operator starts it from a terminal (a process group of its own), over the
    binary the tests run (BRENVO_RUN_BIN: nothing installed or built, `binary` in its place); its
    output goes to a file."""

    def __init__(self, tmp_path, *args, binary=None):
        self.port = free_port()
        self.data = tmp_path / "data"
        self.log = tmp_path / "run.log"
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(tmp_path),
               "BRENVO_RUN_BIN": str(binary or daemon_binary()),
               "BRENVO_DATA_DIR": str(self.data), "NO_COLOR": "1",
               "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", ""),
               "UBSAN_OPTIONS": os.environ.get("UBSAN_OPTIONS", ""), **BASE_ENV}
        with open(self.log, "wb") as out:
            self.proc = subprocess.Popen(["bash", str(ROOT / "scripts" / "run.sh"), "--bind", f"127.0.0.1:{self.port}",
                                          *args], env=env, cwd=tmp_path,
                                         stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                         start_new_session=True)

    def output(self):
        return self.log.read_text(errors="replace")

    def children(self):
        try:
            return [int(p) for p in Path(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children").read_text().split()]
        except OSError:
            return []

    def daemon(self, other_than=None):
        """The daemon the command runs, once it serves: its pid (the command's own, were it to exec it)."""
        binary = str(daemon_binary())

        def image(pid):
            try:
                return os.readlink(f"/proc/{pid}/exe")
            except OSError:
                return None

        def started():
            assert self.proc.poll() is None, self.output()
            own = image(self.proc.pid) == binary
            for pid in [self.proc.pid] if own else self.children():
                if pid != other_than and image(pid) == binary:
                    return pid
            return None

        pid = wait_until(started, 60, "the daemon started by scripts/run.sh")
        wait_serving(self.port, timeout=60)
        return pid

    def close(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait(timeout=10)


def started_daemons(run):
    """The daemons that served: each says so once it listens."""
    listening = f"[brenvo-daemon] 管理面已监听 http://127.0.0.1:{run.port}"
    return [line for line in run.output().splitlines() if line.startswith(listening)]


@pytest.mark.parametrize("stop", ["SIGTERM to the command", "SIGINT to its process group (Ctrl-C)",
                                  "SIGHUP to its process group (the terminal closed)", "POST /api/ops/stop"])
def test_the_run_command_starts_the_daemon_again_after_a_restart_and_ends_with_a_stop(tmp_path, stop):
    run = RunCommand(tmp_path)
    try:
        first = run.daemon()
        gw = Gateway(None, run.port, run.data)
        assert gw.call("POST", "/api/ops/restart", gw.token(), {"reason": "apply a restore"}).status_code == 200
        # Started again at once, as a service unit does, and saying why.
        second = run.daemon(other_than=first)
        assert not Path(f"/proc/{first}").exists()
        assert "brenvo-daemon asked for a restart (exit 70); starting it again" in run.output()

        if stop == "SIGTERM to the command":
            run.proc.send_signal(signal.SIGTERM)
        elif stop == "SIGINT to its process group (Ctrl-C)":
            os.killpg(run.proc.pid, signal.SIGINT)
        elif stop == "SIGHUP to its process group (the terminal closed)":
            os.killpg(run.proc.pid, signal.SIGHUP)
        else:
            assert gw.call("POST", "/api/ops/stop", gw.token(), {}).status_code == 200
        # The daemon's own exit code, and no third start.
        assert run.proc.wait(timeout=60) == 0, run.output()
        assert not Path(f"/proc/{second}").exists()
        assert len(started_daemons(run)) == 2, run.output()
        assert "已优雅停机" in run.output()
    finally:
        run.close()


# In the daemon's place: asks for a restart at its first run; the one started again sends the stop
# to the command at once and takes its time (a slow machine, a long start) before it catches it.
SLOW_TO_CATCH = """#!/usr/bin/python3
import os, signal, sys, time
from pathlib import Path
runs = Path(__file__).parent / "runs"
runs.write_text(runs.read_text() + "run\\n" if runs.exists() else "run\\n")
if len(runs.read_text().split()) == 1:
    sys.exit(70)
os.kill(os.getppid(), signal.SIGTERM)
time.sleep(2)
def stopped(*_):
    print("stopped gracefully", flush=True)
    sys.exit(0)
signal.signal(signal.SIGTERM, stopped)
while True:
    time.sleep(1)
"""


def test_the_run_command_passes_a_stop_that_comes_as_the_daemon_restarts_on_once_it_can_be_caught(tmp_path):
    stand_in = tmp_path / "slow-to-catch"
    stand_in.write_text(SLOW_TO_CATCH)
    stand_in.chmod(0o755)
    run = RunCommand(tmp_path, binary=stand_in)
    try:
        # Its own graceful stop's code, not the signal's; and no third start.
        assert run.proc.wait(timeout=60) == 0, run.output()
        assert "stopped gracefully" in run.output()
        assert (tmp_path / "runs").read_text().split() == ["run", "run"]
    finally:
        run.close()


def test_the_run_command_ends_with_a_daemon_that_fails(tmp_path):
    run = RunCommand(tmp_path, "--no-such-option")
    try:
        assert run.proc.wait(timeout=60) == 1, run.output()
        assert "starting it again" not in run.output()
    finally:
        run.close()
