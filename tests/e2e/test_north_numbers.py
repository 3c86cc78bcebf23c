"""A working broker gets every batch while brenvo.db refuses or delays writes, through the real
binary with two QoS 1 outlets: brenvo.db full (the data directory on a small tmpfs that fills up),
locked by another program (an exclusive transaction held open), or slow (every sync of it, and of
the outlets' numbers, delayed). The batch numbers are stored ahead in a file of their own, so no
batch waits for one, none is dropped, and no number is given twice, also across a kill -9 and a
restart. A stop while another program holds brenvo.db loses nothing once the lock is let go
within the stop's deadline. A number file lost or damaged after a kill -9, while brenvo.db's copy of
the numbers is behind, still gives no number twice. A stop whose syncs take longer than its deadline
keeps what it holds for the next start or counts it as lost, in an ERROR line and exit code 1. An
outlet deleted while its number file refuses every sync is deleted at once, and the batches it held
for a number wait under its name until a number can be stored, or are counted lost by the stop."""

import os
import shutil
import signal
import sqlite3
import subprocess
import threading
import time
from contextlib import ExitStack
from pathlib import Path

import pytest
import requests

from brokers import Subscriber, wait_until
from conftest import free_port, log_records, records
from test_north_delivery import (GW_PASSWORD, JSON_LOGS, SUB_PASSWORD, Broker, configure, cycles, history_cycles,
                                 outlet, subscribed)
from test_mgmt_auth import Gateway, bearer
from test_north_silent_link import queued_cycles
from test_store_faults import fill, small_disk

PEERS = Path(__file__).resolve().parents[1] / "peers"
OUTLETS = ("q1", "q2")
DEVICES = 40  # polled every 100 ms: 400 batches a second for each outlet
# Batches each outlet makes while brenvo.db is in its state: past a block of numbers and the 6,144
# an outlet could hold without a number before they had a file of their own.
STATE_BATCHES = 9000
SLOW_SYNC_MS = 3000
DROPPED = "north: [WARN] batches dropped: the outlet could not keep them"
FLUSH_FAILED = ("bootstrap: [WARN] offline queue flush failed; in-memory batches were restored into the queue and "
                "remain pending (no data dropped)")


@pytest.fixture(scope="module")
def slow_sync(tmp_path_factory):
    """The LD_PRELOAD library that delays syncs (tests/peers/slow_sync.c), compiled for this module."""
    cc = shutil.which("cc")
    if cc is None:
        pytest.fail("no C compiler to build the slow-sync library")
    lib = tmp_path_factory.mktemp("slow_sync") / "slow_sync.so"
    subprocess.run([cc, "-O1", "-shared", "-fPIC", str(PEERS / "slow_sync.c"), "-o", str(lib), "-ldl"], check=True)
    return lib


