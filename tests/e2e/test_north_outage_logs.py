"""Log lines of a broker outage in the real daemon: an outlet that cannot reach its broker logs
when it starts spilling, when it is cut off and when it has caught up again, not a line per
batch or per pump."""

import json
import sqlite3

from brokers import Subscriber, wait_until
from conftest import log_records

JSON_LOGS = {"BRENVO_LOG_JSON": "1"}
AUDIT = "north backpressure audit: "
FORWARDED = "north driver: backpressure audit forwarded"
CUT_OFF = "north driver: outlet cut off; held batches go to the offline queue until the replay catches up"
CAUGHT_UP = "north driver: outlet caught up; batches go out live again"


def configure(run_daemon, data, port, devices):
    """A first start creates brenvo.db; then one JSON outlet and simulated devices polled every 100 ms."""
    first = run_daemon()
    first.wait_for("bootstrap: daemon running")
    assert first.stop() == 0
    outlets = [{"name": "up", "broker": f"mqtt://127.0.0.1:{port}", "topic_prefix": "out/up", "encoding": "json",
                "qos": 1}]
    with sqlite3.connect(data / "brenvo.db") as db:
        db.execute("UPDATE config SET data=? WHERE section='outlets'", (json.dumps(outlets),))
        for device in devices:
            db.execute(
                "INSERT INTO devices(device_id, name, enabled, protocol, endpoint, poll_interval_ms, custom_json)"
                " VALUES (?, ?, 1, 'modbus-tcp', '127.0.0.1:1', 100, '{}')", (device, device.upper()))
            db.execute(
                "INSERT INTO points(device_id, point_id, protocol, address, frequency_ms, push_enabled, unit,"
                " point_type, formula, sim_enabled, sim_mode, sim_min, sim_max, sim_dec)"
                " VALUES (?, 'level', 'modbus-tcp', 'sim', 100, 1, 'm', 'physical', NULL, 1, 'ramp', 0, 100, 2)",
                (device,))


def queued_rows(data):
    with sqlite3.connect(data / "brenvo.db") as conn:
        return conn.execute("SELECT COUNT(*) FROM queue WHERE outlet='up'").fetchone()[0]


def test_a_broker_outage_logs_its_changes_of_state_not_a_line_per_batch(run_daemon, tmp_path, mosquitto):
    broker = mosquitto("broker")
    data = tmp_path / "data"
    configure(run_daemon, data, broker.port, [f"sim-{i}" for i in range(8)])
    sub = Subscriber(broker.port, "out/#")
    try:
        d = run_daemon(env=JSON_LOGS)
        d.wait_for("bootstrap: daemon running")
        wait_until(lambda: len(sub.snapshot()) >= 20, 30, "the flow before the outage")

        broker.kill()
        before = len(log_records(d))
        d.wait_for(CUT_OFF)
        # Hundreds of batches (80 a second) go to the offline queue once the outlet is cut off.
        wait_until(lambda: queued_rows(data) >= 300, 60, "batches spilled to the offline queue")
        broker.start()
        d.wait_for(CAUGHT_UP, timeout=60)
        wait_until(lambda: queued_rows(data) == 0, 60, "the offline queue emptied by the replay")
        assert d.stop() == 0

        during = log_records(d)[before:]
        audits = [json.loads(r["message"][len(AUDIT):]) for r in during if r["message"].startswith(AUDIT)]
        kinds = [a["kind"] for a in audits]
        # At most the send queue's episode (entered, the first spill, cleared when the outlet was cut
        # off): a handful, not one per batch.
        assert kinds.count("SlowConsumerSpilled") <= 3, kinds
        assert len(audits) <= 6, kinds
        assert sum(1 for r in during if r["message"] == FORWARDED) <= len(audits)
        assert [r["message"] for r in during].count(CUT_OFF) == 1
        [caught_up] = [r for r in during if r["message"] == CAUGHT_UP]
        assert caught_up["level"] == "INFO"
        assert caught_up["fields"]["outlet"] == "up"
        assert int(caught_up["fields"]["spilled"]) >= 300
    finally:
        sub.close()
