"""Alarm rules and alerts through the real binary: a rule set replaced over the API raises an alert
on a simulated point at the data plane's next cycles, the alert is acknowledged and stays so while
its alarm holds, a changed and a deleted rule resolve it; refusals, a save that fails and a
duration too large for milliseconds change nothing they should not."""

import sqlite3
from urllib.parse import quote

from brokers import wait_until
from test_mgmt_auth import audit_rows
from test_write_api import admin, call  # noqa: F401  (admin is a fixture)

ALERT = "hot|tank|40001"
ALERT_PATH = "/api/alerts/" + quote(ALERT, safe="") + "/ack"
U64_MAX = 2**64 - 1


def simulated_tank(gw, h, value):
    """A device whose one point reads `value` every 200 ms, without any peer."""
    assert call(gw, "POST", "/api/devices", h, {"id": "tank", "protocol": "modbus-tcp", "endpoint": "127.0.0.1:9",
                                                "poll_interval_ms": 200}).ok
    assert call(gw, "POST", "/api/points", h, {"device_id": "tank", "point_id": "40001", "protocol": "modbus-tcp"}).ok
    r = call(gw, "PUT", "/api/points/tank/40001", h,
             {"sim_enabled": True, "sim_mode": "fixed", "sim_min": value, "sim_max": value})
    assert r.status_code == 200, r.text


def alerts(gw, h):
    r = gw.get("/api/alerts", headers=h)
    assert r.status_code == 200, r.text
    return {a["id"]: a for a in r.json()["items"]}


def alert_where(gw, h, cond, what, alert_id=ALERT):
    return wait_until(lambda: (a := alerts(gw, h).get(alert_id)) is not None and cond(a) and a, what=what)


def test_rule_to_alert_to_acknowledgement_and_back(admin):  # noqa: F811
    gw, h = admin()
    simulated_tank(gw, h, 90)
    assert gw.get("/api/alerts", headers=h).json() == {"items": [], "reason": "", "source": "ok", "total": "0"}

    put = call(gw, "PUT", "/api/alerts/rules", h, {"rules": [
        {"id": "hot", "name": "Tank hot", "condition": "[40001] > 80", "level": "major", "target": "tank"}],
        "reason": "commissioning"})
    assert put.status_code == 200, put.text
    assert put.json()["replaced"] == 1 and put.json()["ok"] is True
    rules = gw.get("/api/alerts/rules", headers=h).json()
    assert rules["total"] == "1" and rules["items"] == put.json()["items"]
    assert rules["items"][0] == {
        "condition": "[40001] > 80", "duration_ms": 0, "duration_sec": 0.0, "enabled": True, "hit_count": 0,
        "id": "hot", "level": "major", "name": "Tank hot", "op": "gt", "point_id": None, "source_type": "device",
        "suppress_min": 0.0, "suppress_ms": 0, "target": "tank", "threshold": 80.0}

    opened = alert_where(gw, h, lambda a: a["state"] == "open", "the alert of the new rule")
    assert {k: opened[k] for k in ("level", "title", "source_label", "source_type", "detail", "count", "acked_by")} == {
        "level": "major", "title": "Tank hot", "source_label": "tank", "source_type": "device",
        "detail": "40001 > 80（实际 90）", "count": 1, "acked_by": ""}

    ack = call(gw, "POST", ALERT_PATH, h, {"state": " acking ", "note": "checking the valve"})
    assert ack.status_code == 200, ack.text
    assert ack.json()["ok"] is True
    acked = ack.json()["alarm"]
    assert (acked["state"], acked["acked_by"], acked["note"]) == ("acking", "admin", "checking the valve")
    # The alarm still holds: the engine refreshes the alert, and the acknowledgement stays.
    held = alert_where(gw, h, lambda a: int(a["last_seen_at"]) > int(acked["last_seen_at"]), "a refresh after the ack")
    assert (held["state"], held["acked_by"], held["note"], held["first_seen_at"]) == (
        "acking", "admin", "checking the valve", opened["first_seen_at"])

    # A changed rule resolves the alert of the old one at the next cycle.
    changed = call(gw, "PUT", "/api/alerts/rules/hot", h, {"condition": "[40001] > 95"})
    assert changed.status_code == 200, changed.text
    assert changed.json()["rule"]["threshold"] == 95.0 and changed.json()["updated"] is True
    # It still says who acknowledged it and why.
    resolved = alert_where(gw, h, lambda a: a["state"] == "resolved", "the alert resolved by the change")
    assert (resolved["acked_by"], resolved["note"]) == ("admin", "checking the valve")

    # Back below the value: a new occurrence opens, clean.
    assert call(gw, "PUT", "/api/alerts/rules/hot", h, {"condition": "[40001] >= 90"}).status_code == 200
    again = alert_where(gw, h, lambda a: a["state"] == "open", "a new occurrence")
    assert int(again["first_seen_at"]) > int(opened["first_seen_at"]) and again["note"] == ""

    deleted = call(gw, "DELETE", "/api/alerts/rules/hot", h, {"reason": "decommissioned"})
    assert deleted.status_code == 200, deleted.text
    assert deleted.json()["deleted"] == "hot"
    alert_where(gw, h, lambda a: a["state"] == "resolved", "the alert resolved by the deletion")
    assert gw.get("/api/alerts/rules", headers=h).json()["total"] == "0"

    # Acknowledged after it cleared, it stays resolved: no standing alarm is made of it.
    late = call(gw, "POST", ALERT_PATH, h, {"state": "acking", "note": "seen late"})
    assert late.status_code == 200, late.text
    assert (late.json()["alarm"]["state"], late.json()["alarm"]["note"]) == ("resolved", "seen late")
    assert alerts(gw, h)[ALERT]["state"] == "resolved"

    # An operator may still mark the resolved record; an unknown id is no success.
    assert call(gw, "POST", ALERT_PATH, h, {"state": "resolved", "note": "done"}).json()["alarm"]["note"] == "done"
    unknown = call(gw, "POST", "/api/alerts/nope/ack", h, {"state": "acking"})
    assert (unknown.status_code, unknown.json()) == (404, {"error": "not_found", "message": 'alarm "nope" not found'})

    details = [(row[2], row[3]) for row in audit_rows(gw.data) if row[3].startswith("alarm")]
    version = int(put.json()["config_version"])
    assert details == [
        ("accepted", f'alarm_rules_write: replace alarm rule set (1 rule(s), reason="commissioning"); '
                     f"config_version={version}"),
        ("accepted", f"alarm_ack: alarm {ALERT} -> acking (note=\"checking the valve\")"),
        ("accepted", f'alarm_rule_update: update alarm rule hot (enabled=true, reason="控制台操作"); '
                     f"config_version={version + 1}"),
        ("accepted", f'alarm_rule_update: update alarm rule hot (enabled=true, reason="控制台操作"); '
                     f"config_version={version + 2}"),
        ("accepted", f'alarm_rule_delete: delete alarm rule "hot" (reason="decommissioned"); '
                     f"config_version={version + 3}"),
        ("accepted", f'alarm_ack: alarm {ALERT} -> resolved (acknowledged after it cleared) (note="seen late")'),
        ("accepted", f'alarm_ack: alarm {ALERT} -> resolved (note="done")'),
        ("bad_request", 'alarm_ack: unknown alarm "nope"'),
    ]


