"""An outlet whose broker is away on a disk that fills up, through the real binary on a small
tmpfs: the outlet's batch numbers cannot be stored ahead, which the log says once (not at every
pump), and says again when they can; meanwhile no batch is numbered past the stored block (the
batches wait unnumbered), so no number is given to two batches."""

import subprocess

import requests

from brokers import wait_until
from conftest import free_port, records
from test_north_delivery import JSON_LOGS
from test_store_faults import fill, small_disk

CUT_OFF = "north driver: outlet cut off; held batches go to the offline queue until the replay catches up"
NOT_STORED = "north driver: batch numbers not stored ahead; trying again"
STORED_AGAIN = "north driver: batch numbers stored ahead again"
DEVICES = 36


def test_batch_numbers_not_stored_on_a_full_disk_are_warned_about_once(run_daemon, tmp_path):
    with small_disk(tmp_path, "24m") as (inside, disk):
        data = tmp_path / "disk"  # as the daemon sees it
        first = run_daemon(env=JSON_LOGS, data_dir=data, wrap=inside)
        first.wait_for("bootstrap: daemon running")
        assert first.stop() == 0
        sql = ["UPDATE config SET data='[{\"name\":\"full\",\"broker\":\"mqtt://127.0.0.1:1\",\"encoding\":\"json\"}]'"
               " WHERE section='outlets';"]
        for i in range(DEVICES):
            sql.append("INSERT INTO devices(device_id, name, enabled, protocol, endpoint, poll_interval_ms, custom_json)"
                       f" VALUES ('sim-{i}', 'Sim', 1, 'modbus-tcp', '127.0.0.1:1', 100, '{{}}');")
            sql.append("INSERT INTO points(device_id, point_id, protocol, address, frequency_ms, sim_enabled, sim_mode,"
                       f" sim_min, sim_max) VALUES ('sim-{i}', 'p1', 'modbus-tcp', 'sim', 100, 1, 'ramp', 0, 100);")
        # SQLite follows the /proc link out of the namespace: the rows go in from inside it.
        subprocess.run([*inside, "sqlite3", str(data / "brenvo.db"), "".join(sql)], check=True, timeout=30)

        port = free_port()
        d = run_daemon("--bind", f"127.0.0.1:{port}", env=JSON_LOGS, with_bind=False, data_dir=data, wrap=inside)
        d.wait_for("bootstrap: daemon running")
        wait_until(lambda: records(d, CUT_OFF), 60, "the outlet cut off")

        def unnumbered():
            return int(requests.get(f"http://127.0.0.1:{port}/api/queue/status", timeout=30).json()["unnumbered"])

        fill(disk / "filler")
        wait_until(lambda: records(d, NOT_STORED), 60, "the numbers not stored ahead")
        # The rest of the stored block used up, then a thousand batches held without a number, every
        # pump of them having found the numbers still due.
        wait_until(lambda: unnumbered() >= 1000, 120, "batches held unnumbered on the full disk")
        warned = records(d, NOT_STORED)
        assert len(warned) == 1, [r["fields"] for r in warned]
        assert warned[0]["level"] == "WARN" and warned[0]["fields"]["outlet"] == "full", warned[0]

        (disk / "filler").unlink()
        [again] = wait_until(lambda: records(d, STORED_AGAIN), 60, "the numbers stored ahead again")
        assert again["fields"]["outlet"] == "full" and again["fields"]["failures"] >= 1, again
        wait_until(lambda: unnumbered() == 0, 60, "the held batches numbered")
        assert d.stop() == 0
        query = ("SELECT (SELECT COUNT(*) - COUNT(DISTINCT batch_seq) FROM queue WHERE outlet = 'full'),"
                 " (SELECT MAX(batch_seq) FROM queue WHERE outlet = 'full'),"
                 " (SELECT v FROM queue_meta WHERE k = 'batch_seq:full');")
        out = subprocess.run([*inside, "sqlite3", str(data / "brenvo.db"), query], check=True, timeout=30,
                             capture_output=True, text=True).stdout.strip()
        twice, highest, stored = (int(x) for x in out.split("|"))
        assert twice == 0, out
        assert highest == stored, out  # the clean stop stored the last number given
