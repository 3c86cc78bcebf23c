"""The README's first run, followed literally: its marked blocks (`<!-- first-run: NAME -->` before a
fenced block) are the commands, bodies and sample answers, with only the hosts and ports of the
gateway, the Modbus device and the broker put in for the test's own. Bootstrap, login, a Modbus
device at a unit id other than the default, a scaled point, an alarm, an outlet to mosquitto, the
value seen on the live stream and in MQTT, and a control write that goes to the register raw: when
the README and the daemon disagree, this fails.
Beside it, what the README says about a wrong unit id: the poll timeout names the unit id used."""

import json
import os
import queue
import re
import shlex
import time
from pathlib import Path

import paho.mqtt.client as mqtt
import pytest
import requests
from pymodbus.datastore import ModbusSequentialDataBlock, ModbusSlaveContext

from brokers import wait_until
from conftest import free_port
from peers import SilentPeer, PymodbusServer
from test_mgmt_auth import JSON_LOGS, wait_serving

# BRENVO_README names another README to follow (as the route-table unit test reads it).
README = Path(os.environ.get("BRENVO_README") or Path(__file__).resolve().parents[2] / "README.md")
MARKED = re.compile(r"<!-- first-run: ([\w-]+) -->\n```[^\n]*\n(.*?)\n```", re.S)

# The addresses the README's blocks use, and what stands for them here.
README_GATEWAY = "127.0.0.1:29105"
README_DEVICE = "192.168.1.20:502"
README_BROKER = "192.168.1.5:1883"


def readme_blocks(text=None):
    """{name: text} of the README's marked blocks."""
    found = {}
    for name, body in MARKED.findall(text if text is not None else README.read_text(encoding="utf-8")):
        assert name not in found, f"block {name} marked twice"
        found[name] = body
    return found


def curl(command, token=None, hosts=()):
    """The request a README curl command makes: (method, url, headers, body)."""
    text = command.replace("\\\n", " ")
    if token is not None:
        text = text.replace("$TOKEN", token)
    for old, new in hosts:
        text = text.replace(old, new)
    args = shlex.split(text)
    assert args[0] == "curl", command
    method, url, headers, body = None, None, {}, None
    it = iter(args[1:])
    for arg in it:
        if arg == "-X":
            method = next(it)
        elif arg == "-H":
            name, _, value = next(it).partition(":")
            headers[name.strip()] = value.strip()
        elif arg == "-d":
            body = next(it)
        elif arg.startswith("-"):
            assert arg in ("-s", "-N"), f"unknown curl option {arg}"
        else:
            url = arg
    return method or ("POST" if body is not None else "GET"), url, headers, body


def run_curl(command, token=None, hosts=()):
    method, url, headers, body = curl(command, token, hosts)
    if body is not None:
        json.loads(body)  # a README body is JSON as written
    return requests.request(method, url, headers=headers, data=body.encode() if body else None, timeout=30)


def same_shape(answer, sample, volatile=()):
    """The answer has the sample's members, with the sample's values except the volatile ones."""
    assert sorted(answer) == sorted(sample), (answer, sample)
    for key, value in sample.items():
        if key not in volatile:
            assert answer[key] == value, (key, answer, sample)


def stream_frames(url, deadline):
    """(event, data) of each frame of an event stream, until `deadline`."""
    with requests.get(url, stream=True, timeout=30) as r:
        assert r.status_code == 200, r.text
        event = None
        for line in r.iter_lines(decode_unicode=True):
            if time.monotonic() > deadline:
                return
            if line.startswith("event: "):
                event = line[len("event: "):]
            elif line.startswith("data: "):
                yield event, json.loads(line[len("data: "):])


def mosquitto_sub(command, hosts):
    """Subscribes as the README's mosquitto_sub command does; messages arrive in the returned queue."""
    for old, new in hosts:
        command = command.replace(old, new)
    args = shlex.split(command)
    assert args[0] == "mosquitto_sub", command
    opts = dict(zip(args[1::2], args[2::2]))
    got = queue.Queue()
    client = mqtt.Client(client_id=f"readme-{free_port()}")
    client.on_message = lambda _c, _u, m: got.put((m.topic, m.payload))
    client.on_connect = lambda c, _u, _f, _rc: c.subscribe(opts["-t"], qos=1)
    client.connect(opts["-h"], int(opts["-p"]))
    client.loop_start()
    return client, got


@pytest.fixture
def tank():
    """A Modbus device answering unit ids 1 and 255: holding register 0 holds 4660."""
    store = ModbusSlaveContext(hr=ModbusSequentialDataBlock(0, [4660] * 10), zero_mode=True)
    server = PymodbusServer(store)
    server.store = store
    yield server
    server.close()


