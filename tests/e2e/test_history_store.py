"""The value history through the real binary: rows written before the gateway is renamed stay
readable after the restart that applies the new id, the file keeps to the configured size cap,
and reads of a long history never keep the writer from recording the cycles that arrive
meanwhile."""

import os
import sqlite3
import threading
import time

import pytest
import requests

from conftest import free_port
from test_mgmt_auth import DEV_ADMIN, JSON_LOGS, Gateway, bearer, mint, wait_serving
from test_views import seed, seeded, wait_for  # noqa: F401  (seeded is a fixture)

FAST = ("sim", "Sim", "modbus-tcp", "127.0.0.1:1", 200, {})  # simulated points never connect


def history(gw, device="sim", **params):
    r = gw.get(f"/api/devices/{device}/history", params={"from": "0", "limit": "10000", **params})
    assert r.status_code == 200, r.text
    return r.json()


def values(page):
    return {row["seq"]: (row["pointKey"], row["ts"], row["value"]) for row in page["points"]}


def rename(gw, gateway_id):
    token = mint(gw.key(), sub="root")
    r = requests.put(gw.url("/api/settings"), headers=bearer(token), timeout=30,
                     json={"basic": {"gateway_id": gateway_id}})
    assert r.status_code == 200, r.text


def test_rows_written_under_earlier_ids_stay_readable_after_each_rename(seeded):  # noqa: F811
    gw = seeded([FAST], [("sim", "p1"), ("sim", "p2")], env=DEV_ADMIN)
    seen = {}
    for new_id in ["plant-7", "plant-8"]:
        page = wait_for(lambda: history(gw), lambda h: len(h["points"]) >= len(seen) + 6, what="new history rows")
        assert page["skippedUndecryptable"] == "0"
        assert values(page).items() >= seen.items()
        seen = values(page)
        rename(gw, new_id)
        gw.stop()
        gw = seeded(env=DEV_ADMIN)  # the new id applies from this start
        page = history(gw)
        assert page["skippedUndecryptable"] == "0", f"after renaming to {new_id}"
        assert values(page).items() >= seen.items()
    # Rows of the last start are there too, under the id of the second rename.
    page = wait_for(lambda: history(gw), lambda h: len(h["points"]) >= len(seen) + 6, what="rows after the renames")
    assert page["skippedUndecryptable"] == "0" and values(page).items() >= seen.items()
    gw.stop()


def seed_history(data, device, rows):
    """`rows` rows of `device` (four points) in telemetry.db, written in a few seconds by SQL.
    Their values are not sealed: a read decrypts and skips them, which costs what a page does."""
    with sqlite3.connect(data / "telemetry.db") as db:
        start = time.time_ns() - rows * 1000 - 10**9
        db.execute(
            "INSERT INTO telemetry(seq, device_id, point_key, ts_ns, value_enc, quality)"
            " WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?)"
            " SELECT i, ?, 'p' || (i % 4), ? + i * 1000, printf('%072d', 0), 'GOOD' FROM n",
            (rows, device, start))


def metrics(gw):
    return gw.get("/api/metrics").json()["history"]


def long_history_beside_a_plant(seeded, rows):
    """A gateway whose history holds `rows` of device "big", never polled, beside a plant of 20
    unreachable devices of 10 points each polled every 100 ms (2,000 BAD values a second)."""
    first = seeded([("big", "Big", "modbus-tcp", "127.0.0.1:1", None, {})])  # no points: never polled
    data = first.data
    first.stop()
    seed_history(data, "big", rows)
    plant = [(f"s{i}", f"S{i}", "modbus-tcp", "127.0.0.1:1", 100, {}) for i in range(20)]
    seed(data / "brenvo.db", plant, [(dev, f"q{j}") for dev, *_ in plant for j in range(10)])
    with sqlite3.connect(data / "brenvo.db") as db:
        db.execute("UPDATE points SET frequency_ms = 100")
    return seeded(), data


def test_clients_reading_a_long_history_leave_no_cycle_out(seeded):  # noqa: F811
    # A plant of 2,000 values a second (20 devices of 10 points every 100 ms), and 32 clients
    # asking at once for a page at the end of a history of 500,000 rows (each page also a count and
    # a key list over all of them): the reads take seconds each and queue up, while the writer
    # keeps recording every cycle. The plant is one the writer of this (sanitizer) build keeps up
    # with alone on a machine whose every core is busy, so that only what the readers take from it
    # can leave a cycle out: at a load of 27 on 8 cores it stored 2,500 of 10,000 values a second
    # with no reader at all, the machine alone leaving cycles out.
    rows, clients = 500_000, 32
    gw, data = long_history_beside_a_plant(seeded, rows)
    wait_for(lambda: int(history(gw, "s0")["count"]), lambda n: n > 0, what="the plant's first cycles")

    answers, start = [], threading.Barrier(clients)

    def read():
        start.wait()
        r = requests.get(gw.url("/api/devices/big/history"), timeout=600,
                         params={"from": "0", "limit": "10000", "offset": str(rows - 10_000)})
        answers.append((r.status_code, r.json().get("count"), len(r.json().get("points", []))))

    # Two reads run at a time: on a machine whose every core is busy the last client is answered
    # after about 300 s.
    readers = [threading.Thread(target=read, daemon=True) for _ in range(clients)]
    for t in readers:
        t.start()
    deadline = time.monotonic() + 900
    for t in readers:
        t.join(timeout=max(0.0, deadline - time.monotonic()))
    assert set(answers) == {(200, str(rows), 0)} and len(answers) == clients  # the seeded rows are unsealed
    assert metrics(gw) == {"dropped_cycles": "0", "dropped_rows": "0"}
    gw.stop()
    # No cycle that was taken failed to be written either: the plant's rows have no gap.
    with sqlite3.connect(data / "telemetry.db") as db:
        seqs = [s for (s,) in db.execute("SELECT seq FROM telemetry WHERE seq > ? ORDER BY seq", (rows,))]
    assert seqs and seqs == list(range(rows + 1, rows + 1 + len(seqs)))


