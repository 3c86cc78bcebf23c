"""The device probe through the real binary: a bounded connect and one read against real peers, the
verdict in a 200 body, request errors as 400/404, and nothing left open after a time-out."""

import json
import socket
import time

import pytest
from pymodbus.datastore import ModbusSequentialDataBlock, ModbusSlaveContext

from brokers import wait_until
from conftest import excerpt, free_port
from peers import PymodbusServer, SilentPeer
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

    # A configured device is probed at its own endpoint, at its first readable point (which, made
    # through the API, has no endpoint of its own); explicit members are ignored.
    made = call(gw, "POST", "/api/devices", h, {"id": "plc-1", "protocol": "modbus-tcp", "endpoint": endpoint})
    assert made.status_code == 200, made.text
    point = call(gw, "POST", "/api/points", h, {"device_id": "plc-1", "point_id": "40005", "protocol": "modbus-tcp",
                                                "frequency_ms": 60000})
    assert point.status_code == 200, point.text
    status, body, _ = probe(gw, h, {"device_id": " plc-1 ", "protocol": "s7", "address": "127.0.0.1:1"})
    assert (status, body["ok"], body["protocol"], body["endpoint"], body["register"]) == (
        200, True, "modbus-tcp", endpoint, "40005"), body

    # A registered device without point rows is probed at the usual register; an unknown one is not.
    assert call(gw, "POST", "/api/devices", h,
                {"id": "bare", "protocol": "modbus-tcp", "endpoint": endpoint}).status_code == 200
    status, body, _ = probe(gw, h, {"device_id": "bare"})
    assert (status, body["ok"], body["register"]) == (200, True, "40001"), body
    status, body, _ = probe(gw, h, {"device_id": "ghost"})
    assert (status, body["message"]) == (404, 'device "ghost" not found')


def test_a_device_reached_at_its_first_points_endpoint_is_probed_there(admin, modbus):  # noqa: F811
    """A configuration of an earlier build: the device names no endpoint and its first point row
    names it in its address. The polls reach the device there, and so does the probe."""
    import sqlite3

    gw, _ = admin()
    gw.stop()
    endpoint = f"127.0.0.1:{modbus.port}"
    db = sqlite3.connect(gw.data / "brenvo.db")
    db.execute("INSERT INTO devices(device_id, name, enabled, protocol, endpoint, poll_interval_ms, custom_json)"
               " VALUES ('legacy', 'Legacy', 1, 'modbus-tcp', NULL, 60000, '{}')")
    db.execute("INSERT INTO points(device_id, point_id, protocol, address, endpoint, frequency_ms, data_type)"
               " VALUES ('legacy', '40003', 'modbus-tcp', ?, NULL, 60000, 'uint16')", (endpoint,))
    db.commit()
    db.close()
    gw, h = admin(fresh=False)
    status, body, _ = probe(gw, h, {"device_id": "legacy"})
    assert (status, body["ok"], body.get("endpoint"), body.get("register")) == (200, True, endpoint, "40003"), body


def test_a_configured_modbus_device_is_probed_at_its_own_unit(admin):  # noqa: F811
    """A PLC serving units 7 and 255, as a gateway that answers exception 0x0B (its target device
    failed to respond) for any other (the library answers other units only beside 255): a device at
    unit 7 is probed there; one at unit 8 is offline, and its offline reason and its probe name the
    unit id asked, as its time-out would."""
    server = PymodbusServer(ModbusSlaveContext(hr=ModbusSequentialDataBlock(0, [7] * 100), zero_mode=True),
                            units=(7, 255))
    try:
        gw, h = admin()
        endpoint = f"127.0.0.1:{server.port}"
        for device, unit in (("unit7", "7"), ("unit8", "8")):
            made = call(gw, "POST", "/api/devices", h, {"id": device, "protocol": "modbus-tcp", "endpoint": endpoint,
                                                        "poll_interval_ms": 500, "custom": {"unit_id": unit}})
            assert made.status_code == 200, made.text
        status, body, _ = probe(gw, h, {"device_id": "unit7"})
        assert (status, body["ok"], body.get("register")) == (200, True, "40001"), body

        told = "modbus exception GatewayTargetDevice (unit id 8)"
        status, body, _ = probe(gw, h, {"device_id": "unit8"})
        assert (status, body["ok"]) == (200, False), body
        assert told in body["reason"], body
        point = call(gw, "POST", "/api/points", h, {"device_id": "unit8", "point_id": "40001", "protocol": "modbus-tcp",
                                                    "frequency_ms": 500})
        assert point.status_code == 200, point.text
        view = lambda: call(gw, "GET", "/api/devices/unit8", h).json()  # noqa: E731
        wait_until(lambda: (v := view())["status"] == "offline" and told in v["offline_reason"], 60,
                   "device unit8 offline, its reason naming the unit")
    finally:
        server.close()


