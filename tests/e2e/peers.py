"""Device peers the black-box tests share: a pymodbus TCP server on its own event loop, a peer
process of tests/peers that reports its port and what it serves line by line, the rows of an HTTP
device or a Modbus device in brenvo.db, a TCP peer that never answers and a name server that never
answers, a forwarding proxy that counts sessions (or serves one at a time) and a listener that
keeps what clients send."""

import asyncio
import json
import os
import random
import socket
import subprocess
import threading
import time

import pytest
from pymodbus.datastore import ModbusServerContext
from pymodbus.server import StartAsyncTcpServer

from conftest import PEER_START_S, free_port


class PymodbusServer:
    """A pymodbus TCP server on 127.0.0.1 serving `store` as `units` (1 and 255 by default), run on
    its own event loop in a thread; `response_manipulator` (pymodbus's) sees every answer first."""

    def __init__(self, store, units=(1, 255), response_manipulator=None):
        self.port = free_port()
        self._store = store
        self._units = units
        self._manipulator = response_manipulator
        self._ready = threading.Event()
        self._loop = None
        self._stop = None
        self._thread = threading.Thread(target=lambda: asyncio.run(self._serve()), daemon=True)
        self._thread.start()
        if not self._ready.wait(PEER_START_S):
            pytest.fail("pymodbus peer did not start")

    async def _serve(self):
        self._loop = asyncio.get_running_loop()
        self._stop = asyncio.Event()
        server = await StartAsyncTcpServer(
            context=ModbusServerContext(slaves={unit: self._store for unit in self._units}, single=False),
            address=("127.0.0.1", self.port),
            defer_start=True,
            allow_reuse_address=True,
            response_manipulator=self._manipulator,
        )
        task = asyncio.create_task(server.serve_forever())
        await server.serving
        self._ready.set()
        await self._stop.wait()
        task.cancel()
        closed = server.server_close()
        if asyncio.iscoroutine(closed):
            await closed

    def close(self):
        self._loop.call_soon_threadsafe(self._stop.set)
        self._thread.join(timeout=10)


class ReportingPeer:
    """A peer process that prints "LISTENING {port}" once it listens and then one line per event;
    subclasses take the event lines in `on_line`, called under `_cond`, which is notified after."""

    name = "peer"

    def __init__(self, argv):
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     stdin=subprocess.DEVNULL)
        self.port = None
        self._cond = threading.Condition()
        threading.Thread(target=self._pump, daemon=True).start()
        with self._cond:
            if not self._cond.wait_for(lambda: self.port is not None, PEER_START_S):
                self.kill()
                pytest.fail(f"{self.name} did not start")

    def _pump(self):
        for raw in iter(self.proc.stdout.readline, b""):
            line = raw.decode().strip()
            with self._cond:
                if line.startswith("LISTENING "):
                    self.port = int(line.split()[1])
                else:
                    self.on_line(line)
                self._cond.notify_all()

    def on_line(self, line):
        pass

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)


def add_http_device(db, device_id, endpoint, custom=None, points=("$.data.temperature",), interval=300,
                    data_type="float64"):
    """An `http` device polled every `interval` ms, one point of `data_type` (None: none) per JSONPath."""
    db.execute(
        "INSERT INTO devices(device_id, name, enabled, protocol, endpoint, poll_interval_ms, custom_json)"
        " VALUES (?, ?, 1, 'http', ?, ?, ?)",
        (device_id, device_id, endpoint, interval, json.dumps(custom or {})),
    )
    for path in points:
        db.execute(
            "INSERT INTO points(device_id, point_id, protocol, address, frequency_ms, data_type)"
            " VALUES (?, ?, 'http', ?, ?, ?)",
            (device_id, path, path, interval, data_type),
        )


def add_modbus_device(db, device_id, endpoint, points=("40001",), interval=1000, data_type="uint16"):
    """A `modbus-tcp` device at `endpoint` polled every `interval` ms, one point per register address."""
    db.execute(
        "INSERT INTO devices(device_id, name, enabled, protocol, endpoint, poll_interval_ms, custom_json)"
        " VALUES (?, ?, 1, 'modbus-tcp', ?, ?, '{}')",
        (device_id, device_id, endpoint, interval),
    )
    for address in points:
        db.execute(
            "INSERT INTO points(device_id, point_id, protocol, address, endpoint, frequency_ms, data_type)"
            " VALUES (?, ?, 'modbus-tcp', ?, ?, ?, ?)",
            (device_id, address, address, endpoint, interval, data_type),
        )