def newest_seq(data):
    with sqlite3.connect(data / "telemetry.db") as db:
        return db.execute("SELECT COALESCE(MAX(seq), 0) FROM telemetry").fetchone()[0]


def test_reads_back_to_back_leave_the_log_within_its_bound(seeded):  # noqa: F811
    # Two clients read a deep page of a long history back to back, so that some read always holds
    # a snapshot, while a plant writes 2,000 values a second (one its writer keeps up with on a
    # busy machine): the write-ahead log beside the file is restarted all the same. The plant
    # writes about twice the bound's worth of log meanwhile.
    rows, bound = 300_000, 16 << 20
    gw, data = long_history_beside_a_plant(seeded, rows)
    wal = data / "telemetry.db-wal"
    start = wait_for(lambda: newest_seq(data), lambda n: n > rows, what="the plant's first cycles")

    done, sizes, answers = threading.Event(), [], []

    def read():
        while not done.is_set():
            r = requests.get(gw.url("/api/devices/big/history"), timeout=300,
                             params={"from": "0", "limit": "10000", "offset": str(rows - 10_000)})
            answers.append((r.status_code, r.json().get("count")))

    def sample():
        while not done.is_set():
            sizes.append(os.path.getsize(wal) if wal.exists() else 0)
            time.sleep(0.02)

    threads = [threading.Thread(target=f, daemon=True) for f in (read, read, sample)]
    for t in threads:
        t.start()
    try:
        wait_for(lambda: newest_seq(data) - start, lambda n: n >= 100_000, timeout=300,
                 what="the plant's rows written while the clients read")
    finally:
        done.set()
        for t in threads:
            t.join(timeout=300)
    gw.stop()
    assert max(sizes) <= bound, f"log reached {max(sizes)} bytes"
    assert answers and set(answers) == {(200, str(rows))}


def test_a_stop_serves_no_history_read_still_waiting(seeded):  # noqa: F811
    # 60 clients ask for a deep page of a long history at once: two are read at a time and the
    # others wait. A stop answers those waiting without reading them (once the plant's rows are
    # committed), rather than reading every one of them first while the process lingers.
    rows, clients = 500_000, 60
    first = seeded([("big", "Big", "modbus-tcp", "127.0.0.1:1", None, {})])  # no points: never polled
    data = first.data
    first.stop()
    seed_history(data, "big", rows)
    gw = seeded()
    stopped, answers = threading.Event(), []

    def read():
        try:
            r = requests.get(gw.url("/api/devices/big/history"), timeout=300,
                             params={"from": "0", "limit": "10000", "offset": str(rows - 10_000)})
            answers.append((stopped.is_set(), r.status_code))
        except requests.RequestException:
            answers.append((stopped.is_set(), None))

    readers = [threading.Thread(target=read, daemon=True) for _ in range(clients)]
    for t in readers:
        t.start()
    wait_for(lambda: len(answers), lambda n: n >= 1, timeout=300, what="the first page read")
    stopped.set()
    assert gw.daemon.stop(timeout=300) == 0
    for t in readers:
        t.join(timeout=60)
    served_after = sum(1 for after, status in answers if after and status == 200)
    # The reads in progress at the stop may still be answered; none of those waiting is, and those
    # turned away or cut short by the stop are told to ask again.
    assert len(answers) == clients and served_after <= 2, sorted(answers, key=str)
    assert {status for after, status in answers if after and status != 200} <= {503}, sorted(answers, key=str)


def test_the_history_keeps_to_the_configured_size_cap(seeded):  # noqa: F811
    # 1,000 values a second into a history capped at 1 MiB (about 5,000 rows): written well past
    # it, the file and its write-ahead log together stay within the cap and hold the newest cycles.
    first = seeded([FAST], [("sim", f"q{j}") for j in range(100)], env=DEV_ADMIN)
    token = mint(first.key(), sub="root")
    r = requests.put(first.url("/api/settings"), headers=bearer(token), timeout=30,
                     json={"storage": {"max_size_mb": 1}})
    assert r.status_code == 200, r.text
    first.stop()
    data = first.data
    with sqlite3.connect(data / "brenvo.db") as db:
        db.execute("UPDATE points SET frequency_ms = 100")
    gw = seeded(env=DEV_ADMIN)  # the cap applies from this start
    db_file, wal_file = data / "telemetry.db", data / "telemetry.db-wal"

    def on_disk():
        return os.path.getsize(db_file) + (os.path.getsize(wal_file) if wal_file.exists() else 0)

    start = newest_seq(data)
    sizes = []

    def written_past_the_cap():  # about four times what the cap holds
        sizes.append(on_disk())
        return newest_seq(data) - start

    wait_for(written_past_the_cap, lambda n: n >= 20_000, timeout=120, what="rows written past the cap")
    gw.stop()
    assert max(sizes + [on_disk()]) <= 1 << 20
    with sqlite3.connect(db_file) as db:
        kept, oldest = db.execute("SELECT COUNT(*), MIN(seq) FROM telemetry").fetchone()
    assert 2_000 < kept < 8_000 and oldest > start
