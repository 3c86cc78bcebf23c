"""Points CSV through the real binary: an import with one bad line changes nothing and names the
line; the corrected file adds its points, announces the device, gets them polled from a Modbus
device, and the export gives the same text back; replacing a device's table; rows the point write
API would refuse."""

import pytest
import requests

from conftest import free_port
from test_codec_registers import ModbusPeer, RecordingBlock
from test_mgmt_auth import JSON_LOGS, Gateway, audit_rows, bearer, wait_serving
from test_streams import RawStream

HEADER = "device_id,point_id,protocol,endpoint,frequency_ms,push"
EXPORT_HEADER = HEADER + ",point_type,name,data_type,byte_order,unit,deadband,target_key,formula"


def exported(six_columns):
    """The export of points made from a six-column file: the other fields empty, all physical."""
    return EXPORT_HEADER + "\n" + "".join(line + ",physical,,,,,,,\n" for line in six_columns.splitlines()[1:])


@pytest.fixture
def admin(run_daemon, tmp_path):
    port = free_port()
    d = run_daemon("--bind", f"127.0.0.1:{port}", env=JSON_LOGS, with_bind=False)
    d.wait_for("bootstrap: daemon running")
    wait_serving(port)
    gw = Gateway(d, port, tmp_path / "data")
    assert gw.bootstrap().status_code == 200
    login = gw.login()
    assert login.status_code == 200, login.text
    return gw, bearer(login.json()["token"])


@pytest.fixture
def modbus():
    block = RecordingBlock([0] * 20)
    peer = ModbusPeer(block)
    yield peer, block
    peer.close()


def points_of(gw, device):
    return [(p["point_id"], p["address"]) for p in gw.get("/api/points", params={"device_id": device}).json()]


def version(gw, h):
    return gw.get("/api/settings", headers=h).json()["config_version"]


def frames_until(stream, pred, limit=50):
    """Event-stream frames as text until `pred` holds for the list read so far (bounded)."""
    frames = []
    for _ in range(limit):
        frames.append(stream.frame().decode())
        if pred(frames):
            return frames
    pytest.fail(f"condition not met within {limit} frames: {frames}")


def test_import_is_all_or_nothing_then_polled_and_exported_back(admin, modbus):
    peer, block = modbus
    gw, h = admin
    endpoint = f"127.0.0.1:{peer.port}"
    events = RawStream(gw.port, "/api/events")
    r = requests.post(gw.url("/api/devices"), headers=h, timeout=60,
                      json={"id": "boiler", "protocol": "modbus-tcp", "endpoint": endpoint, "poll_interval_ms": 200})
    assert r.status_code == 200, r.text
    before = version(gw, h)

    # The second data line has its columns swapped: nothing of the file is written.
    bad = f"{HEADER}\nboiler,40001,modbus-tcp,{endpoint},200,1\n\nboiler,40002,modbus-tcp,40002,,0\n"
    r = requests.post(gw.url("/api/points/import"), headers=h, data=bad.encode(), timeout=60)
    assert r.status_code == 400
    assert r.json() == {
        "error": "validation_failed",
        "errors": [{
            "allowed": "device access endpoint (host:port) for `endpoint`; register number for `point_id`",
            "line": "4",
            "reason": 'endpoint "40002" looks like a register address (e.g. 40001); put the register in `point_id` '
                      "and the device access endpoint (host:port) in `endpoint`",
        }],
        "message": "1 invalid row(s); nothing was written (fail-closed)",
    }
    assert points_of(gw, "boiler") == []
    assert version(gw, h) == before
    assert audit_rows(gw.data, "config_change")[-1] == (
        "admin", "config_change", "bad_request",
        "point_import: import rejected: 1 invalid row(s); nothing written (fail-closed)")

    # The corrected file, sent as the JSON form: both points, one version, one announcement.
    good = f"{HEADER}\nboiler,40001,modbus-tcp,{endpoint},200,1\nboiler,40002,modbus-tcp,{endpoint},1000,0\n"
    r = requests.post(gw.url("/api/points/import"), headers=h, json={"csv": good}, timeout=60)
    assert r.status_code == 200, r.text
    assert r.json() == {"accepted": True, "config_version": str(int(before) + 1), "devices": ["boiler"],
                        "imported": "2", "replaced": "0"}
    assert points_of(gw, "boiler") == [("40001", endpoint), ("40002", endpoint)]
    changed = 'event: device_changed\ndata: {"device_id":"boiler"'
    # One announcement from the device's creation, one from the import.
    frames_until(events, lambda fs: sum(f.count(changed) for f in fs) == 2)
    events.close()
    assert audit_rows(gw.data, "config_change")[-1] == (
        "admin", "config_change", "accepted",
        f'point_import: import points: imported=2, replaced=0, devices=["boiler"], replace=false; '
        f"config_version={int(before) + 1}")

    gw.daemon.wait_for("scheduler: group boiler started")
    block.wait_reads(2)

    export = gw.get("/api/points/export", params={"device_id": "boiler"})
    assert export.status_code == 200
    assert export.headers["content-type"] == "text/csv; charset=utf-8"
    assert "content-disposition" not in export.headers
    # Both points follow the device's endpoint: their cells stay empty, so nothing pins them to it.
    assert export.text == exported(good.replace(endpoint, ""))
    assert gw.get("/api/points/export", params={"device_id": "nobody"}).text == EXPORT_HEADER + "\n"

    # Importing the same file again is refused point by point.
    again = requests.post(gw.url("/api/points/import"), headers=h, data=good.encode(), timeout=60).json()
    assert [(e["line"], e["reason"]) for e in again["errors"]] == [
        ("2", 'point "boiler"/"40001" already exists'), ("3", 'point "boiler"/"40002" already exists')]