def test_a_read_only_token_probes_configured_devices_as_configured_only(admin, modbus):  # noqa: F811
    gw, h = admin()
    endpoint = f"127.0.0.1:{modbus.port}"
    assert call(gw, "POST", "/api/devices", h, {"id": "plc-1", "protocol": "modbus-tcp", "endpoint": endpoint}).status_code == 200
    assert call(gw, "POST", "/api/accounts", h, {"account": "op", "role": "ops", "password": "12345678"}).status_code == 200
    login = gw.login("op", "12345678")
    assert login.status_code == 200, login.text
    op = {"Authorization": f"Bearer {login.json()['token']}"}
    status, body, _ = probe(gw, op, {"device_id": "plc-1"})
    assert (status, body["ok"]) == (200, True), body
    # Anything of the caller's own (a target, a script, protocol settings) makes the gateway connect
    # where and how the caller says: a write's right.
    for request in [{"protocol": "modbus-tcp", "address": endpoint},
                    {"protocol": "http", "address": f"http://127.0.0.1:{gw.port}/api/audit"},
                    {"device_id": "plc-1", "custom": {"unit_id": "2"}},
                    {"device_id": "plc-1", "register": "30001"}]:
        status, body, _ = probe(gw, op, request)
        assert (status, body["message"]) == (403, 'role "ops" is not granted "device.write"'), request


def test_the_management_port_is_probed_only_where_a_configured_device_lists_it(admin):  # noqa: F811
    gw, h = admin()
    port = gw.port
    # Every form that reaches the management listener, by any protocol: refused before a connection.
    for request in [{"protocol": "http", "address": f"http://127.0.0.1:{port}/api/health"},
                    {"protocol": "http", "address": f"http://localhost:{port}/api/audit"},
                    {"protocol": "modbus-tcp", "address": f"127.0.0.1:{port}"},
                    {"protocol": "modbus-tcp", "address": f"0.0.0.0:{port}"},
                    {"protocol": "s7", "address": f"127.0.0.2:{port}"},
                    {"protocol": "mqtt", "address": f"tcp://127.0.0.1:{port}"},
                    {"protocol": "opcua", "address": f"opc.tcp://localhost:{port}"}]:
        status, body, _ = probe(gw, h, request)
        assert status == 403, (request, body)
        target = excerpt(request["address"])
        assert body == {"error": "forbidden",
                        "message": f'probe target "{target}" is this gateway\'s management API; only a '
                                   "configured device whose own endpoint is that address is probed there"}, request
    # Another port of the same host is a target like any other.
    status, body, _ = probe(gw, h, {"protocol": "modbus-tcp", "address": f"127.0.0.1:{free_port()}",
                                    "timeout_ms": 200})
    assert (status, body["ok"]) == (200, False), body
    # A device whose own configuration names the port is probed as configured.
    made = call(gw, "POST", "/api/devices", h,
                {"id": "self", "protocol": "http", "endpoint": f"http://127.0.0.1:{port}/api/health"})
    assert made.status_code == 200, made.text
    status, body, _ = probe(gw, h, {"device_id": "self"})
    assert (status, body["ok"]) == (200, True), body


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
        wait_until(lambda: silent.counts()[1] == 1, 30, "the probe's connection closed")
        assert silent.counts() == (1, 1)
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
    # A URL's host is resolved before the probe too (to keep the management API out of reach), and
    # one that cannot be resolved stops the probe there rather than being resolved again by it.
    for protocol, url in [("http", "http://no.such.host.invalid:8080/x"), ("mqtt", "tcp://no.such.host.invalid:1883"),
                          ("opcua", "opc.tcp://no.such.host.invalid:4840")]:
        assert probe(gw, h, {"protocol": protocol, "address": url})[:2] == (200, {
            "error_kind": "invalid_endpoint", "ok": False,
            "reason": f'cannot resolve endpoint "{excerpt(url)}" (expected host:port or resolvable host)'}), protocol
    assert probe(gw, h, {"protocol": "modbus-tcp", "address": "  "})[:2] == (200, {
        "error_kind": "no_endpoint", "ok": False, "reason": "no endpoint address available for the probe"})
    status, body, _ = probe(gw, h, {"protocol": "Modbus-TCP", "address": "127.0.0.1:1"})
    assert (status, body["error_kind"]) == (200, "unsupported_protocol")
    assert body["reason"].startswith("only modbus-tcp / modbus-rtu (RTU-over-TCP) / s7 (ISO-on-TCP) / fins (FINS/UDP, ")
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


