"""Northbound outlets in the real daemon against a mosquitto started here: a bad outlet is refused
at start while the others run, and keeps its batches; refused credentials back off at growing
intervals; a graceful stop retires the outlets. An outlet whose CA file is gone at a start queues
its cycles and sends every one of them once the file is back."""

import json
import shutil
import signal
import sqlite3
from datetime import datetime
from pathlib import Path

import pytest

from brokers import eventually as wait_until, password_file
from conftest import free_port, log_records, records
from test_north_delivery import Broker, Subscriber, configure, cycles, history_cycles, make_pki, outlet, subscribed
from test_north_silent_link import queued_cycles

JSON_LOGS = {"BRENVO_LOG_JSON": "1"}
KEPT = ("north runtime: outlet rejected; its batches wait in the offline queue until settings that start replace it "
        "(see `[[outlets]]` broker/tls fields)")
GOOD_PASSWORD = "Good-Pw-7c1e"
WRONG_PASSWORD = "Wrong-Pw-93ab"


@pytest.fixture
def broker(tmp_path, mosquitto):
    """mosquitto on a free port, admitting only the user gw with GOOD_PASSWORD."""
    passwd = password_file(tmp_path / "passwd", ("gw", GOOD_PASSWORD))
    b = mosquitto("broker", ["per_listener_settings false", "allow_anonymous false", f"password_file {passwd}"],
                  log=True)
    return b.port, b.log


def configure_outlets(run_daemon, data, outlets):
    """A first start creates brenvo.db; the outlets are then written into its configuration."""
    first = run_daemon()
    first.wait_for("bootstrap: daemon running")
    assert first.stop() == 0
    db = sqlite3.connect(data / "brenvo.db")
    db.execute("UPDATE config SET data=? WHERE section='outlets'", (json.dumps(outlets),))
    db.commit()
    db.close()


def when(record):
    return datetime.strptime(record["timestamp"], "%Y-%m-%dT%H:%M:%S.%fZ").timestamp()


def test_outlets_start_refuse_a_bad_one_and_back_off_on_refused_credentials(run_daemon, tmp_path, broker):
    port, broker_log = broker
    data = tmp_path / "data"
    url = f"mqtt://127.0.0.1:{port}"
    configure_outlets(run_daemon, data, [
        {"name": "wrong-pass", "broker": url, "username": "gw", "password": WRONG_PASSWORD},
        {"name": "bad", "broker": "tcp://127.0.0.1:1883"},
        {"name": "good", "broker": url, "username": "gw", "password": GOOD_PASSWORD, "qos": 2},
    ])

    d = run_daemon(env=JSON_LOGS)
    d.wait_for("bootstrap: daemon running")
    [rejected] = records(d, KEPT)
    assert rejected["level"] == "ERROR"
    assert rejected["fields"] == {
        "outlet": "bad",
        "error": "ConfigError: outlet `bad`: unsupported broker scheme `tcp://` (expected `mqtt://` or `mqtts://`)",
    }
    [started] = records(d, "bootstrap: north runtime started")
    assert started["fields"] == {"outlets": "wrong-pass, good", "queueing": "bad"}
    [degraded] = records(d, "bootstrap: [ERROR] some north outlets were rejected at startup (invalid broker / "
                            "unsupported TLS); northbound is degraded there")
    assert degraded["level"] == "ERROR"
    assert degraded["fields"] == {"started": 2, "skipped": 1}

    # The outlet with the wrong password: one WARN per attempt, at growing intervals.
    def refusals():
        return [r for r in records(d, "north driver: poll failed; backing off before reconnect")
                if r["fields"]["outlet"] == "wrong-pass"]

    assert wait_until(lambda: len(refusals()) >= 3, 30)
    lines = refusals()
    for r in lines:
        assert r["level"] == "WARN" and r["target"] == "daemon::north::runtime"
        assert r["fields"]["error"].startswith("SecurityError: broker refused connection: "), r
    assert when(lines[1]) - when(lines[0]) >= 0.9
    assert when(lines[2]) - when(lines[1]) >= 1.9

    # The good outlet is connected and never failed.
    assert wait_until(lambda: "as brenvo-good" in broker_log.read_text(errors="replace"), 20)
    assert not [r for r in records(d, "north driver: poll failed; backing off before reconnect")
                if r["fields"]["outlet"] == "good"]
    # Passwords appear in no log line.
    for line in d.stdout + d.stderr:
        assert GOOD_PASSWORD not in line and WRONG_PASSWORD not in line

    assert d.stop(signal.SIGTERM) == 0
    messages = [r["message"] for r in log_records(d) if r["target"] == "daemon::bootstrap"]
    assert "bootstrap: north outlets retired into the offline queue" in messages
    [aborted] = records(d, "bootstrap: north runtime driver tasks aborted")
    assert aborted["fields"]["outlets"] == 0, "every outlet was retired before the tasks were aborted"
    retired = {r["fields"]["outlet"] for r in
               records(d, "north runtime: outlet retired (in-flight batches handed back to the offline queue)")}
    assert retired == {"wrong-pass", "good", "bad"}


def test_an_outlet_whose_ca_file_is_gone_at_a_start_queues_its_cycles_and_sends_them_once_it_can(run_daemon,
                                                                                                  tmp_path):
    pki = make_pki(tmp_path / "pki")
    plain, tls = free_port(), free_port()
    broker = Broker(tmp_path / "broker", [
        (plain, []),
        (tls, [f"cafile {pki / 'ca.pem'}", f"certfile {pki / 'server.pem'}", f"keyfile {pki / 'server.key'}"]),
    ])
    broker.start()
    sub = Subscriber(plain, "nd/#", "sub-ca")
    try:
        assert wait_until(lambda: subscribed(broker, "sub-ca"), 10)
        data = tmp_path / "data"
        ca = tmp_path / "ca.pem"
        configure(run_daemon, data, [outlet("tls", f"mqtts://127.0.0.1:{tls}", ca_cert_path=str(ca))])
        # Rotated away while the gateway was down.
        d = run_daemon(env={**JSON_LOGS, "BRENVO_OUTLETS_RETRY_MS": "300"})
        d.wait_for("bootstrap: daemon running")
        [rejected] = records(d, KEPT)
        assert rejected["fields"]["outlet"] == "tls", rejected
        assert wait_until(lambda: len(queued_cycles(data, "tls")) >= 5, 60), "cycles kept in the offline queue"
        assert not cycles(sub.snapshot(), "tls")
        # Tried again now and then: the outlet starts once the file is back, and sends what it kept.
        kept = queued_cycles(data, "tls")
        shutil.copy(pki / "ca.pem", ca)
        assert wait_until(lambda: kept <= {(dev, ts) for _, dev, ts in cycles(sub.snapshot(), "tls")}, 60)
        assert len(records(d, KEPT)) == 1, "the same refusal is told once"
        assert d.stop() == 0
        delivered = cycles(sub.snapshot(), "tls")
        numbers = [n for n, _, _ in delivered]
        assert len(set(numbers)) == len({(dev, ts) for _, dev, ts in delivered}), "one number per batch"
        lost = history_cycles(data) - {(dev, ts) for _, dev, ts in delivered} - queued_cycles(data, "tls")
        assert not lost, sorted(lost)[:5]
    finally:
        sub.close()
        broker.kill()
