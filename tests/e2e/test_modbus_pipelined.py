"""A Modbus TCP device set up through the management API with `max_outstanding`: its points are
still read one transaction per point, several on the wire at once, and every point gets its own
register's value, from a libmodbus server and from a pymodbus one. A value out of range is refused
with the device's name and the expected range."""

import shutil
import struct
import subprocess
import threading
from pathlib import Path

import pytest
from pymodbus.datastore import ModbusSequentialDataBlock, ModbusSlaveContext

from brokers import eventually
from peers import AcceptingPeer, PymodbusServer, ReportingPeer
from test_write_api import admin, call  # noqa: F401 (admin is a fixture)

PEERS = Path(__file__).resolve().parent.parent / "peers"
POINTS = 20  # 40002..40021: holding register n reads n on both peers


class LibmodbusPeer(ReportingPeer):
    name = "libmodbus server"


class CountingPeer(AcceptingPeer):
    """A Modbus TCP device of our own that answers holding-register reads (register n reads n) and
    records the most requests one receive brought: how many the daemon had on the wire at once."""

    def __init__(self):
        self.most_at_once = 0
        self.lock = threading.Lock()
        super().__init__()

    def serve(self, conn):
        pending = b""
        with conn:
            while True:
                try:
                    chunk = conn.recv(4096)
                except OSError:
                    return
                if not chunk:
                    return
                pending += chunk
                answers = b""
                count = 0
                while len(pending) >= 12:
                    tid, _, _, unit, fc, address, quantity = struct.unpack(">HHHBBHH", pending[:12])
                    pending = pending[12:]
                    count += 1
                    words = struct.pack(f">{quantity}H", *range(address, address + quantity))
                    answers += struct.pack(">HHHBBB", tid, 0, 3 + len(words), unit, fc, len(words)) + words
                with self.lock:
                    self.most_at_once = max(self.most_at_once, count)
                conn.sendall(answers)


@pytest.fixture(scope="module")
def libmodbus_server(tmp_path_factory):
    """The libmodbus peer of the benchmarks, compiled for this module."""
    cc = shutil.which("cc")
    if cc is None:
        pytest.fail("no C compiler to build the libmodbus peer")
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "libmodbus"], capture_output=True,
                           text=True, check=True).stdout.split()
    binary = tmp_path_factory.mktemp("libmodbus") / "libmodbus_server"
    subprocess.run([cc, "-O1", str(PEERS / "libmodbus_server.c"), "-o", str(binary), *flags], check=True)
    return binary


def start_peer(kind, libmodbus_server):
    if kind == "counting":
        peer = CountingPeer()
        return peer, peer.close
    if kind == "libmodbus":
        peer = LibmodbusPeer([str(libmodbus_server), "0", "1"])
        return peer, peer.kill
    block = ModbusSequentialDataBlock(0, list(range(200)))
    peer = PymodbusServer(ModbusSlaveContext(hr=block, zero_mode=True))
    return peer, peer.close


def latest_values(gw, device):
    """point id -> (value, quality) of the newest stored row of each point."""
    r = call(gw, "GET", f"/api/devices/{device}/history?limit=10000", None)
    if r.status_code != 200:
        return {}
    latest = {}
    for row in r.json()["points"]:  # oldest first
        latest[row["pointKey"]] = float(row["value"])
    return latest


# Without the key the wire stays one transaction at a time.
@pytest.mark.parametrize("kind,window", [("libmodbus", 8), ("pymodbus", 8), ("counting", 8), ("counting", None)])
def test_points_read_with_several_outstanding_get_their_own_values(admin, libmodbus_server, kind, window):  # noqa: F811
    peer, stop = start_peer(kind, libmodbus_server)
    try:
        gw, h = admin()
        custom = {} if window is None else {"max_outstanding": str(window)}
        r = call(gw, "POST", "/api/devices", h,
                 {"id": "mb", "protocol": "modbus-tcp", "endpoint": f"127.0.0.1:{peer.port}",
                  "poll_interval_ms": 1000, "custom": custom})
        assert r.status_code == 200, r.text
        for n in range(2, 2 + POINTS):
            r = call(gw, "POST", "/api/points", h,
                     {"device_id": "mb", "point_id": str(40000 + n), "protocol": "modbus-tcp",
                      "data_type": "uint16"})
            assert r.status_code == 200, r.text
        wanted = {str(40000 + n): n - 1 for n in range(2, 2 + POINTS)}

        def all_read():
            latest = latest_values(gw, "mb")
            return all(k in latest for k in wanted)

        if not eventually(all_read, 60):
            pytest.fail(f"not every point was read: {latest_values(gw, 'mb')}")
        latest = latest_values(gw, "mb")
        assert {k: latest[k] for k in wanted} == wanted, latest
        if kind == "counting":
            assert (peer.most_at_once == 1) if window is None else (1 < peer.most_at_once <= window)
    finally:
        stop()


def test_an_invalid_max_outstanding_is_refused_by_name(admin):  # noqa: F811
    gw, h = admin()
    for device, protocol, value, expected in [
            ("plc-tcp", "modbus-tcp", "17", "a whole number 1-16"),
            ("plc-rtu", "modbus-rtu", "8", "1: RTU frames carry no transaction id")]:
        r = call(gw, "POST", "/api/devices", h,
                 {"id": device, "protocol": protocol, "endpoint": "127.0.0.1:1",
                  "poll_interval_ms": 500, "custom": {"max_outstanding": value}})
        assert r.status_code == 200, r.text
        r = call(gw, "POST", "/api/points", h, {"device_id": device, "point_id": "40001", "protocol": protocol})
        assert r.status_code == 200, r.text
        error = (f'ConfigError: southbound poll: device {device} ({protocol}) has an invalid max_outstanding '
                 f'"{value}" (expected {expected}); collection refused (fail-closed)')

        def refused():
            return any(r.get("fields", {}).get("error") == error for r in gw.logs())

        if not eventually(refused, 60):
            pytest.fail(f"no poll failed with {error!r}:\n{gw.daemon.output()}")