# The register and session protocols against the peers their driver tests use. Each probe is
# bounded by its guard (2 × timeout_ms + 2000 ms) and leaves nothing open.

def probe_ok(gw, h, body, detail_start, detail_end=None, **members):
    status, got, text = probe(gw, h, body)
    assert status == 200, text
    assert keys_in_order(text) == sorted(keys_in_order(text))
    assert got.pop("ok") is True, got
    assert int(got.pop("elapsed_ms")) >= 0
    detail = got.pop("detail")
    assert detail.startswith(detail_start), detail
    if detail_end is not None:
        assert detail.endswith(detail_end), detail
    assert got == members
    return detail


def probe_fails(gw, h, body, kind, budget_ms=None):
    status, got, text = probe(gw, h, body)
    assert (status, got["ok"], got["error_kind"]) == (200, False, kind), text
    if budget_ms is not None:
        assert list(got) == ["elapsed_ms", "error_kind", "ok", "reason"]
        assert int(got["elapsed_ms"]) < budget_ms
    return got["reason"]


def test_s7_probe_handshakes_and_reads_one_item(admin):  # noqa: F811
    from test_s7_mc_devices import PEERS, Peer
    snap7 = Peer(["/usr/bin/node", str(PEERS / "npm" / "snap7" / "server.js")])
    try:
        gw, h = admin()
        endpoint = f"127.0.0.1:{snap7.port}"
        common = {"endpoint": endpoint, "protocol": "s7", "sample_bytes": "2", "read_ok": True}
        probe_ok(gw, h, {"protocol": "s7", "address": endpoint, "register": "DB1.DBW2", "slot": "1"},
                 "TCP connect + COTP/S7 handshake succeeded (negotiated PDU ", '; read "DB1.DBW2" ok (2 byte(s))',
                 register="DB1.DBW2", tsap="0101", **common)
        # No register: handshake only, rack clamped to 7.
        probe_ok(gw, h, {"protocol": "s7", "address": endpoint, "rack": 9},
                 "TCP connect + COTP/S7 handshake succeeded", "; no S7 point address on file — handshake-only probe",
                 endpoint=endpoint, protocol="s7", register="", read_ok=False, sample_bytes="0", tsap="E001")
        # An explicit register the S7 driver cannot read fails the probe after the handshake.
        reason = probe_fails(gw, h, {"protocol": "s7", "address": endpoint, "register": "40001"}, "invalid_endpoint")
        assert reason == ('probe register "40001" is not an S7-readable point address (expected DBn.DBX/DBB/DBW/DBD…, '
                          'I… or Q…)')
        # A configured device: rack and slot from its settings, the register from its first S7-readable row.
        assert call(gw, "POST", "/api/devices", h, {"id": "s7-1", "protocol": "s7", "endpoint": endpoint,
                                                    "custom": {"rack": "1", "slot": "2"}}).status_code == 200
        for point in ("M10", "DB1.DBW4"):
            made = call(gw, "POST", "/api/points", h, {"device_id": "s7-1", "point_id": point, "protocol": "s7",
                                                       "endpoint": endpoint, "frequency_ms": 60000})
            assert made.status_code == 200, made.text
        probe_ok(gw, h, {"device_id": "s7-1"}, "TCP connect + COTP/S7 handshake succeeded",
                 '; read "DB1.DBW4" ok (2 byte(s))', register="DB1.DBW4", tsap="2201", **common)
    finally:
        snap7.stop()


