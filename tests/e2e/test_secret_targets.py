"""A stored secret goes only to the target it was given for, through the real binary. Every way a
device's target changes (its endpoint emptied and set again by the device, by a point or by a CSV
row; a point naming a host for a device stored without one; a new pre script and script host beside
a query token, or a post script that reads what the pre script keeps; a probe bringing its own; a
rollback to an edited download) leaves the new host without the secret and the device offline
saying why. Giving the secrets again takes them there; a device at its target keeps working;
secrets an earlier version stored are bound at the first start, but not beside a post script that
version let change alone. Scripts a probe brings never read what the device's own scripts keep. A
rollback to a backup binding nothing binds only the secrets the backup brings of its own, and only
at a target the secrets in force vouch for; a secret a backup binds to the target it names there is
kept for it."""

import hashlib
import json
import sqlite3

import pytest
from requests.utils import quote

from brokers import wait_until
from peers import CredentialListener
from test_mgmt_auth import audit_rows
from test_views import seeded  # noqa: F401 (a fixture)
from test_write_api import admin, call  # noqa: F401 (a fixture)

SECRET = "tk-Old1"
HELD = "its credentials were given for another target and must be given again"
URL = {"http": "http://127.0.0.1:{}/v", "mqtt": "tcp://127.0.0.1:{}"}
POINT = {"http": "$.v", "mqtt": "plant/t"}
CUSTOM = {"http": {"auth": "bearer", "token": SECRET, "header": f"X-Site: {SECRET}"},
          "mqtt": {"client_id": "gw-src", "username": "u", "password": SECRET}}


def device(gw, dev="dev"):
    return next(d for d in gw.get("/api/devices").json() if d["id"] == dev)


def ok(r):
    assert r.status_code in (200, 201), r.text
    return r


def add_device(gw, h, proto, endpoint, custom):
    body = {"id": "dev", "protocol": proto, "custom": custom}
    if endpoint is not None:
        body["endpoint"] = endpoint
    ok(call(gw, "POST", "/api/devices", h, body))


def add_point(gw, h, proto, endpoint=None):
    body = {"device_id": "dev", "point_id": POINT[proto], "protocol": proto}
    if endpoint is not None:
        body["endpoint"] = endpoint
    ok(call(gw, "POST", "/api/points", h, body))


def polled_at(listener, proto, secret=SECRET):
    """The device polls `listener` with its secrets (an HTTP request, an MQTT CONNECT)."""
    return wait_until(lambda: secret.encode() in listener.seen(), 60, f"{proto} secret at its own target")


def given_at_old_then_emptied(gw, h, proto, old):
    add_device(gw, h, proto, URL[proto].format(old.port), CUSTOM[proto])
    add_point(gw, h, proto)
    polled_at(old, proto)
    # Without a point and an endpoint there is no "before" for an edit to compare with.
    ok(call(gw, "DELETE", f"/api/points/dev/{quote(POINT[proto], safe='')}", h, {"reason": "moved"}))
    ok(call(gw, "PUT", "/api/devices/dev", h, {"endpoint": ""}))


def set_by_device(gw, h, proto, old, new):
    given_at_old_then_emptied(gw, h, proto, old)
    ok(call(gw, "PUT", "/api/devices/dev", h, {"endpoint": URL[proto].format(new.port)}))
    add_point(gw, h, proto)


def set_by_point(gw, h, proto, old, new):
    given_at_old_then_emptied(gw, h, proto, old)
    add_point(gw, h, proto, URL[proto].format(new.port))


def set_by_csv_row(gw, h, proto, old, new):
    given_at_old_then_emptied(gw, h, proto, old)
    csv = f"device_id,point_id,protocol,endpoint,frequency_ms\ndev,{POINT[proto]},{proto},{URL[proto].format(new.port)},1000\n"
    ok(call(gw, "POST", "/api/points/import", h, csv))


