"""The local stores and the configuration under faults, seen from the real binary: a lost
telemetry key beside a filled history, simulation settings whose values would overflow, a
history whose file another process holds locked, and a disk that filled up."""

import sqlite3
import subprocess
import threading
import time
from contextlib import contextmanager
from pathlib import Path

import requests

from brokers import wait_until
from conftest import free_port, records

JSON_LOGS = {"BRENVO_LOG_JSON": "1"}
PREFIX = "[brenvo-daemon] "
OPENED = "bootstrap: telemetry history store opened (retention = gateway.cache.retention_days)"
DEGRADED = (
    "bootstrap: telemetry store not opened; history archive degraded (collection and northbound"
    " unaffected)"
)


def wait_for_count(daemon, text, count, timeout=20.0):
    """Waits until `count` lines of the daemon's output contain `text`."""
    def seen():
        return sum(text in line for line in daemon.stdout + daemon.stderr)

    with daemon._cond:
        if not daemon._cond.wait_for(lambda: seen() >= count, timeout):
            raise AssertionError(f"{seen()} of {count} lines with {text!r}; stdout={daemon.stdout}")


def history_rows(db):
    with sqlite3.connect(db) as conn:
        return conn.execute("SELECT seq, device_id, value_enc FROM telemetry ORDER BY seq").fetchall()


def first_start(run_daemon):
    """Starts once on an empty data directory, so the stores create their files, and stops."""
    d = run_daemon(env=JSON_LOGS)
    d.wait_for("bootstrap: daemon running")
    assert d.stop() == 0


def test_a_lost_key_beside_a_filled_history_is_never_replaced(run_daemon, tmp_path):
    # A history whose key file is gone (restoring the key is covered by the unit tests).
    data = tmp_path / "data"
    data.mkdir()
    key_file, db = data / "telemetry.key", data / "telemetry.db"
    with sqlite3.connect(db) as conn:  # a recent row (older ones go at retention), value sealed
        conn.execute(
            "CREATE TABLE telemetry (seq INTEGER PRIMARY KEY, device_id TEXT NOT NULL,"
            " point_key TEXT NOT NULL, ts_ns INTEGER NOT NULL, value_enc TEXT NOT NULL,"
            " quality TEXT NOT NULL)"
        )
        conn.execute(
            "INSERT INTO telemetry VALUES (1, 'plc-1', '40001', ?, 'sealed-value', 'GOOD')",
            (time.time_ns(),),
        )

    d = run_daemon(env=JSON_LOGS)
    d.wait_for("bootstrap: daemon running")
    [warn] = records(d, DEGRADED)
    assert warn["level"] == "WARN"
    assert "telemetry key file" in warn["fields"]["error"], warn
    assert "holds history" in warn["fields"]["error"], warn
    assert not records(d, OPENED)
    assert not key_file.exists()
    assert d.stop() == 0
    assert history_rows(db) == [(1, "plc-1", "sealed-value")]

    # Deleting both files is the deliberate reset: a new key and an empty history.
    db.unlink()
    d = run_daemon(env=JSON_LOGS)
    d.wait_for("bootstrap: daemon running")
    assert records(d, OPENED) and not records(d, DEGRADED)
    assert d.stop() == 0
    assert len(key_file.read_text().strip()) == 64
    assert history_rows(db) == []