def test_fins_probe_reads_cio0_then_the_register(admin):  # noqa: F811
    from test_fins_ads import Responder
    fins = Responder("fins_responder.py")
    try:
        gw, h = admin()
        endpoint = f"127.0.0.1:{fins.port}"
        probe_ok(gw, h, {"protocol": "fins", "address": endpoint, "register": "DM100"},
                 "FINS/UDP connect + read CIO0 succeeded (2 byte(s)); read \"DM100\" ok (2 byte(s))",
                 endpoint=endpoint, protocol="fins", register="DM100", read_ok=True, sample_bytes="2",
                 source_node="1", dest_node="0")
        fins.wait_lines(lambda l: l.startswith("FINS 0101 82 100 "), 1)
        reason = probe_fails(gw, h, {"protocol": "fins", "address": endpoint, "register": "DM1.3"}, "invalid_endpoint")
        assert reason.startswith('probe register "DM1.3" is not a parseable fins point address: invalid fins point '
                                 'address DM1.3: ')
        # An IPv6 endpoint is refused, not sent to this host's own port over IPv4.
        reason = probe_fails(gw, h, {"protocol": "fins", "address": f"[::1]:{fins.port}"}, "invalid_endpoint", 1000)
        assert reason == (f'ConfigError: fins probe: endpoint "[::1]:{fins.port}" resolved to the IPv6 address ::1; '
                          "FINS needs an IPv4 address (configure an IPv4 endpoint)")
        # A device set to FINS over TCP is refused before any traffic.
        assert call(gw, "POST", "/api/devices", h, {"id": "omron", "protocol": "fins", "endpoint": endpoint,
                                                    "custom": {"transport": " TCP "}}).status_code == 200
        assert call(gw, "POST", "/api/points", h, {"device_id": "omron", "point_id": "DM100", "protocol": "fins",
                                                   "endpoint": endpoint, "frequency_ms": 60000}).status_code == 200
        assert probe(gw, h, {"device_id": "omron"})[:2] == (200, {
            "error_kind": "unsupported_protocol", "ok": False,
            "reason": 'fins over TCP is not supported by brenvo fins client 0.1.0 (UDP only); set transport="udp"'})
    finally:
        fins.close()


def test_mc_probe_reads_d0_then_the_device(admin):  # noqa: F811
    from test_s7_mc_devices import PEERS, Peer
    mc = Peer(["/usr/bin/python3", str(PEERS / "mc_server.py"), "--report"])
    try:
        gw, h = admin()
        endpoint = f"127.0.0.1:{mc.port}"
        probe_ok(gw, h, {"protocol": "mc", "address": endpoint, "register": "M3"},
                 'MC/TCP connect + read device succeeded (2 byte(s)); read "M3" ok (1 byte(s))',
                 endpoint=endpoint, protocol="mc", register="M3", read_ok=True, sample_bytes="1")
        # D0 word read, then M3 bit read, on the one connection.
        mc.wait_lines(lambda l: l.startswith("REQ ") and "01 04 00 00 00 00 00 A8 01 00" in l, 1)
        mc.wait_lines(lambda l: l.startswith("REQ ") and "01 04 01 00 03 00 00 90 01 00" in l, 1)
        reason = probe_fails(gw, h, {"protocol": "mc", "address": endpoint, "register": "Q?"}, "invalid_endpoint")
        assert reason.startswith('probe device "Q?" is not a parseable mc point address: invalid point address Q?: ')
    finally:
        mc.stop()


