"""Updates through the real binary: the check sees an offer of a Python update server, the apply
stages pending.bin with meta.json, a restart promotes or rolls back by the boot marker (a second
update too, whatever the configured version), a tampered package, a forged signature or an
unreadable meta.json is refused, and the apply reply names the reason."""

import json

import pytest
import requests

from conftest import free_port, records
from ota_peer import UpdateServer
from test_mgmt_auth import DEV_ADMIN, JSON_LOGS, Gateway, audit_rows, bearer, mint, wait_serving

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

NOT_READY = "系统更新尚未就绪：在线更新未启用，请重启网关或在配置中开启 OTA 后重试。"
STAGED_REASON = "新版本 6 已下载并通过验签，重启网关后由宿主安装器完成替换；本进程不做二进制替换，因此 applied 恒为 false。"


def not_newer(offered, installed):
    return (f"授权端最新版本（{offered}）不高于本机已装版本（{installed}），当前没有待安装的新版本；"
            f"如需下发升级，请在授权端将更新包版本号设为大于 {installed} 的值。")


@pytest.fixture
def server():
    s = UpdateServer()
    yield s
    s.close()


@pytest.fixture
def updates_gateway(run_daemon, tmp_path):
    def start(server=None, env=None):
        port = free_port()
        ota_env = {}
        if server is not None:
            ota_env = {"BRENVO_OTA_MANIFEST_URL": server.endpoint,
                       "BRENVO_OTA_SIGNING_KEY_B64": server.public_b64(),
                       "BRENVO_OTA_CURRENT_VERSION": "5"}
        d = run_daemon("--bind", f"127.0.0.1:{port}", env={**JSON_LOGS, **DEV_ADMIN, **ota_env, **(env or {})},
                       with_bind=False)
        d.wait_for("bootstrap: daemon running")
        wait_serving(port)
        return Gateway(d, port, tmp_path / "data")

    return start


def call(gw, method, path, body=None, perms=("ops.logs_read", "ops.collectors")):
    headers = bearer(mint(gw.key(), sub="root", perms=list(perms)))
    if method == "GET":
        return requests.get(gw.url(path), headers=headers, timeout=60)
    return requests.post(gw.url(path), headers=headers, timeout=60,
                         data=body if isinstance(body, (str, bytes)) else json.dumps(body))


def wait_marker_healthy(ota_dir, timeout=20.0):
    import time
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            if json.loads((ota_dir / "boot.json").read_text())["confirmed_healthy"] == "true":
                return
        except (OSError, ValueError, KeyError):
            pass
        time.sleep(0.05)
    pytest.fail("healthy boot marker never written")


def test_check_apply_and_promotion_after_restart(updates_gateway, server):
    package = b"MZ-new-gateway-build" * 100
    server.offer(6, package, download_url="pkg.exe")
    gw = updates_gateway(server)
    ota_dir = gw.data / "ota"
    wait_marker_healthy(ota_dir)
    wired = records(gw.daemon, "bootstrap: ota manager wired (persistent file store)")
    assert wired and wired[0]["fields"]["manifest_url"] == server.endpoint

    check = call(gw, "GET", "/api/updates/check")
    assert check.status_code == 200
    assert check.json() == {
        "available_version": "6", "check_supported": True, "current_version": "0.2.11",
        "ota_current_version": "5", "reason": "发现新版本 6（约 2 KB），点击「开始更新」后才会下载并安装。",
        "source": server.endpoint, "source_configured": True, "staging": False,
        "staging_size": None, "staging_version": None, "update_available": True,
    }
    assert "/ota/pkg.exe" not in server.requests  # the check never downloads
    assert not (ota_dir / "pending.bin").exists()

    for body in ["", "[]", {"force": True, "zeta": 1}]:
        refused = call(gw, "POST", "/api/updates/apply", body)
        assert refused.status_code == 400
    assert refused.json() == {"error": "validation_failed",
                              "message": 'unknown field "force"; allowed fields: reason | note | confirm'}

    applied = call(gw, "POST", "/api/updates/apply", {"reason": 5, "confirm": True})
    assert applied.status_code == 200
    assert applied.json() == {"accepted": True, "applied": False, "current_version": "0.2.11",
                              "reason": STAGED_REASON, "source": server.endpoint,
                              "source_configured": True, "supported": True, "target_version": "6"}
    assert (ota_dir / "pending.bin").read_bytes() == package
    meta = json.loads((ota_dir / "meta.json").read_text())
    assert (meta["current_version"], meta["pending_version"]) == ("5", "6")
    staged = [r for r in audit_rows(gw.data) if r[3].startswith("update_apply: update 6 downloaded on demand")]
    assert [(r[1], r[2]) for r in staged] == [("config_change", "accepted")]
    assert [r[2] for r in audit_rows(gw.data) if r[3] == "update_apply: body must be a JSON object"] == ["bad_request"] * 2

    again = call(gw, "GET", "/api/updates/check").json()
    assert (again["update_available"], again["available_version"]) == (True, "6")
    assert again["reason"] == "新版本 6 已下载并通过验签，重启网关后由宿主安装器完成替换。"

    assert gw.daemon.stop() == 0
    gw2 = updates_gateway(server)
    promoted = records(gw2.daemon, "bootstrap: ota boot commit: pending firmware promoted")
    assert promoted and promoted[0]["fields"]["version"] == "6"
    assert (ota_dir / "current.bin").read_bytes() == package
    assert not (ota_dir / "pending.bin").exists()
    meta = json.loads((ota_dir / "meta.json").read_text())
    assert (meta["current_version"], meta["pending_version"]) == ("6", None)
    assert gw2.daemon.stop() == 0