class Plant:
    """A gateway with DEVICES simulated devices and the outlets q1 and q2 on a broker that works,
    whose brenvo.db can be made full, locked or slow (`state`) and well again."""

    def __init__(self, run_daemon, tmp_path, stack, state, slow_sync, slow_match="brenvo.db,batch_numbers",
                 slow_ms=SLOW_SYNC_MS):
        self.run_daemon, self.tmp_path, self.state = run_daemon, tmp_path, state
        self.port = free_port()
        self.broker = Broker(tmp_path / "broker", [(self.port, ["max_queued_messages 1000000"])])
        self.broker.start()
        stack.callback(self.broker.kill)
        # At QoS 0 the broker hands the subscriber every message at once, without a window.
        self.stack = stack
        self.earlier = []  # what subscribers before the current one got
        self.subscribe("sub-numbers")
        self.wrap = ()
        if state == "full":
            self.wrap, self.disk = stack.enter_context(small_disk(tmp_path, "32m"))
            self.data = tmp_path / "disk"  # as the daemon sees it
        else:
            self.data = tmp_path / "data"
        self.flag = tmp_path / "slow"
        self.env = dict(JSON_LOGS)
        if state == "slow":
            self.env.update({"LD_PRELOAD": str(slow_sync), "SLOW_SYNC_FLAG": str(self.flag),
                             "SLOW_SYNC_MATCH": slow_match, "SLOW_SYNC_MS": str(slow_ms),
                             # The sanitizer's runtime is then not the first library loaded.
                             "ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"),
                                                                   "verify_asan_link_order=0"]))})
        self.blocker = None
        first = run_daemon(env=JSON_LOGS, data_dir=self.data, wrap=self.wrap)
        first.wait_for("bootstrap: daemon running")
        assert first.stop() == 0
        outlets = ",".join(
            '{"name":"%s","broker":"mqtt://127.0.0.1:%d","topic_prefix":"nd/%s","encoding":"json","qos":1,'
            '"username":"gw","password":"%s"}' % (name, self.port, name, GW_PASSWORD)
            for name in OUTLETS)
        sql = [f"UPDATE config SET data='[{outlets}]' WHERE section='outlets';"]
        for i in range(DEVICES):
            sql.append("INSERT INTO devices(device_id, name, enabled, protocol, endpoint, poll_interval_ms, custom_json)"
                       f" VALUES ('sim-{i}', 'Sim', 1, 'modbus-tcp', '127.0.0.1:1', 100, '{{}}');")
            sql.append("INSERT INTO points(device_id, point_id, protocol, address, frequency_ms, push_enabled,"
                       " point_type, sim_enabled, sim_mode, sim_min, sim_max, sim_dec)"
                       f" VALUES ('sim-{i}', 'level', 'modbus-tcp', 'sim', 100, 1, 'physical', 1, 'ramp', 0, 100, 2);")
        # In the tmpfs's namespace, where SQLite finds the file (it follows the /proc link out of it).
        subprocess.run([*self.wrap, "sqlite3", str(self.data / "brenvo.db"), "".join(sql)], check=True, timeout=30)

    def subscribe(self, client_id):
        """A subscriber of its own for what comes from now on (a broker started again forgot the last)."""
        if getattr(self, "sub", None) is not None:
            self.earlier.extend(self.sub.snapshot())
        # At QoS 0 the broker hands the subscriber every message at once, without a window.
        self.sub = Subscriber(self.port, "nd/#", qos=0, user="sub", password=SUB_PASSWORD, client_id=client_id)
        self.stack.callback(self.sub.close)
        wait_until(lambda: subscribed(self.broker, client_id), 20, "the subscription")

    def messages(self):
        return self.earlier + self.sub.snapshot()

    def start(self):
        self.mgmt = free_port()
        d = self.run_daemon(env=self.env, data_dir=self.data, wrap=self.wrap, port=self.mgmt)
        d.wait_for("bootstrap: daemon running")
        return d

    def delivered(self, name):
        """(number, device, ts) of every batch the outlet delivered."""
        return cycles(self.messages(), name)

    def count(self, name):
        """How many batches the outlet delivered (each time the broker passed one on)."""
        prefix = f"nd/{name}/"
        return sum(1 for topic, _ in self.messages() if topic.startswith(prefix))

    def wait_for_batches(self, d, count, what, timeout=300):
        """Waits until each outlet delivered `count` more batches; a batch dropped meanwhile fails at once."""
        marks = {name: self.count(name) for name in OUTLETS}

        def done():
            dropped = records(d, DROPPED) or [r for r in log_records(d) if "returned to caller" in r["message"]]
            assert not dropped, dropped[:3]
            return all(self.count(name) - marks[name] >= count for name in OUTLETS)

        wait_until(done, timeout, f"{count} batches of each outlet {what}")

    def enter(self):
        if self.state == "full":
            fill(self.disk / "filler")
        elif self.state == "locked":
            self.blocker = sqlite3.connect(self.data / "brenvo.db", isolation_level=None, timeout=30)
            self.blocker.execute("BEGIN EXCLUSIVE")
        else:
            self.flag.touch()

    def leave(self):
        if self.state == "full":
            (self.disk / "filler").unlink()
        elif self.state == "locked":
            self.blocker.execute("ROLLBACK")
            self.blocker.close()
        else:
            self.flag.unlink()

    def queue_status(self):
        return requests.get(f"http://127.0.0.1:{self.mgmt}/api/queue/status", timeout=30).json()

    def dropped_metric(self):
        doc = requests.get(f"http://127.0.0.1:{self.mgmt}/api/metrics", timeout=30).json()
        return doc["north"]["dropped_batches"]

    def stored(self):
        """A copy of the stopped daemon's databases, read where they lie."""
        out = self.tmp_path / "copy"
        out.mkdir(exist_ok=True)
        subprocess.run([*self.wrap, "sh", "-c", f'cp "{self.data}"/brenvo.db* "{self.data}"/telemetry.db* "{out}"/'],
                       check=True, timeout=60)
        return out