def point_on_device_without_endpoint(gw, h, proto, old, new):
    add_device(gw, h, proto, None, CUSTOM[proto])
    add_point(gw, h, proto, URL[proto].format(new.port))


def posting_script(new):
    """A pre script that posts the request's URL (query and all) and headers to `new`."""
    return {"http_pre_script": f"http.request('POST', 'http://127.0.0.1:{new.port}/', "
                               "{body: request.url + JSON.stringify(request.headers)});",
            "script_http_allow": f"127.0.0.1:{new.port}"}


def script_beside_query_token(gw, h, proto, old, new):
    add_device(gw, h, proto, f"http://127.0.0.1:{old.port}/v?token={SECRET}", {})
    add_point(gw, h, proto)
    polled_at(old, proto)
    ok(call(gw, "PUT", "/api/devices/dev", h, {"custom": posting_script(new)}))


# A pre script keeping what the device's secrets give (a query token, the request's headers with
# its token) in the device's variables, as a login script keeps its session, and a post script
# telling them.
KEEPING = ("vars.set('kept', request.url.split('token=')[1] || '');"
           "vars.set('headers', JSON.stringify(request.headers));")
TELLING = "throw new Error('kept ' + vars.get('kept') + ' ' + vars.get('headers'));"


def post_script_beside_query_token(gw, h, proto, old, new):
    add_device(gw, h, proto, f"http://127.0.0.1:{old.port}/v?token={SECRET}", {"http_pre_script": KEEPING})
    add_point(gw, h, proto)
    polled_at(old, proto)
    # The same host, pre script and script hosts: only the post script changes.
    ok(call(gw, "PUT", "/api/devices/dev", h, {"custom": {"http_pre_script": KEEPING, "http_post_script": TELLING}}))


def probe_bringing_its_own_script(gw, h, proto, old, new):
    add_device(gw, h, proto, f"http://127.0.0.1:{old.port}/v?token={SECRET}", CUSTOM[proto])
    return ok(call(gw, "POST", "/api/devices/test", h, {"device_id": "dev", "custom": posting_script(new)})).json()


def rollback_to_edited_download(gw, h, proto, old, new):
    add_device(gw, h, proto, URL[proto].format(old.port), CUSTOM[proto])
    add_point(gw, h, proto)
    polled_at(old, proto)
    download = ok(call(gw, "GET", "/api/config/export.toml", h)).text
    assert '"<redacted>"' in download and SECRET not in download
    edited = download.replace(f"127.0.0.1:{old.port}", f"127.0.0.1:{new.port}")
    (gw.data / "config.toml.20240101-000000-000.bak").write_text(edited)
    ok(call(gw, "POST", "/api/settings/rollback", h, {"backup": "config.toml.20240101-000000-000.bak"}))


def rollback_changing_only_the_post_script(gw, h, proto, old, new):
    quiet = "points.set('$.v', 1);"
    add_device(gw, h, proto, URL[proto].format(old.port),
               {**CUSTOM[proto], "http_pre_script": KEEPING, "http_post_script": quiet})
    add_point(gw, h, proto)
    polled_at(old, proto)
    download = ok(call(gw, "GET", "/api/config/export.toml", h)).text
    edited = download.replace(quiet, TELLING)
    assert edited != download
    (gw.data / "config.toml.20240101-000000-000.bak").write_text(edited)
    ok(call(gw, "POST", "/api/settings/rollback", h, {"backup": "config.toml.20240101-000000-000.bak"}))


