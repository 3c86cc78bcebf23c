"""Northbound outlets in the real daemon against a mosquitto started here: a bad outlet is refused
at start while the others run, refused credentials back off at growing intervals, and a graceful
stop retires the outlets."""

import json
import signal
import sqlite3
from datetime import datetime
from pathlib import Path

import pytest

from brokers import eventually as wait_until, password_file
from conftest import log_records, records

JSON_LOGS = {"BRENVO_LOG_JSON": "1"}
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
    [rejected] = records(d, "north runtime: outlet rejected; skipped (see `[[outlets]]` broker/tls fields)")
    assert rejected["level"] == "ERROR"
    assert rejected["fields"] == {
        "outlet": "bad",
        "error": "ConfigError: outlet `bad`: unsupported broker scheme `tcp://` (expected `mqtt://` or `mqtts://`)",
    }
    [started] = records(d, "bootstrap: north runtime started")
    assert started["fields"]["outlets"] == "wrong-pass, good"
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
    assert retired == {"wrong-pass", "good"}
