"""An outlet whose broker takes the TCP connection and never answers CONNECT, through the real
binary, with a device polled every 200 ms: each connect attempt ends at its bound and backs off, the
outlet is cut off after 2 s and its batches go to the offline queue on disk, the history and the
management API go on, a stop while an attempt hangs is graceful, and once a broker takes that
address (or the outlet is moved to one through the forwarder API) every batch arrives, those of the
outage in the order they were made, and the offline queue empties. The last test moves an outlet
between brokers again and again, each time once it was cut off: every cycle polled meanwhile,
those of the rebuilds too, reaches it."""

import json
import signal
import sqlite3
import time
from contextlib import closing

import pytest
import requests

from brokers import eventually, wait_until
from conftest import free_port, log_records, records
from peers import SilentPeer
from test_mgmt_auth import Gateway, bearer
from test_north_delivery import GW_PASSWORD, JSON_LOGS, Broker, Subscriber, configure, cycles, history_cycles, outlet, \
    queued_rows, subscribed

POLL_FAILED = "north driver: poll failed; backing off before reconnect"
RETIRED = "north runtime: outlet retired (in-flight batches handed back to the offline queue)"
REBUILT = "north runtime: outlet rebuilt after config change"
TIMEOUT = "NetworkError: mqtt network timeout"
LANES = "dataplane: outlet lanes rebuilt (configuration or north outlets changed)"
CUT_OFF = "north driver: outlet cut off; held batches go to the offline queue until the replay catches up"
# A cycle is stamped when it is polled and reaches its outlet a little later: the order of the outage
# is judged on the cycles stamped this long before the outlet could first reach a broker.
SETTLE_MS = 5000


def failed_attempts(d, name):
    return [r["fields"]["error"] for r in records(d, POLL_FAILED) if r["fields"]["outlet"] == name]


def cut_off(d, name):
    return [r for r in records(d, CUT_OFF) if r["fields"]["outlet"] == name]


def api(mgmt, path):
    """An open status route; it must answer while the outlet hangs."""
    r = requests.get(f"http://127.0.0.1:{mgmt}{path}", timeout=10)
    assert r.status_code == 200, r.text
    return r.json()


def attempt_open(silent):
    accepted, closed = silent.counts()
    return accepted - closed == 1


def all_closed(silent):
    accepted, closed = silent.counts()
    return accepted == closed


class Arrivals:
    """The outlet's batches at the subscriber, each payload decoded once as it comes (decoding them
    all on every look keeps the subscriber's reader from the interpreter on a loaded machine)."""

    def __init__(self, sub, name):
        self.sub, self.name = sub, name
        self.seen = []  # (topic number, device, ts in ms) in arrival order
        self._decoded = 0

    def update(self):
        messages = self.sub.snapshot()
        self.seen += cycles(messages[self._decoded:], self.name)
        self._decoded = len(messages)
        return self.seen

    def missing(self, wanted):
        have = {(dev, ts) for _, dev, ts in self.update()}
        return sorted(wanted - have)

    def wait_all(self, wanted, d, what, timeout=120, data=None):
        if not eventually(lambda: not self.missing(wanted), timeout):
            north = [r for r in log_records(d) if r["target"].startswith(("daemon::north", "daemon::offline_queue"))]
            # Whether the missing cycles still wait in the offline queue (a replay behind) or are gone.
            queued = f", {queued_rows(data, self.name)} rows still in its offline queue" if data else ""
            pytest.fail(f"{what}: {len(self.missing(wanted))} of {len(wanted)} cycles missing at the subscriber, "
                        f"first {self.missing(wanted)[:5]}{queued}\ndaemon lines: {north[-30:]}")

    def first_arrivals_before(self, ts_ms):
        """The first arrival of every cycle made before `ts_ms`, in arrival order (a QoS 1 or 2
        publish resent after a reconnect may arrive twice)."""
        out, seen = [], set()
        for number, dev, ts in self.update():
            if ts < ts_ms and (dev, ts) not in seen:
                seen.add((dev, ts))
                out.append((number, ts))
        return out


def hold_out(d, data, silent, name, mgmt):
    """While the outlet's broker never answers: the attempts end at their bound, the outlet is cut
    off and spills, the API answers during an attempt and shows the spilled batches, and polling
    goes on."""
    wait_until(lambda: failed_attempts(d, name), 60, "a connect attempt ended at its bound")
    assert failed_attempts(d, name)[0] == TIMEOUT
    wait_until(lambda: cut_off(d, name), 60, "the outlet cut off")
    # Spilled batches reach the queue table at once while the outlet is cut off.
    wait_until(lambda: queued_rows(data, name) >= 5, 60, "batches spilled to the offline queue on disk")
    wait_until(lambda: attempt_open(silent), 60, "a connect attempt under way")
    assert api(mgmt, "/api/health")
    status = api(mgmt, "/api/queue/status")
    assert int(status["pending_disk"]) >= 5 and int(status["pending_total"]) >= int(status["pending_disk"]), status
    assert [f["name"] for f in api(mgmt, "/api/forwarders")] == [name]
    before = len(history_cycles(data))
    wait_until(lambda: len(history_cycles(data)) >= before + 5, 60, "polling going on")