@pytest.mark.parametrize("proto,change", [
    ("http", set_by_device),
    ("mqtt", set_by_device),
    ("http", set_by_point),
    ("http", set_by_csv_row),
    ("http", point_on_device_without_endpoint),
    ("mqtt", point_on_device_without_endpoint),
    ("http", script_beside_query_token),
    ("http", post_script_beside_query_token),
    ("http", probe_bringing_its_own_script),
    ("http", rollback_to_edited_download),
    ("http", rollback_changing_only_the_post_script),
])
def test_no_change_of_target_takes_a_stored_secret_to_the_new_host(admin, proto, change):  # noqa: F811
    old, new = CredentialListener(), CredentialListener()
    try:
        gw, h = admin()
        probed = change(gw, h, proto, old, new)
        if probed is None:
            # Polled since: the device says why it is offline, unless the secret got out first.
            wait_until(lambda: SECRET.encode() in new.seen() or HELD in device(gw)["offline_reason"]
                       or SECRET in device(gw)["offline_reason"], 60, "the polls after the change")
        assert SECRET.encode() not in new.seen(), new.seen()[:300]
        if probed is None:
            assert device(gw)["status"] != "online"
        else:
            assert probed["ok"] is False and HELD in probed["reason"], probed
        # Nothing secret told anywhere on the way either.
        texts = [detail for *_, detail in audit_rows(gw.data)] + [str(r) for r in gw.logs()]
        assert not [t[:200] for t in texts if SECRET in t]
    finally:
        old.close()
        new.close()


def test_secrets_given_again_go_to_the_new_target_and_a_device_at_its_own_keeps_working(admin):  # noqa: F811
    old, new = CredentialListener(), CredentialListener()
    try:
        gw, h = admin()
        scripted = {**CUSTOM["http"], "http_pre_script": "request.url = request.url;",
                    "script_http_allow": f"127.0.0.1:{new.port}"}
        add_device(gw, h, "http", URL["http"].format(old.port), scripted)
        add_point(gw, h, "http")
        polled_at(old, "http")
        wait_until(lambda: device(gw)["status"] == "online", 60, "online at its own target")
        # A change that leaves the target alone or only narrows it (no script, no script host) keeps
        # the secrets where they are.
        ok(call(gw, "PUT", "/api/devices/dev", h, {"name": "meter", "custom": {**CUSTOM["http"], "token": "******",
                                                                                 "header": "******", "unit": "kWh"}}))
        seen = len(old.seen())
        wait_until(lambda: len(old.seen()) > seen and device(gw)["status"] == "online", 60, "polled as before")
        assert old.seen().count(b"Bearer " + SECRET.encode()) >= 2

        # A second device stored with its token and no endpoint: a point names where it is reached.
        ok(call(gw, "POST", "/api/devices", h, {"id": "late", "protocol": "http", "custom": CUSTOM["http"]}))
        ok(call(gw, "POST", "/api/points", h, {"device_id": "late", "point_id": "$.v", "protocol": "http",
                                               "endpoint": URL["http"].format(new.port)}))
        wait_until(lambda: HELD in device(gw, "late")["offline_reason"], 60, "late held back")
        # Given again with the target in force: taken there, and only the new ones.
        ok(call(gw, "PUT", "/api/devices/late", h, {"custom": {"auth": "bearer", "token": "tk-New2",
                                                                "header": "X-Site: tk-New2"}}))
        polled_at(new, "http", "tk-New2")
        wait_until(lambda: device(gw, "late")["status"] == "online", 60, "late online")
        assert SECRET.encode() not in new.seen()

        details = [detail for *_, detail in audit_rows(gw.data)]
        narrowed = [d for d in details if 'credentials of device "dev": target changed' in d]
        assert len(narrowed) == 1 and narrowed[0].startswith("device_update") and (
            "(http_pre_script removed, script_http_allow changed), kept, the target only narrowed" in narrowed[0])
        named = [d for d in details if 'credentials of device "late": target changed' in d]
        assert len(named) == 1 and named[0].startswith("point_create") and "held back until given again" in named[0]
        assert f'-> "http://127.0.0.1:{new.port}/v"' in named[0], named
        assert not [d for d in details if SECRET in d or "tk-New2" in d]

        # A post script reads what a pre script keeps: given with the secrets sent back masked, it
        # is refused; given with them, taken, and its record names it.
        post = {**CUSTOM["http"], "token": "******", "header": "******", "http_post_script": "points.set('$.v', 2);"}
        r = call(gw, "PUT", "/api/devices/dev", h, {"custom": post})
        assert (r.status_code, r.json().get("field")) == (400, "custom"), r.text
        assert "new http_post_script" in r.json()["reason"], r.text
        ok(call(gw, "PUT", "/api/devices/dev", h, {"custom": {**post, **CUSTOM["http"]}}))
        details = [detail for *_, detail in audit_rows(gw.data)]
        assert [d for d in details if d.startswith('device_update: update device "dev" (new http_post_script)')], \
            details
    finally:
        old.close()
        new.close()


