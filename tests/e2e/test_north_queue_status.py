"""What waits in the offline queue stays in sight, through the real binary: deleting a forwarder
whose broker is down says how many of its batches it leaves queued, and `GET /api/queue/status`
counts them, per outlet name, from then on, also after a restart whose configuration no longer
has that outlet."""

import sqlite3
from contextlib import closing

from brokers import wait_until
from conftest import records
from test_write_api import admin, call  # noqa: F401  (admin is a fixture)

CUT_OFF = "north driver: outlet cut off; held batches go to the offline queue until the replay catches up"


def rows_of(data, name):
    with closing(sqlite3.connect(data / "brenvo.db")) as db:
        return db.execute("SELECT COUNT(*) FROM queue WHERE outlet=?", (name,)).fetchone()[0]


def simulated_devices(gw, h, count):
    for i in range(count):
        device = f"sim-{i}"
        made = call(gw, "POST", "/api/devices", h,
                    {"id": device, "protocol": "modbus-tcp", "endpoint": "127.0.0.1:1", "poll_interval_ms": 100})
        assert made.status_code == 200, made.text
        point = call(gw, "POST", "/api/points", h,
                     {"device_id": device, "point_id": "40001", "protocol": "modbus-tcp", "frequency_ms": 100})
        assert point.status_code == 200, point.text
        sim = call(gw, "PUT", f"/api/points/{device}/40001", h, {"sim_enabled": True, "sim_mode": "ramp"})
        assert sim.status_code == 200, sim.text


def test_a_deleted_forwarders_queued_batches_are_counted_in_the_reply_and_the_queue_status(admin):
    gw, h = admin()
    simulated_devices(gw, h, 4)
    for name in ("gone", "kept"):
        made = call(gw, "POST", "/api/forwarders", h, {"name": name, "broker": "mqtt://127.0.0.1:1"})
        assert made.status_code == 201, made.text
    wait_until(lambda: len(records(gw.daemon, CUT_OFF)) == 2, 60, "both outlets cut off")
    wait_until(lambda: rows_of(gw.data, "gone") >= 20, 60, "batches of the outlet on disk")

    gone = call(gw, "DELETE", "/api/forwarders/gone", h, {})
    assert gone.status_code == 200, gone.text
    reply = gone.json()
    assert reply["deleted"] is True and reply["id"] == "gone"
    # Everything the retired outlet held went to the offline queue before the reply; its last rows
    # may still be in the queue's memory tier, which the other outlet writes out within a second or so.
    assert int(reply["queued"]) >= 20, reply
    wait_until(lambda: rows_of(gw.data, "gone") == int(reply["queued"]), 60, "the retired outlet's rows on disk")

    def status():
        r = gw.get("/api/queue/status")
        assert r.status_code == 200, r.text
        return r.json()

    now = status()
    assert now["outlets"]["gone"] == reply["queued"], now
    assert int(now["outlets"]["kept"]) > 0, now
    # The kept outlet's batches on top ("kept" still grows: the two figures are read one after the other).
    assert int(now["pending_total"]) > int(reply["queued"]), now
    kept = call(gw, "DELETE", "/api/forwarders/kept", h, {})
    assert kept.status_code == 200, kept.text
    gw.stop()

    # The next start has no outlet at all: the batches of both are still counted.
    gw, h = admin(fresh=False)
    again = status()
    assert again["outlets"] == {"gone": reply["queued"], "kept": kept.json()["queued"]}, again
    assert int(again["pending_total"]) == int(reply["queued"]) + int(kept.json()["queued"]), again