def cycles_after(data, ts_ms):
    return {c for c in history_cycles(data) if c[1] > ts_ms}


def assert_outage_in_order(arrivals, reachable_ms, at_least, numbered=False):
    """The cycles of the outage arrived oldest first: those the send queue held, then the spilled
    ones as the offline queue replays them. Cycles made once a broker was reachable may come
    before the rest of the backlog: new data goes first. `numbered`: in a new data directory, where
    the outlet numbers its batches from 1, each cycle's topic number follows the one before it."""
    outage = arrivals.first_arrivals_before(reachable_ms - SETTLE_MS)
    stamps = [ts for _, ts in outage]
    assert stamps == sorted(stamps), f"the outage's batches out of order: {outage}"
    assert len(outage) >= at_least, outage
    if numbered:
        assert [n for n, _ in outage] == list(range(1, len(outage) + 1)), outage


def test_a_broker_that_never_answers_connect_loses_no_batch_and_one_taking_its_address_gets_them_all(
        run_daemon, tmp_path):
    silent = SilentPeer()
    port = silent.port
    data = tmp_path / "data"
    broker = Broker(tmp_path / "broker", [(port, [])])
    sub = None
    try:
        configure(run_daemon, data, [outlet("hole", f"mqtt://127.0.0.1:{port}", qos=1)])
        mgmt = free_port()
        d = run_daemon(env=JSON_LOGS, port=mgmt)
        d.wait_for("bootstrap: daemon running")
        hold_out(d, data, silent, "hole", mgmt)

        # One connection per attempt, each closed when its attempt gave up: never two at once,
        # none left open behind.
        wait_until(lambda: len(failed_attempts(d, "hole")) >= 2, 60, "a second attempt ended at its bound")
        assert set(failed_attempts(d, "hole")) == {TIMEOUT}
        wait_until(lambda: silent.counts()[1] >= 2, 30, "the connections of the failed attempts closed")
        accepted, closed = silent.counts()
        assert accepted - closed <= 1, (accepted, closed)
        wait_until(lambda: accepted <= len(failed_attempts(d, "hole")) + 1, 30, "one connection per attempt")

        # A broker takes the address, without the gateway's login until the subscriber is in, so
        # that nothing the gateway replays can come before the subscription.
        silent.close()
        broker.start(admit_gateway=False)
        sub = Subscriber(port, "nd/#", "sub-hole")
        wait_until(lambda: subscribed(broker, "sub-hole"), 20, "the subscription")
        broker.admit_gateway()
        admitted_ms = time.time() * 1000
        made = history_cycles(data)
        arrivals = Arrivals(sub, "hole")
        # The back-off pause before the next attempt is a few seconds at this point.
        arrivals.wait_all(made, d, "the outage")
        wait_until(lambda: queued_rows(data, "hole") == 0, 60, "the offline queue emptied")
        wait_until(lambda: api(mgmt, "/api/queue/status")["pending_total"] == "0", 30, "no batch pending")
        later = history_cycles(data)
        arrivals.wait_all(later, d, "live batches after the replay")
        assert d.stop() == 0
        assert_outage_in_order(arrivals, admitted_ms, 37, numbered=True)
    finally:
        silent.close()
        if sub is not None:
            sub.close()
        broker.kill()


