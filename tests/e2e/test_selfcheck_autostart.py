"""The self-check and autostart through the real binary: the report's five checks with the probe
file that never stays behind; the Run-key value switched through a stand-in registry tool `reg`
first on the daemon's PATH, its arguments, replies, audit records and failures."""

import json
import os
import sys
from pathlib import Path

import requests

from conftest import free_port
from test_mgmt_auth import ALL_PERMS, DEV_ADMIN, Gateway, audit_rows, bearer, mint, wait_serving
from test_views import seeded, wait_for  # noqa: F401 (seeded is a fixture)

NAMES = ["config_writable", "scheduler", "alarm_engine", "audit_logger", "clock"]
RUN_KEY = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"
HINT = "Windows 自启由 HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run 的 brenvo 值决定（当前用户登录时拉起）。"

# The registry tool as far as the gateway relies on it: the Run-key values kept in a JSON file
# beside the script, every argument vector logged, exit 0 on success and 1 for a value that is
# absent or a syntax it does not know; a file "exit-code" forces another code.
FAKE_REG = r'''#!%s
import json, os, sys
here = os.path.dirname(os.path.abspath(__file__))
store, calls = os.path.join(here, "run-key.json"), os.path.join(here, "calls.log")
with open(calls, "a") as f:
    f.write(json.dumps(sys.argv[1:]) + "\n")
forced = os.path.join(here, "exit-code")
if os.path.exists(forced):
    sys.exit(int(open(forced).read()))
values = json.load(open(store)) if os.path.exists(store) else {}
args = sys.argv[1:]
KEY = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"
def missing():
    print("ERROR: The system was unable to find the specified registry key or value.", file=sys.stderr)
    sys.exit(1)
def done():
    json.dump(values, open(store, "w"))
    print("The operation completed successfully.\r\n", end="")
    sys.exit(0)
if len(args) == 4 and args[0] == "query" and args[1] == KEY and args[2] == "/v":
    if args[3] not in values:
        missing()
    print("\r\nHKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\r\n"
          "    %%s    REG_SZ    %%s\r\n\r\n" %% (args[3], values[args[3]]), end="")
    sys.exit(0)
if len(args) == 9 and args[0] == "add" and args[1] == KEY and args[2] == "/v" and args[4:7] == ["/t", "REG_SZ", "/d"] and args[8] == "/f":
    values[args[3]] = args[7]
    done()
if len(args) == 5 and args[0] == "delete" and args[1] == KEY and args[2] == "/v" and args[4] == "/f":
    if values.pop(args[3], None) is None:
        missing()
    done()
print("ERROR: Invalid syntax.", file=sys.stderr)
sys.exit(1)
''' % sys.executable


# What a start of the sanitizer build may take on a loaded machine: with six busy loops on its two
# cores and the rest of the machine at load 30, up to 32 s before "daemon running" (this file's
# daemons also hash the development administrator's password, 19 MiB of Argon2id, as they start).
START_S = 60


def start(run_daemon, tmp_path, config_path, env=None):
    port = free_port()
    d = run_daemon("--bind", f"127.0.0.1:{port}", "--config", str(config_path), with_bind=False,
                   env={**DEV_ADMIN, **(env or {})})
    d.wait_for("bootstrap: daemon running", timeout=START_S)
    wait_serving(port)
    return Gateway(d, port, tmp_path / "data")


def token(gw, perms, role="system"):
    return bearer(mint(gw.key(), sub="root", role=role, perms=list(perms)))


def test_report_of_a_running_gateway(seeded):
    # Three simulated points on two devices; no configuration path is given, so the configuration
    # file, and with it the probe, lies in the data directory.
    devices = [(d, d, "modbus-tcp", "127.0.0.1:1", 1000, {}) for d in ("d1", "d2")]
    gw = seeded(devices, [("d1", "p1"), ("d1", "p2"), ("d2", "p1")], env=DEV_ADMIN)
    report = lambda: gw.get("/api/diagnostics/selfcheck", headers=token(gw, ["ops.logs_read"]))
    # The simulated points deliver samples; the group counters show them.
    r = wait_for(report, lambda r: r.status_code != 200 or any(
        g["samples"] > 0 for g in r.json()["checks"][1]["detail"]["groups"]), what="samples in the report")
    assert r.status_code == 200, r.text
    assert r.headers["content-type"] == "application/json"
    body = r.json()
    assert list(body) == ["checked_at", "checks", "ok"] and body["checked_at"].isdigit()
    assert [c["name"] for c in body["checks"]] == NAMES
    checks = {c["name"]: c for c in body["checks"]}
    assert checks["config_writable"] == {"detail": {"config_path_bound": True, "probe": True},
                                         "name": "config_writable", "ok": True}
    scheduler = checks["scheduler"]["detail"]
    assert (scheduler["configured_group_count"], scheduler["running"]) == (2, True)
    assert scheduler["detail"] == "采集调度运行正常"
    assert scheduler["groups"], scheduler
    for g in scheduler["groups"]:
        assert list(g) == ["errors", "group", "samples"] and isinstance(g["group"], str)
        assert isinstance(g["errors"], int) and isinstance(g["samples"], int)
    assert checks["alarm_engine"] == {"detail": {"records": 0, "rules": 0}, "name": "alarm_engine", "ok": True}
    assert checks["audit_logger"] == {"detail": {"mounted": True}, "name": "audit_logger", "ok": True}
    assert checks["clock"]["ok"] is True and checks["clock"]["detail"]["now_ms"].isdigit()
    assert body["ok"] is True
    assert not [n for n in os.listdir(gw.data) if n.startswith(".selfcheck-probe-")]

    # ops.logs_read is needed, a refusal leaves no audit record, and a token is required.
    before = audit_rows(gw.data)
    denied = gw.get("/api/diagnostics/selfcheck", headers=token(gw, [p for p in ALL_PERMS if p != "ops.logs_read"], "ops"))
    assert (denied.status_code, denied.json()) == (
        403, {"error": "forbidden", "message": 'role "ops" is not granted "ops.logs_read"'})
    assert gw.get("/api/diagnostics/selfcheck").status_code == 401
    assert audit_rows(gw.data) == before


