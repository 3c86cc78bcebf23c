"""The offline queue beside other writers of brenvo.db, through the real binary. While the
configuration changes about 20 times a second (device groups created and renamed, both outlets
changed and so rebuilt, each rebuild handing its batches to the offline queue and replaying them),
with two outlets and eight devices polled every 100 ms: no write of the queue fails on the
configuration's lock, every committed outlet change is applied, and after a graceful stop every
cycle is at the broker or on disk. A stop while another connection holds the database's write lock
writes every batch once the lock is let go, and one whose lock outlasts the stop says how many
batches it lost and exits 1, whether the outlet was configured at start or added through the API."""

import signal
import sqlite3
import threading
import time
from contextlib import closing

import pytest
import requests

from brokers import wait_until
from conftest import free_port, log_records, records
from test_mgmt_auth import Gateway, bearer
from test_north_delivery import JSON_LOGS, Broker, Subscriber, configure, cycles, history_cycles, outlet, subscribed
from test_north_silent_link import queued_cycles

REBUILT = "north runtime: outlet rebuilt after config change"
CUT_OFF = "north driver: outlet cut off; held batches go to the offline queue until the replay catches up"
NOT_ON_DISK = "north driver: spilled batches not written to disk yet; they stay in memory for the next try"
FLUSH_FAILED = ("bootstrap: [WARN] offline queue flush failed; in-memory batches were restored into the queue and "
                "remain pending (no data dropped)")
WRITTEN_AGAIN = "north driver: spilled batches written to disk again"
NOT_FLUSHED = ("bootstrap: [ERROR] shutdown step 2/3 offline queue not flushed by the stop's deadline; {} batches "
               "still only in memory are lost")
NUMBERS_NOT_STORED = "north runtime: [WARN] last batch number not stored at the stop; the next start skips numbers"
WRITES_PER_SECOND = 20
CHURN_S = 20


