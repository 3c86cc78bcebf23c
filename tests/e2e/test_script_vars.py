"""What a device's scripts keep in their variables goes with the configuration that made them,
through the real binary. A device whose pre script keeps the request's headers with its token is
made anew under its id, has its token taken off and its scripts changed, is moved, or is rolled back
to a backup with other scripts: its scripts then read null, and the token shows in no view, log
line, probe or request. The variables of devices that are gone are freed, and a device's own
variables last from poll to poll."""

import json

import pytest
import requests

from brokers import wait_until
from peers import CredentialListener
from test_mgmt_auth import audit_rows
from test_write_api import admin, call  # noqa: F401 (a fixture)

SECRET = "VW-TOKEN-6464"
URL = "http://127.0.0.1:{}/v"
# The administrator's device: its pre script keeps the request's headers, token and all, as a
# login script keeps its session.
KEEPING = {"auth": "bearer", "token": SECRET, "http_pre_script": "vars.set('auth', JSON.stringify(request.headers));"}
# Scripts written by someone who never had the token: they tell what the variables hold, in a
# request header to the device and in the reason the poll fails.
TELLING = {"http_pre_script": "request.headers['X-V'] = 'V=' + vars.get('auth');",
           "http_post_script": "throw new Error('V=' + vars.get('auth'));"}


def ok(r):
    assert r.status_code in (200, 201), r.text
    return r


def add(gw, h, at, custom):
    ok(call(gw, "POST", "/api/devices", h, {"id": "vs", "protocol": "http", "endpoint": URL.format(at.port),
                                            "custom": custom}))
    ok(call(gw, "POST", "/api/points", h, {"device_id": "vs", "point_id": "$.v", "protocol": "http"}))


def kept_with_its_token(gw, h, at):
    """The device made with its token at `at`, polled once its pre script has kept the headers."""
    add(gw, h, at, KEEPING)
    wait_until(lambda: SECRET.encode() in at.seen(), 60, "a poll with the token")


def made_again_under_its_id(gw, h, old, new):
    kept_with_its_token(gw, h, old)
    ok(call(gw, "DELETE", "/api/devices/vs?cascade=true", h, {}))
    add(gw, h, new, TELLING)
    return new


def token_taken_off_and_scripts_changed(gw, h, old, new):
    kept_with_its_token(gw, h, old)
    ok(call(gw, "PUT", "/api/devices/vs", h, {"custom": {"auth": "none", **TELLING}}))
    return old


def token_taken_off_then_endpoint_moved(gw, h, old, new):
    token_taken_off_and_scripts_changed(gw, h, old, new)
    ok(call(gw, "PUT", "/api/devices/vs", h, {"endpoint": URL.format(new.port)}))
    return new


def rolled_back_to_a_backup_with_other_scripts(gw, h, old, new):
    add(gw, h, new, TELLING)
    backup = ok(call(gw, "POST", "/api/settings/backups", h)).json()["backup"]
    # The administrator gives the token since, at his own server, with his scripts.
    ok(call(gw, "PUT", "/api/devices/vs", h, {"endpoint": URL.format(old.port), "custom": KEEPING}))
    wait_until(lambda: SECRET.encode() in old.seen(), 60, "a poll with the token")
    ok(call(gw, "POST", "/api/settings/rollback", h, {"backup": backup}))
    return new


def offline_reason(gw):
    # The device view, read with no token at all.
    return requests.get(gw.url("/api/devices/vs"), timeout=30).json().get("offline_reason") or ""


@pytest.mark.parametrize("change", [made_again_under_its_id, token_taken_off_and_scripts_changed,
                                    token_taken_off_then_endpoint_moved, rolled_back_to_a_backup_with_other_scripts])
def test_scripts_of_another_configuration_never_read_what_a_devices_scripts_kept(admin, change):  # noqa: F811
    old, new = CredentialListener(), CredentialListener()
    try:
        gw, h = admin()
        at = change(gw, h, old, new)
        # The change's own polls: the device's scripts run under the configuration it made.
        wait_until(lambda: "V=" in offline_reason(gw), 60, "a poll by the changed scripts")
        reason = offline_reason(gw)
        assert "V=null" in reason and SECRET not in reason, reason
        wait_until(lambda: b"X-V: " in at.seen(), 60, "a request by the changed pre script")
        told = [line.split(b"\r\n", 1)[0] for line in at.seen().split(b"X-V: ")[1:]]
        assert told and set(told) == {b"V=null"}, told
        probed = ok(call(gw, "POST", "/api/devices/test", h, {"device_id": "vs"})).json()
        assert probed["ok"] is False and "V=null" in probed["reason"], probed
        # Nor does any log line (the poll's WARN among them) or audit record hold the token.
        logs = [json.dumps(line) for line in gw.logs()]
        assert [line for line in logs if "V=null" in line], "the failed polls are logged"
        assert not [line[:300] for line in logs if SECRET in line]
        assert not [detail for *_, detail in audit_rows(gw.data) if SECRET in detail]
    finally:
        old.close()
        new.close()


def script_vars(gw):
    return gw.get("/api/metrics").json()["scripts"]


def test_the_variables_of_devices_gone_are_freed_and_a_devices_own_last(admin):  # noqa: F811
    at = CredentialListener()
    try:
        gw, h = admin()
        ids = [f"n{i}" for i in range(6)]
        counting = {"http_pre_script": "vars.set('n', (vars.get('n') || 0) + 1);"
                                       "vars.set('pad', new Array(200).join('x'));"
                                       "request.headers['X-N'] = request.url.split('/').pop() + '=' + vars.get('n');"}
        for device_id in ids:
            ok(call(gw, "POST", "/api/devices", h, {"id": device_id, "protocol": "http",
                                                    "endpoint": URL.format(at.port) + "/" + device_id,
                                                    "custom": counting}))
            ok(call(gw, "POST", "/api/points", h, {"device_id": device_id, "point_id": "$.v", "protocol": "http"}))
        # From poll to poll, each device counts on in its own variables.
        for device_id in ids:
            wait_until(lambda: f"X-N: {device_id}=3".encode() in at.seen(), 60, f"{device_id} counting to 3")
        wait_until(lambda: script_vars(gw)["vars_devices"] == str(len(ids)), 30, "one scope per device")
        assert int(script_vars(gw)["vars_bytes"]) > 200 * len(ids)
        for device_id in ids:
            ok(call(gw, "DELETE", f"/api/devices/{device_id}?cascade=true", h, {}))
        wait_until(lambda: script_vars(gw) == {"vars_bytes": "0", "vars_devices": "0"}, 60,
                   "the variables of the devices gone freed")
    finally:
        at.close()
