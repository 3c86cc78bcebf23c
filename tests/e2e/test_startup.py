"""Start-up and supervision of the real binary: command line, preflight, a normal start and stop,
the management listener and the bind-address precedence, and the stores the start-up opens."""

import json
import signal
import socket
import sqlite3
import time
from pathlib import Path

import pytest

from conftest import free_port, log_records

PREFIX = "[brenvo-daemon] "
USAGE = "（支持 --config <path> / --bind <addr> / --preflight / --foreground）"


def console(lines):
    return [line for line in lines if line.startswith(PREFIX)]


def bootstrap_messages(daemon):
    return [r["message"] for r in log_records(daemon) if r["target"] == "daemon::bootstrap"]


def record(daemon, message):
    found = [r for r in log_records(daemon) if r["message"] == message]
    assert len(found) == 1, (message, [r["message"] for r in log_records(daemon)])
    return found[0]


def connectable(port):
    with socket.create_connection(("127.0.0.1", port), timeout=5):
        return True


JSON_LOGS = {"BRENVO_LOG_JSON": "1"}


@pytest.mark.parametrize(
    "args, error",
    [
        (["--bind"], "--bind 需要一个地址参数"),
        (["--config"], "--config 需要一个路径参数"),
        (["-v"], "未知参数 -v" + USAGE),
        (["--BIND", "127.0.0.1:1"], "未知参数 --BIND" + USAGE),
        (["--preflight", "--nope", "--config"], "未知参数 --nope" + USAGE),
    ],
)
def test_command_line_errors_exit_1_with_their_line(run_daemon, tmp_path, args, error):
    d = run_daemon(*args)
    assert d.wait(timeout=30) == 1
    assert console(d.stderr) == [PREFIX + "参数错误: " + error]
    assert not (tmp_path / "data").exists()  # nothing was started


def test_bind_value_is_taken_verbatim_even_when_it_looks_like_a_flag(run_daemon):
    d = run_daemon("--bind", "--preflight")
    assert d.wait(timeout=30) == 1
    lines = console(d.stderr)
    assert not any("preflight" in line for line in console(d.stdout))
    assert lines[-1] == PREFIX + "管理面绑定 --preflight 失败: invalid socket address"


def test_preflight_passes_without_leaving_probe_files(run_daemon, tmp_path):
    data = tmp_path / "data"
    port = free_port()
    d = run_daemon("--preflight", port=port)
    assert d.wait(timeout=30) == 0
    db = data / "brenvo.db"
    assert console(d.stdout) == [
        PREFIX + "preflight 启动前置校验开始 ...",
        PREFIX + f"1/3 配置解析 ({db}) ...",
        PREFIX + "    成 —— 0 点位 / 0 北向出口",
        PREFIX + "2/3 运行形态 ...",
        console(d.stdout)[4],
        PREFIX + "3/3 持久卷 ...",
        PREFIX + f"    持久卷根: {data}",
        PREFIX + "    根目录可写探针: 成",
        PREFIX + f"    子目录 {data / 'config'}: 已创建",
        PREFIX + f"    子目录 {data / 'config'}: 可写",
        PREFIX + f"    子目录 {data / 'logs'}: 已创建",
        PREFIX + f"    子目录 {data / 'logs'}: 可写",
        PREFIX + f"    队列库 {data / 'queue.db'}: 依赖卷可写（首次写入时创建）",
        PREFIX + "preflight 全部检查通过",
    ]
    assert console(d.stdout)[4].startswith(PREFIX + "    形态=linux-")
    assert console(d.stderr) == [PREFIX + "preflight 通过（仅校验模式，未进入服务），退出 0"]
    assert not list(data.rglob(".preflight-write-probe-*"))
    assert not (data / "queue.db").exists()
    # No listener was ever opened.
    with socket.socket() as s:
        s.bind(("127.0.0.1", port))


