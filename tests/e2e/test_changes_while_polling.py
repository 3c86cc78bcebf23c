"""Configuration changes landing at random moments while fast devices poll: each poll is one reading,
stored once and published under one batch number, and a change of a device's schedule alone does
not read it again at once."""

import json
import random
import sqlite3
import time
from contextlib import closing

from brokers import Subscriber, eventually
from test_codec_registers import ModbusPeer, RecordingBlock
from test_write_api import admin, call  # noqa: F401 (admin is a fixture)

POINTS = ["40001", "40002", "40003", "40004", "40005"]
INTERVALS = [100, 110, 120, 130]


class TimedBlock(RecordingBlock):
    """Registers that remember when each poll began: the read of the first register."""

    def __init__(self, values):
        super().__init__(values)
        self.polls = []

    def getValues(self, address, count=1):  # noqa: N802 (pymodbus's name)
        if address == 0:
            with self.cond:
                self.polls.append(time.monotonic())
        return super().getValues(address, count)


def history(data):
    with closing(sqlite3.connect(data / "telemetry.db")) as db:
        return db.execute("SELECT device_id, point_key, ts_ns FROM telemetry").fetchall()


def points_csv(device, tag):
    """The device's points, named anew: a change that leaves how they are read as it was."""
    rows = [f"{device},{p},modbus-tcp,,1000,1,physical,{tag}-{p}" for p in POINTS]
    return "\n".join(["device_id,point_id,protocol,endpoint,frequency_ms,push,point_type,name", *rows]) + "\n"


def test_each_poll_is_one_reading_whatever_moment_a_change_lands_at(admin, mosquitto):  # noqa: F811
    rng = random.Random(20261217)
    blocks = {device: TimedBlock([11, 22, 33, 44, 55, 66]) for device in ("plc", "rtu")}
    peers = {device: ModbusPeer(block) for device, block in blocks.items()}
    broker = mosquitto().port
    sub = Subscriber(broker, "plant/#")
    try:
        gw, h = admin()
        r = call(gw, "POST", "/api/forwarders", h, {"name": "north", "target": f"mqtt://127.0.0.1:{broker}",
                                                    "topic_prefix": "plant", "encoding": "json", "qos": "1"})
        assert r.status_code == 201, r.text
        for device, peer in peers.items():
            r = call(gw, "POST", "/api/devices", h, {"id": device, "protocol": "modbus-tcp",
                                                     "endpoint": f"127.0.0.1:{peer.port}", "poll_interval_ms": 100})
            assert r.status_code == 200, r.text
            r = call(gw, "POST", "/api/points/import", h, {"device_id": device, "replace": True,
                                                          "csv": points_csv(device, "first")})
            assert r.status_code == 200, r.text
        assert eventually(lambda: all(len(b.polls) >= 5 for b in blocks.values()), 60), "the devices' first polls"

        # Changes of one device or the other at random moments, some while it polls.
        for i in range(240):
            device = rng.choice(list(peers))
            if rng.random() < 0.6:
                r = call(gw, "PUT", f"/api/devices/{device}", h, {"poll_interval_ms": rng.choice(INTERVALS)})
            else:
                r = call(gw, "POST", "/api/points/import", h, {"device_id": device, "replace": True,
                                                              "csv": points_csv(device, f"n{i}")})
            assert r.status_code == 200, r.text
            time.sleep(rng.uniform(0, 0.05))
        assert gw.daemon.stop() == 0

        # Two polls of one device never come closer than well under its shortest interval.
        for device, block in blocks.items():
            gaps = [b - a for a, b in zip(block.polls, block.polls[1:])]
            close = sorted(g for g in gaps if g < min(INTERVALS) / 2000)
            assert not close, f"{device} read again after {[round(g * 1000, 1) for g in close]} ms"

        rows = history(gw.data)
        assert {d for d, _, _ in rows} == set(peers)
        assert len(rows) == len(set(rows)), "a reading stored twice"
        cycles = {}
        for device, key, ts in rows:
            cycles.setdefault((device, ts), []).append(key)
        assert all(sorted(keys) == POINTS for keys in cycles.values())

        batches = {}
        for topic, payload in sub.snapshot():
            doc = json.loads(payload)
            batches.setdefault((doc["device_id"], doc["ts"]), []).append(topic)
        twice = {cycle: topics for cycle, topics in batches.items() if len(topics) > 1}
        assert not twice, f"cycles published under more than one batch number: {list(twice.items())[:5]}"
    finally:
        sub.close()
        for peer in peers.values():
            peer.close()
