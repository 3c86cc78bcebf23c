"""Device peers the black-box tests share: a pymodbus TCP server on its own event loop, a peer
process of tests/peers that reports its port and what it serves line by line, and the rows of an
HTTP device or a Modbus device in brenvo.db."""

import asyncio
import json
import socket
import subprocess
import threading
import time

import pytest
from pymodbus.datastore import ModbusServerContext
from pymodbus.server import StartAsyncTcpServer

from conftest import free_port


class PymodbusServer:
    """A pymodbus TCP server on 127.0.0.1 serving `store` as units 1 and 255, run on its own event
    loop in a thread."""

    def __init__(self, store):
        self.port = free_port()
        self._store = store
        self._ready = threading.Event()
        self._loop = None
        self._stop = None
        self._thread = threading.Thread(target=lambda: asyncio.run(self._serve()), daemon=True)
        self._thread.start()
        if not self._ready.wait(30):
            pytest.fail("pymodbus peer did not start")

    async def _serve(self):
        self._loop = asyncio.get_running_loop()
        self._stop = asyncio.Event()
        server = await StartAsyncTcpServer(
            context=ModbusServerContext(slaves={1: self._store, 255: self._store}, single=False),
            address=("127.0.0.1", self.port),
            defer_start=True,
            allow_reuse_address=True,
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
            if not self._cond.wait_for(lambda: self.port is not None, 30):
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


def add_http_device(db, device_id, endpoint, custom=None, points=("$.data.temperature",), interval=300):
    """An `http` device polled every `interval` ms, one float64 point per JSONPath."""
    db.execute(
        "INSERT INTO devices(device_id, name, enabled, protocol, endpoint, poll_interval_ms, custom_json)"
        " VALUES (?, ?, 1, 'http', ?, ?, ?)",
        (device_id, device_id, endpoint, interval, json.dumps(custom or {})),
    )
    for path in points:
        db.execute(
            "INSERT INTO points(device_id, point_id, protocol, address, frequency_ms, data_type)"
            " VALUES (?, ?, 'http', ?, ?, 'float64')",
            (device_id, path, path, interval),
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
    """Accepts TCP connections and never answers; notes when each is accepted and closed."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.accepted = []
        self.closed = []
        self._lock = threading.Lock()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self._lock:
                self.accepted.append(time.monotonic())
            threading.Thread(target=self._drain, args=(conn,), daemon=True).start()

    def _drain(self, conn):
        conn.settimeout(60)
        try:
            while conn.recv(4096):
                pass
        except OSError:
            pass
        conn.close()
        with self._lock:
            self.closed.append(time.monotonic())

    def counts(self):
        with self._lock:
            return len(self.accepted), len(self.closed)

    def close(self):
        self.sock.close()