@pytest.mark.parametrize("foreground", [False, True])
def test_preflight_fails_on_a_data_dir_that_is_a_file(run_daemon, tmp_path, foreground):
    data = tmp_path / "data-file"
    data.write_text("not a directory")
    args = ["--preflight"] + (["--foreground"] if foreground else [])
    d = run_daemon(*args, data_dir=data)
    assert d.wait(timeout=30) == 2
    out = console(d.stdout)
    assert any(line.startswith(PREFIX + "    败 —— 配置加载失败 (") for line in out)
    summary = out[out.index(PREFIX + "preflight 检查未通过（2 项失败）："):]
    assert summary[1].startswith(PREFIX + f"  失败 1: 配置加载失败 ({data / 'brenvo.db'}): ")
    assert summary[1].endswith("。请确认数据库文件可访问且未损坏。")
    assert summary[2] == PREFIX + (
        f"  失败 2: 持久卷根 {data} 不存在或不是目录。请先执行 install.sh（创建并挂载宿主持久卷，陷阱 2）。"
    )
    assert summary[3] == PREFIX + "拒绝启动；请按上方提示修复。"
    expected_err = [PREFIX + "--foreground 已声明（进程本就前台运行，语义 no-op）"] if foreground else []
    assert console(d.stderr) == expected_err  # the service never started


def test_preflight_with_foreground_goes_on_into_service(run_daemon):
    port = free_port()
    d = run_daemon("--preflight", "--foreground", port=port, env=JSON_LOGS)
    d.wait_for("bootstrap: daemon running")
    assert console(d.stderr)[:3] == [
        PREFIX + "--foreground 已声明（进程本就前台运行，语义 no-op）",
        PREFIX + "preflight 通过 —— 进入前台服务",
        PREFIX + "配置已加载 (config.toml): 0 点位 / 0 北向出口",
    ]
    assert d.stop(signal.SIGINT) == 0


STARTUP = [
    "bootstrap: daemon starting",
    None,  # the audit log mount, with its path
    "bootstrap: [gateway.ota] not ready; OTA runtime not wired",
    "bootstrap: ota boot check not configured (no-op hook)",
    "bootstrap: telemetry history store opened (retention = gateway.cache.retention_days)",
    "bootstrap: poll handler wired but config has no device group yet; scheduler starts on demand"
    " as soon as a device with points appears",
    "bootstrap: north runtime started",
    "bootstrap: north_starter hook not configured (optional extension point)",
    "bootstrap: daemon running",
]

SHUTDOWN = [
    "bootstrap: ctrl-c received",
    "bootstrap: graceful shutdown started",
    "bootstrap: shutdown step 1/3 scheduler stopped",
    "bootstrap: north outlets retired into the offline queue",
    "bootstrap: offline queue empty at shutdown (nothing to flush)",
    "bootstrap: shutdown step 2/3 offline queue flushed",
    "bootstrap: north runtime driver tasks aborted",
    "bootstrap: shutdown step 3/3 northbound stopped",
    "bootstrap: graceful shutdown completed",
    "bootstrap: daemon stopped",
]


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_normal_start_on_an_empty_data_dir_and_graceful_stop(run_daemon, tmp_path, sig):
    data = tmp_path / "data"
    port = free_port()
    d = run_daemon(port=port, env=JSON_LOGS)
    d.wait_for("bootstrap: daemon running")
    assert console(d.stderr) == [
        PREFIX + "配置已加载 (config.toml): 0 点位 / 0 北向出口",
        PREFIX + f"管理面已监听 http://127.0.0.1:{port}",
    ]
    for name in ["brenvo.db", "telemetry.db", "telemetry.key"]:
        assert (data / name).is_file(), name
    # The listener is open; connections wait in its backlog until the management server serves.
    assert connectable(port)

    assert d.stop(sig) == 0
    messages = bootstrap_messages(d)
    mount = f"bootstrap: audit logger mounted ({data / 'brenvo.db'}; ikm=salt-only degraded)"
    assert messages == [m or mount for m in STARTUP] + SHUTDOWN
    assert console(d.stderr)[-1] == PREFIX + "已优雅停机"


