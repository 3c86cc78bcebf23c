"""SIGTERM, SIGINT and SIGHUP (a closed terminal) at points of the real daemon's start-up: before the daemon can catch them,
before any store is open, while the migrations run, before the management server serves, while
devices connect to a peer that never answers, while the bind address waits on a name server that
never answers, and the same signal again and again until the process is gone. Each stop ends the
process within the shutdown deadline with exit code 0, leaves every database whole and closed, no
process of its own behind, and a data directory that the next start runs from with its configuration
and history."""

import json
import os
import signal
import sqlite3
import stat
import sys
import time
import uuid
from contextlib import closing

import pytest

from brokers import wait_until
from conftest import daemon_binary, free_port
from peers import SilentNameServer, SilentPeer

DEADLINE_S = 30  # the shutdown deadline
# What a stopped daemon leaves in its data directory: no journal, no staged or temporary file (the
# lock file stays; its lock went with the process).
KEPT_FILES = {"brenvo.db", "batch_numbers", "brenvo.lock", "jwt.key", "telemetry.db", "telemetry.key", "ota"}


def first_start(run_daemon):
    d = run_daemon()
    d.wait_for("bootstrap: daemon running")
    assert d.stop() == 0


def history_count(data):
    with closing(sqlite3.connect(data / "telemetry.db")) as db:
        return db.execute("SELECT COUNT(*) FROM telemetry").fetchone()[0]


def configuration(data):
    with closing(sqlite3.connect(data / "brenvo.db")) as db:
        return (db.execute("SELECT * FROM devices ORDER BY device_id").fetchall(),
                db.execute("SELECT * FROM points ORDER BY device_id, point_id").fetchall(),
                db.execute("SELECT data FROM config WHERE section='outlets'").fetchall())


def seed(run_daemon, data, silent):
    """A simulated device that makes history, three devices whose connects hang at the silent
    peer, and an outlet whose broker refuses (so the offline queue is open); one run makes history."""
    first_start(run_daemon)
    silent_at = f"127.0.0.1:{silent.port}"
    devices = [("sim", "modbus-tcp", "127.0.0.1:1", "{}"),
               ("hang-modbus", "modbus-tcp", silent_at, "{}"),
               ("hang-s7", "s7", silent_at, json.dumps({"rack": "0", "slot": "1"})),
               ("hang-opcua", "opcua", f"opc.tcp://{silent_at}", "{}")]
    points = [("sim", "level", "modbus-tcp", "sim", 1), ("hang-modbus", "40001", "modbus-tcp", "40001", 0),
              ("hang-s7", "DB1.DBW0", "s7", "DB1.DBW0", 0), ("hang-opcua", "ns=1;s=Temp", "opcua", "ns=1;s=Temp", 0)]
    outlet = {"name": "up", "broker": "mqtt://127.0.0.1:1", "topic_prefix": "gw", "encoding": "json", "qos": 1}
    with closing(sqlite3.connect(data / "brenvo.db")) as db, db:
        db.execute("UPDATE config SET data=? WHERE section='outlets'", (json.dumps([outlet]),))
        for device, protocol, endpoint, custom in devices:
            db.execute("INSERT INTO devices(device_id, name, enabled, protocol, endpoint, poll_interval_ms,"
                       " custom_json) VALUES (?, ?, 1, ?, ?, 500, ?)", (device, device, protocol, endpoint, custom))
        for device, point, protocol, address, sim in points:
            endpoint = dict((d[0], d[2]) for d in devices)[device]
            db.execute("INSERT INTO points(device_id, point_id, protocol, address, endpoint, frequency_ms,"
                       " data_type, sim_enabled, sim_mode, sim_min, sim_max, sim_dec)"
                       " VALUES (?, ?, ?, ?, ?, 500, 'uint16', ?, 'ramp', 0, 100, 0)",
                       (device, point, protocol, address, endpoint, sim))
    d = run_daemon()
    d.wait_for("bootstrap: daemon running")
    wait_until(lambda: history_count(data) >= 3, what="history rows of the simulated point")
    assert d.stop() == 0


