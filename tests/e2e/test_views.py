"""The read side through the real binary: device, point and outlet views on devices seeded in
brenvo.db (secrets masked, the online rule with the poll interval the view shows), the dashboard
reads, the device history, the heartbeat route with its store, and the console files."""

import json
import os
import sqlite3
import subprocess
import time

import pytest
import requests

from brokers import Subscriber
from conftest import free_port, log_records
from peers import add_http_device, add_modbus_device
from test_mgmt_auth import ALL_PERMS, DEV_ADMIN, JSON_LOGS, Gateway, bearer, mint, wait_serving

NEVER_POLLED = "尚未采集：设备从未被轮询"
# (device_id, name, protocol, endpoint, poll_interval_ms, custom)
IDLE = ("idle", "Idle", "http", "http://127.0.0.1:9/values", None,
        {"password": "pw-1", "api_token": "tk-1", "header": "Authorization: Bearer abc", "host": "plc-1"})
SIM = ("sim", "Sim", "modbus-tcp", "127.0.0.1:1", 1000, {})
SLOW = ("slow", "Slow", "modbus-tcp", "127.0.0.1:1", 20000, {})


def seed(db_path, devices, points, fill=None):
    db = sqlite3.connect(db_path)
    if fill is not None:
        fill(db)
    for dev, name, proto, endpoint, interval, custom in devices:
        db.execute("INSERT INTO devices(device_id, name, enabled, protocol, endpoint, poll_interval_ms, custom_json)"
                   " VALUES (?, ?, 1, ?, ?, ?, ?)", (dev, name, proto, endpoint, interval, json.dumps(custom)))
    for dev, point in points:
        db.execute("INSERT INTO points(device_id, point_id, protocol, address, endpoint, frequency_ms, data_type,"
                   " sim_enabled, sim_mode, sim_min, sim_max) VALUES (?, ?, 'modbus-tcp', '40001', '127.0.0.1:1',"
                   " 1000, 'float32', 1, 'random', 0, 100)", (dev, point))
    db.commit()
    db.close()


@pytest.fixture
def seeded(run_daemon, tmp_path):
    """A daemon over a brenvo.db seeded with `devices` and simulated `points` before it starts."""

    def start(devices=(), points=(), env=None, fill=None):
        data = tmp_path / "data"
        if not (data / "brenvo.db").exists():
            first = run_daemon(env=JSON_LOGS)
            first.wait_for("bootstrap: daemon running")
            assert first.stop() == 0
            seed(data / "brenvo.db", devices, points, fill)
        port = free_port()
        d = run_daemon("--bind", f"127.0.0.1:{port}", env={**JSON_LOGS, **(env or {})}, with_bind=False)
        d.wait_for("bootstrap: daemon running")
        wait_serving(port)
        return Gateway(d, port, data)

    return start


