"""A gracefully stopped daemon ends its device sessions before it exits: an EtherNet/IP controller
sees every session unregistered (those of drivers dropped after failed polls included, not only the
one in use), and an MQTT broker sees the source subscriber leave with a DISCONNECT, not a
connection that just closes."""

import json
import signal
import sqlite3
from contextlib import closing

import pytest

from brokers import Mosquitto, wait_until
from conftest import ROOT
from peers import ReportingPeer

EIP_PEER = ROOT / "tests" / "peers" / "eip_server.py"
JSON_LOGS = {"BRENVO_LOG_JSON": "1"}


class EipSessions(ReportingPeer):
    """tests/peers/eip_server.py reporting its open sessions and the tags it is asked for."""

    name = "eip peer"

    def __init__(self, *args):
        self.counts = []
        self.reads = []
        super().__init__(["/usr/bin/python3", str(EIP_PEER), "--sessions", "--report", *args])

    def on_line(self, line):
        if line.startswith("SESSIONS "):
            self.counts.append(int(line.split()[1]))
        elif line.startswith("READ "):
            self.reads.append(line[5:])

    def wait(self, what, cond, timeout, daemon):
        with self._cond:
            if not self._cond.wait_for(lambda: cond(self), timeout):
                pytest.fail(f"{self.name}: {what}; session counts {self.counts}, reads {self.reads[-10:]}\n"
                            f"{daemon.output()}")


@pytest.fixture
def eip_peers():
    started = []

    def start(*args):
        p = EipSessions(*args)
        started.append(p)
        return p

    yield start
    for p in started:
        p.kill()


def add_eip_device(db, device, port, tag, interval_ms):
    endpoint = f"127.0.0.1:{port}"
    db.execute(
        "INSERT INTO devices(device_id, name, enabled, protocol, endpoint, poll_interval_ms, custom_json)"
        " VALUES (?, ?, 1, 'ethernet-ip', ?, ?, '{}')",
        (device, device, endpoint, interval_ms),
    )
    db.execute(
        "INSERT INTO points(device_id, point_id, protocol, address, endpoint, frequency_ms, data_type, byte_order)"
        " VALUES (?, ?, 'ethernet-ip', ?, ?, ?, 'int32', 'little')",
        (device, tag, tag, endpoint, interval_ms),
    )


def first_run(run_daemon):
    d = run_daemon()
    d.wait_for("bootstrap: daemon running")
    assert d.stop() == 0


def messages(daemon):
    return [json.loads(line)["message"] for line in daemon.stdout if line.startswith("{")]


def poll_failures(daemon, group):
    prefix = f"scheduler: group {group} poll failed: "
    return [m for m in messages(daemon) if m.startswith(prefix)]


def test_every_eip_session_is_unregistered_at_a_stop(run_daemon, tmp_path, eip_peers):
    plc = eip_peers()
    first_run(run_daemon)
    with closing(sqlite3.connect(tmp_path / "data" / "brenvo.db")) as db:
        add_eip_device(db, "good", plc.port, "Total", 500)
        # Answered with a reply that claims more than it holds: every poll fails and the driver is
        # dropped with its session open, which it ends on a task of its own.
        add_eip_device(db, "bad", plc.port, "Garbled", 200)
        db.commit()

    d = run_daemon(env=JSON_LOGS)
    d.wait_for("bootstrap: daemon running")
    plc.wait("good and bad devices polled", lambda p: p.reads.count("Total") >= 2 and p.reads.count("Garbled") >= 5, 60, d)
    assert d.stop(signal.SIGTERM) == 0
    # The controller keeps a session nobody unregistered until its own time-out.
    plc.wait("every session unregistered", lambda p: p.counts and p.counts[-1] == 0, 20, d)

    assert poll_failures(d, "bad"), d.output()
    said = messages(d)
    step1 = said.index("bootstrap: shutdown step 1/3 scheduler stopped")
    assert said[step1 + 1] == "southbound: device sessions closed", said[step1:]


def test_an_mqtt_source_subscriber_disconnects_cleanly_at_a_stop(run_daemon, tmp_path):
    broker = Mosquitto(tmp_path / "broker", log=True)
    try:
        first_run(run_daemon)
        custom = {"json_path": "$.v", "client_id": "stop-sub"}
        with closing(sqlite3.connect(tmp_path / "data" / "brenvo.db")) as db:
            db.execute(
                "INSERT INTO devices(device_id, name, enabled, protocol, endpoint, poll_interval_ms, custom_json)"
                " VALUES ('m1', 'm1', 1, 'mqtt', ?, 300, ?)",
                (f"tcp://127.0.0.1:{broker.port}", json.dumps(custom)))
            db.execute("INSERT INTO points(device_id, point_id, protocol, address, frequency_ms)"
                       " VALUES ('m1', 'plant/t1', 'mqtt', 'plant/t1', 300)")
            db.commit()

        d = run_daemon(env=JSON_LOGS)
        d.wait_for("mqtt-in subscriptions acknowledged", timeout=60)
        assert d.stop(signal.SIGTERM) == 0
        log = broker.log
        # mosquitto logs "Client <id> disconnected." for a DISCONNECT, "Client <id> closed its
        # connection." (or "disconnected, <reason>") for a connection that just ends.
        ended = wait_until(lambda: [l for l in log.read_text().splitlines() if "Client stop-sub " in l
                                    and ("disconnected" in l or "closed its connection" in l)],
                           20, "the subscriber's end in the broker log")
        assert ended[0].endswith("Client stop-sub disconnected."), ended
    finally:
        broker.kill()