def leftover_processes(marker):
    """Processes still running whose environment carries the run's marker (the daemon's children)."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if marker.encode() in f.read():
                    found.append(int(pid))
        except OSError:
            continue
    return found


def stop_at(run_daemon, sig, wait, *args, env=None, wrap=()):
    """Starts the daemon, runs `wait(daemon)` to reach the point, sends `sig` and waits for the
    exit within the shutdown deadline; returns the daemon and its exit code."""
    marker = f"BRENVO_TEST_RUN={uuid.uuid4().hex}"
    key, value = marker.split("=")
    d = run_daemon(*args, env={key: value, **(env or {})}, wrap=wrap)
    wait(d)
    assert d.proc.poll() is None, d.output()
    d.proc.send_signal(sig)
    code = d.wait(timeout=DEADLINE_S)
    assert leftover_processes(marker) == []
    return d, code


def assert_stored_whole(data, required=("brenvo.db", "telemetry.db")):
    # Looked at before any connection of the test's own makes journal files.
    assert set(os.listdir(data)) <= KEPT_FILES, sorted(os.listdir(data))
    for name in ("brenvo.db", "telemetry.db"):
        if name not in required and not (data / name).exists():
            continue
        assert (data / name).exists(), name
        with closing(sqlite3.connect(data / name)) as db:
            assert db.execute("PRAGMA integrity_check").fetchall() == [("ok",)], name


def assert_next_start_keeps(run_daemon, data, config, history):
    d = run_daemon()
    d.wait_for("bootstrap: daemon running")
    assert configuration(data) == config
    assert history_count(data) >= history
    assert d.stop() == 0


def line(text):
    return lambda d: d.wait_for(text, timeout=60)


# Each point of the start-up with one of the two signals, so that both meet every kind of point.
POINTS = [
    pytest.param(("--foreground",), line("--foreground 已声明"), signal.SIGTERM, id="before-any-store"),
    pytest.param((), line("配置已加载"), signal.SIGINT, id="configuration-loaded"),
    pytest.param((), line("bootstrap: control ledger opened"), signal.SIGTERM, id="control-stores"),
    pytest.param((), line("管理面已监听"), signal.SIGINT, id="before-serving"),
    pytest.param((), line("bootstrap: daemon starting"), signal.SIGTERM, id="bootstrap-starting"),
    pytest.param((), line("bootstrap: telemetry history store opened"), signal.SIGINT, id="history-opened"),
    # The terminal that started it closed: a graceful stop as well.
    pytest.param((), line("bootstrap: control ledger opened"), signal.SIGHUP, id="control-stores-hangup"),
]


@pytest.mark.parametrize("args,wait,sig", POINTS)
def test_a_stop_signal_at_a_point_of_the_start_up(run_daemon, tmp_path, args, wait, sig):
    data = tmp_path / "data"
    silent = SilentPeer()
    try:
        seed(run_daemon, data, silent)
        config, history = configuration(data), history_count(data)
        d, code = stop_at(run_daemon, sig, wait, *args)
        assert code == 0, d.output()
        assert "[brenvo-daemon] 已优雅停机" in d.output()
        assert_stored_whole(data)
        assert_next_start_keeps(run_daemon, data, config, history)
    finally:
        silent.close()


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP])
def test_a_stop_signal_while_devices_connect_to_a_silent_peer(run_daemon, tmp_path, sig):
    data = tmp_path / "data"
    silent = SilentPeer()
    try:
        seed(run_daemon, data, silent)
        config, history = configuration(data), history_count(data)
        accepted = silent.counts()[0]
        # The three hanging devices each hold a connection to the peer (their handshakes unanswered).
        d, code = stop_at(run_daemon, sig,
                          lambda d: wait_until(lambda: silent.counts()[0] >= accepted + 3, what="three connects"))
        assert code == 0, d.output()
        assert "bootstrap: daemon stopped" in d.output() and "graceful shutdown completed" in d.output()
        # Every connection the stop cut is closed, none left open.
        wait_until(lambda: silent.counts()[1] == silent.counts()[0], timeout=20, what="the connections closed")
        assert_stored_whole(data)
        assert_next_start_keeps(run_daemon, data, config, history)
    finally:
        silent.close()


# Starts the daemon in its own place with SIGINT, SIGTERM and SIGHUP blocked, as a parent whose
# threads block them passes them on.
BLOCKED_STOPS = (sys.executable, "-c", "import os, signal, sys; "
                 "signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}); "
                 "os.execv(sys.argv[1], sys.argv[1:])")


def image_of(pid):
    try:
        return os.readlink(f"/proc/{pid}/exe")
    except OSError:
        return None


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP])
def test_a_stop_sent_before_the_daemon_can_catch_it_stops_it_gracefully(run_daemon, tmp_path, sig):
    """A stop sent as the daemon's process begins, before its code has run (held back here by a
    parent that started it with the stop signals blocked): the daemon takes it as soon as it catches
    stop signals, skips its start-up and exits as after a graceful stop, neither by the signal nor
    never."""
    first_start(run_daemon)
    d = run_daemon(wrap=BLOCKED_STOPS, env={"BRENVO_LOG_JSON": "1"})
    binary = os.path.realpath(daemon_binary())
    wait_until(lambda: image_of(d.proc.pid) == binary, what="the daemon's own image")
    d.proc.send_signal(sig)
    assert d.wait(timeout=DEADLINE_S) == 0, d.output()
    out = d.output()
    assert "[brenvo-daemon] 已优雅停机" in out
    assert "start-up: stop signal received; start-up abandoned" in out
    assert "bootstrap: daemon running" not in out
    assert_stored_whole(tmp_path / "data")


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_stop_signals_that_keep_coming_leave_the_stop_its_exit_code(run_daemon, sig):
    """A supervisor that repeats its SIGTERM, an operator who presses Ctrl-C again: the first one
    stops the daemon as soon as its listener is up, the later ones, however late in the stop they
    come, neither end the process by the signal nor change its exit code."""
    first_start(run_daemon)
    d = run_daemon()
    d.wait_for("管理面已监听")
    deadline = time.monotonic() + DEADLINE_S
    while d.proc.poll() is None and time.monotonic() < deadline:
        d.proc.send_signal(sig)
        time.sleep(0.005)
    code = d.wait(timeout=DEADLINE_S)
    assert code == 0, d.output()
    assert "[brenvo-daemon] 已优雅停机" in d.output()


def test_a_stop_signal_during_the_migrations_of_a_new_data_directory(run_daemon, tmp_path):
    data = tmp_path / "data"
    d, code = stop_at(run_daemon, signal.SIGTERM, line("migration: applying version=2"))
    assert code == 0, d.output()
    # The history may not have been made yet.
    assert_stored_whole(data, required=("brenvo.db",))
    # brenvo.db's schema is complete: the next start applies none of its steps again and runs.
    d = run_daemon()
    d.wait_for("bootstrap: daemon running")
    assert "applying version=2" not in d.output() and "applying version=3" not in d.output()
    assert d.stop() == 0


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_a_stop_signal_while_the_bind_address_waits_on_a_silent_name_server(run_daemon, tmp_path, sig):
    data = tmp_path / "data"
    first_start(run_daemon)
    dns = SilentNameServer(tmp_path)
    try:
        # The resolver waits 30 s per try, three tries: only the stop can end the start-up in time.
        d, code = stop_at(run_daemon, sig, lambda d: wait_until(lambda: dns.seen() >= 1, what="the bind lookup"),
                          "--bind", f"gateway.stall.invalid:{free_port()}",
                          env={"RES_OPTIONS": "timeout:30 attempts:3"}, wrap=dns.wrap())
        assert code == 0, d.output()
        out = d.output()
        assert "[brenvo-daemon] 已优雅停机" in out
        assert "管理面已监听" not in out and "bootstrap: daemon starting" not in out
        assert_stored_whole(data)
    finally:
        dns.close()


def put_in_place(path, kind):
    if kind == "FIFO":
        os.mkfifo(path)
    elif kind == "directory":
        path.mkdir()
    else:
        path.symlink_to(path.parent / "gone")


# The daemon's own files, replaced by something no file of its own is: each is set aside under a
# name of its own, never opened (a FIFO would hold the start, and the stop after it, for ever).
ODD_FILES = [
    pytest.param("batch_numbers", "FIFO", "batch_numbers.damaged", id="number-file-fifo"),
    pytest.param("batch_numbers", "directory", "batch_numbers.damaged", id="number-file-directory"),
    pytest.param("batch_numbers", "dangling link", "batch_numbers.damaged", id="number-file-dangling-link"),
    pytest.param("audit.kept", "FIFO", "audit.kept.rejected", id="kept-records-fifo"),
]


@pytest.mark.parametrize("name,kind,aside", ODD_FILES)
def test_a_file_of_the_daemon_that_is_no_regular_file_is_set_aside_and_named(run_daemon, tmp_path, name, kind, aside):
    data = tmp_path / "data"
    first_start(run_daemon)
    # An outlet whose broker refuses: its start reads the number file all the same.
    outlet = {"name": "up", "broker": "mqtt://127.0.0.1:1", "topic_prefix": "gw", "encoding": "json", "qos": 1}
    with closing(sqlite3.connect(data / "brenvo.db")) as db, db:
        db.execute("UPDATE config SET data=? WHERE section='outlets'", (json.dumps([outlet]),))
    put_in_place(data / name, kind)

    def started(d):
        d.wait_for("bootstrap: daemon running")
        d.wait_for("north runtime: outlet started")

    d, code = stop_at(run_daemon, signal.SIGTERM, started, env={"BRENVO_LOG_JSON": "1"})
    assert code == 0, d.output()
    told = [json.loads(line) for line in d.stdout if line.startswith("{") and "[ERROR]" in line]
    assert [r["fields"]["file"] for r in told] == [str(data / aside)], told
    mode = os.lstat(data / aside).st_mode
    assert {"FIFO": stat.S_ISFIFO, "directory": stat.S_ISDIR, "dangling link": stat.S_ISLNK}[kind](mode), kind
    if name == "batch_numbers":
        # Made again, as a regular file, by the outlet's start.
        assert os.path.isfile(data / name) and not os.path.islink(data / name)
    else:
        assert not os.path.lexists(data / name)