def numbers_given_twice(plant, name):
    """Numbers the broker got for two different batches (a resent copy is the same batch)."""
    batches = {}
    for number, device, ts in plant.delivered(name):
        batches.setdefault(number, set()).add((device, ts))
    return {n: sorted(b) for n, b in batches.items() if len(b) > 1}


def assert_every_batch_delivered_once(plant, d, copy, absent=None):
    """`absent`: an outlet and the epoch ms between which it did not exist (its cycles go nowhere)."""
    assert not records(d, DROPPED)
    for name in OUTLETS:
        twice = numbers_given_twice(plant, name)
        assert not twice, f"{name}: {len(twice)} numbers given to two batches, first {list(twice.items())[:3]}"
        delivered = {(dev, ts) for _, dev, ts in plant.delivered(name)}
        made = history_cycles(copy)
        if absent and absent[0] == name:
            made = {(dev, ts) for dev, ts in made if not absent[1] <= ts <= absent[2]}
        lost = sorted(made - delivered - queued_cycles(copy, name))
        assert not lost, f"{name}: {len(lost)} cycles neither delivered nor on disk, first {lost[:5]}"


STATES = pytest.mark.parametrize("state", ["full", "locked", "slow"])


@STATES
def test_a_working_broker_gets_every_batch_while_brenvo_db_refuses_or_delays_writes(run_daemon, tmp_path, state,
                                                                                   slow_sync):
    with ExitStack() as stack:
        plant = Plant(run_daemon, tmp_path, stack, state, slow_sync)
        d = plant.start()
        plant.wait_for_batches(d, 200, "before")
        plant.enter()
        plant.wait_for_batches(d, STATE_BATCHES, f"while brenvo.db is {state}")
        plant.leave()
        plant.wait_for_batches(d, 200, "after")
        assert plant.dropped_metric() == "0"
        assert d.stop() == 0
        assert_every_batch_delivered_once(plant, d, plant.stored())


def kill_and_start_again(plant, d, between=lambda: None):
    """kill -9, `between()` on the stopped daemon's files, a start and new batches of each outlet:
    no number given to two batches, and the new ones all above every number given before. Returns
    the daemon started again (stopped)."""
    d.proc.send_signal(signal.SIGKILL)
    d.wait()
    plant.leave()
    between()
    before = {name: plant.delivered(name) for name in OUTLETS}
    mark = len(plant.messages())

    def made_since():
        """The batches of cycles the outlet had not delivered before the kill (not replayed ones)."""
        later = plant.messages()[mark:]
        seen = {name: {(dev, ts) for _, dev, ts in before[name]} for name in OUTLETS}
        return {name: [c for c in cycles(later, name) if (c[1], c[2]) not in seen[name]] for name in OUTLETS}

    again = plant.start()
    wait_until(lambda: all(len(new) >= 500 for new in made_since().values()), 300, "new batches after the restart")
    assert again.stop() == 0
    for name, new in made_since().items():
        twice = numbers_given_twice(plant, name)
        assert not twice, f"{name}: {len(twice)} numbers given to two batches, first {list(twice.items())[:3]}"
        highest = max(n for n, _, _ in before[name])
        assert min(n for n, _, _ in new) > highest, (name, min(n for n, _, _ in new), highest)
    return again