def test_simulation_settings_whose_values_would_overflow_are_refused(run_daemon, tmp_path):
    data = tmp_path / "data"
    first_start(run_daemon)
    endpoint = f"127.0.0.1:{free_port()}"  # simulated points never connect
    # A poll ends at its interval: a second leaves a loaded machine room, so that only the
    # refused settings can fail one.
    with sqlite3.connect(data / "brenvo.db") as db:
        for device, lo, dec in [("sim-ok", 1e306, 2), ("sim-big", 1e307, 2)]:
            db.execute(
                "INSERT INTO devices(device_id, name, enabled, protocol, endpoint, poll_interval_ms,"
                " custom_json) VALUES (?, ?, 1, 'modbus-tcp', ?, 1000, '{}')",
                (device, device, endpoint),
            )
            db.execute(
                "INSERT INTO points(device_id, point_id, protocol, address, endpoint, frequency_ms,"
                " sim_enabled, sim_mode, sim_min, sim_max, sim_dec)"
                " VALUES (?, 'p1', 'modbus-tcp', '40001', ?, 1000, 1, 'fixed', ?, ?, ?)",
                (device, endpoint, lo, lo, dec),
            )

    d = run_daemon(env=JSON_LOGS)
    d.wait_for("bootstrap: daemon running")
    failed = d.wait_for("scheduler: group sim-big poll failed")
    assert "point p1 has invalid simulation config: sim_min / sim_max too large" in failed
    # Two more polls of the refused group: the group beside it polled all along without failing.
    wait_for_count(d, "scheduler: group sim-big poll failed", 3)
    assert not any("group sim-ok poll failed" in line for line in d.stdout)
    assert d.stop() == 0
    assert d.stderr[-1] == PREFIX + "已优雅停机"


LOCKED_OUT = "dataplane: telemetry write_batch failed; whole cycles left out of the history"


def test_cycles_left_out_while_telemetry_db_is_locked_are_counted_and_warned_once(run_daemon, tmp_path):
    # Another process holds telemetry.db's write lock past the writer's busy timeout (an
    # operator's shell, a copy tool): the cycles it refuses are counted with the other cycles
    # left out of the history, one WARN line says so, and writing resumes once the lock is gone.
    data = tmp_path / "data"
    first_start(run_daemon)
    with sqlite3.connect(data / "brenvo.db") as db:
        db.execute(
            "INSERT INTO devices(device_id, name, enabled, protocol, endpoint, poll_interval_ms, custom_json)"
            " VALUES ('sim', 'Sim', 1, 'modbus-tcp', '127.0.0.1:1', 200, '{}')")
        db.execute(
            "INSERT INTO points(device_id, point_id, protocol, address, frequency_ms, sim_enabled, sim_mode,"
            " sim_min, sim_max) VALUES ('sim', 'p1', 'modbus-tcp', 'sim', 200, 1, 'random', 0, 100)")
    port = free_port()
    d = run_daemon("--bind", f"127.0.0.1:{port}", env=JSON_LOGS, with_bind=False)
    d.wait_for("bootstrap: daemon running")
    metrics = lambda: requests.get(f"http://127.0.0.1:{port}/api/metrics", timeout=30).json()["history"]  # noqa: E731
    written = lambda: len(history_rows(data / "telemetry.db"))  # noqa: E731
    wait_until(lambda: written() > 0, 30, "first history rows")

    lock = sqlite3.connect(data / "telemetry.db", isolation_level=None, timeout=30)
    lock.execute("BEGIN EXCLUSIVE")
    try:
        wait_until(lambda: int(metrics()["dropped_cycles"]) >= 3, 60, "cycles left out while locked")
    finally:
        lock.execute("ROLLBACK")
        lock.close()
    before = written()
    wait_until(lambda: written() > before, 30, "history rows after the lock")
    left_out = int(metrics()["dropped_cycles"])
    assert d.stop() == 0

    # Three cycles or more: the first told at once, the rest of that minute at the stop.
    warns = records(d, LOCKED_OUT)
    assert [w["level"] for w in warns] == ["WARN", "WARN"]
    assert warns[0]["fields"]["cycles"] == 1 and warns[0]["fields"]["rows"] == 1
    assert sum(w["fields"]["cycles"] for w in warns) == left_out
    assert all("database is locked" in w["fields"]["error"] for w in warns)
    # No outlet: none of them went anywhere, and the lines say so.
    assert sum(w["fields"]["forwarded"] for w in warns) == 0