def test_refusals_a_failed_save_and_a_huge_duration(admin):  # noqa: F811
    gw, h = admin()
    simulated_tank(gw, h, 90)

    def state():
        return gw.get("/api/alerts/rules", headers=h).json(), gw.get("/api/settings", headers=h).json()["config_version"]

    before = state()
    # A set the engine could not compile is refused whole, before anything is saved.
    r = call(gw, "PUT", "/api/alerts/rules", h, {"rules": [
        {"id": "ok", "condition": "[40001] > 1"}, {"id": "bad", "condition": "40001 high", "op": "gt", "threshold": 1}]})
    assert r.status_code == 400 and r.json()["field"] == "rules", r.text
    assert r.json()["reason"] == ('rule bad: alarm rule "bad": condition "40001 high" has no comparison operator '
                                  "(>, >=, <, <=, =, !=)")
    r = call(gw, "PUT", "/api/alerts/rules", h, '{"rules":[],"rules":[]}')
    assert r.status_code == 400 and r.json()["reason"] == "malformed JSON: duplicate field `rules` at line 1 column 19"
    assert state() == before

    # A save that fails is answered as a failure and leaves memory as it was.
    holder = sqlite3.connect(gw.data / "brenvo.db", isolation_level=None, timeout=30)
    holder.execute("CREATE TRIGGER no_alarms BEFORE INSERT ON config WHEN NEW.section = 'alarms' "
                   "BEGIN SELECT RAISE(ABORT, 'alarms refused'); END")
    r = call(gw, "PUT", "/api/alerts/rules", h, {"rules": [{"id": "ok", "condition": "[40001] > 1"}]})
    holder.execute("DROP TRIGGER no_alarms")
    holder.close()
    assert r.status_code == 500 and r.json()["error"] == "internal", r.text
    assert r.json()["message"].startswith("config save failed: ") and "alarms refused" in r.json()["message"]
    assert state() == before
    failed = [row for row in audit_rows(gw.data) if row[2] == "failed"]
    assert len(failed) == 1 and failed[0][3].startswith(
        'alarm_rules_write: replace alarm rule set (1 rule(s), reason="控制台操作"): SQLite save failed: ')

    # A duration of 10^300 s is the longest duration there is, not a wrapped short one: its rule
    # stays silent while a rule without a duration on the same point fires and refreshes.
    r = call(gw, "PUT", "/api/alerts/rules", h, {"rules": [
        {"id": "slow", "condition": "[40001] > 80", "duration_sec": 1e300, "suppress_min": 1e300},
        {"id": "fast", "condition": "[40001] > 80"}]})
    assert r.status_code == 200, r.text
    assert [(i["duration_ms"], i["suppress_ms"]) for i in r.json()["items"]] == [(U64_MAX, U64_MAX), (0, 0)]
    fast = alert_where(gw, h, lambda a: True, "the fast rule's alert", "fast|tank|40001")
    alert_where(gw, h, lambda a: int(a["last_seen_at"]) >= int(fast["first_seen_at"]) + 1000,
                "a second of refreshes", "fast|tank|40001")
    assert "slow|tank|40001" not in alerts(gw, h)
    gw.stop()

    # Stored and read back at full width.
    gw, h = admin(fresh=False)
    items = gw.get("/api/alerts/rules", headers=h).json()["items"]
    assert [(i["id"], i["duration_ms"]) for i in items] == [("slow", U64_MAX), ("fast", 0)]
    gw.stop()


