"""The device probe through the real binary: a bounded connect and one read against real peers, the
verdict in a 200 body, request errors as 400/404, and nothing left open after a time-out."""

import json
import socket
import threading
import time

import pytest
from pymodbus.datastore import ModbusSequentialDataBlock, ModbusSlaveContext

from brokers import wait_until
from peers import PymodbusServer
from test_write_api import admin, call, vf  # noqa: F401  (admin is a fixture)

BODY_SHAPE = "object {device_id} or {protocol, address, register?, slave?, timeout_ms?}"
TIMEOUT_ALLOWED = "integer in [100, 10000] (ms); number or string"


@pytest.fixture
def modbus():
    store = ModbusSlaveContext(hr=ModbusSequentialDataBlock(0, [7] * 100),
                               ir=ModbusSequentialDataBlock(0, [9] * 100), zero_mode=True)
    server = PymodbusServer(store)
    yield server
    server.close()


class SilentPeer:
    """Accepts TCP connections and never answers; counts them and notes when each is closed."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.accepted = 0
        self.closed = 0
        self._lock = threading.Lock()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self._lock:
                self.accepted += 1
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
            self.closed += 1

    def close(self):
        self.sock.close()


def probe(gw, h, body):
    r = call(gw, "POST", "/api/devices/test", h, body)
    return r.status_code, r.json(), r.text


def keys_in_order(text):
    return list(json.loads(text, object_pairs_hook=lambda pairs: [k for k, _ in pairs]))


def test_modbus_probe_reads_one_register_of_an_explicit_or_configured_device(admin, modbus):  # noqa: F811
    gw, h = admin()
    endpoint = f"127.0.0.1:{modbus.port}"
    status, body, text = probe(gw, h, {"protocol": "modbus-tcp", "address": f" {endpoint} "})
    assert status == 200, text
    assert int(body.pop("elapsed_ms")) >= 0
    assert body == {"detail": "TCP connect + read 1 holding register succeeded", "endpoint": endpoint, "ok": True,
                    "protocol": "modbus-tcp", "register": "40001", "sample_bytes": "2"}
    assert keys_in_order(text) == sorted(keys_in_order(text))

    status, body, _ = probe(gw, h, {"protocol": "modbus-tcp", "address": endpoint, "register": "30002",
                                    "slave": "1", "timeout_ms": "+500"})
    assert (status, body["ok"], body["detail"]) == (200, True, "TCP connect + read 1 input register succeeded")

    # A configured device is probed from its first point row; explicit members are ignored.
    made = call(gw, "POST", "/api/devices", h, {"id": "plc-1", "protocol": "modbus-tcp", "endpoint": endpoint})
    assert made.status_code == 200, made.text
    point = call(gw, "POST", "/api/points", h, {"device_id": "plc-1", "point_id": "40005", "protocol": "modbus-tcp",
                                                "endpoint": endpoint, "frequency_ms": 60000})
    assert point.status_code == 200, point.text
    status, body, _ = probe(gw, h, {"device_id": " plc-1 ", "protocol": "s7", "address": "127.0.0.1:1"})
    assert (status, body["ok"], body["protocol"], body["register"]) == (200, True, "modbus-tcp", "40005")

    # A registered device without point rows, and an unknown one.
    assert call(gw, "POST", "/api/devices", h,
                {"id": "bare", "protocol": "modbus-tcp", "endpoint": endpoint}).status_code == 200
    assert probe(gw, h, {"device_id": "bare"})[:2] == (200, {
        "error_kind": "no_endpoint", "ok": False,
        "reason": 'device "bare" is registered but has no point rows; add points first or probe with explicit '
                  'protocol/address'})
    status, body, _ = probe(gw, h, {"device_id": "ghost"})
    assert (status, body["message"]) == (404, 'device "ghost" not found')


def test_modbus_probe_failures_stay_in_the_budget_and_leave_nothing_open(admin):  # noqa: F811
    gw, h = admin()
    status, body, _ = probe(gw, h, {"protocol": "modbus-tcp", "address": "127.0.0.1:1", "timeout_ms": 500})
    assert (status, body["ok"], body["error_kind"]) == (200, False, "unreachable")
    assert body["reason"].startswith("NetworkError: modbus tcp connect 127.0.0.1:1: ")
    assert list(body) == ["elapsed_ms", "error_kind", "ok", "reason"]

    silent = SilentPeer()
    try:
        began = time.monotonic()
        status, body, _ = probe(gw, h, {"protocol": "modbus-rtu", "address": f"127.0.0.1:{silent.port}",
                                        "timeout_ms": 300})
        took = time.monotonic() - began
        assert (status, body["ok"], body["error_kind"]) == (200, False, "timeout")
        assert body["reason"] == f'probe to "127.0.0.1:{silent.port}" exceeded budget after {body["elapsed_ms"]} ms'
        assert 300 <= int(body["elapsed_ms"]) < 2600 and took < 20
        # One connection, closed by the gateway once the probe gave up.
        wait_until(lambda: silent.closed == 1, 30, "the probe's connection closed")
        assert silent.accepted == 1
    finally:
        silent.close()

    status, body, _ = probe(gw, h, {"protocol": "modbus-tcp", "address": "127.0.0.1:1", "register": "4x"})
    assert (status, body) == (200, {"error_kind": "invalid_endpoint", "ok": False,
                                    "reason": 'probe register "4x" is not a parseable point address '
                                              '(expected 4xxxx/3xxxx)'})
    # A device address of another class is refused before any connection is tried.
    status, body, _ = probe(gw, h, {"protocol": "modbus-tcp", "address": "127.0.0.1:1", "register": "D100"})
    assert (status, body["error_kind"]) == (200, "protocol_error")
    assert body["reason"].startswith("ProtocolError: modbus read requires 4xxxx/3xxxx register address, got ")
    assert probe(gw, h, {"protocol": "modbus-tcp", "address": "no.such.host.invalid:502"})[:2] == (200, {
        "error_kind": "invalid_endpoint", "ok": False,
        "reason": 'cannot resolve endpoint "no.such.host.invalid:502" (expected host:port or resolvable host)'})
    assert probe(gw, h, {"protocol": "modbus-tcp", "address": "  "})[:2] == (200, {
        "error_kind": "no_endpoint", "ok": False, "reason": "no endpoint address available for the probe"})
    status, body, _ = probe(gw, h, {"protocol": "Modbus-TCP", "address": "127.0.0.1:1"})
    assert (status, body["error_kind"]) == (200, "unsupported_protocol")
    assert body["reason"].endswith('"Modbus-TCP" has no probe driver yet (honest limitation, no fabricated results)')


@pytest.mark.parametrize("timeout", [-1, 1.5, True, "", "+", "abc", "9" * 20])
def test_probe_refuses_a_bad_timeout(admin, timeout):  # noqa: F811
    gw, h = admin()
    status, body, _ = probe(gw, h, {"protocol": "modbus-tcp", "address": "127.0.0.1:1", "timeout_ms": timeout})
    assert (status, body) == (400, vf("timeout_ms", f"not a valid u64: {json.dumps(timeout)}", TIMEOUT_ALLOWED))


def test_probe_refuses_an_unreadable_body(admin):  # noqa: F811
    gw, h = admin()
    for raw in ['{"protocol": "modbus-tcp", "protocol": "s7"}', "", '{"address": null}', "[1]"]:
        r = call(gw, "POST", "/api/devices/test", h, raw)
        assert r.status_code == 400, raw
        body = r.json()
        assert (body["error"], body["field"], body["allowed"]) == ("validation_failed", "body", BODY_SHAPE), raw
        assert body["reason"].startswith("malformed JSON: "), raw
    dup = call(gw, "POST", "/api/devices/test", h, '{"protocol": "modbus-tcp", "protocol": "s7"}').json()
    assert "duplicate field `protocol`" in dup["reason"]