@contextmanager
def small_disk(tmp_path, size="16m"):
    """A tmpfs of `size` at tmp_path/disk, seen only in a mount namespace of its own that a holder
    process keeps alive: daemons run in it through the launcher this yields, and the test reaches
    its files through the holder's root in /proc."""
    mount = tmp_path / "disk"
    mount.mkdir()
    holder = subprocess.Popen(
        ["unshare", "--mount", "--propagation", "private", "sh", "-c",
         f'mount -t tmpfs -o size={size},mode=0700 tmpfs "$0" && echo mounted && exec sleep 3600', str(mount)],
        stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "mounted", "no tmpfs (needs unshare and mount)"
        yield ["nsenter", "-t", str(holder.pid), "-m", "--"], Path(f"/proc/{holder.pid}/root") / mount.relative_to("/")
    finally:
        holder.kill()
        holder.wait(timeout=10)


def fill(path):
    """Writes zeros to `path` until the file system has no block left."""
    with open(path, "wb", buffering=0) as f:
        for size in (1 << 16, 1 << 9):
            try:
                while True:
                    f.write(b"\0" * size)
            except OSError:
                pass


def test_a_gateway_starts_again_on_a_full_disk_and_goes_on_acquiring(run_daemon, tmp_path):
    with small_disk(tmp_path) as (inside, disk):
        data = tmp_path / "disk"  # as the daemon sees it
        first = run_daemon(env=JSON_LOGS, data_dir=data, wrap=inside)
        first.wait_for("bootstrap: daemon running")
        assert first.stop() == 0
        # SQLite follows the /proc link out of the namespace: the rows go in from inside it.
        subprocess.run([*inside, "sqlite3", str(data / "brenvo.db"),
                        "INSERT INTO devices(device_id, name, enabled, protocol, endpoint, poll_interval_ms,"
                        " custom_json) VALUES ('sim', 'Sim', 1, 'modbus-tcp', '127.0.0.1:1', 200, '{}');"
                        "INSERT INTO points(device_id, point_id, protocol, address, frequency_ms, sim_enabled,"
                        " sim_mode, sim_min, sim_max) VALUES ('sim', 'p1', 'modbus-tcp', 'sim', 200, 1, 'random',"
                        " 0, 100);"], check=True, timeout=30)
        running = run_daemon(env=JSON_LOGS, data_dir=data, wrap=inside)
        running.wait_for("bootstrap: daemon running")
        # The disk fills up under the running gateway, which a supervisor then restarts.
        fill(disk / "filler")
        running.proc.kill()
        running.wait()

        port = free_port()
        again = run_daemon("--bind", f"127.0.0.1:{port}", env=JSON_LOGS, with_bind=False, data_dir=data, wrap=inside)
        again.wait_for("bootstrap: daemon running")
        sampled = lambda: requests.get(f"http://127.0.0.1:{port}/api/devices/sim", timeout=30).json()["last_sample_at"]  # noqa: E731
        first_sample = wait_until(sampled, 30, "a sample on the full disk")
        wait_until(lambda: sampled() != first_sample, 30, "acquisition going on on the full disk")
        again.proc.kill()
        again.wait()


def test_a_start_while_another_program_holds_brenvo_db_a_moment_waits_for_it(run_daemon, tmp_path):
    """Another program has brenvo.db to itself for a few seconds as the daemon starts (a copy, a
    check, the recovery of a log after a kill -9): the start waits for it instead of failing."""
    first = run_daemon()
    first.wait_for("bootstrap: daemon running")
    assert first.stop() == 0
    holder = sqlite3.connect(tmp_path / "data" / "brenvo.db", isolation_level=None, check_same_thread=False)
    holder.execute("PRAGMA locking_mode=EXCLUSIVE")
    holder.execute("BEGIN EXCLUSIVE")
    holder.execute("SELECT COUNT(*) FROM sqlite_master").fetchall()
    d = run_daemon()
    # Well inside the configuration store's wait for the file.
    threading.Timer(5, holder.close).start()
    d.wait_for("bootstrap: daemon running", timeout=120)
    assert d.stop() == 0