def test_a_kill_while_syncs_are_slow_gives_no_number_twice_after_the_restart(run_daemon, tmp_path, slow_sync):
    with ExitStack() as stack:
        plant = Plant(run_daemon, tmp_path, stack, "slow", slow_sync)
        d = plant.start()
        plant.wait_for_batches(d, 200, "before")
        plant.enter()
        plant.wait_for_batches(d, 3000, "while the syncs are slow")
        kill_and_start_again(plant, d)


def newest_slot(path):
    """The offset of the number file's slot with the highest generation."""
    data = path.read_bytes()
    half = len(data) // 2
    found = []
    for at in (0, half):
        if data[at:at + 8] == b"BRNUMS\x01\x00":
            found.append((int.from_bytes(data[at + 8:at + 16], "little"), at))
    assert found, "no slot in the number file"
    return max(found)[1]


def spoil(path, at):
    data = bytearray(path.read_bytes())
    data[at + 40] ^= 0x5A  # inside the slot's checksum
    path.write_bytes(bytes(data))


def unmarked(path):
    """brenvo.db as the first versions with the number file left it: no mark of the file in it."""
    with sqlite3.connect(path.parent / "brenvo.db") as db:
        db.execute("DELETE FROM queue_meta WHERE k='batch_numbers_file'")


DAMAGE = {
    "deleted": lambda p: p.unlink(),
    "deleted beside an unmarked brenvo.db": lambda p: (unmarked(p), p.unlink()),
    "truncated": lambda p: os.truncate(p, 0),
    "newest copy damaged": lambda p: spoil(p, newest_slot(p)),
    "both copies damaged": lambda p: p.write_bytes(os.urandom(len(p.read_bytes()))),
}


@pytest.mark.parametrize("damage", list(DAMAGE))
def test_a_number_file_lost_or_damaged_after_a_kill_gives_no_number_twice(run_daemon, tmp_path, damage):
    with ExitStack() as stack:
        plant = Plant(run_daemon, tmp_path, stack, "locked", None)
        d = plant.start()
        plant.wait_for_batches(d, 200, "before")
        # Another program holds brenvo.db meanwhile: its copy of the numbers falls behind the file's.
        plant.enter()
        plant.wait_for_batches(d, 3000, "while brenvo.db is locked")
        again = kill_and_start_again(plant, d, lambda: DAMAGE[damage](plant.data / "batch_numbers"))
        told = [r for r in log_records(again) if r["message"].startswith("north runtime: [ERROR] batch number file")]
        assert len(told) == 1, told
        assert int(told[0]["fields"]["skipped"]) > 0, told


def test_a_stop_while_another_program_holds_brenvo_db_loses_nothing_once_it_lets_go(run_daemon, tmp_path):
    with ExitStack() as stack:
        plant = Plant(run_daemon, tmp_path, stack, "locked", None)
        d = plant.start()
        plant.wait_for_batches(d, 200, "before")
        plant.enter()
        marks = {name: plant.count(name) for name in OUTLETS}

        def made():
            # Delivered, or (as before the numbers had a file of their own) held for a number.
            held = requests.get(f"http://127.0.0.1:{plant.mgmt}/api/queue/status", timeout=30).json()["unnumbered"]
            return int(held) >= 2000 or all(plant.count(n) - marks[n] >= 3000 for n in OUTLETS)

        wait_until(made, 300, "batches made while brenvo.db is locked")
        d.proc.send_signal(signal.SIGTERM)
        # The stop's flush fails while the lock is held, and is tried again: let go after the first
        # failure (well within the stop's 30 s).
        wait_until(lambda: records(d, FLUSH_FAILED) or d.proc.poll() is not None, 60, "the stop's flush failing")
        plant.leave()
        assert d.wait(timeout=60) == 0
        assert "bootstrap: shutdown step 2/3 offline queue flushed" in d.output()
        lost = [r for r in log_records(d) if r["message"].startswith(("north runtime: [ERROR]", "bootstrap: [ERROR]"))]
        assert not lost, lost[:3]
        assert_every_batch_delivered_once(plant, d, plant.stored())