def test_one_daemon_per_data_directory_and_the_lock_goes_with_a_killed_one(run_daemon, tmp_path):
    data = tmp_path / "data"
    first = run_daemon(env=JSON_LOGS)
    first.wait_for("bootstrap: daemon running")
    held = (f"data directory {data} is in use by another daemon (pid {first.proc.pid}); "
            "only one daemon may run per data directory")
    # A second start, as a service or after a preflight, refuses before it opens anything.
    for args in [(), ("--preflight", "--foreground")]:
        second = run_daemon(*args, env=JSON_LOGS)
        assert second.wait(timeout=30) == 1, args
        assert console(second.stderr)[-1] == PREFIX + held, args
        assert not any("配置已加载" in line for line in second.stderr), args
        assert not log_records(second), args
    # A preflight that only checks reads the configuration beside it, writing nothing.
    check = run_daemon("--preflight")
    assert check.wait(timeout=30) == 0
    assert PREFIX + f"    数据目录由运行中的守护进程持有（pid {first.proc.pid}）：只读检查" in console(check.stdout)
    assert PREFIX + "    成 —— 0 点位 / 0 北向出口" in console(check.stdout)

    # A crash never leaves the directory held.
    first.proc.kill()
    first.wait()
    again = run_daemon(env=JSON_LOGS)
    again.wait_for("bootstrap: daemon running")
    assert again.stop() == 0


@pytest.mark.parametrize("bind", ["127.0.0.1:99999", "127.0.0.1:65536", "127.0.0.1:http"])
def test_a_port_that_is_no_decimal_up_to_65535_gives_exit_1(run_daemon, bind):
    d = run_daemon("--bind", bind)
    assert d.wait(timeout=30) == 1
    assert console(d.stderr)[-1] == PREFIX + f"管理面绑定 {bind} 失败: invalid socket address"
    assert not any("管理面已监听" in line for line in d.stderr)


def test_a_port_in_use_gives_exit_1(run_daemon):
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        port = busy.getsockname()[1]
        d = run_daemon(port=port)
        assert d.wait(timeout=30) == 1
    assert console(d.stderr)[-1] == PREFIX + f"管理面绑定 127.0.0.1:{port} 失败: Address already in use"


@pytest.mark.parametrize(
    "case",
    ["cli-over-everything", "mgmt-over-http", "http-with-port", "http-with-its-own-port"],
)
def test_bind_address_precedence(run_daemon, case):
    port, other = free_port(), free_port()
    args, env = [], {}
    if case == "cli-over-everything":
        args = ["--bind", f"127.0.0.1:{port}"]
        env = {"BRENVO_MGMT_BIND": f"127.0.0.1:{other}", "BRENVO_HTTP_BIND": "127.0.0.1"}
    elif case == "mgmt-over-http":
        env = {"BRENVO_MGMT_BIND": f" 127.0.0.1:{port} ", "BRENVO_HTTP_BIND": f"127.0.0.1:{other}"}
    elif case == "http-with-port":
        env = {"BRENVO_MGMT_BIND": "  ", "BRENVO_HTTP_BIND": " 127.0.0.1 ", "BRENVO_HTTP_PORT": f" {port} "}
    else:
        env = {"BRENVO_HTTP_BIND": f"127.0.0.1:{port}", "BRENVO_HTTP_PORT": str(other)}
    d = run_daemon(*args, env=env, with_bind=False)
    d.wait_for("管理面已监听", stream="stderr")
    assert console(d.stderr)[-1] == PREFIX + f"管理面已监听 http://127.0.0.1:{port}"
    assert connectable(port)
    assert d.stop() == 0


