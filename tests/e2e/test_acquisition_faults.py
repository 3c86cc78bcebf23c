"""The real daemon against a Modbus peer that fails as field devices do: silent for a while and
then replaced, killed and restarted, and beside a device whose name server never answers. The peer
reports every read it answers, so a fresh peer on the device's port shows that the daemon connects
and polls again."""

import signal
import sqlite3
import time
from pathlib import Path

import pytest

from brokers import eventually
from conftest import ROOT
from peers import ReportingPeer, SilentNameServer

PEER = ROOT / "tests" / "peers" / "modbus_server.py"
INTERVAL_MS = 500


class ModbusPeer(ReportingPeer):
    """tests/peers/modbus_server.py on a port, counting the reads it answers."""

    name = "modbus peer"

    def __init__(self, port=0):
        self.reads = 0
        super().__init__(["/usr/bin/python3", str(PEER), "--port", str(port), "--report-reads"])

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

    def start(port=0):
        p = ModbusPeer(port)
        started.append(p)
        return p

    yield start
    for p in started:
        p.kill()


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
        # Every poll of far ends at its limit while the one lookup hangs; near is polled meanwhile.
        wait_failures(d, "far", 4, 60)
        reads = near.reads
        wait_failures(d, "far", failures(d, "far") + 4, 60)
        assert near.wait_reads(reads + 3, 20), d.output()
        assert failures(d, "near") == 0, d.output()
        # The lookup outlives the stop by far (30 s a try): the daemon does not wait for it.
        assert d.stop(timeout=20) == 0
    finally:
        dns.close()