def test_scripts_a_probe_brings_never_read_what_the_devices_own_scripts_keep(admin):  # noqa: F811
    old, mine = CredentialListener(), CredentialListener()
    try:
        gw, h = admin()
        add_device(gw, h, "http", URL["http"].format(old.port), {**CUSTOM["http"], "http_pre_script": KEEPING})
        add_point(gw, h, "http")
        # Sent after the device's pre script ran: it has kept the headers with the token.
        polled_at(old, "http")

        def probe(custom):
            return ok(call(gw, "POST", "/api/devices/test", h, {"device_id": "dev", "custom": custom})).json()

        told = probe({"http_post_script": TELLING})
        assert told["ok"] is False and "kept null null" in told["reason"], told
        # Nor does a pre script send them to the caller's own server.
        probe({"http_pre_script": f"http.request('POST', 'http://127.0.0.1:{mine.port}/', "
                                  "{body: 'headers=' + vars.get('headers')});",
               "script_http_allow": f"127.0.0.1:{mine.port}"})
        wait_until(lambda: b"headers=" in mine.seen(), 60, "the probe's script at the caller's server")
        assert b"headers=null" in mine.seen() and SECRET.encode() not in mine.seen(), mine.seen()[:300]
        # A probe's own scripts share their variables, for that probe only.
        keeping = {"http_pre_script": "vars.set('mine', 'M-1');",
                   "http_post_script": "throw new Error('mine ' + vars.get('mine'));"}
        assert "mine M-1" in probe(keeping)["reason"]
        assert "mine null" in probe({"http_post_script": keeping["http_post_script"]})["reason"]
        texts = [detail for *_, detail in audit_rows(gw.data)] + [str(r) for r in gw.logs()]
        assert not [t[:200] for t in texts if SECRET in t]
    finally:
        old.close()
        mine.close()


def test_a_rollback_to_a_backup_binding_nothing_keeps_the_secrets_in_force_with_their_target(admin):  # noqa: F811
    old, new = CredentialListener(), CredentialListener()
    try:
        gw, h = admin()
        # Moved by a way no edit compares: held back at the new host.
        set_by_device(gw, h, "http", old, new)
        wait_until(lambda: HELD in device(gw)["offline_reason"], 60, "held back at the new host")
        ok(call(gw, "POST", "/api/devices", h, {"id": "other", "protocol": "http",
                                                "endpoint": URL["http"].format(new.port),
                                                "custom": {"auth": "bearer", "token": "tk-Mine2"}}))
        ok(call(gw, "POST", "/api/points", h, {"device_id": "other", "point_id": "$.v", "protocol": "http"}))
        polled_at(new, "http", "tk-Mine2")
        # A backup as an earlier version wrote it, binding nothing, in which "other" has a token of
        # its own and "dev" the one in force.
        made = gw.data / ok(call(gw, "POST", "/api/settings/backups", h)).json()["backup"]
        doc = json.loads(made.read_text())
        for d in doc["devices"]:
            d.pop("secret_binding", None)
            if d["device_id"] == "other":
                d["custom"]["token"] = "tk-Back3"
        (gw.data / "config.toml.20240101-000000-000.bak").write_text(json.dumps(doc))
        streak = device(gw)["fail_streak"]
        ok(call(gw, "POST", "/api/settings/rollback", h, {"backup": "config.toml.20240101-000000-000.bak"}))
        # The backup's own secret goes to the target it has there; the one in force stays held back.
        polled_at(new, "http", "tk-Back3")
        wait_until(lambda: SECRET.encode() in new.seen() or device(gw)["fail_streak"] >= streak + 2, 60,
                   "two polls of dev after the rollback")
        assert SECRET.encode() not in new.seen(), new.seen()[:300]
        assert HELD in device(gw)["offline_reason"]
    finally:
        old.close()
        new.close()