def test_every_store_uses_the_database_the_configuration_came_from(run_daemon, tmp_path):
    data, elsewhere = tmp_path / "data", tmp_path / "elsewhere"
    first = run_daemon()
    first.wait_for("bootstrap: daemon running")
    assert first.stop() == 0

    # A stored data_dir naming another directory, one outlet, and a legacy queue file to import.
    db = sqlite3.connect(data / "brenvo.db")
    gateway = json.loads(db.execute("SELECT data FROM config WHERE section='gateway'").fetchone()[0])
    gateway["data_dir"] = str(elsewhere)
    db.execute("UPDATE config SET data=? WHERE section='gateway'", (json.dumps(gateway),))
    outlets = [{"name": "north-1", "broker": "mqtt://127.0.0.1:1"}]
    db.execute("UPDATE config SET data=? WHERE section='outlets'", (json.dumps(outlets),))
    db.commit()
    db.close()
    legacy = sqlite3.connect(data / "queue.db")
    legacy.executescript(
        "CREATE TABLE queue (seq INTEGER PRIMARY KEY, gateway_id TEXT NOT NULL, payload BLOB NOT NULL,"
        " enqueued_ns INTEGER NOT NULL);"
        "CREATE TABLE queue_meta (k TEXT PRIMARY KEY, v TEXT NOT NULL);"
        "INSERT INTO queue_meta VALUES ('last_seq', '8');"
    )
    now = time.time_ns()  # recent rows: retention keeps them
    legacy.executemany("INSERT INTO queue VALUES (?, 'gw-old', ?, ?)", [(7, b"\x01", now), (8, b"\x02", now)])
    legacy.commit()
    legacy.close()

    d = run_daemon(env=JSON_LOGS)
    d.wait_for("bootstrap: daemon running")
    assert console(d.stderr)[0] == PREFIX + "配置已加载 (config.toml): 0 点位 / 1 北向出口"
    opened = record(d, "bootstrap: offline queue opened for the north runtime (send-queue spill + replay)")
    assert opened["fields"]["db_path"] == str(data / "brenvo.db")
    assert opened["fields"]["outlets"] == 1
    migrated = record(d, "bootstrap: legacy databases migrated to brenvo.db")
    assert migrated["fields"]["tables"] == "queue.db:queue, queue.db:queue_meta"
    assert record(d, "bootstrap: north runtime started")["fields"]["outlets"] == "north-1"
    messages = bootstrap_messages(d)
    # The import ran before the queue read its sequence numbers.
    assert messages.index("bootstrap: legacy databases migrated to brenvo.db") < messages.index(
        "bootstrap: offline queue opened for the north runtime (send-queue spill + replay)"
    )

    assert d.stop() == 0
    assert "bootstrap: offline queue empty at shutdown (nothing to flush)" in bootstrap_messages(d)
    assert (data / "queue.db.bak").exists()
    rows = sqlite3.connect(data / "brenvo.db").execute("SELECT seq FROM queue ORDER BY seq").fetchall()
    assert rows == [(7,), (8,)]
    assert not elsewhere.exists() or not any(Path(elsewhere).iterdir())


def test_configured_devices_are_polled_through_their_drivers(run_daemon, tmp_path):
    data = tmp_path / "data"
    first = run_daemon()
    first.wait_for("bootstrap: daemon running")
    assert first.stop() == 0

    closed = free_port()  # nothing listens here: both drivers' connects are refused
    db = sqlite3.connect(data / "brenvo.db")
    for device, protocol in [("plc-1", "modbus-tcp"), ("plc-2", "s7")]:
        endpoint = f"127.0.0.1:{closed}"
        db.execute(
            "INSERT INTO devices(device_id, name, enabled, protocol, endpoint, poll_interval_ms,"
            " custom_json) VALUES (?, ?, 1, ?, ?, 200, '{}')",
            (device, device, protocol, endpoint),
        )
        db.execute(
            "INSERT INTO points(device_id, point_id, protocol, address, endpoint, frequency_ms,"
            " data_type) VALUES (?, '40001', ?, '40001', ?, 200, 'uint16')",
            (device, protocol, endpoint),
        )
    db.commit()
    db.close()

    d = run_daemon(env=JSON_LOGS)
    d.wait_for("bootstrap: daemon running")
    assert console(d.stderr)[0] == PREFIX + "配置已加载 (config.toml): 2 点位 / 0 北向出口"
    modbus = d.wait_for("scheduler: group plc-1 poll failed")
    assert "modbus tcp connect" in modbus and "Connection refused" in modbus
    s7 = d.wait_for("scheduler: group plc-2 poll failed")
    assert f"s7 connect to 127.0.0.1:{closed}: Connection refused" in s7
    assert d.stop() == 0
    assert console(d.stderr)[-1] == PREFIX + "已优雅停机"
