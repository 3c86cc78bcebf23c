"""An outlet whose link to the broker starts dropping all traffic without closing the connection
(no FIN, no reset: the client sees no disconnect until its keep-alive runs out), through the real
binary: the outlet hands its unacknowledged batches to the offline queue on disk about 2 s after the
broker stopped answering, so a kill -9 a few seconds into such an outage loses none of its
cycles."""

import json
import socket
import sqlite3
import threading
import time
from contextlib import closing

from brokers import wait_until
from conftest import free_port, records
from test_north_delivery import JSON_LOGS, Broker, Subscriber, configure, cycles, history_cycles, outlet, subscribed

CUT_OFF = "north driver: outlet cut off; held batches go to the offline queue until the replay catches up"


class SilentLink:
    """A TCP relay on 127.0.0.1 to `upstream`; once `go_silent` is called it goes on reading both
    ways and forwards nothing more, keeping every connection open."""

    def __init__(self, upstream):
        self.upstream = upstream
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.silent = threading.Event()
        self.conns = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.sock.accept()
            except OSError:
                return
            server = socket.create_connection(("127.0.0.1", self.upstream))
            self.conns += [client, server]
            for a, b in ((client, server), (server, client)):
                threading.Thread(target=self._pump, args=(a, b), daemon=True).start()

    def _pump(self, src, dst):
        try:
            while data := src.recv(65536):
                if not self.silent.is_set():
                    dst.sendall(data)
        except OSError:
            pass

    def go_silent(self):
        self.silent.set()

    def close(self):
        for s in (self.sock, *self.conns):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()


def queued_cycles(data, name):
    """(device, ts in ms) of every batch of the outlet in the offline queue on disk."""
    with closing(sqlite3.connect(data / "brenvo.db")) as db:
        rows = db.execute("SELECT payload FROM queue WHERE outlet=?", (name,)).fetchall()
    return {(doc["device_id"], int(doc["ts"])) for doc in (json.loads(p) for p, in rows)}


def test_a_kill_during_a_silent_outage_loses_no_cycle_older_than_a_moment(run_daemon, tmp_path):
    port = free_port()
    broker = Broker(tmp_path / "broker", [(port, [])])
    broker.start()
    sub = Subscriber(port, "nd/#", "sub-silent")
    link = SilentLink(port)
    try:
        wait_until(lambda: subscribed(broker, "sub-silent"), 20, "the subscription")
        data = tmp_path / "data"
        configure(run_daemon, data, [outlet("sl", f"mqtt://127.0.0.1:{link.port}", qos=1)])
        d = run_daemon(env=JSON_LOGS)
        d.wait_for("bootstrap: daemon running")
        wait_until(lambda: len(cycles(sub.snapshot(), "sl")) >= 5, 60, "the flow before the outage")

        link.go_silent()
        silent_ms = time.time() * 1000
        # About 8 s of cycles (every 200 ms) into the outage: far less than the keep-alive.
        wait_until(lambda: len([c for c in history_cycles(data) if c[1] > silent_ms]) >= 40, 60,
                   "cycles made during the outage")
        d.proc.kill()
        d.wait()
        killed_ms = time.time() * 1000

        # Every cycle made up to a moment before the kill reached the broker or is on disk.
        delivered = {(dev, ts) for _, dev, ts in cycles(sub.snapshot(), "sl")}
        kept = queued_cycles(data, "sl")
        made = {c for c in history_cycles(data) if c[1] < killed_ms - 1500}
        lost = sorted(made - delivered - kept)
        assert not lost, f"{len(lost)} of {len(made)} cycles lost, first {lost[:5]}"
        cut = [r for r in records(d, CUT_OFF) if r["fields"]["outlet"] == "sl"]
        assert [r["fields"]["reason"] for r in cut] == ["no acknowledgement"], cut
    finally:
        link.close()
        sub.close()
        broker.kill()
