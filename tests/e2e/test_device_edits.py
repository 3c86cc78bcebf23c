"""Device and point edits through the real binary against pymodbus devices: a device's new endpoint
moves only the points that follow it, and points added or removed keep the device's session."""

import requests

from brokers import wait_until
from conftest import records
from peers import CountingProxy
from test_codec_registers import ModbusPeer, RecordingBlock
from test_write_api import admin, call  # noqa: F401 (admin is a fixture)

REBUILT = "bootstrap: scheduler groups rebuilt after config reload"


def committed(reply):
    assert reply.status_code == 200, reply.text
    return reply.json()["config_version"]


def wait_applied(gw, version):
    """Until the running daemon polls with the configuration `version` committed."""
    wait_until(lambda: any(str(r["fields"].get("version")) == str(version) for r in records(gw.daemon, REBUILT)), 60,
               f"version {version} applied")


def test_a_device_edit_moves_only_the_points_that_follow_it(admin):  # noqa: F811
    own_plc, other_plc = RecordingBlock([111] * 4), RecordingBlock([222] * 4)
    own, other = ModbusPeer(own_plc), ModbusPeer(other_plc)
    try:
        gw, h = admin()
        own_endpoint = f"127.0.0.1:{own.port}"
        # The device's own endpoint is a converter nothing answers at yet; its point reads a PLC of
        # its own.
        assert call(gw, "POST", "/api/devices", h,
                    {"id": "line", "protocol": "modbus-tcp", "endpoint": "127.0.0.1:1"}).ok
        committed(call(gw, "POST", "/api/points", h, {"device_id": "line", "point_id": "40001",
                                                      "protocol": "modbus-tcp", "endpoint": own_endpoint,
                                                      "data_type": "uint16"}))
        own_plc.wait_reads(2)

        version = committed(call(gw, "PUT", "/api/devices/line", h, {"endpoint": f"127.0.0.1:{other.port}"}))
        point = requests.get(gw.url("/api/points?device_id=line"), timeout=30).json()[0]
        assert (point["address"], point["endpoint"]) == (own_endpoint, own_endpoint)
        wait_applied(gw, version)
        reads = len(own_plc.reads)
        own_plc.wait_reads(reads + 3)
        # Never once read at the device's new endpoint, which is another controller.
        assert other_plc.reads == []
    finally:
        own.close()
        other.close()


def test_points_added_and_removed_keep_the_device_session(admin):  # noqa: F811
    block = RecordingBlock([7] * 8)
    plc = ModbusPeer(block)
    proxy = CountingProxy(plc.port)
    try:
        gw, h = admin()
        assert call(gw, "POST", "/api/devices", h,
                    {"id": "plc", "protocol": "modbus-tcp", "endpoint": f"127.0.0.1:{proxy.port}"}).ok
        committed(call(gw, "POST", "/api/points", h, {"device_id": "plc", "point_id": "40001", "protocol": "modbus-tcp",
                                                      "data_type": "uint16"}))
        block.wait_reads(2)
        assert proxy.accepted() == 1

        def read_of(register):
            wait_until(lambda: (register, 1) in block.reads, 60, f"a read of register {register}")

        version = committed(call(gw, "POST", "/api/points", h, {"device_id": "plc", "point_id": "40002",
                                                                "protocol": "modbus-tcp", "data_type": "uint16"}))
        wait_applied(gw, version)
        read_of(1)
        committed(call(gw, "DELETE", "/api/points/plc/40002", h, {}))
        committed(call(gw, "PUT", "/api/points/plc/40001", h, {"frequency_ms": 500, "name": "Flow"}))
        version = committed(call(gw, "POST", "/api/points", h, {"device_id": "plc", "point_id": "40003",
                                                                "protocol": "modbus-tcp", "data_type": "uint16"}))
        wait_applied(gw, version)
        read_of(2)
        assert proxy.accepted() == 1
    finally:
        proxy.close()
        plc.close()