def test_a_second_update_is_installed_at_the_next_start_and_refusals_say_why(updates_gateway, server):
    # The configuration keeps naming version 5 throughout, as it may after a promotion.
    gw = updates_gateway(server)
    ota_dir = gw.data / "ota"
    for version in (6, 7):
        package = f"build-{version}".encode() * 100
        server.offer(version, package)
        wait_marker_healthy(ota_dir)
        applied = call(gw, "POST", "/api/updates/apply", {}).json()
        assert (applied["accepted"], applied["target_version"]) == (True, str(version)), applied
        assert gw.daemon.stop() == 0
        gw = updates_gateway(server)
        promoted = records(gw.daemon, "bootstrap: ota boot commit: pending firmware promoted")
        assert [r["fields"]["version"] for r in promoted] == [str(version)], gw.daemon.output()
        assert (ota_dir / "current.bin").read_bytes() == package
        assert not (ota_dir / "pending.bin").exists()
        meta = json.loads((ota_dir / "meta.json").read_text())
        assert (meta["current_version"], meta["pending_version"]) == (str(version), None)

    # An offer of the installed version is refused with the reason, not a guess.
    refused = call(gw, "POST", "/api/updates/apply", {}).json()
    assert (refused["accepted"], refused["reason"]) == (False, not_newer(7, 7))

    # With meta.json unreadable at a start the installed version is unknown: an older signed
    # manifest is not taken for an update, and the reply says why.
    wait_marker_healthy(ota_dir)
    assert gw.daemon.stop() == 0
    (ota_dir / "meta.json").write_text('{"current_version":"7","pend')
    gw = updates_gateway(server)
    server.offer(6, b"build-6" * 100)
    check = call(gw, "GET", "/api/updates/check").json()
    assert check["update_available"] is False
    refused = call(gw, "POST", "/api/updates/apply", {}).json()
    assert refused["accepted"] is False
    assert refused["reason"].startswith("升级包下载或验签失败（StorageError: ota meta.json is unreadable ("), refused
    assert not (ota_dir / "pending.bin").exists()
    assert gw.daemon.stop() == 0


def test_unconfirmed_run_rolls_back_pending(updates_gateway, server, tmp_path):
    ota_dir = tmp_path / "data" / "ota"
    ota_dir.mkdir(parents=True)
    (ota_dir / "pending.bin").write_bytes(b"NEW")
    (ota_dir / "current.bin").write_bytes(b"OLD")
    (ota_dir / "meta.json").write_text('{"current_version":"5","pending_version":"6","updated_ts_ns":"1"}')
    (ota_dir / "boot.json").write_text('{"attempt_ts_ns":"1","confirmed_healthy":"false"}')
    gw = updates_gateway(server)
    rolled = records(gw.daemon, "bootstrap: [WARN] ota boot ROLLBACK: pending firmware was not confirmed "
                                "healthy within the grace period; pending slot cleared, previous version retained")
    assert rolled and rolled[0]["fields"]["version"] == "5"
    assert not (ota_dir / "pending.bin").exists()
    assert (ota_dir / "current.bin").read_bytes() == b"OLD"
    assert json.loads((ota_dir / "meta.json").read_text())["pending_version"] is None
    wait_marker_healthy(ota_dir)
    assert gw.daemon.stop() == 0