def test_configuration_folder_that_cannot_be_written_fails_the_report(run_daemon, tmp_path):
    # The configuration file's folder is not there: the probe cannot be written, and nothing is made.
    gw = start(run_daemon, tmp_path, tmp_path / "gone" / "gw.toml")
    body = gw.get("/api/diagnostics/selfcheck", headers=token(gw, ["ops.logs_read"])).json()
    assert body["checks"][0] == {"detail": {"config_path_bound": True, "probe": False},
                                 "name": "config_writable", "ok": False}
    assert body["ok"] is False
    assert [c["ok"] for c in body["checks"][1:]] == [True, True, True, True]
    assert body["checks"][1]["detail"]["detail"] == "未配置采集点位（无需采集）"
    assert not (tmp_path / "gone").exists()


def fake_reg(tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    reg = bin_dir / "reg"
    reg.write_text(FAKE_REG)
    reg.chmod(0o755)
    return bin_dir


def calls(bin_dir):
    log = bin_dir / "calls.log"
    return [json.loads(line) for line in log.read_text().splitlines()] if log.exists() else []


def put(gw, h, body=None, raw=None):
    kw = {"data": raw} if raw is not None else {"json": body}
    return requests.put(gw.url("/api/service/autostart"), headers=h, timeout=30, **kw)


def test_autostart_switched_through_the_registry_tool(run_daemon, tmp_path):
    bin_dir = fake_reg(tmp_path)
    shell = tmp_path / "shell app" / "brenvo-shell.exe"
    shell.parent.mkdir()
    shell.write_text("")
    gw = start(run_daemon, tmp_path, tmp_path / "gw.toml",
               env={"PATH": f"{bin_dir}:{os.environ.get('PATH', '/usr/bin:/bin')}",
                    "BRENVO_SHELL_EXE": str(shell), "BRENVO_SERVICE_MODE": "1"})
    read_h, write_h = token(gw, ["ops.logs_read"]), token(gw, ["ops.collectors"])

    r = gw.get("/api/service/autostart", headers=read_h)
    assert r.status_code == 200, r.text
    assert r.json() == {
        "autostart_guaranteed": {"hint": HINT, "provenance": "detected", "value": ""},
        "command": None, "form": "windows-service", "managed_by": "registry-run", "query_error": None,
        "registered": False, "source": "registry-hkcu-run", "supported": True, "target": str(shell),
        "target_kind": "shell", "write_reason": None, "write_supported": True}
    assert calls(bin_dir) == [["query", RUN_KEY, "/v", "brenvo"]]

    quoted = f'"{shell}"'
    on = put(gw, write_h, {"enable": True, "reason": "commissioning"})
    assert on.status_code == 200, on.text
    body = on.json()
    assert (body["accepted"], body["registered"], body["command"], body["query_error"]) == (True, True, quoted, None)
    assert body["autostart_guaranteed"]["value"] == quoted
    assert (body["target"], body["target_kind"], body["write_supported"]) == (str(shell), "shell", True)
    assert calls(bin_dir)[1] == ["add", RUN_KEY, "/v", "brenvo", "/t", "REG_SZ", "/d", quoted, "/f"]
    assert gw.get("/api/service/autostart", headers=read_h).json()["command"] == quoted

    off = put(gw, write_h, {"enable": False})
    assert (off.status_code, off.json()["registered"], off.json()["command"]) == (200, False, None)
    # Nothing registered any more: the tool answers 1, which is still "unregistered".
    again = put(gw, write_h, {"enable": False, "reason": 7})
    assert (again.status_code, again.json()["accepted"]) == (200, True)
    assert calls(bin_dir)[-2] == ["delete", RUN_KEY, "/v", "brenvo", "/f"]
    assert [r[1:] for r in audit_rows(gw.data) if "autostart_write" in r[3]] == [
        ("config_change", "accepted", "autostart_write: autostart registered (reason: commissioning)"),
        ("config_change", "accepted", "autostart_write: autostart unregistered (reason: <unspecified>)"),
        ("config_change", "accepted", "autostart_write: autostart unregistered (reason: <unspecified>)"),
    ]

    # Refused bodies: one audit record each, the tool never run.
    ran = len(calls(bin_dir))
    for raw, message in [
        ('{"enable": "yes"}', '"enable" must be a boolean'),
        ("{}", 'missing required field "enable"'),
        ("[true]", "body must be a JSON object"),
        ("5", "body must be a JSON object"),
        ("enable", "body must be a JSON object"),
    ]:
        refused = put(gw, write_h, raw=raw)
        assert (refused.status_code, refused.json()) == (400, {"error": "validation_failed", "message": message}), raw
    bad = [r for r in audit_rows(gw.data) if r[2] == "bad_request" and "autostart_write" in r[3]]
    assert len(bad) == 5
    assert len(calls(bin_dir)) == ran

    # Permissions: the read refusal leaves no record, the write refusal one "denied".
    before = len(audit_rows(gw.data))
    r = gw.get("/api/service/autostart", headers=token(gw, [p for p in ALL_PERMS if p != "ops.logs_read"], "ops"))
    assert (r.status_code, r.json()["message"]) == (403, 'role "ops" is not granted "ops.logs_read"')
    assert len(audit_rows(gw.data)) == before
    r = put(gw, token(gw, [p for p in ALL_PERMS if p != "ops.collectors"], "ops"), {"enable": True})
    assert (r.status_code, r.json()["message"]) == (403, 'role "ops" is not granted "ops.collectors"')
    assert audit_rows(gw.data)[-1][1:] == (
        "authz_failed", "denied", 'autostart_write: Forbidden: role "ops" is not granted "ops.collectors"')
    assert len(calls(bin_dir)) == ran

    # A tool that fails: the read reports it, the write answers 500 and records the failure.
    (bin_dir / "exit-code").write_text("5")
    r = gw.get("/api/service/autostart", headers=read_h).json()
    assert (r["registered"], r["command"], r["query_error"]) == (None, None, "reg query exited Some(5)")
    failed = put(gw, write_h, {"enable": True})
    assert (failed.status_code, failed.json()) == (
        500, {"error": "autostart_write_failed", "message": "reg exited Some(5) (enable=true)"})
    assert audit_rows(gw.data)[-1][1:] == ("authz_failed", "failed", "autostart_write: reg exited Some(5) (enable=true)")


def test_autostart_without_the_tool_is_the_service_managers(run_daemon, tmp_path):
    # No reg on the PATH (as on any Linux host): start-up belongs to the service manager, and both
    # routes say so instead of failing on a tool that is not there.
    gw = start(run_daemon, tmp_path, tmp_path / "gw.toml", env={"PATH": str(tmp_path / "empty")})
    unsupported = {"error": "not_implemented",
                   "message": "autostart is not managed by the gateway on this platform: the service manager starts it "
                              "at boot (enable the gateway's service there); the registry tool reg is not on PATH"}
    r = gw.get("/api/service/autostart", headers=token(gw, ["ops.logs_read"]))
    assert (r.status_code, r.json()) == (501, unsupported)
    before = audit_rows(gw.data)
    r = put(gw, token(gw, ["ops.collectors"]), {"enable": True})
    assert (r.status_code, r.json()) == (501, unsupported)
    assert audit_rows(gw.data) == before
    # The permissions are still tested first.
    assert gw.get("/api/service/autostart", headers=token(gw, ["device.view"])).status_code == 403
    assert put(gw, token(gw, ["device.view"]), {"enable": True}).status_code == 403


def test_autostart_target_that_would_carry_arguments_is_not_registered(run_daemon, tmp_path):
    bin_dir = fake_reg(tmp_path)
    # A quote in the path would close the registered quoting and start arguments of its own.
    shell = tmp_path / 'app" --evil "x.exe'
    shell.write_text("")
    gw = start(run_daemon, tmp_path, tmp_path / "gw.toml",
               env={"PATH": f"{bin_dir}:{os.environ.get('PATH', '/usr/bin:/bin')}", "BRENVO_SHELL_EXE": str(shell)})
    r = put(gw, token(gw, ["ops.collectors"]), {"enable": True})
    assert (r.status_code, r.json()["error"]) == (500, "autostart_write_failed")
    assert r.json()["message"].startswith("autostart target cannot be registered: ")
    assert not [c for c in calls(bin_dir) if c[0] == "add"]
    assert not (bin_dir / "run-key.json").exists()