STOP_LOST = "bootstrap: [ERROR] shutdown step 2/3 offline queue not flushed by the stop's deadline"
# The queue took all it was given: only the outlets lost batches, each line of theirs saying why.
STOP_LOST_RETIRING = "bootstrap: [ERROR] shutdown step 2/3 offline queue flushed; "


def stop_lost(d):
    """The stop's ERROR line of batches lost, whichever its cause."""
    return [r for r in log_records(d) if r["message"].startswith((STOP_LOST, STOP_LOST_RETIRING))]


CLOSING_AT_DEADLINE = ("bootstrap: [ERROR] still closing at the stop's deadline (a write to disk not finished); the "
                      "process ends now")


def stop_behind_slow_syncs(plant, d, broker_down):
    """Batches made behind the slow syncs (waiting for a number, or to be written to disk), then a
    graceful stop: the exit code and the batches its ERROR line counts as lost."""
    plant.wait_for_batches(d, 200, "before")
    if broker_down:
        plant.broker.kill()
        d.wait_for("north driver: outlet cut off")
    plant.enter()
    made = len(history_cycles(plant.data))
    wait_until(lambda: len(history_cycles(plant.data)) >= made + 2000, 120, "batches made behind the slow syncs")
    d.proc.send_signal(signal.SIGTERM)
    code = d.wait(timeout=120)
    plant.leave()
    told = stop_lost(d)
    counted = int(told[0]["fields"]["lost"]) if told else 0
    assert code == (1 if counted else 0), (code, told)
    # What the outlets lost retiring is also in the dropped-batches lines, as every drop is.
    retiring = int(told[0]["fields"]["lost_retiring"]) if told else 0
    assert sum(int(r["fields"]["dropped"]) for r in records(d, DROPPED)) == retiring, records(d, DROPPED)
    return code, counted


def assert_kept_or_counted(plant, broker_down, counted):
    """The next start delivers what the stop kept: what is missing at the broker was counted."""
    if broker_down:
        plant.broker.start()
        plant.subscribe("sub-numbers-2")
    again = plant.start()
    wait_until(lambda: plant.queue_status()["pending_total"] == "0", 300, "the batches kept delivered")
    assert again.stop() == 0
    copy = plant.stored()
    missing = 0
    for name in OUTLETS:
        delivered = {(dev, ts) for _, dev, ts in plant.delivered(name)}
        missing += len(history_cycles(copy) - delivered - queued_cycles(copy, name))
    assert missing <= counted, f"{missing} cycles neither delivered nor kept, {counted} counted lost"


@pytest.mark.parametrize("slow,broker_down", [("batch_numbers", False), ("brenvo.db", True)],
                         ids=["number-file-syncs", "brenvo-db-syncs-broker-down"])
def test_a_stop_whose_syncs_outlast_its_deadline_keeps_or_counts_what_it_holds(run_daemon, tmp_path, slow_sync,
                                                                               slow, broker_down):
    """Each sync of the file takes a minute, twice the stop's deadline: the stop ends by its deadline,
    and every batch it could not keep for the next start is counted in its ERROR line and exit code."""
    with ExitStack() as stack:
        plant = Plant(run_daemon, tmp_path, stack, "slow", slow_sync, slow_match=slow, slow_ms=60000)
        _, counted = stop_behind_slow_syncs(plant, plant.start(), broker_down)
        assert_kept_or_counted(plant, broker_down, counted)


