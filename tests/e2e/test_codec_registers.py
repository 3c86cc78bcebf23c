"""Multi-register values through the real daemon: a float32 and a word-swapped int32 polled from a
pymodbus device are read as two registers each and decode without a failure."""

import json
import sqlite3
import struct
import threading

import pytest
from pymodbus.datastore import ModbusSequentialDataBlock, ModbusSlaveContext

from peers import PymodbusServer

JSON_LOGS = {"BRENVO_LOG_JSON": "1"}
INTERVAL_MS = 2000


class RecordingBlock(ModbusSequentialDataBlock):
    """Holding registers that remember every (address, count) the daemon reads."""

    def __init__(self, values):
        super().__init__(0, values)
        self.reads = []
        self.cond = threading.Condition()

    def getValues(self, address, count=1):  # noqa: N802 (pymodbus's name)
        with self.cond:
            self.reads.append((address, count))
            self.cond.notify_all()
        return super().getValues(address, count)

    def wait_reads(self, n, timeout=30.0):
        with self.cond:
            if not self.cond.wait_for(lambda: len(self.reads) >= n, timeout):
                pytest.fail(f"the daemon read {len(self.reads)} times, expected {n}: {self.reads}")
            return list(self.reads)


class ModbusPeer(PymodbusServer):
    """A pymodbus device serving `block` as its holding registers."""

    def __init__(self, block):
        super().__init__(ModbusSlaveContext(hr=block, zero_mode=True))


def registers(fmt, value):
    raw = struct.pack(fmt, value)
    return list(struct.unpack(">" + "H" * (len(raw) // 2), raw))


@pytest.fixture
def peer():
    values = [0] * 20
    values[0:2] = registers(">f", 21.5)  # 40001: float32, ABCD
    hi, lo = registers(">i", -123456)
    values[10:12] = [lo, hi]  # 40011: int32, CDAB (word-swapped)
    block = RecordingBlock(values)
    p = ModbusPeer(block)
    yield p, block
    p.close()


def test_multi_register_points_are_read_whole_and_decode(run_daemon, tmp_path, peer):
    modbus, block = peer
    data = tmp_path / "data"
    first = run_daemon()
    first.wait_for("bootstrap: daemon running")
    assert first.stop() == 0

    endpoint = f"127.0.0.1:{modbus.port}"
    db = sqlite3.connect(data / "brenvo.db")
    # A poll's time limit is its interval: 200 ms is missed by a loaded machine's connect and
    # round trips to a Python peer, and such a time-out would read as a failed poll here.
    db.execute(
        "INSERT INTO devices(device_id, name, enabled, protocol, endpoint, poll_interval_ms,"
        f" custom_json) VALUES ('plc', 'plc', 1, 'modbus-tcp', ?, {INTERVAL_MS}, '{{}}')",
        (endpoint,),
    )
    for point, data_type, order in [("40001", "float32", None), ("40011", "int32", "CDAB")]:
        db.execute(
            "INSERT INTO points(device_id, point_id, protocol, address, endpoint, frequency_ms,"
            " data_type, byte_order) VALUES ('plc', ?, 'modbus-tcp', ?, ?, ?, ?, ?)",
            (point, point, endpoint, INTERVAL_MS, data_type, order),
        )
    db.commit()
    db.close()

    d = run_daemon(env=JSON_LOGS)
    d.wait_for("bootstrap: daemon running")
    # Each poll reads both points; by the sixth read the first polls have been decoded and logged.
    reads = block.wait_reads(6)
    assert set(reads) == {(0, 2), (10, 2)}, reads

    assert d.stop() == 0
    records = [json.loads(line) for line in d.stdout if line.startswith("{")]
    failures = [
        r for r in records
        if "decode failed" in r["message"] or "poll failed" in r["message"] or "decode" in str(r.get("error", ""))
    ]
    assert failures == []
    assert any(r["message"] == f"scheduler: group plc started with interval {INTERVAL_MS}ms, 2 point(s)" for r in records)
