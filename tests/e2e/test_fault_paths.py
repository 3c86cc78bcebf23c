"""Fault paths against the real binary: a stop while device scripts are stuck (a runaway loop, an
http.request to a peer that never answers); the control sources while brenvo.db is held locked by
another process past the busy timeout (an error line, no acknowledgement or success, the write done
and recorded once the lock goes); an HTTP device whose name server never answers."""

import signal
import sqlite3
import time

from brokers import wait_until
from conftest import records
from test_control_data_trigger import WritePeer, seed as seed_triggers
from test_control_mqtt import (TARGET, TOPIC, Client, ModbusPeer, ack_json, broker, enabled_settings,  # noqa: F401
                               observation, request, seed as seed_control_mqtt, start_connected)
from peers import SilentNameServer, SilentPeer, add_http_device
from test_scripts import DeviceServer, first_start


class DatabaseLock:
    """Another process's exclusive transaction on brenvo.db, as a backup tool or a second writer
    would hold it."""

    def __init__(self, path):
        self.db = sqlite3.connect(path, isolation_level=None, timeout=30)
        self.db.execute("BEGIN EXCLUSIVE")

    def release(self):
        if self.db is not None:
            self.db.execute("ROLLBACK")
            self.db.close()
            self.db = None


def wait_record(d, message, timeout=60):
    """The daemon's JSON log records with this message, once there is one."""
    d.wait_for(f'"message":"{message}"', timeout=timeout)
    return records(d, message)


def test_sigterm_stops_gracefully_while_scripts_are_stuck(run_daemon, tmp_path):
    device = DeviceServer()
    silent = SilentPeer()
    try:
        data = tmp_path / "data"
        first_start(run_daemon)
        url = f"http://127.0.0.1:{device.port}"
        # Both jobs would run for over a minute on their own (timeout 60 s plus the engine's 7 s):
        # only the stop can end them in time. Each poll gives up after its interval and the next one
        # queues another such job, so every script thread ends up stuck.
        slow = {"http_timeout_ms": "60000"}
        with sqlite3.connect(data / "brenvo.db") as db:
            add_http_device(db, "runaway", f"{url}/runaway", {
                **slow, "http_pre_script": f"http.request('GET', '{url}/entered'); function f(){{ return f() }} f()"},
                interval=2000)
            add_http_device(db, "waiting", f"{url}/waiting", {
                **slow, "script_http_allow": f"127.0.0.1:{silent.port}",
                "http_pre_script": f"http.request('GET', 'http://127.0.0.1:{silent.port}/never')"},
                interval=2000)
        d = run_daemon()
        d.wait_for("bootstrap: daemon running")
        wait_until(lambda: device.times("/entered"), what="the runaway script to start")
        wait_until(lambda: silent.counts()[0] >= 1, what="the script's request to reach the silent peer")
        assert d.stop(signal.SIGTERM, timeout=45) == 0
        out = d.output()
        assert "已优雅停机" in out
        assert "LeakSanitizer" not in out and "AddressSanitizer" not in out
    finally:
        silent.close()
        device.close()


def test_control_mqtt_message_while_the_database_is_locked(run_daemon, tmp_path, broker):
    peer = ModbusPeer()
    client = None
    lock = None
    try:
        data = tmp_path / "data"
        seed_control_mqtt(run_daemon, data, peer, enabled_settings(broker))
        d = start_connected(run_daemon, broker)
        client = Client(broker.port)
        lock = DatabaseLock(data / "brenvo.db")
        client.publish(request("k-locked"))
        failed = wait_record(d, "control mqtt: inbound message not issued; not acknowledged")
        assert failed[0]["level"] == "WARN"
        assert failed[0]["fields"]["idempotency_key"] == "k-locked"
        assert "database is locked" in failed[0]["fields"]["error"]
        # Nothing was written and nothing acknowledged.
        client.no_ack()
        assert peer.context.write_count(int(TARGET) - 40001) == 0
        lock.release()

        # Sent again once the lock is gone: written and acknowledged once, as a first delivery.
        client.publish(request("k-locked"))
        assert client.ack() == (f"{TOPIC}/ack/k-locked", ack_json("k-locked", False))
        assert peer.register(TARGET) == 0x0102
        assert peer.context.write_count(int(TARGET) - 40001) == 1
        wait_until(lambda: observation(data).get("last_inbound_status") == "ok", what="the ok observation")
        with sqlite3.connect(data / "brenvo.db") as db:
            assert db.execute("SELECT status FROM control_batch WHERE idempotency_key='k-locked'").fetchall() == [
                ("accepted",)]
        assert d.stop() == 0
    finally:
        if lock is not None:
            lock.release()
        if client is not None:
            client.close()
        peer.close()