def test_opcua_probe_opens_one_session_and_reads_one_node(admin):  # noqa: F811
    from test_opcua import OpcUaServer
    server = OpcUaServer()
    try:
        gw, h = admin()
        endpoint = f"opc.tcp://127.0.0.1:{server.port}"
        probe_ok(gw, h, {"protocol": "opcua", "address": endpoint, "register": "ns=1;i=1005"},
                 'OPC UA session connect succeeded; read "ns=1;i=1005" ok (2 byte(s))',
                 endpoint=endpoint, protocol="opcua", register="ns=1;i=1005", read_ok=True, sample_bytes="2")
        # Without a register the server status is read; its DateTime has no byte mapping.
        detail = probe_ok(gw, h, {"protocol": "opcua", "address": endpoint},
                          "OPC UA session connect succeeded; no opc ua node on file — connectivity-only probe "
                          "(read ServerStatus)", endpoint=endpoint, protocol="opcua", register="",
                          read_ok=False, sample_bytes="0")
        assert '; connectivity ok but read "" failed: ' in detail, detail
        reason = probe_fails(gw, h, {"protocol": "opcua", "address": endpoint, "register": "ns=2;s=Tag"},
                             "invalid_endpoint")
        assert reason.startswith('probe node "ns=2;s=Tag" is not a parseable opc ua address (expected '
                                 'ns=<u16>;i=<u32>): ')
        # A configured device (disabled: no session of its polls): the node of its first point, past a
        # derived one.
        assert call(gw, "POST", "/api/devices", h, {"id": "ua-1", "protocol": "opcua", "endpoint": endpoint,
                                                    "enabled": False}).ok
        for point in ({"point_id": "total", "point_type": "derived", "formula": "1"}, {"point_id": "ns=1;i=1005"}):
            made = call(gw, "POST", "/api/points", h, {"device_id": "ua-1", "protocol": "opcua", **point})
            assert made.status_code == 200, made.text
        probe_ok(gw, h, {"device_id": "ua-1"}, 'OPC UA session connect succeeded; read "ns=1;i=1005" ok (2 byte(s))',
                 endpoint=endpoint, protocol="opcua", register="ns=1;i=1005", read_ok=True, sample_bytes="2")
        # Every probe closed its session: the server's count went up and back to 0 each time.
        counts = server.wait_sessions(8)
        assert counts[-1] == 0 and max(counts) == 1, counts
    finally:
        server.close()


def test_eip_probe_counts_a_missing_probe_tag_as_reached(admin):  # noqa: F811
    from test_eip import EipPeer
    peer = EipPeer()
    try:
        gw, h = admin()
        endpoint = f"127.0.0.1:{peer.port}"
        probe_ok(gw, h, {"protocol": "ethernet-ip", "address": endpoint, "register": "Count"},
                 "EIP/TCP reached device but probe tag read failed (ProtocolError: eip protocol ",
                 '; connectivity ok; read "Count" ok (2 byte(s))', endpoint=endpoint, protocol="ethernet-ip",
                 register="Count", read_ok=True, sample_bytes="2")
        assert peer.wait_reads(["MyTag1", "Count"], 1)
        reason = probe_fails(gw, h, {"protocol": "ethernet-ip", "address": f"[::1]:{peer.port}"}, "invalid_endpoint")
        assert reason.startswith("ConfigError: eip: EtherNet/IP (CIP) requires an IPv4 endpoint")
    finally:
        peer.kill()


def test_ads_probe_needs_a_netid_and_reads_one_symbol(admin):  # noqa: F811
    from test_fins_ads import Responder
    ads = Responder("ads_responder.py")
    try:
        gw, h = admin()
        endpoint = f"127.0.0.1:{ads.port}"
        body = {"protocol": "ads", "address": endpoint, "ams_net_id": " 127.0.0.1.1.1 "}
        probe_ok(gw, h, {**body, "register": "MAIN.counter"},
                 'ADS/TCP connect + read memory address succeeded (4 byte(s)); read "MAIN.counter" ok (4 byte(s))',
                 endpoint=endpoint, protocol="ads", register="MAIN.counter", read_ok=True, sample_bytes="4")
        lines = ads.wait_lines(lambda l: l.startswith("ADS 3 f006 "), 1)
        assert "ADS 2 4020 0" in lines
        # Another AMS port than the controller's is answered with an ADS error: a protocol error.
        reason = probe_fails(gw, h, {**body, "ams_port": "852"}, "protocol_error")
        assert reason.startswith("ProtocolError: ads "), reason
        # The responder logs a request after answering it: wait for the refused read before counting.
        before = len(ads.wait_lines(lambda l: l.startswith("ADS 2 4020 "), 2))
        # No NetId on file nor in the body: refused before any connection.
        reason = probe_fails(gw, h, {"protocol": "ads", "address": endpoint}, "invalid_endpoint")
        assert reason == ("ConfigError: ads: ams_net_id missing or malformed in device custom; collection/probe "
                          "refused (fail-closed); expected 6-octet dotted NetId, e.g. 192.168.1.10.1.1")
        assert len(ads.lines) == before
    finally:
        ads.close()