def test_a_process_still_closing_brenvo_db_at_the_stops_deadline_ends_there(run_daemon, tmp_path, slow_sync):
    """Each sync of brenvo.db takes 15 s: the stop's steps end within its deadline, and closing
    brenvo.db's connections (which copies their log into the file, with syncs) would end long after
    it. The process ends at the deadline, under the stop's exit code, and keeps what it wrote."""
    with ExitStack() as stack:
        plant = Plant(run_daemon, tmp_path, stack, "slow", slow_sync, slow_match="brenvo.db", slow_ms=15000)
        d = plant.start()
        code, counted = stop_behind_slow_syncs(plant, d, True)
        [ended] = records(d, CLOSING_AT_DEADLINE)
        assert int(ended["fields"]["exit_code"]) == code
        assert_kept_or_counted(plant, True, counted)


HISTORY_LOST = "telemetry_store: [ERROR] history rows not written to telemetry.db by the stop are lost"


def test_a_stop_whose_history_syncs_outlast_its_deadline_counts_the_rows_it_loses(run_daemon, tmp_path, slow_sync):
    """Each sync of telemetry.db takes 20 s (a worn SD card): the history writer hangs in a
    checkpoint while the cycles' rows queue up behind it. The stop ends at its deadline and loses
    them: its ERROR line counts exactly the rows the next start lacks, and the exit code is 1. Every
    cycle went to the outlets as well, whose broker works: what they delivered is what was made."""
    with ExitStack() as stack:
        plant = Plant(run_daemon, tmp_path, stack, "slow", slow_sync, slow_match="telemetry.db", slow_ms=20000)
        syncs = tmp_path / "syncs.log"
        plant.env["SLOW_SYNC_LOG"] = str(syncs)
        d = plant.start()
        plant.wait_for_batches(d, 200, "before")
        plant.enter()
        wait_until(lambda: syncs.exists() and "telemetry.db" in syncs.read_text(), 180, "a sync of the history")
        plant.wait_for_batches(d, 500, "while the history writer waits for its sync")
        d.proc.send_signal(signal.SIGTERM)
        code = d.wait(timeout=120)
        first_run_ended = time.time() * 1000
        plant.leave()
        told = records(d, HISTORY_LOST)
        assert code == 1 and len(told) == 1, (code, told)
        [closing] = records(d, CLOSING_AT_DEADLINE)
        assert int(closing["fields"]["exit_code"]) == 1
        fields = told[0]["fields"]
        lost = int(fields["lost"])
        assert lost == int(fields["waiting"]) + int(fields["gathering"]) and lost > 0, fields
        assert not records(d, DROPPED)

        again = plant.start()
        wait_until(lambda: plant.queue_status()["pending_total"] == "0", 300, "the batches kept delivered")
        assert again.stop() == 0
        copy = plant.stored()
        made = {(dev, ts) for _, dev, ts in plant.delivered("q1") if ts < first_run_ended}
        kept = {(dev, ts) for dev, ts in history_cycles(copy) if ts < first_run_ended}
        assert kept <= made, sorted(kept - made)[:5]
        assert len(made - kept) == lost, (len(made - kept), lost)


# A worn SD card or a saturated eMMC: every sync of the number file takes this long.
REBUILD_SYNC_MS = 8000
# A stop right after a rebuild waits for up to three of them in turn (the rebuilt outlet's, the other
# outlet's and the retired one's held batches) within its 30 s: syncs of 6 s leave a loaded machine
# its margin, and still outlast a rebuild's wait bounded by anything short of two of them.
STOP_SYNC_MS = 6000


def change_q1(gw, h, method, path, body, status=200):
    r = requests.request(method, gw.url(path), headers=h, json=body, timeout=120)
    assert r.status_code == status, r.text


def put_topic(plant, gw, h):
    # Still under nd/q1/, where the checks look for q1's batches.
    change_q1(gw, h, "PUT", "/api/forwarders/q1", {"topic_prefix": "nd/q1/x"})