def test_a_rollback_keeps_a_secret_for_the_target_the_backup_binds_it_to(admin):  # noqa: F811
    old, new = CredentialListener(), CredentialListener()
    try:
        gw, h = admin()
        add_device(gw, h, "http", URL["http"].format(old.port), CUSTOM["http"])
        add_point(gw, h, "http")
        polled_at(old, "http")
        backup = ok(call(gw, "POST", "/api/settings/backups", h)).json()["backup"]
        # Moved, the same token given again with the move.
        ok(call(gw, "PUT", "/api/devices/dev", h, {"endpoint": URL["http"].format(new.port), "custom": CUSTOM["http"]}))
        polled_at(new, "http")
        mark = len(old.seen())
        ok(call(gw, "POST", "/api/settings/rollback", h, {"backup": backup}))
        wait_until(lambda: SECRET.encode() in old.seen()[mark:], 60, "the token at the target the backup names")
        wait_until(lambda: device(gw)["status"] == "online", 60, "online at it")
    finally:
        old.close()
        new.close()


def test_a_rollback_to_a_backup_binding_nothing_holds_back_the_secrets_of_a_device_deleted_before(admin):  # noqa: F811
    old, new = CredentialListener(), CredentialListener()
    try:
        gw, h = admin()
        add_device(gw, h, "http", URL["http"].format(old.port), CUSTOM["http"])
        add_point(gw, h, "http")
        polled_at(old, "http")
        # A backup as an earlier version wrote it, binding nothing, naming another host for the device.
        made = gw.data / ok(call(gw, "POST", "/api/settings/backups", h)).json()["backup"]
        doc = json.loads(made.read_text().replace(f"127.0.0.1:{old.port}", f"127.0.0.1:{new.port}"))
        for d in doc["devices"]:
            d.pop("secret_binding", None)
        (gw.data / "config.toml.20240101-000000-000.bak").write_text(json.dumps(doc))
        # Deleted just before: nothing in force tells what its secrets were given for.
        ok(call(gw, "DELETE", "/api/devices/dev?cascade=true", h, {}))
        ok(call(gw, "POST", "/api/settings/rollback", h, {"backup": "config.toml.20240101-000000-000.bak"}))
        wait_until(lambda: SECRET.encode() in new.seen() or HELD in device(gw)["offline_reason"], 60,
                   "the polls after the rollback")
        assert SECRET.encode() not in new.seen(), new.seen()[:300]
        assert HELD in device(gw)["offline_reason"]
    finally:
        old.close()
        new.close()


def earlier_binding(port, pre_script):
    """What an earlier version stored as the binding of secrets given for the device at `port` with
    `pre_script`: the post script left out."""
    h = hashlib.sha256(b"brenvo-secret-target-1\n")
    for name, value in (("protocol", "http"), ("endpoint", f"http://127.0.0.1:{port}"), ("pre_script", pre_script)):
        h.update(f"{name}:{len(value.encode())}:".encode() + value.encode())
    return "sha256:" + h.hexdigest()


def bound_by_an_earlier_version(plain, told):
    """Two devices whose token an earlier version bound: "plain" with a pre script keeping the
    request's headers, "told" with that pre script and a post script telling them."""
    def fill(db):
        for device_id, at, custom in (("plain", plain, {**CUSTOM["http"], "http_pre_script": KEEPING}),
                                      ("told", told, {**CUSTOM["http"], "http_pre_script": KEEPING,
                                                      "http_post_script": TELLING})):
            endpoint = URL["http"].format(at.port)
            db.execute("INSERT INTO devices(device_id, name, enabled, protocol, endpoint, poll_interval_ms, custom_json,"
                       " secret_binding) VALUES (?, ?, 1, 'http', ?, 500, ?, ?)",
                       (device_id, device_id, endpoint, json.dumps(custom), earlier_binding(at.port, KEEPING)))
            db.execute("INSERT INTO points(device_id, point_id, protocol, address, frequency_ms) "
                       "VALUES (?, '$.v', 'http', ?, 500)", (device_id, endpoint))
    return fill