TCP_PROBES = [
    ("s7", "127.0.0.1:{}", {}),
    ("mc", "127.0.0.1:{}", {}),
    ("ethernet-ip", "127.0.0.1:{}", {}),
    ("ads", "127.0.0.1:{}", {"ams_net_id": "127.0.0.1.1.1"}),
    ("opcua", "opc.tcp://127.0.0.1:{}", {}),
]


@pytest.mark.parametrize("protocol,address,extra", TCP_PROBES, ids=[p[0] for p in TCP_PROBES])
def test_probe_of_a_refused_or_silent_peer_fails_in_budget_on_one_connection(admin, protocol, address,
                                                                             extra):  # noqa: F811
    gw, h = admin()
    reason = probe_fails(gw, h, {"protocol": protocol, "address": address.format(1), "timeout_ms": 300, **extra},
                         "unreachable", 2600)
    assert reason.startswith("NetworkError: "), reason
    silent = SilentPeer()
    try:
        status, got, text = probe(gw, h, {"protocol": protocol, "address": address.format(silent.port),
                                          "timeout_ms": 300, **extra})
        assert (status, got["ok"]) == (200, False), text
        assert got["error_kind"] in ("unreachable", "timeout"), text
        assert int(got["elapsed_ms"]) < 2600
        wait_until(lambda: silent.counts()[1] == 1, 30, "the probe's connection closed")
        assert silent.counts() == (1, 1)
    finally:
        silent.close()


def test_fins_probe_of_a_refused_or_silent_controller_fails_in_budget(admin):  # noqa: F811
    gw, h = admin()
    quiet = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    quiet.bind(("127.0.0.1", 0))
    try:
        for port in (1, quiet.getsockname()[1]):
            reason = probe_fails(gw, h, {"protocol": "fins", "address": f"127.0.0.1:{port}", "timeout_ms": 300},
                                 "unreachable", 2600)
            assert reason.startswith("NetworkError: "), reason
        quiet.settimeout(30)
        assert quiet.recv(64)[10:12] == bytes([0x01, 0x01])  # the CIO 0 read it never answered
    finally:
        quiet.close()


LINE_BREAK_ALLOWED = '`token` and `header` values without CR, LF or NUL (headers as "Name:Value;Name:Value")'


@pytest.mark.parametrize("protocol", ["http", "https"])
def test_a_token_or_header_with_a_line_break_is_refused_not_sent_trimmed(admin, protocol):  # noqa: F811
    """As the save routes refuse them: a CR, LF or NUL at the edge of a value would be trimmed away
    and the rest sent as if it were what was given."""
    gw, h = admin()
    peer = SilentPeer()
    try:
        address = f"http://127.0.0.1:{peer.port}/v"
        for key, custom in [("token", {"auth": "bearer", "token": "Tok-5e1\r\n"}),
                            ("token", {"auth": "basic", "token": "\nu:Tok-5e1"}),
                            ("token", {"auth": "bearer", "token": "Tok-5e1\u0000"}),
                            ("header", {"header": "X-Key:Tok-5e1\r"}),
                            ("header", {"header": "X-A:1;X-Key:Tok-5e1\n"})]:
            status, body, _ = probe(gw, h, {"protocol": protocol, "address": address, "custom": custom,
                                            "timeout_ms": 500})
            assert (status, body) == (400, vf(
                "custom", f"`{key}` holds CR, LF or NUL, which no HTTP request can carry: it would never be sent",
                LINE_BREAK_ALLOWED)), custom
        # Nothing reached the listener; a probe without the line break does.
        assert not peer.accepted
        probe(gw, h, {"protocol": protocol, "address": address, "custom": {"auth": "bearer", "token": "Tok-5e1"},
                      "timeout_ms": 500})
        wait_until(lambda: b"Tok-5e1" in peer.received(), 10, "the clean probe's request")
    finally:
        peer.close()