def test_rules_that_could_never_fire_are_refused_and_the_view_shows_what_fires(admin):  # noqa: F811
    gw, h = admin()
    simulated_tank(gw, h, 90)
    before = gw.get("/api/alerts/rules", headers=h).json()
    # The device goes in `target`, only the point in the brackets; a point nobody has never fires.
    for rule, field, point in [
        ({"condition": "[tank/40001] > 25"}, "condition", "tank/40001"),
        ({"condition": "[40009] > 25"}, "condition", "40009"),
        ({"condition": "[40001] > 25", "target": "pump"}, "condition", "40001"),
        ({"condition": "[40001] > 25", "point_id": "40002"}, "point_id", "40002"),
    ]:
        r = call(gw, "PUT", "/api/alerts/rules", h, {"rules": [rule]})
        assert r.status_code == 400 and r.json()["field"] == field, (rule, r.text)
        assert f'"{point}"' in r.json()["reason"], r.text
    assert gw.get("/api/alerts/rules", headers=h).json() == before

    # An explicit operator and number beside a condition: the engine fires on the condition's, and
    # the view shows those, not the stored ones.
    r = call(gw, "PUT", "/api/alerts/rules", h, {"rules": [
        {"id": "hot", "condition": "[40001] > 80", "op": "lt", "threshold": 50, "target": "tank", "level": "major"}]})
    assert r.status_code == 200, r.text
    view = gw.get("/api/alerts/rules", headers=h).json()["items"][0]
    assert (view["op"], view["threshold"], view["level"]) == ("gt", 80.0, "major")
    opened = alert_where(gw, h, lambda a: a["state"] == "open", "the alert of the condition")
    assert opened["detail"] == "40001 > 80（实际 90）"


def test_a_rule_set_read_back_and_put_again_is_the_same_set_and_names_are_bounded_alike(admin):  # noqa: F811
    """The rule views put back whole (nulls, stored ids, a rule shown under its id for want of a
    condition) are taken as the set they show, its alert still open; a name of 256 characters is
    taken by the set and by the one-rule route, and one longer refused by both in the same words."""
    gw, h = admin()
    simulated_tank(gw, h, 90)
    longest = "é" * 256
    put = call(gw, "PUT", "/api/alerts/rules", h, {"rules": [
        {"id": "hot", "name": longest, "condition": "[40001] > 80", "target": "tank"},
        {"op": "gt", "threshold": 1000, "point_id": "40001", "duration_sec": 1.5}]})
    assert put.status_code == 200, put.text
    opened = alert_where(gw, h, lambda a: a["state"] == "open", "the alert of the rule")
    listed = gw.get("/api/alerts/rules", headers=h).json()["items"]

    again = call(gw, "PUT", "/api/alerts/rules", h, {"rules": listed})
    assert again.status_code == 200, again.text
    assert gw.get("/api/alerts/rules", headers=h).json()["items"] == listed
    # The same rule under its id: its alert goes on, not a new occurrence.
    held = alert_where(gw, h, lambda a: int(a["last_seen_at"]) > int(opened["last_seen_at"]), "a refresh")
    assert held["first_seen_at"] == opened["first_seen_at"]

    longer = longest + "é"
    refused = {"allowed": "at most 256 characters", "error": "validation_failed", "field": "name",
               "reason": f'alarm rule name "{longer[:32]}…" is 257 characters long; at most 256 are allowed'}
    for r in [call(gw, "PUT", "/api/alerts/rules", h, {"rules": [{**listed[0], "name": longer}]}),
              call(gw, "PUT", "/api/alerts/rules/hot", h, {"name": longer})]:
        assert (r.status_code, r.json()) == (400, refused), r.text
    assert call(gw, "PUT", "/api/alerts/rules/hot", h, {"name": longest[:-1]}).status_code == 200
    assert gw.get("/api/alerts/rules", headers=h).json()["items"][0]["name"] == longest[:-1]