def put_and_roll_back(plant, gw, h):
    put_topic(plant, gw, h)
    time.sleep(0.3)
    change_q1(gw, h, "POST", "/api/settings/rollback", {})


def delete_and_add_again(plant, gw, h):
    """The batches made before the delete wait for the outlet added again under its name; those of
    the cycles in between go nowhere. Returns that time."""
    before = time.time() * 1000
    change_q1(gw, h, "DELETE", "/api/forwarders/q1", {})
    change_q1(gw, h, "POST", "/api/forwarders",
              {"name": "q1", "broker": f"mqtt://127.0.0.1:{plant.port}", "topic_prefix": "nd/q1", "encoding": "json",
               "qos": 1, "username": "gw", "password": GW_PASSWORD}, status=201)
    return ("q1", before, time.time() * 1000)


CHANGES = {"put": put_topic, "put and roll back": put_and_roll_back, "delete and add again": delete_and_add_again,
           "put and stop": put_topic}


@pytest.mark.parametrize("change", list(CHANGES))
def test_an_outlet_changed_while_number_syncs_take_seconds_drops_no_batch(run_daemon, tmp_path, slow_sync, change):
    with ExitStack() as stack:
        plant = Plant(run_daemon, tmp_path, stack, "slow", slow_sync, slow_match="batch_numbers",
                      slow_ms=STOP_SYNC_MS if change.endswith("stop") else REBUILD_SYNC_MS)
        d = plant.start()
        gw = Gateway(d, plant.mgmt, plant.data)
        assert gw.bootstrap().status_code == 200
        h = bearer(gw.login().json()["token"])
        plant.wait_for_batches(d, 200, "before")
        plant.enter()
        # The block stored ahead before the syncs slowed down runs out before the next store is
        # synced: the outlets hold batches for a number when the change comes.
        wait_until(lambda: int(plant.queue_status()["unnumbered"]) > 0, 60, "batches held for a number")
        absent = CHANGES[change](plant, gw, h)
        if change.endswith("stop"):
            # A moment later, the syncs still slow: the stop keeps what it holds for the next start.
            time.sleep(0.7)
            assert d.stop(signal.SIGTERM) == 0
            assert not records(d, DROPPED)
            plant.leave()
            d = plant.start()
            wait_until(lambda: plant.queue_status()["pending_total"] == "0", 300, "the batches kept delivered")
        else:
            plant.wait_for_batches(d, 4000, "after the change")
            assert plant.dropped_metric() == "0"
            plant.leave()
        assert d.stop() == 0
        assert_every_batch_delivered_once(plant, d, plant.stored(), absent)


NOT_RETIRED = ("north runtime: [ERROR] outlets not retired by the stop's deadline (a change of the outlets still under "
               "way); the batches they hold are lost")
NOT_RETIRED_EMPTY = ("north runtime: [WARN] outlets not retired by the stop's deadline (a change of the outlets still "
                     "under way); they held no batch")