def wait_for(fetch, cond, timeout=60.0, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = fetch()
        if cond(value):
            return value
        if time.monotonic() > deadline:
            pytest.fail(f"timed out waiting for {what}; last {value!r}")
        time.sleep(0.2)


def device(gw, dev):
    return {d["id"]: d for d in gw.get("/api/devices").json()}[dev]


def test_views_of_seeded_devices(seeded):
    gw = seeded([IDLE, SIM, SLOW], [("sim", "p1"), ("sim", "p2"), ("slow", "p1")])
    sim = wait_for(lambda: device(gw, "sim"), lambda d: d["status"] == "online", what="sim online")
    assert sim["last_sample_at"].isdigit() and sim["offline_reason"] == "" and sim["point_count"] == "2"
    assert sim["poll_interval_ms"] == "1000" and sim["protocol"] == "modbus-tcp"

    idle = device(gw, "idle")
    assert idle == {
        "achieved_interval_ms": "",
        "custom": {"api_token": "******", "header": "******", "host": "plc-1", "password": "******"},
        "enabled": True, "endpoint": "http://127.0.0.1:9/values", "fail_streak": 0, "group_id": "default",
        "id": "idle", "last_sample_at": "", "name": "Idle", "offline_reason": NEVER_POLLED, "point_count": "0",
        "poll_interval_ms": "0", "protocol": "http", "skipped_ticks": "0", "status": "offline", "success_rate": 0.0}
    assert list(idle) == sorted(idle)
    one = gw.get("/api/devices/idle")
    assert one.json()["custom"]["password"] == "******" and one.json()["points"] == []

    full = gw.get("/api/devices/sim").json()
    assert [p["point_id"] for p in full["points"]] == ["p1", "p2"]
    assert full["points"][0]["frequency_ms"] == "1000" and full["points"][0]["push_value"] == "模拟值"
    assert [p["device_id"] for p in gw.get("/api/points", params={"device_id": "slow", "x": "1"}).json()] == ["slow"]
    assert gw.get("/api/outlets").json() == []

    missing = gw.get("/api/devices/nope")
    assert (missing.status_code, missing.json()) == (404, {"error": "device nope not found"})
    missing = gw.get("/api/devices/nope/history")
    assert (missing.status_code, missing.json()) == (404, {"error": "device nope not found"})
    bad = gw.get("/api/devices/sim/history?limit=-1")
    assert bad.status_code == 400

    # Every count of the dashboard reads is a digit string (no north runtime, no outlets).
    status = gw.get("/api/status").json()
    for key in ("config_version", "device_count", "last_heartbeat_ns", "outlet_count", "uptime_secs"):
        assert isinstance(status[key], str) and status[key].isdigit(), key
    assert (status["device_count"], status["status"], status["version"]) == ("2", "running", "0.2.11")
    overview = gw.get("/api/overview").json()
    for key in ("deviceCount", "failedPointCount", "onlineCount", "pointCount", "startedAt", "totalForwardedRecords"):
        assert isinstance(overview[key], str) and overview[key].isdigit(), key
    assert (overview["deviceCount"], overview["pointCount"], overview["totalForwardedRecords"]) == ("3", "3", "0")
    assert overview["sampleRateSource"] == "scheduler-samples-avg-since-start"
    assert gw.get("/api/queue/status").json() == {"disk_bytes": "0", "online": True, "outlets": {},
                                                  "pending_disk": "0", "pending_mem": "0", "pending_total": "0",
                                                  "unnumbered": "0"}
    assert gw.get("/healthz").json() == gw.get("/api/health").json() == {"status": "ok", "version": "0.2.11"}

    # The history pages what the data plane recorded; a limit of 0 is a page of one row.
    history = wait_for(lambda: gw.get("/api/devices/sim/history").json(), lambda h: int(h["count"]) >= 4,
                       what="history rows")
    assert history["archiveAvailable"] is True and history["pointKeys"] == ["p1", "p2"]
    page = gw.get("/api/devices/sim/history", params={"limit": "0", "point_id": "p2"}).json()
    assert len(page["points"]) == 1
    row = page["points"][0]
    assert (row["kind"], row["pointKey"]) == ("push", "p2") and row["quality"] in ("GOOD", "SIMULATED")
    assert row["seq"].isdigit() and row["ts"].isdigit() and float(row["value"]) >= 0

    # Polled every 20 s (its point at the 1000 ms default): still online 8 s after that poll, past
    # the 5 s the point's own frequency would allow and well before the next poll.
    slow = wait_for(lambda: device(gw, "slow"), lambda d: d["last_sample_at"] != "", what="slow polled")
    assert slow["poll_interval_ms"] == "20000"
    polled_at = int(slow["last_sample_at"])
    wait_for(lambda: time.time() * 1000, lambda now: now >= polled_at + 8_000, what="8 s after the poll")
    slow = device(gw, "slow")
    assert (slow["status"], slow["offline_reason"], slow["last_sample_at"]) == ("online", "", str(polled_at))

    root = gw.get("/")
    assert (root.status_code, root.json()) == (404, {"error": "no such file: index.html"})


def test_a_disabled_device_says_so(seeded):
    gw = seeded([SIM], [("sim", "p1")], env=DEV_ADMIN)
    wait_for(lambda: device(gw, "sim"), lambda d: d["status"] == "online", what="sim online")
    r = requests.put(gw.url("/api/devices/sim"), json={"enabled": False}, headers=bearer(mint(gw.key(), sub="root")),
                     timeout=30)
    assert r.status_code == 200, r.text
    # Never "online" on its last poll, nor "offline" for the polls it is no longer sent.
    shown = wait_for(lambda: device(gw, "sim"), lambda d: d["status"] != "online", what="sim not online")
    assert (shown["status"], shown["offline_reason"]) == ("disabled", "已停用：设备未启用采集")
    overview = gw.get("/api/overview").json()
    assert (overview["onlineCount"], overview["failedPointCount"]) == ("0", "0")


TOKEN = "tk-Secret9"


def test_offline_reason_gives_the_last_poll_error_with_secrets_masked(seeded):
    def fill(db):
        add_modbus_device(db, "down", "127.0.0.1:1")
        add_http_device(db, "meter", f"http://127.0.0.1:1/v?token={TOKEN}")

    gw = seeded(fill=fill)
    for dev in ("down", "meter"):
        shown = wait_for(lambda: device(gw, dev), lambda d: d["fail_streak"] >= 3, what=f"{dev} failing")
        reason = shown["offline_reason"]
        assert reason.startswith("采集失败：连续 ") and "；最近一次错误：" in reason, reason
        # The error of a failed poll as the log has it.
        logged = {r["fields"]["error"].replace(TOKEN, "******") for r in log_records(gw.daemon)
                  if r["fields"].get("group") == dev and r["message"].startswith(f"scheduler: group {dev} poll failed")}
        assert reason.split("；最近一次错误：", 1)[1] in logged, (reason, logged)
    views = gw.get("/api/devices").text + gw.get("/api/points").text + gw.get("/api/devices/meter").text
    assert TOKEN not in views
    assert device(gw, "meter")["endpoint"] == "http://127.0.0.1:1/v?******"


def test_overview_counts_the_records_forwarded_across_outlet_rebuilds(seeded, mosquitto):
    """Two points a cycle: the records the broker got, once the device is stopped and all is sent,
    are the overview's count (a batch is two records); a rebuilt outlet keeps the count."""
    broker = mosquitto()
    gw = seeded([SIM], [("sim", "p1"), ("sim", "p2")], env=DEV_ADMIN)
    h = bearer(mint(gw.key(), sub="root"))
    sub = Subscriber(broker.port, "plant/#")
    marker = '{"points": []}'

    def marked():
        subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(broker.port), "-t", "plant/ready", "-m", marker],
                       check=True, timeout=20)
        return any(topic == "plant/ready" for topic, _ in sub.snapshot())

    try:
        # Subscribed before the outlet sends its first record.
        wait_for(lambda: marked(), lambda ok: ok, what="the subscriber ready")
        r = requests.post(gw.url("/api/forwarders"), headers=h, timeout=30,
                          json={"name": "north", "target": f"mqtt://127.0.0.1:{broker.port}", "topic_prefix": "plant",
                                "encoding": "json"})
        assert r.status_code == 201, r.text
        # Averaged since the start: above 0 once enough records went out, never "0" for good.
        overview = wait_for(lambda: gw.get("/api/overview").json(), lambda o: float(o["forwardRatePerSec"]) > 0,
                            what="a forward rate")
        assert overview["port"] == str(gw.port)

        def settled():
            """(records the broker got, the overview's count) once they agree."""
            # A batch a rebuilt outlet sends again counts once at the broker.
            received = sum(len(json.loads(doc)["points"]) for doc in {payload for _, payload in sub.snapshot()})
            return received, int(gw.get("/api/overview").json()["totalForwardedRecords"])

        for step in ("rebuilt", "stopped"):
            if step == "rebuilt":
                before = int(gw.get("/api/overview").json()["totalForwardedRecords"])
                r = requests.put(gw.url("/api/forwarders/north"), headers=h, timeout=30, json={"topic_prefix": "plant/"})
                assert r.status_code == 200, r.text
                after = wait_for(settled, lambda got: got[1] > before, what="records after the rebuild")
                assert after[1] >= before + 2, (before, after)
                continue
            r = requests.put(gw.url("/api/devices/sim"), json={"enabled": False}, headers=h, timeout=30)
            assert r.status_code == 200, r.text
            received, counted = wait_for(settled, lambda got: got[0] == got[1] > 0, what="every record at the broker")
            assert counted % 2 == 0, counted
    finally:
        sub.close()