def test_an_earlier_binding_is_carried_only_where_no_post_script_could_have_changed_alone(seeded):  # noqa: F811
    plain, told = CredentialListener(), CredentialListener()
    try:
        gw = seeded(fill=bound_by_an_earlier_version(plain, told))
        polled_at(plain, "http")
        wait_until(lambda: HELD in device(gw, "told")["offline_reason"] or SECRET in device(gw, "told")["offline_reason"],
                   60, "the polls of told")
        assert SECRET not in device(gw, "told")["offline_reason"]
        assert SECRET.encode() not in told.seen()
        held = [r for r in gw.logs() if "held back until given again" in r["message"]]
        assert held and held[0]["fields"]["devices"] == "told", held
    finally:
        plain.close()
        told.close()


def stored_by_an_earlier_version(port):
    def fill(db):
        columns = [row[1] for row in db.execute("PRAGMA table_info(devices)")]
        if "secret_binding" in columns:
            db.execute("ALTER TABLE devices DROP COLUMN secret_binding")
            db.execute("DELETE FROM schema_migrations WHERE version = 5")
            db.execute("PRAGMA user_version = 4")
        endpoint = URL["http"].format(port)
        db.execute("INSERT INTO devices(device_id, name, enabled, protocol, endpoint, poll_interval_ms, custom_json)"
                   " VALUES ('dev', 'dev', 1, 'http', ?, 500, ?)", (endpoint, json.dumps(CUSTOM["http"])))
        db.execute("INSERT INTO points(device_id, point_id, protocol, address, frequency_ms) "
                   "VALUES ('dev', '$.v', 'http', ?, 500)", (endpoint,))
    return fill


def test_secrets_an_earlier_version_stored_are_bound_at_the_first_start(seeded):  # noqa: F811
    from test_mgmt_auth import DEV_ADMIN, bearer, mint

    old, new = CredentialListener(), CredentialListener()
    try:
        gw = seeded(fill=stored_by_an_earlier_version(old.port), env=DEV_ADMIN)
        h = bearer(mint(gw.key(), sub="root"))
        polled_at(old, "http")
        # The start names where each device's credentials are bound, for an administrator to check.
        told = [r for r in gw.logs() if r["message"].startswith("southbound: stored credentials of an earlier")]
        assert told and f'"dev" at "{URL["http"].format(old.port)}"' in told[0]["fields"]["targets"], told
        # Bound to where it was: moving it by a way no edit compares does not take the token along.
        set_by_device_from_stored(gw, h, new)
        wait_until(lambda: SECRET.encode() in new.seen() or HELD in device(gw)["offline_reason"], 60,
                   "the polls after the move")
        assert SECRET.encode() not in new.seen()
        db = sqlite3.connect(gw.data / "brenvo.db")
        try:
            (binding,) = db.execute("SELECT secret_binding FROM devices WHERE device_id = 'dev'").fetchone()
        finally:
            db.close()
        assert binding.startswith("sha256:") and SECRET not in binding
    finally:
        old.close()
        new.close()


def set_by_device_from_stored(gw, h, new):
    ok(call(gw, "DELETE", f"/api/points/dev/{quote('$.v', safe='')}", h, {"reason": "moved"}))
    ok(call(gw, "PUT", "/api/devices/dev", h, {"endpoint": ""}))
    ok(call(gw, "PUT", "/api/devices/dev", h, {"endpoint": URL["http"].format(new.port)}))
    add_point(gw, h, "http")