def test_a_stop_while_the_broker_never_answers_keeps_every_batch_and_the_forwarder_api_moves_them_to_a_live_broker(
        run_daemon, tmp_path):
    silent = SilentPeer()
    data = tmp_path / "data"
    broker = Broker(tmp_path / "broker", [(free_port(), [])])
    live = broker.listeners[0][0]
    broker.start()
    sub = Subscriber(live, "nd/#", "sub-deaf")
    try:
        wait_until(lambda: subscribed(broker, "sub-deaf"), 20, "the subscription")
        configure(run_daemon, data, [outlet("deaf", f"mqtt://127.0.0.1:{silent.port}", qos=2)])
        mgmt = free_port()
        d = run_daemon(env=JSON_LOGS, port=mgmt)
        d.wait_for("bootstrap: daemon running")
        hold_out(d, data, silent, "deaf", mgmt)

        # A stop while an attempt hangs: graceful, every batch the outlet held handed to the
        # offline queue, the attempt's connection closed.
        wait_until(lambda: attempt_open(silent), 60, "a connect attempt under way")
        assert d.stop(signal.SIGTERM) == 0
        assert "bootstrap: graceful shutdown completed" in d.output()
        [retired] = records(d, RETIRED)
        assert retired["fields"]["lost"] == 0, retired
        wait_until(lambda: all_closed(silent), 20, "the hanging attempt's connection closed")
        with closing(sqlite3.connect(data / "brenvo.db")) as db:
            stored = db.execute("SELECT payload FROM queue WHERE outlet='deaf' ORDER BY seq").fetchall()
        held = [(doc["device_id"], int(doc["ts"])) for doc in (json.loads(p) for p, in stored)]
        assert held == sorted(held), "on disk in the order they were made"
        made = history_cycles(data)
        assert set(held) == made, "every cycle of the first run is on disk"

        # The next start replays nothing to the silent broker; the outlet is moved to a live one.
        again = run_daemon(env=JSON_LOGS, port=mgmt)
        again.wait_for("bootstrap: daemon running")
        wait_until(lambda: failed_attempts(again, "deaf"), 60, "a failed connect attempt after the restart")
        wait_until(lambda: attempt_open(silent), 60, "a connect attempt under way")
        gw = Gateway(again, mgmt, data)
        assert gw.bootstrap().status_code == 200
        token = gw.login().json()["token"]
        # A new broker gets the outlet's credentials again: a stored password stays with its broker.
        moving_ms = time.time() * 1000
        moved = requests.put(gw.url("/api/forwarders/deaf"), headers=bearer(token), timeout=60,
                             json={"broker": f"mqtt://127.0.0.1:{live}", "username": "gw", "password": GW_PASSWORD})
        assert moved.status_code == 200, moved.text
        moved_ms = time.time() * 1000
        [retired] = wait_until(lambda: records(again, RETIRED), 30, "the old outlet retired")
        assert retired["fields"]["lost"] == 0, retired
        wait_until(lambda: records(again, REBUILT), 30, "the outlet rebuilt")
        assert [r["fields"]["outlet"] for r in records(again, REBUILT)] == ["deaf"]
        # The rebuild ended the attempt that hung.
        wait_until(lambda: all_closed(silent), 20, "the hanging attempt's connection closed")

        arrivals = Arrivals(sub, "deaf")
        arrivals.wait_all(made, again, "the first run's batches")
        wait_until(lambda: len(cycles_after(data, moved_ms)) >= 5, 60, "cycles polled after the change")
        arrivals.wait_all(history_cycles(data), again, "the second run's batches")
        wait_until(lambda: queued_rows(data, "deaf") == 0, 60, "the offline queue emptied")
        assert again.stop() == 0
        assert_outage_in_order(arrivals, moving_ms, len(made) + 1)
    finally:
        sub.close()
        broker.kill()
        silent.close()


REBUILDS = 16


def test_cycles_polled_while_the_outlet_is_rebuilt_reach_it(run_daemon, tmp_path):
    holes = SilentPeer(), SilentPeer()
    broker = Broker(tmp_path / "broker", [(free_port(), [])])
    live = broker.listeners[0][0]
    broker.start()
    sub = Subscriber(live, "nd/#", "sub-moves")
    try:
        wait_until(lambda: subscribed(broker, "sub-moves"), 20, "the subscription")
        data = tmp_path / "data"
        # Eight devices polled every 100 ms: cycles come close together, and each change polls all
        # of them at once.
        devices = tuple(f"sim-{i}" for i in range(8))
        configure(run_daemon, data, [outlet("moves", f"mqtt://127.0.0.1:{holes[0].port}", qos=1)], devices=devices,
                  interval_ms=100)
        mgmt = free_port()
        d = run_daemon(env=JSON_LOGS, port=mgmt)
        d.wait_for("bootstrap: daemon running")
        gw = Gateway(d, mgmt, data)
        assert gw.bootstrap().status_code == 200
        token = gw.login().json()["token"]

        def move(i, url):
            moved = requests.put(gw.url("/api/forwarders/moves"), headers=bearer(token), timeout=60,
                                 json={"broker": url, "username": "gw", "password": GW_PASSWORD})
            assert moved.status_code == 200, moved.text
            wait_until(lambda: len(records(d, REBUILT)) == i, 30, "the move rebuilding the outlet")

        # The outlet moves between two brokers that never answer, each time once it was cut off,
        # then to a live one.
        for i in range(REBUILDS):
            wait_until(lambda: len(cut_off(d, "moves")) > i, 60, "the outlet cut off")
            move(i + 1, f"mqtt://127.0.0.1:{holes[(i + 1) % 2].port}")
        moving_ms = time.time() * 1000
        move(REBUILDS + 1, f"mqtt://127.0.0.1:{live}")
        wanted = {c for c in history_cycles(data) if c[1] < moving_ms}
        # Every batch spilled through the rebuilds replays to the live broker, which on a loaded
        # machine takes a while; a failure names the daemon's north lines.
        Arrivals(sub, "moves").wait_all(wanted, d, "cycles polled while the outlet was rebuilt", data=data)
        # The data plane kept the outlet's lane (and so its batch numbers) through every rebuild.
        dropped = [r for r in records(d, LANES) if r["fields"]["lanes"] == 0]
        assert not dropped, f"the outlet's lane dropped {len(dropped)} times"
        assert d.stop() == 0
    finally:
        sub.close()
        broker.kill()
        for hole in holes:
            hole.close()