def test_tampered_package_and_forged_signature_are_refused(updates_gateway, server):
    package = b"genuine package"
    server.offer(6, package, download_url="/files/pkg.exe", served=b"tampered packag")
    gw = updates_gateway(server)
    ota_dir = gw.data / "ota"
    refused = call(gw, "POST", "/api/updates/apply", {})
    assert refused.status_code == 200
    reply = refused.json()
    assert reply == {"accepted": False, "applied": False, "current_version": "0.2.11",
                     "reason": reply["reason"], "source": server.endpoint, "source_configured": True,
                     "supported": True, "target_version": None}
    assert not (ota_dir / "pending.bin").exists()
    # The reply names the reason, as the audit record does.
    assert reply["reason"].startswith("升级包下载或验签失败（ProtocolError: ota download failed: ")
    assert "size/sha256 mismatch" in reply["reason"]
    failed = [r for r in audit_rows(gw.data) if r[2] == "failed"]
    assert [r[1] for r in failed] == ["config_change"]
    assert failed[0][3].startswith("update_apply: update download or check failed; nothing staged: "
                                   "ProtocolError: ota download failed: ")
    assert "size/sha256 mismatch" in failed[0][3]

    server.offer(6, package, sign_key=Ed25519PrivateKey.generate())
    check = call(gw, "GET", "/api/updates/check").json()
    assert check["update_available"] is False
    assert check["reason"] == (
        "在线检查失败（SecurityError: ota manifest signature verification failed: ed25519: signature "
        "verification failed），以下为上次检查结果：当前没有待安装的新版本。")
    assert call(gw, "POST", "/api/updates/apply", {}).json()["accepted"] is False
    assert not (ota_dir / "pending.bin").exists()
    assert not (ota_dir / "meta.json").exists()


def test_updates_off_are_reported_not_attempted(updates_gateway):
    gw = updates_gateway(env={"BRENVO_OTA_MANIFEST_URL": "http://127.0.0.1:1/m", "BRENVO_OTA_ENABLED": "false"})
    check = call(gw, "GET", "/api/updates/check").json()
    assert (check["check_supported"], check["source"], check["source_configured"], check["reason"]) == (
        False, "http://127.0.0.1:1/m", True, NOT_READY)
    applied = call(gw, "POST", "/api/updates/apply", {})
    assert applied.json()["supported"] is False
    rows = [r for r in audit_rows(gw.data) if r[2] == "not_implemented"]
    assert rows and "source: http://127.0.0.1:1/m" in rows[-1][3]
    denied = call(gw, "POST", "/api/updates/apply", {}, perms=("ops.logs_read",))
    assert denied.status_code == 403
    assert [r for r in audit_rows(gw.data) if r[2] == "denied"][-1][3].startswith("update_apply: Forbidden: ")


POLL_FAST = {"BRENVO_UPDATE_POLL_INTERVAL_MS": "300"}
POLL_STAGED = "ota: new version staged to pending slot (restart required to apply)"
POLL_SKIPPED = "ota: a pending version is already staged; skipping"


def test_poll_stages_by_itself_and_a_changed_package_is_not_promoted(updates_gateway, server):
    package = b"MZ-polled-build" * 50
    server.offer(6, package)
    gw = updates_gateway(server, env=POLL_FAST)
    ota_dir = gw.data / "ota"
    gate = records(gw.daemon, "ota: upgrade checks enabled")
    assert [(r["target"], r["fields"]["url"], r["fields"]["interval_secs"], r["fields"]["current_version"])
            for r in gate] == [("daemon::scheduler::ota_poll", server.endpoint, 3600, 5)]
    # No API call: the task fetches, checks and stages on its own, then skips the staged version.
    gw.daemon.wait_for(POLL_SKIPPED, timeout=60)
    staged = records(gw.daemon, POLL_STAGED)
    assert [r["fields"]["version"] for r in staged] == [6]
    assert records(gw.daemon, POLL_SKIPPED)[0]["fields"]["version"] == "6"
    assert len(records(gw.daemon, "ota: poller bound to manifest endpoint")) == 1
    assert (ota_dir / "pending.bin").read_bytes() == package
    meta = json.loads((ota_dir / "meta.json").read_text())
    assert (meta["current_version"], meta["pending_version"]) == ("5", "6")
    assert server.requests.count("/ota/manifest?platform=linux") == 1
    wait_marker_healthy(ota_dir)
    assert gw.daemon.stop() == 0

    # The package changes on disk before the next start: it is dropped, not promoted, and the same
    # version is not staged again in that run.
    (ota_dir / "pending.bin").write_bytes(b"MZ-something-else")
    (ota_dir / "current.bin").write_bytes(b"OLD")
    gw2 = updates_gateway(server, env=POLL_FAST)
    failed = records(gw2.daemon, "bootstrap: ota boot check failed; continuing without boot decision")
    assert failed and failed[0]["fields"]["error"].startswith(
        "SecurityError: ota commit: pending version 6 not promoted (SecurityError: ota commit: pending package sha256 ")
    assert (ota_dir / "current.bin").read_bytes() == b"OLD"
    assert not (ota_dir / "pending.bin").exists()
    gw2.daemon.wait_for("ota: no update available (authoritative empty state)", timeout=60)
    notice = records(gw2.daemon, "ota: no update available (authoritative empty state)")[0]["fields"]["reason"]
    assert notice.startswith("the latest version on offer (6) was rolled back at this start")
    assert not (ota_dir / "pending.bin").exists()
    assert json.loads((ota_dir / "meta.json").read_text())["pending_version"] is None
    assert gw2.daemon.stop() == 0