def test_an_empty_endpoint_cell_follows_the_device(admin):
    gw, h = admin
    r = requests.post(gw.url("/api/devices"), headers=h, timeout=60,
                      json={"id": "line", "protocol": "modbus-tcp", "endpoint": "127.0.0.1:9"})
    assert r.status_code == 200, r.text
    csv = f"{HEADER}\nline,40001,modbus-tcp,,,\nline,40002,modbus-tcp,127.0.0.1:9,,\n"
    r = requests.post(gw.url("/api/points/import"), headers=h, data=csv.encode(), timeout=60)
    assert r.status_code == 200, r.text
    # The export pins no point that follows the device to today's endpoint.
    assert gw.get("/api/points/export").text == exported(
        f"{HEADER}\nline,40001,modbus-tcp,,1000,1\nline,40002,modbus-tcp,,1000,1\n")
    # The device moves, and its points go along.
    r = requests.put(gw.url("/api/devices/line"), headers=h, json={"endpoint": "127.0.0.1:7"}, timeout=60)
    assert r.status_code == 200, r.text
    shown = [(p["point_id"], p["address"], p["endpoint"]) for p in gw.get("/api/points").json()]
    assert shown == [("40001", "127.0.0.1:7", None), ("40002", "127.0.0.1:7", None)]


def test_a_spreadsheets_utf8_export_with_its_byte_order_mark_imports(admin):
    gw, h = admin
    r = requests.post(gw.url("/api/devices"), headers=h, timeout=60,
                      json={"id": "line", "protocol": "modbus-tcp", "endpoint": "127.0.0.1:9"})
    assert r.status_code == 200, r.text
    csv = "\ufeff" + f"{HEADER}\r\nline,40001,modbus-tcp,,,\r\n"
    r = requests.post(gw.url("/api/points/import"), headers=h, data=csv.encode("utf-8"), timeout=60)
    assert r.status_code == 200, r.text
    assert points_of(gw, "line") == [("40001", "127.0.0.1:9")]


def test_replace_rewrites_one_devices_table(admin):
    gw, h = admin
    for device in ("a", "b"):
        r = requests.post(gw.url("/api/devices"), headers=h, timeout=60,
                          json={"id": device, "protocol": "modbus-tcp", "endpoint": "127.0.0.1:9"})
        assert r.status_code == 200, r.text
    first = f"{HEADER}\na,40001,modbus-tcp,127.0.0.1:9,,\nb,40001,modbus-tcp,,,\na,40002,modbus-tcp,,,"
    assert requests.post(gw.url("/api/points/import"), headers=h, data=first.encode(), timeout=60).status_code == 200

    # replace=true: the device column is ignored, device a's points are replaced, b's stay first.
    csv = f"{HEADER}\nb,40009,modbus-tcp,\"127.0.0.1:9\",300,false\n"
    r = requests.post(gw.url("/api/points/import"), params={"device_id": "a", "replace": "true"}, headers=h,
                      data=csv.encode(), timeout=60)
    assert r.status_code == 200, r.text
    assert {k: r.json()[k] for k in ("devices", "imported", "replaced")} == {
        "devices": ["a"], "imported": "1", "replaced": "2"}
    assert gw.get("/api/points/export").text == exported(
        f"{HEADER}\nb,40001,modbus-tcp,,1000,1\na,40009,modbus-tcp,,300,0\n")

    # Without a token nothing is imported; replace without a device is refused before any row.
    assert requests.post(gw.url("/api/points/import"), data=csv.encode(), timeout=60).status_code == 401
    r = requests.post(gw.url("/api/points/import"), params={"replace": "true"}, headers=h,
                      json={"csv": f"{HEADER}\n"}, timeout=60)
    assert r.status_code == 400
    assert r.json()["errors"] == [{"allowed": "device_id (query ?device_id= or JSON field) when replace=true",
                                   "line": "0", "reason": "replace=true requires an explicit device_id"}]
    r = requests.post(gw.url("/api/points/import"), headers=h, data=b"  \n ", timeout=60)
    assert (r.status_code, r.json()["field"]) == (400, "csv")