def churn(gw, token, stop, outcomes):
    """Configuration writes at about WRITES_PER_SECOND: a group created and renamed, then one outlet
    changed (its QoS toggled, which rebuilds it), in turn."""
    h = bearer(token)
    i = 0
    while not stop.is_set():
        began = time.monotonic()
        if i % 4 == 0:
            r = requests.post(gw.url("/api/groups"), headers=h, json={"id": f"g{i}", "name": f"G{i}"}, timeout=60)
        elif i % 4 == 1:
            r = requests.put(gw.url(f"/api/groups/g{i - 1}"), headers=h, json={"name": f"H{i}"}, timeout=60)
        else:
            name = "q1" if i % 4 == 2 else "q2"
            r = requests.put(gw.url(f"/api/forwarders/{name}"), headers=h, json={"qos": 2 - (i // 4) % 2}, timeout=60)
            outcomes.append((name, r.status_code))
        assert r.status_code == 200, r.text
        i += 1
        time.sleep(max(0.0, 1 / WRITES_PER_SECOND - (time.monotonic() - began)))


def test_configuration_writes_never_make_the_offline_queue_lose_a_batch_or_an_outlet_change(run_daemon, tmp_path):
    port = free_port()
    broker = Broker(tmp_path / "broker", [(port, [])])
    broker.start()
    sub = Subscriber(port, "nd/#", "sub-churn")
    try:
        wait_until(lambda: subscribed(broker, "sub-churn"), 20, "the subscription")
        data = tmp_path / "data"
        devices = tuple(f"sim-{i}" for i in range(8))
        configure(run_daemon, data, [outlet(n, f"mqtt://127.0.0.1:{port}", qos=1) for n in ("q1", "q2")],
                  devices=devices, interval_ms=100)
        mgmt = free_port()
        d = run_daemon(env=JSON_LOGS, port=mgmt)
        d.wait_for("bootstrap: daemon running")
        gw = Gateway(d, mgmt, data)
        assert gw.bootstrap().status_code == 200
        token = gw.login().json()["token"]
        wait_until(lambda: len(cycles(sub.snapshot(), "q2")) >= 20, 60, "the flow before the changes")

        stop, outcomes, errors = threading.Event(), [], []

        def run():
            try:
                churn(gw, token, stop, outcomes)
            except Exception as e:  # noqa: BLE001  (reported below)
                errors.append(e)

        writer = threading.Thread(target=run)
        writer.start()
        time.sleep(CHURN_S)
        stop.set()
        writer.join(timeout=120)
        assert not errors, errors
        # Every outlet change rebuilt its outlet.
        wait_until(lambda: len(records(d, REBUILT)) >= len(outcomes), 60, "every change applied")
        assert d.stop() == 0

        lines = log_records(d)
        locked = [r for r in lines if "database is locked" in str(r) and
                  r["target"].startswith(("daemon::north", "daemon::offline_queue", "daemon::bootstrap"))]
        assert not locked, locked[:3]
        assert not [r for r in lines if r["message"].startswith("north runtime: outlet rebuild failed")]
        assert "bootstrap: offline queue flushed at shutdown" in d.output() or \
            "bootstrap: offline queue empty at shutdown (nothing to flush)" in d.output()
        for name in ("q1", "q2"):
            delivered = {(dev, ts) for _, dev, ts in cycles(sub.snapshot(), name)}
            lost = sorted(history_cycles(data) - delivered - queued_cycles(data, name))
            assert not lost, f"{name}: {len(lost)} cycles neither delivered nor on disk, first {lost[:5]}"
    finally:
        sub.close()
        broker.kill()


def not_on_disk(data, name):
    """The cycles of the history, from the first one the outlet got (one added through the API gets
    none of those polled before it), that are not in its offline queue."""
    queued = queued_cycles(data, name)
    since = min(ts for _, ts in queued)
    return sorted(c for c in history_cycles(data) - queued if c[1] >= since)


def locked_stop(run_daemon, tmp_path, added):
    """A daemon whose outlet never connects (so its batches go to the offline queue), stopped while
    another connection holds brenvo.db's write lock and the batches of the last moments wait in
    memory; returns the daemon and that connection. The outlet is in the configuration at start, or
    `added` through the forwarder API to a daemon that started without outlets (the first-run way,
    where the offline queue opens with the outlet)."""
    data = tmp_path / "data"
    hold = outlet("hold", "mqtt://127.0.0.1:1", qos=1)
    configure(run_daemon, data, [] if added else [hold])
    mgmt = free_port()
    d = run_daemon(env=JSON_LOGS, port=mgmt)
    d.wait_for("bootstrap: daemon running")
    if added:
        gw = Gateway(d, mgmt, data)
        assert gw.bootstrap().status_code == 200
        h = bearer(gw.login().json()["token"])
        made = requests.post(gw.url("/api/forwarders"), headers=h, json=hold, timeout=60)
        assert made.status_code == 201, made.text
    wait_until(lambda: records(d, CUT_OFF), 60, "the outlet cut off")
    wait_until(lambda: queued_cycles(data, "hold"), 60, "batches on disk")
    blocker = sqlite3.connect(data / "brenvo.db", isolation_level=None, timeout=30)
    blocker.execute("BEGIN IMMEDIATE")
    wait_until(lambda: records(d, NOT_ON_DISK), 60, "batches kept in memory")
    d.proc.send_signal(signal.SIGTERM)
    return d, blocker


WAYS_IN = pytest.mark.parametrize("added", [False, True], ids=["configured", "added-through-the-api"])


def numbers_on_disk(data, name):
    with closing(sqlite3.connect(data / "brenvo.db")) as db:
        return [n for n, in db.execute("SELECT batch_seq FROM queue WHERE outlet=? ORDER BY seq", (name,))]


def first_number_of_next_start(run_daemon, data, name, after):
    """Starts the gateway again (its outlet still cut off) and returns the first batch number it
    gives, the lowest above `after` on disk."""
    again = run_daemon(env=JSON_LOGS)
    again.wait_for("bootstrap: daemon running")
    new = wait_until(lambda: [n for n in numbers_on_disk(data, name) if n > after], 60, "the next start's batches")
    assert again.stop() == 0
    return min(new)


@WAYS_IN
def test_a_stop_beside_a_writer_holding_the_database_writes_every_batch_once_it_lets_go(run_daemon, tmp_path, added):
    d, blocker = locked_stop(run_daemon, tmp_path, added)
    with closing(blocker):
        # The stop's flush fails while the lock is held, and is tried again: let go after the first
        # failure (or once the process is gone, whose batches are then lost).
        wait_until(lambda: records(d, FLUSH_FAILED) or d.proc.poll() is not None, 60, "the stop's flush failing")
        blocker.execute("ROLLBACK")
        assert d.wait() == 0
    assert "bootstrap: offline queue flushed at shutdown" in d.output()
    assert len(records(d, FLUSH_FAILED)) == 1, "one line for the failing flush, not one per try"
    assert not records(d, NUMBERS_NOT_STORED)
    data = tmp_path / "data"
    missing = not_on_disk(data, "hold")
    assert not missing, f"{len(missing)} cycles not on disk, first {missing[:5]}"
    # The last number went to disk with the batches: the next start goes on right after it.
    last = max(numbers_on_disk(data, "hold"))
    assert first_number_of_next_start(run_daemon, data, "hold", last) == last + 1


@WAYS_IN
def test_a_stop_whose_flush_fails_up_to_its_deadline_counts_the_lost_batches_and_exits_1(run_daemon, tmp_path, added):
    d, blocker = locked_stop(run_daemon, tmp_path, added)
    with closing(blocker):
        code = d.wait(timeout=60)
        blocker.execute("ROLLBACK")
    assert code == 1
    [lost] = [r for r in log_records(d) if r["message"].startswith("bootstrap: [ERROR] shutdown step 2/3")]
    assert lost["fields"]["lost"] > 0 and lost["message"] == NOT_FLUSHED.format(lost["fields"]["lost"]), lost
    assert "bootstrap: shutdown step 2/3 offline queue flushed" not in d.output()
    assert "bootstrap: offline queue flushed at shutdown" not in d.output()
    assert len(records(d, FLUSH_FAILED)) == 1, "one line for the failing flush, then the count of the lost"
    # Nor could the last number be stored: the log names the numbers the next start leaves out.
    [skipped] = records(d, NUMBERS_NOT_STORED)
    assert skipped["level"] == "WARN" and skipped["fields"]["outlet"] == "hold", skipped
    last, through = skipped["fields"]["last"], skipped["fields"]["skipped_through"]
    assert skipped["fields"]["skipped_from"] == last + 1 <= through, skipped
    data = tmp_path / "data"
    assert max(numbers_on_disk(data, "hold")) <= last
    assert first_number_of_next_start(run_daemon, data, "hold", last) == through + 1


def test_spilled_batches_the_database_refuses_are_warned_about_once_and_counted(run_daemon, tmp_path):
    """While brenvo.db cannot be written, the outlet keeps its spilled batches in memory and tries
    again every second; it says so once, not at every try, and counts the failed tries when the
    batches reach the disk again."""
    data = tmp_path / "data"
    configure(run_daemon, data, [outlet("hold", "mqtt://127.0.0.1:1", qos=1)])
    d = run_daemon(env=JSON_LOGS)
    d.wait_for("bootstrap: daemon running")
    wait_until(lambda: records(d, CUT_OFF), 60, "the outlet cut off")
    wait_until(lambda: queued_cycles(data, "hold"), 60, "batches on disk")
    with closing(sqlite3.connect(data / "brenvo.db", isolation_level=None, timeout=30)) as blocker:
        blocker.execute("BEGIN IMMEDIATE")
        wait_until(lambda: records(d, NOT_ON_DISK), 60, "batches kept in memory")
        # Each try waits out the writer's 3 s for the lock: several fail meanwhile.
        time.sleep(10)
        warned = records(d, NOT_ON_DISK)
        blocker.execute("ROLLBACK")
    assert len(warned) == 1, [r["fields"] for r in warned]
    assert warned[0]["level"] == "WARN"
    assert warned[0]["fields"]["in_memory"] > 0 and warned[0]["fields"]["failures"] == 1, warned[0]
    [again] = wait_until(lambda: records(d, WRITTEN_AGAIN), 60, "the batches on disk again")
    assert d.stop() == 0
    assert again["fields"]["failures"] >= 1, again
    missing = not_on_disk(data, "hold")
    assert not missing, f"{len(missing)} cycles not on disk, first {missing[:5]}"