def test_a_masked_secret_sent_back_keeps_its_value(seeded):
    gw = seeded([IDLE], env=DEV_ADMIN)
    token = mint(gw.key(), sub="root")
    body = {"custom": {**device(gw, "idle")["custom"], "host": "plc-2"}}
    r = requests.put(gw.url("/api/devices/idle"), json=body, headers=bearer(token), timeout=30)
    assert r.status_code == 200, r.text
    db = sqlite3.connect(gw.data / "brenvo.db")
    stored = json.loads(db.execute("SELECT custom_json FROM devices WHERE device_id = 'idle'").fetchone()[0])
    db.close()
    assert stored == {**IDLE[5], "host": "plc-2"}
    assert device(gw, "idle")["custom"] == {"api_token": "******", "header": "******", "host": "plc-2",
                                            "password": "******"}


def beat(gw, dev, token, body=None, data=None):
    return requests.post(gw.url(f"/api/devices/{dev}/heartbeat"), json=body, data=data,
                         headers=bearer(token) if token else {}, timeout=30)


def hb_error(status, code, error, message):
    return status, {"code": code, "error": error, "message": message}


def test_heartbeat_route_and_store(seeded, tmp_path):
    gw = seeded([IDLE], env=DEV_ADMIN)
    key = gw.key()
    viewer = mint(key, sub="root", role="viewer", perms=["device.view"])
    r = beat(gw, "idle", None)
    assert (r.status_code, r.json()) == (401, {"error": "unauthorized", "message": "missing Authorization: Bearer token"})
    r = beat(gw, "idle", mint(key, sub="root", role="ops", perms=[p for p in ALL_PERMS if p != "device.view"]), data=b"x" * 5000)
    assert (r.status_code, r.json()) == (403, {"error": "forbidden", "message": 'role "ops" is not granted "device.view"'})

    now = int(time.time() * 1000)
    bad = "field `t` must be a decimal epoch-millisecond STRING (bignum red line)"
    cases = [
        ({"t": 123}, hb_error(400, 400, "bad_request", bad)),
        ({"t": "12a"}, hb_error(400, 400, "bad_request", bad + ', got "12a"')),
        ({"t": "123"}, hb_error(400, 400, "bad_request",
                                "field `t` is not a plausible epoch-millisecond timestamp; got 123")),
        ({"t": "1420070399999"}, hb_error(400, 400, "bad_request",
                                          "field `t` is not a plausible epoch-millisecond timestamp; got 1420070399999")),
    ]
    for body, want in cases:
        r = beat(gw, "idle", viewer, body)
        assert (r.status_code, r.json()) == want, body
    future = now + 3_600_000
    r = beat(gw, "idle", viewer, {"t": str(future)})
    assert r.status_code == 400 and r.json()["message"].startswith(
        f"field `t` is in the future beyond allowed skew; got {future} (now≈")
    r = beat(gw, "idle", viewer, data=b" " * 4097)
    assert (r.status_code, r.json()) == hb_error(400, 400, "bad_request",
                                                 "request body unreadable or too large: length limit exceeded")
    assert beat(gw, "idle", viewer, data=b" " * 4096).status_code == 200
    r = beat(gw, "nope", viewer, {})
    assert (r.status_code, r.json()) == hb_error(404, 8000, "device_not_found",
                                                 'device "nope" is not registered and owns no point; heartbeat rejected')

    newest = int(time.time() * 1000)
    first = beat(gw, "idle", viewer, {"t": str(newest)})
    older = beat(gw, "idle", viewer, {"t": str(newest - 100)})
    assert first.json() == {"beat_status": "online", "beat_window_ms": "60000", "id": "idle",
                            "last_beat_at": str(newest)}
    assert older.json()["last_beat_at"] == str(newest - 100)
    stale = beat(gw, "idle", viewer, {"t": "1500000000000"})
    assert stale.json()["beat_status"] == "online"  # the stored newest beat decides

    # The store lives beside the other stores, never in the working directory.
    assert not (tmp_path / "device_heartbeat.db").exists()
    db = sqlite3.connect(gw.data / "device_heartbeat.db")
    try:
        assert db.execute("SELECT device_id, beat_at_ms FROM device_beat").fetchall() == [("idle", newest)]
        assert db.execute("PRAGMA journal_mode").fetchone() == ("delete",)
    finally:
        db.close()