def test_data_trigger_while_the_database_is_locked(run_daemon, tmp_path):
    peer = WritePeer()
    lock = None
    try:
        data = tmp_path / "data"
        db_path = data / "brenvo.db"
        first_start(run_daemon)
        # No cooldown: every sample of the point is a firing opportunity.
        seed_triggers(data, peer.port, [("every sample", "40010", "258", 0)])
        d = run_daemon()
        d.wait_for("bootstrap: daemon running")
        peer.wait_writes(1, timeout=60)
        lock = DatabaseLock(db_path)
        # The batches in flight when the lock came first wait out their ledger's and the audit's busy
        # times (up to 25 s each) before a firing's claim meets the lock: well over a minute on a
        # machine whose cores are all busy.
        failed = d.wait_for("dataplane: data-trigger issue failed", timeout=180)
        assert "database is locked" in failed, failed
        lock.release()
        released_ns = time.time_ns()

        def finished_after_release():
            with sqlite3.connect(db_path) as db:
                return db.execute("SELECT COUNT(*) FROM control_batch WHERE status = 'accepted'"
                                  " AND submitted_at_ns > ?", (released_ns,)).fetchone()[0]

        wait_until(finished_after_release, timeout=60, what="a trigger batch written after the lock went")

        def claimed_before_release():
            with sqlite3.connect(db_path) as db:
                return db.execute("SELECT idempotency_key FROM control_batch WHERE status = 'claimed'"
                                  " AND submitted_at_ns < ?", (released_ns,)).fetchall()

        # A batch written while the lock held back its outcome gets it recorded once the lock is
        # gone, rather than staying "claimed" (answered as interrupted, of unknown outcome); one
        # refused at its claim left no row. Batches still in flight at the release finish too.
        wait_until(lambda: not claimed_before_release(), timeout=60, what="no batch of the lock left claimed")
        assert d.stop() == 0
        assert all(w == (9, [258]) for w in peer.writes)
    finally:
        if lock is not None:
            lock.release()
        peer.kill()


def test_a_stalled_name_lookup_fails_its_poll_and_never_holds_the_others_or_the_stop(run_daemon, tmp_path):
    device = DeviceServer()
    dns = SilentNameServer(tmp_path)
    try:
        data = tmp_path / "data"
        first_start(run_daemon)
        with sqlite3.connect(data / "brenvo.db") as db:
            add_http_device(db, "steady", f"http://127.0.0.1:{device.port}/steady", interval=1000)
            # The connect precheck resolves the name under no deadline of its own: the poll's time
            # limit (10 s for a device polled every second) ends it.
            add_http_device(db, "stalled", "http://plc.stall.invalid:8080/data", interval=1000)
        # The resolver waits 30 s per try, three tries: far beyond every poll and the stop.
        d = run_daemon(env={"RES_OPTIONS": "timeout:30 attempts:3"}, wrap=dns.wrap())
        d.wait_for("bootstrap: daemon running")
        wait_until(lambda: dns.seen() >= 1, what="the daemon's query at the silent name server")
        d.wait_for("group stalled poll failed: ProtocolError: group stalled: poll timeout after 10000ms", timeout=60)
        # Polls of the stalled device go on failing while the steady one is read on time.
        wait_until(lambda: d.output().count("group stalled poll failed") >= 2, what="repeated stalled polls")
        started = time.monotonic()
        wait_until(lambda: len([t for t in device.times("/steady") if t >= started]) >= 3,
                   what="three polls of the steady device during the stall")
        assert "group steady poll failed" not in d.output()
        assert d.stop(signal.SIGTERM, timeout=45) == 0
        assert "已优雅停机" in d.output()
    finally:
        dns.close()
        device.close()