def test_an_unedited_export_imports_back_unchanged(admin):
    gw, h = admin
    assert requests.post(gw.url("/api/devices"), headers=h, timeout=60,
                         json={"id": "oven", "protocol": "modbus-tcp", "endpoint": "127.0.0.1:9"}).ok
    for point in (
        {"point_id": "40001", "data_type": "float32", "byte_order": "CDAB", "name": "Zone 1, top", "unit": "°C",
         "deadband": 0.5, "target_key": "t1"},
        {"point_id": "t1_f", "point_type": "derived", "formula": "[40001] * 1.8 + 32", "unit": "°F"},
        {"point_id": "=cmd|x", "point_type": "derived", "formula": "2"},
    ):
        r = requests.post(gw.url("/api/points"), headers=h, timeout=60,
                          json={"device_id": "oven", "protocol": "modbus-tcp", **point})
        assert r.status_code == 200, r.text
    before = gw.get("/api/points", params={"device_id": "oven"}).json()
    text = gw.get("/api/points/export", params={"device_id": "oven"}).text
    assert text.splitlines()[0] == EXPORT_HEADER
    assert "\noven,'=cmd|x,modbus-tcp," in text  # a spreadsheet does not run it

    # The whole export, derived row included, imports back and changes nothing.
    r = requests.post(gw.url("/api/points/import"), params={"device_id": "oven", "replace": "true"}, headers=h,
                      data=text.encode(), timeout=60)
    assert r.status_code == 200, r.text
    assert gw.get("/api/points", params={"device_id": "oven"}).json() == before
    assert gw.get("/api/points/export", params={"device_id": "oven"}).text == text

    # The documented six columns alone: what the file does not carry keeps its stored value.
    six = "\n".join(",".join(line.split(",")[:6]) for line in text.splitlines()
                    if "Zone" not in line)  # the quoted name holds a comma; that row is left out
    r = requests.post(gw.url("/api/points/import"), params={"device_id": "oven", "replace": "true"}, headers=h,
                      data=(six + "\noven,40001,modbus-tcp,127.0.0.1:9,1000,1\n").encode(), timeout=60)
    assert r.status_code == 200, r.text
    assert gw.get("/api/points", params={"device_id": "oven"}).json() == before

    # Unknown types and formulas that cannot run are error rows, and nothing is written.
    bad = f"{EXPORT_HEADER}\noven,40002,modbus-tcp,127.0.0.1:9,1000,1,,,float16,,,,,\n" \
          f"oven,40003,modbus-tcp,127.0.0.1:9,1000,1,,,,,,,,x / 10\n"
    r = requests.post(gw.url("/api/points/import"), headers=h, data=bad.encode(), timeout=60)
    assert r.status_code == 400
    assert [(e["line"], e["reason"].split(" ")[0]) for e in r.json()["errors"]] == [("2", "unknown"), ("3", "formula")]
    bad = f"{EXPORT_HEADER}\noven,40003,modbus-tcp,127.0.0.1:9,1000,1,,,,,,,,x / 10\n"
    r = requests.post(gw.url("/api/points/import"), headers=h, data=bad.encode(), timeout=60)
    assert r.status_code == 400 and r.json()["errors"][0]["reason"].startswith('formula "x / 10" references "x"')
    assert gw.get("/api/points", params={"device_id": "oven"}).json() == before


# Rows the write API would refuse, one refusal each, and the sound form of each that is taken:
# (row, reason it starts with, allowed, sound row).
UNSERVABLE = [
    # A device is polled with one protocol for all its points.
    ("plc,DB1.DBW2,s7,127.0.0.1:9,1000,1",
     'point protocol "s7" differs from device "plc"\'s protocol "modbus-tcp"', "modbus-tcp (the device's protocol)",
     "plc,40002,modbus-tcp,127.0.0.1:9,1000,1"),
    # Addresses the driver can never serve.
    ("feed,plant/+/temp,mqtt,tcp://127.0.0.1:9,1000,1", 'mqtt topic "plant/+/temp" is not one exact topic',
     "an exact MQTT topic without `+` / `#` wildcards (one subscription per point)",
     "feed,plant/1/temp,mqtt,tcp://127.0.0.1:9,1000,1"),
    ("web,$.a['b'],http,http://127.0.0.1:9/,1000,1", "\"$.a['b']\" is no JSONPath the HTTP extractor can read",
     "a JSONPath of member names and whole-number indexes, e.g. $.data.items[2].value",
     "web,$.a.b[2],http,http://127.0.0.1:9/,1000,1"),
    # The export masks an HTTP query; no stored endpoint stands behind the mask here.
    ("web,$.a.b,http,http://127.0.0.1:8/?******,1000,1",
     'endpoint "http://127.0.0.1:8/?******" holds the mask ****** and no stored endpoint stands behind it',
     "the endpoint in full, or empty to follow the device", "web,$.a.b,http,,1000,1"),
    # After a day the point would in practice never be polled again.
    ("plc,40002,modbus-tcp,127.0.0.1:9,86400001,1", "frequency_ms 86400001ms is longer than one day (86400000ms)",
     "<= 86400000 (ms, one day)", "plc,40002,modbus-tcp,127.0.0.1:9,86400000,1"),
]