def test_console_files(seeded, tmp_path):
    web = tmp_path / "web"
    (web / "assets" / "sub").mkdir(parents=True)
    (web / "index.html").write_text("<html>console</html>")
    (web / "assets" / "app.js").write_text("console.log(1)")
    (tmp_path / "secret.txt").write_text("secret")
    os.symlink(tmp_path / "secret.txt", web / "assets" / "leak.txt")
    gw = seeded(env={"BRENVO_WEB_DIST": str(web)})

    index = gw.get("/")
    assert (index.status_code, index.text, index.headers["content-type"]) == (
        200, "<html>console</html>", "text/html; charset=utf-8")
    js = gw.get("/assets/app.js")
    assert (js.status_code, js.headers["content-type"]) == (200, "application/javascript; charset=utf-8")
    for path, status, body in [
        ("/assets/..%2Findex.html", 403, {"error": 'rejected path "assets/../index.html"'}),
        ("/assets/leak.txt", 403, {"error": "path escapes web root: assets/leak.txt"}),
        ("/assets/sub", 404, {"error": "no such file: assets/sub"}),
        ("/assets/missing.css", 404, {"error": "no such file: assets/missing.css"}),
    ]:
        r = gw.get(path)
        assert (r.status_code, r.json()) == (status, body), path
