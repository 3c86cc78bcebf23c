"""Forwarding rules through the real binary: the rule view with its Chinese texts, the enabled rule
set compiled before a save as the data plane compiles it, refusals that change nothing, a rule
others depend on kept from deletion, and rules kept across a restart."""

from test_mgmt_auth import audit_rows, bearer, mint
from test_write_api import admin, call, config_dump, version, vf  # noqa: F401  (admin is a fixture)

PUBLISH = {"kind": "publish", "topic": "alarm/out"}
CONDITION = {"kind": "and", "conditions": [
    {"kind": "cmp", "field": "value", "op": "gt", "value": 10},
    {"kind": "not", "condition": {"kind": "cmp", "field": "point_id", "op": "eq", "value": "P1"}}]}
RULE_SET_ALLOWED_START = "structured `when` / `actions` ("


def test_rules_are_shown_changed_and_kept(admin):  # noqa: F811
    gw, h = admin()
    assert call(gw, "POST", "/api/forwarders", h, {"name": "north", "broker": "mqtt://127.0.0.1:1"}).status_code == 201
    empty = call(gw, "GET", "/api/rules", h).json()
    assert empty == {"items": [], "source": "ok", "total": "0"}

    made = call(gw, "POST", "/api/rules", h, {
        "id": " hot ", "name": "高温", "forwarder_id": " north ", "priority": 5, "when": CONDITION,
        "actions": [PUBLISH, {"kind": "remap", "fields": {"v": "value", "a": "unit"}}], "select": ["value"],
        "reason": "r", "note": "n", "confirm": "c"})
    assert made.status_code == 201, made.text
    rule = made.json()["rule"]
    assert rule["condition"] == "value > 10 且 非（point_id = P1）"
    assert rule["action"] == "转发至 alarm/out；重映射（a←unit，v←value）"
    assert (rule["id"], rule["forwarder_id"], rule["priority"], rule["hit_count"], rule["last_hit_at"]) == (
        "hot", "north", 5, 0, "")
    plain = call(gw, "POST", "/api/rules", h, {"id": "all", "name": "all", "actions": [PUBLISH], "depends_on": ["hot"]})
    assert plain.json()["rule"]["condition"] == "全部数据（无条件过滤）" and plain.json()["rule"]["forwarder_id"] is None

    v, dump = version(gw, h), config_dump(gw.data)
    refusals = [
        ("POST", "/api/rules", {"id": "a b", "name": "x", "actions": [PUBLISH]}, 400,
         vf("id", "rule id must not contain whitespace or control characters", "printable characters only")),
        ("POST", "/api/rules", {"id": "x", "name": "x", "forwarder_id": "south", "actions": [PUBLISH]}, 400,
         vf("forwarder_id", 'unknown forwarder "south"', 'one of [[outlets]].name (configured: ["north"])')),
        ("POST", "/api/rules", {"id": "x", "name": "x"}, 400,
         vf("actions", "at least one action is required (a rule without actions emits nothing)",
            '[{"kind":"publish","topic":"..."}] | [{"kind":"remap","fields":{...}}]')),
        ("POST", "/api/rules", {"id": "hot", "name": "x", "actions": [PUBLISH]}, 400,
         vf("id", 'rule "hot" already exists', "unique rule id")),
        ("POST", "/api/rules", {"id": "x", "name": "x", "actions": [PUBLISH], "note": 5}, 400, None),
        ("PUT", "/api/rules/hot", {"depends_on": ["all"]}, 400, None),
        ("PUT", "/api/rules/nope", {}, 404, {"error": "not_found", "message": 'rule "nope" not found'}),
        ("DELETE", "/api/rules/hot", "", 400, vf("body", "malformed JSON: EOF while parsing a value at line 1 column 0",
                                                 "object {reason?, note?, confirm?} (all optional)")),
    ]
    for method, path, body, status, reply in refusals:
        r = call(gw, method, path, h, body)
        assert r.status_code == status, (path, body, r.text)
        if reply is not None:
            assert r.json() == reply, (path, body)
    cycle = call(gw, "PUT", "/api/rules/hot", h, {"depends_on": ["all"]}).json()
    assert cycle["field"] == "rule" and cycle["allowed"].startswith(RULE_SET_ALLOWED_START)
    assert cycle["reason"] == "rule engine rejected the rule set: rule dependency cycle detected: all→hot→all", cycle
    assert version(gw, h) == v and config_dump(gw.data) == dump

    same = call(gw, "PUT", "/api/rules/hot", h, {"select": [], "enabled": None, "name": "高温"})
    assert same.json() == {"note": "no updatable field received; rule unchanged", "ok": True, "rule": rule,
                           "updated": False}
    # The API compiles what the data plane runs, the enabled rules: "all" leans on "hot", so "hot"
    # is disabled only once "all" is.
    off = call(gw, "PUT", "/api/rules/%20hot%20", h, {"enabled": False})
    assert off.status_code == 400 and off.json()["reason"] == (
        'rule engine rejected the rule set: rule "all" depends on rule "hot", which is disabled'), off.text
    assert call(gw, "PUT", "/api/rules/all", h, {"enabled": False}).json()["config_version"] == str(int(v) + 1)
    off = call(gw, "PUT", "/api/rules/%20hot%20", h, {"enabled": False})
    assert off.json()["updated"] is True and off.json()["config_version"] == str(int(v) + 2)
    # A writer that may not view is refused the list, recorded as a rule update.
    writer = bearer(mint(gw.key(), role="ops", perms=["device.write"]))
    assert call(gw, "GET", "/api/rules", writer).status_code == 403
    assert call(gw, "POST", "/api/rules", writer, {"id": "w", "name": "w", "actions": [PUBLISH]}).status_code == 201
    # A rule another one depends on is not deleted: the rule set left behind would not compile.
    kept = call(gw, "DELETE", "/api/rules/hot", h, {})
    assert kept.status_code == 409 and kept.json()["dependents"] == ["all"], kept.text
    assert version(gw, h) == str(int(v) + 3)
    # The dependency stays, so "all" runs again once "hot" does.
    assert call(gw, "PUT", "/api/rules/all", h, {"enabled": True}).status_code == 400  # "hot" is disabled
    assert call(gw, "PUT", "/api/rules/hot", h, {"enabled": True}).status_code == 200
    assert call(gw, "PUT", "/api/rules/all", h, {"enabled": True}).status_code == 200

    details = [(o, d) for _, _, o, d in audit_rows(gw.data) if d.startswith("rule_")]
    assert ("accepted", 'rule_update: empty partial update for rule "hot"; nothing changed') in details
    assert ("bad_request", 'rule_delete: rule "hot" has dependents ["all"]') in details
    assert ("denied", 'rule_update: Forbidden: role "ops" is not granted "device.view"') in details

    gw.stop()
    gw, h = admin(fresh=False)
    kept = call(gw, "GET", "/api/rules", h).json()
    assert kept["total"] == "3" and [r["id"] for r in kept["items"]] == ["hot", "all", "w"]