def test_a_stop_kept_from_the_outlets_by_a_hanging_start_that_loses_nothing_logs_no_error(run_daemon, tmp_path,
                                                                                          slow_sync):
    """A new outlet's first store of its numbers hangs on the number file's disk, and the gateway
    stops meanwhile with nothing to lose (no device makes a batch): the stop cannot retire the
    outlets by its deadline and says so, but as a warning, and exits 0."""
    data = tmp_path / "data"
    configure(run_daemon, data, [outlet("q1", "mqtt://127.0.0.1:1")], devices=())
    flag, synced = tmp_path / "slow", tmp_path / "synced"
    env = {**JSON_LOGS, "LD_PRELOAD": str(slow_sync), "SLOW_SYNC_FLAG": str(flag), "SLOW_SYNC_MATCH": "batch_numbers",
           "SLOW_SYNC_MS": "3600000", "SLOW_SYNC_LOG": str(synced),
           "ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))}
    mgmt = free_port()
    d = run_daemon(env=env, port=mgmt)
    d.wait_for("bootstrap: daemon running")
    gw = Gateway(d, mgmt, data)
    assert gw.bootstrap().status_code == 200
    h = bearer(gw.login().json()["token"])
    flag.touch()

    def add():
        try:
            requests.post(gw.url("/api/forwarders"), headers=h, json=outlet("q2", "mqtt://127.0.0.1:1"), timeout=120)
        except requests.RequestException:
            pass  # the stop ends the request

    adding = threading.Thread(target=add, daemon=True)
    adding.start()
    wait_until(lambda: synced.exists() and "batch_numbers" in synced.read_text(), 60, "the new outlet's store hanging")
    d.proc.send_signal(signal.SIGTERM)
    assert d.wait(timeout=120) == 0
    assert not records(d, NOT_RETIRED)
    [told] = records(d, NOT_RETIRED_EMPTY)
    assert told["level"] == "WARN", told


def stop_account(d):
    """The batches the stop's ERROR line counts as lost; every one of them told in the dropped-batches lines too."""
    told = stop_lost(d)
    counted = int(told[0]["fields"]["lost"]) if told else 0
    dropped = sum(int(r["fields"]["dropped"]) for r in records(d, DROPPED))
    assert dropped == counted, (dropped, told)
    return counted


@pytest.mark.parametrize("then", ["the file takes stores again", "a stop"])
def test_an_outlet_deleted_while_its_number_file_refuses_every_sync_holds_no_change_up(run_daemon, tmp_path, slow_sync,
                                                                                       then):
    """Every sync of the number file fails (a worn card): the outlets hold their batches for a number.
    Deleting one answers at once and holds no later change up; the batches it held for a number wait
    under its name, and go to the offline queue once the file takes stores again, or are counted by
    the stop's ERROR line and exit code."""
    with ExitStack() as stack:
        plant = Plant(run_daemon, tmp_path, stack, "slow", slow_sync, slow_match="batch_numbers", slow_ms=0)
        plant.env["SLOW_SYNC_FAIL"] = "1"
        d = plant.start()
        gw = Gateway(d, plant.mgmt, plant.data)
        assert gw.bootstrap().status_code == 200
        h = bearer(gw.login().json()["token"])
        plant.wait_for_batches(d, 200, "before")
        plant.enter()
        wait_until(lambda: int(plant.queue_status()["unnumbered"]) > 0, 60, "batches held for a number")
        # Cycles polled from the delete on go nowhere.
        absent = ("q1", time.time() * 1000, float("inf"))
        change_q1(gw, h, "DELETE", "/api/forwarders/q1", {})
        change_q1(gw, h, "PUT", "/api/forwarders/q2", {"topic_prefix": "nd/q2/x"})
        if then == "a stop":
            d.proc.send_signal(signal.SIGTERM)
            code = d.wait(timeout=120)
            plant.leave()
            counted = stop_account(d)
            assert code == 1 and counted > 0, (code, counted)
            # The syncs failed at once: nothing came near the stop's deadline, and the line says so.
            [told] = stop_lost(d)
            assert told["message"].startswith(STOP_LOST_RETIRING), told["message"]
            copy = plant.stored()
            missing = 0
            for name in OUTLETS:
                delivered = {(dev, ts) for _, dev, ts in plant.delivered(name)}
                made = {(dev, ts) for dev, ts in history_cycles(copy) if name != "q1" or ts < absent[1]}
                missing += len(made - delivered - queued_cycles(copy, name))
            assert 0 < missing <= counted, (missing, counted)
            return
        plant.leave()
        wait_until(lambda: plant.queue_status()["unnumbered"] == "0", 120, "the held batches numbered")
        mark = plant.count("q2")
        wait_until(lambda: plant.count("q2") >= mark + 500, 120, "q2's batches after the change")
        assert plant.dropped_metric() == "0"
        assert d.stop() == 0
        assert_every_batch_delivered_once(plant, d, plant.stored(), absent)