class SilentPeer:
    """Accepts TCP connections on 127.0.0.1 and never answers: reads and keeps what the clients
    send, and notes when each connection is accepted and when the client closed it. `close` ends
    the listener and every connection still open, so the client sees the peer go."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.accepted = []
        self.closed = []
        self._open = []
        self._drains = []
        self._closing = False
        self._received = b""
        self._lock = threading.Lock()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self._lock:
                if self._closing:
                    conn.close()
                    return
                self.accepted.append(time.monotonic())
                self._open.append(conn)
                drain = threading.Thread(target=self._drain, args=(conn,), daemon=True)
                # Started under the lock, so that close() never joins a thread not yet started.
                drain.start()
                self._drains.append(drain)

    def _drain(self, conn):
        try:
            while chunk := conn.recv(4096):
                with self._lock:
                    self._received += chunk
        except OSError:
            pass
        with self._lock:
            # A connection ended by close() was not closed by the client.
            if not self._closing:
                self.closed.append(time.monotonic())
            self._open.remove(conn)
        conn.close()

    def received(self):
        """Every byte the clients sent so far, in the order each connection's arrived."""
        with self._lock:
            return self._received

    def counts(self):
        """(connections accepted, connections the client closed) so far."""
        with self._lock:
            return len(self.accepted), len(self.closed)

    def close(self):
        with self._lock:
            self._closing = True
            held, drains = list(self._open), list(self._drains)
        # shutdown, not close alone, wakes the threads blocked in accept and recv.
        for s in (self.sock, *held):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self.sock.close()
        for t in drains:
            t.join(timeout=10)


class SilentNameServer:
    """A name server that takes every query and never answers: a UDP socket on port 53 of a
    loopback address of its own (so that runs side by side never share one), named by a
    resolv.conf that only the daemon's private mount namespace sees (the machine's own resolver
    configuration stays untouched). `options` is that file's options line ("timeout:30
    attempts:2"); without it the daemon's RES_OPTIONS or the resolver's defaults apply."""

    def __init__(self, root, options=None):
        if os.geteuid() != 0:
            pytest.fail("the silent name server needs root (port 53 and a private mount namespace)")
        rng = random.Random()
        for _ in range(50):
            self.address = f"127.{rng.randint(1, 254)}.{rng.randint(1, 254)}.{rng.randint(2, 254)}"
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                self.sock.bind((self.address, 53))
                break
            except OSError:
                self.sock.close()
        else:
            pytest.fail("no loopback address with a free port 53")
        self.queries = 0
        self._lock = threading.Lock()
        threading.Thread(target=self._take, daemon=True).start()
        self.resolv_conf = root / "resolv.conf"
        self.resolv_conf.write_text(f"nameserver {self.address}\n" + (f"options {options}\n" if options else ""))

    def _take(self):
        while True:
            try:
                query = self.sock.recv(4096)
            except OSError:
                return
            if not query:  # shut down by close()
                return
            with self._lock:
                self.queries += 1

    def seen(self):
        """The number of queries taken so far."""
        with self._lock:
            return self.queries

    def wrap(self):
        """Runs the daemon (same process, through exec) with this server as its only resolver."""
        return ["unshare", "--mount", "sh", "-c", 'mount --bind "$0" /etc/resolv.conf && exec "$@"',
                str(self.resolv_conf)]

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


class AcceptingPeer:
    """Listens on 127.0.0.1 and hands every connection it accepts, and `admit`s, to `serve(conn)` on
    a thread of its own; `close` ends the listener."""

    def __init__(self):
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self._lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            if self.admit(conn):
                threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def admit(self, conn):
        """Whether `conn` is served; one turned away is the subclass's to close."""
        return True

    def serve(self, conn):
        raise NotImplementedError

    def close(self):
        self.sock.close()


class CountingProxy(AcceptingPeer):
    """Forwards every connection to `target_port` on 127.0.0.1 and counts the sessions it took and
    the pieces its clients sent (each a request or a part of one)."""

    def __init__(self, target_port):
        self.target_port = target_port
        self._accepted = 0
        self._sent = 0
        super().__init__()

    def accepted(self):
        with self._lock:
            return self._accepted

    def sent(self):
        with self._lock:
            return self._sent

    def serve(self, conn):
        upstream = socket.create_connection(("127.0.0.1", self.target_port), timeout=30)
        with self._lock:
            self._accepted += 1
        threading.Thread(target=self._pipe, args=(upstream, conn), daemon=True).start()
        self._pipe(conn, upstream, counted=True)

    def _pipe(self, src, dst, counted=False):
        try:
            while chunk := src.recv(4096):
                if counted:
                    with self._lock:
                        self._sent += 1
                dst.sendall(chunk)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class OneConnectionProxy(CountingProxy):
    """A device that serves one connection at a time, in front of `target_port`: while a client
    holds one, every other is accepted (by the network stack) and closed at once, before anything
    is read from it; `turned_away` counts those."""

    def __init__(self, target_port):
        self._held = False
        self._turned_away = 0
        super().__init__(target_port)

    def turned_away(self):
        with self._lock:
            return self._turned_away

    def admit(self, conn):
        with self._lock:
            if not self._held:
                self._held = True
                return True
            self._turned_away += 1
        conn.close()
        return False

    def serve(self, conn):
        try:
            super().serve(conn)
        finally:
            with self._lock:
                self._held = False


class CredentialListener(AcceptingPeer):
    """Keeps every byte its clients send first (an HTTP request, an MQTT CONNECT) and answers an
    HTTP request with a small JSON document."""

    def __init__(self):
        self._received = b""
        super().__init__()

    def seen(self):
        with self._lock:
            return self._received

    def serve(self, conn):
        with conn:
            conn.settimeout(10)
            try:
                data = conn.recv(65536)
            except OSError:
                return
            with self._lock:
                self._received += data
            if data.startswith(b"GET "):
                body = b'{"v": 1}'
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                             b"Connection: close\r\n\r\n%s" % (len(body), body))