@pytest.mark.parametrize("row,reason,allowed,sound", UNSERVABLE, ids=["protocol", "mqtt-topic", "http-path", "masked", "day"])
def test_rows_the_write_api_refuses_are_error_rows(admin, row, reason, allowed, sound):
    gw, h = admin
    for device, protocol, endpoint in (("plc", "modbus-tcp", "127.0.0.1:9"), ("feed", "mqtt", "tcp://127.0.0.1:9"),
                                       ("web", "http", "http://127.0.0.1:9/")):
        r = requests.post(gw.url("/api/devices"), headers=h, timeout=60,
                          json={"id": device, "protocol": protocol, "endpoint": endpoint})
        assert r.status_code == 200, r.text
    before = version(gw, h)
    r = requests.post(gw.url("/api/points/import"), headers=h, timeout=60,
                      data=f"{HEADER}\nplc,40001,modbus-tcp,127.0.0.1:9,1000,1\n{row}\n".encode())
    assert r.status_code == 400, r.text
    assert [(e["line"], e["reason"][:len(reason)], e["allowed"]) for e in r.json()["errors"]] == [
        ("3", reason, allowed)], r.text
    assert (version(gw, h), gw.get("/api/points").json()) == (before, [])

    r = requests.post(gw.url("/api/points/import"), headers=h, timeout=60,
                      data=f"{HEADER}\nplc,40001,modbus-tcp,127.0.0.1:9,1000,1\n{sound}\n".encode())
    assert r.status_code == 200, r.text
    assert r.json()["imported"] == "2"


# A point setting given to the point route and as a CSV row: both take it, or both refuse it under
# the same field, the row in the route's own words where the file has none of its own for the rule:
# (point fields, field refused under or None when taken, same words).
ALIKE = [
    # The device's driver would read the address under the row's protocol: the protocol is at fault.
    ({"point_id": "40002", "protocol": "s7"}, "protocol", True),
    ({"point_id": "40002", "protocol": "https"}, "protocol", True),
    ({"point_id": "40002", "name": "名" * 257}, "name", True),
    ({"point_id": "flow", "point_type": "Derived"}, "point_type", True),
    ({"point_id": "40002", "deadband": "nan"}, "deadband", True),
    ({"point_id": "40002", "deadband": "-0"}, None, True),
    ({"point_id": "40002", "frequency_ms": "99"}, "frequency_ms", False),
]


@pytest.mark.parametrize("fields,field,same_words", ALIKE,
                         ids=["other-protocol", "unknown-protocol", "long-name", "point-type", "deadband", "minus-zero",
                              "frequency"])
def test_a_setting_is_refused_alike_by_the_point_route_and_the_csv(admin, fields, field, same_words):
    gw, h = admin
    r = requests.post(gw.url("/api/devices"), headers=h, timeout=60,
                      json={"id": "plc", "protocol": "modbus-tcp", "endpoint": "127.0.0.1:9"})
    assert r.status_code == 200, r.text
    point = {"device_id": "plc", "protocol": "modbus-tcp", **fields}
    api = requests.post(gw.url("/api/points"), headers=h, json=point, timeout=60)
    if api.status_code == 200:
        r = requests.delete(gw.url(f"/api/points/plc/{point['point_id']}"), headers=h, json={}, timeout=60)
        assert r.status_code == 200, r.text
    row = ",".join(point.get(column, "") for column in EXPORT_HEADER.split(","))
    csv = requests.post(gw.url("/api/points/import"), headers=h, data=f"{EXPORT_HEADER}\n{row}\n".encode(), timeout=60)
    if field is None:
        assert (api.status_code, csv.status_code) == (200, 200), (api.text, csv.text)
        return
    assert (api.status_code, api.json()["field"]) == (400, field), api.text
    assert (csv.status_code, [e["line"] for e in csv.json().get("errors", [])]) == (400, ["2"]), csv.text
    [error] = csv.json()["errors"]
    if same_words:
        assert (error["reason"], error["allowed"]) == (api.json()["reason"], api.json()["allowed"])
    else:
        assert error["reason"].startswith(f"{field} "), error
    assert gw.get("/api/points").json() == []