def test_the_readme_first_run_works_as_written(run_daemon, mosquitto, tank):
    blocks = readme_blocks()
    broker = mosquitto()
    port = free_port()
    hosts = ((README_GATEWAY, f"127.0.0.1:{port}"), (README_DEVICE, f"127.0.0.1:{tank.port}"),
             ("-h 192.168.1.5 -p 1883", f"-h 127.0.0.1 -p {broker.port}"),
             (README_BROKER, f"127.0.0.1:{broker.port}"))
    daemon = run_daemon("--bind", f"127.0.0.1:{port}", env=JSON_LOGS, with_bind=False)
    daemon.wait_for("bootstrap: daemon running")
    wait_serving(port)

    r = run_curl(blocks["bootstrap"], hosts=hosts)
    assert r.status_code == 200, r.text
    same_shape(r.json(), json.loads(blocks["bootstrap-reply"]), volatile=("token", "config_version"))

    r = run_curl(blocks["login"], hosts=hosts)
    assert r.status_code == 200, r.text
    same_shape(r.json(), json.loads(blocks["login-reply"]), volatile=("token",))
    token = r.json()["token"]

    r = run_curl(blocks["whoami"], token, hosts)
    assert r.status_code == 200, r.text
    same_shape(r.json(), json.loads(blocks["whoami-reply"]), volatile=("exp",))

    account = json.loads(curl(blocks["account"])[3])
    for step in ("account", "device", "point", "alarm", "outlet"):
        r = run_curl(blocks[step], token, hosts)
        assert r.status_code in (200, 201), f"{step}: {r.status_code} {r.text}"

    client, published = mosquitto_sub(blocks["mqtt"], hosts)
    try:
        # The live stream: a frame as the README shows it, with the scaled value of unit id 1.
        sample_event, _, sample_data = blocks["stream-frame"].partition("\ndata: ")
        sample = json.loads(sample_data)
        sample_point = sample["points"][0]
        _, url, _, _ = curl(blocks["stream"], token, hosts)
        seen = None
        frames = stream_frames(url, time.monotonic() + 60)
        for event, data in frames:
            if event != sample_event.removeprefix("event: "):
                continue
            ours = [p for p in data["points"] if (p["device_id"], p["point_id"]) == ("tank1", "40001")]
            if ours and ours[0]["quality"] == "GOOD":
                seen = data
                break
        frames.close()
        assert seen is not None, "no value of tank1/40001 on the live stream"
        assert list(seen) == list(sample)
        point = seen["points"][0]
        assert list(point) == list(sample_point)
        same_shape(point, sample_point, volatile=("ts",))
        assert len(seen["ts"]) == len(sample["ts"]), "the stream's ts is in nanoseconds, as the README shows"

        # MQTT: the device's object as the README's payload sample shows it.
        payload_sample = json.loads(blocks["payload"])
        deadline = time.monotonic() + 60
        while True:
            topic, body = published.get(timeout=max(deadline - time.monotonic(), 0.1))
            obj = json.loads(body)
            if obj.get("device_id") == "tank1" and obj["points"] and obj["points"][0]["quality"] == "GOOD":
                break
            assert time.monotonic() < deadline, "no value of tank1 in MQTT"
        assert re.fullmatch(r"plant/tank1/\d+", topic), topic
        same_shape(obj, payload_sample, volatile=("ts", "points"))
        same_shape(obj["points"][0], payload_sample["points"][0])
        assert len(obj["ts"]) == len(payload_sample["ts"]), "the payload's ts is in milliseconds"
    finally:
        client.loop_stop()
        client.disconnect()

    # The alarm raised on the scaled value.
    h = {"Authorization": f"Bearer {token}"}
    wait_until(lambda: any(a["title"] == "Tank 1 hot" and a["state"] == "open"
                           for a in requests.get(f"http://127.0.0.1:{port}/api/alerts", headers=h,
                                                 timeout=30).json()["items"]),
               what="the README's alarm open")

    # The README's control write: the value goes to the register raw, and the point reads it scaled.
    r = requests.post(f"http://127.0.0.1:{port}/api/control/issue", timeout=30, data=blocks["control"].encode(),
                      headers={**h, "Content-Type": "application/json"})
    assert r.status_code == 200, r.text
    assert tank.store.getValues(3, 0, 1) == [350]
    frames = stream_frames(url, time.monotonic() + 60)
    for _, data in frames:
        if any((p["device_id"], p["point_id"], p["value"]) == ("tank1", "40001", 35.0) for p in data["points"]):
            break
    else:
        pytest.fail("the written value did not reach the live stream as 35.0")
    frames.close()
    # The account made from the README logs in with the role it was given.
    r = requests.post(f"http://127.0.0.1:{port}/api/auth/login", timeout=30,
                      json={"username": account["account"], "password": account["password"]})
    assert (r.status_code, r.json()["role"]) == (200, account["role"]), r.text
    assert daemon.stop() == 0


def test_a_modbus_poll_timeout_names_the_unit_id(run_daemon):
    """A device that never answers (as one does to a unit id it is not) times out, and the log line
    names the unit id the poll used, as the README tells the operator to check."""
    silent = SilentPeer()
    port = free_port()
    try:
        daemon = run_daemon("--bind", f"127.0.0.1:{port}", with_bind=False)
        daemon.wait_for("bootstrap: daemon running")
        wait_serving(port)
        first = requests.post(f"http://127.0.0.1:{port}/api/auth/bootstrap", timeout=30,
                              json={"username": "admin", "password": "change-me-8"})
        assert first.status_code == 200, first.text
        h = {"Authorization": f"Bearer {first.json()['token']}"}
        r = requests.post(f"http://127.0.0.1:{port}/api/devices", headers=h, timeout=30,
                          json={"id": "plc", "protocol": "modbus-tcp", "endpoint": f"127.0.0.1:{silent.port}",
                                "poll_interval_ms": 500, "custom": {"unit_id": "7"}})
        assert r.status_code == 200, r.text
        r = requests.post(f"http://127.0.0.1:{port}/api/points", headers=h, timeout=30,
                          json={"device_id": "plc", "point_id": "40001", "protocol": "modbus-tcp"})
        assert r.status_code == 200, r.text
        daemon.wait_for("group plc poll failed: ProtocolError: modbus request timeout after reconnect (unit id 7)",
                        timeout=60)
        assert daemon.stop() == 0
    finally:
        silent.close()
