"""The audit API through the real binary: pages newest first with every filter, refusals of bad
parameters, the permissions of both routes, every read recorded in the log it reads, and the
export's chain report before and after a row of brenvo.db is edited while the daemon is stopped,
and the records made while another program holds brenvo.db's lock, kept until they can be written,
across a stop too, while the log is read meanwhile."""

import json
import os
import signal
import sqlite3
import stat
import threading
import time
from contextlib import closing

import pytest

from brokers import wait_until
from conftest import records
from test_accounts_api import accepted, admin, call, login  # noqa: F401 (admin is a fixture)
from test_mgmt_auth import audit_rows
from test_north_numbers import slow_sync  # noqa: F401 (a fixture)


def page(gw, headers, query=""):
    r = call(gw, "GET", "/api/audit" + query, headers)
    assert r.status_code == 200, r.text
    body = r.json()
    assert set(body) == {"count", "limit", "max_seq", "next_offset", "offset", "rows", "total"}
    assert body["count"] == str(len(body["rows"]))
    return body


def reads(gw, headers):
    """How many audit_read entries the log holds, by a page that is itself one more."""
    return int(page(gw, headers, "?event=audit_read&limit=1000")["count"])


def test_pages_newest_first_with_filters_and_every_read_recorded(admin):
    gw, root = admin()
    first = page(gw, root)
    assert (first["limit"], first["offset"]) == ("100", "0")
    seqs = [int(r["seq"]) for r in first["rows"]]
    assert seqs == sorted(seqs, reverse=True) and seqs[-1] == 1
    assert all(set(r) == {"actor", "detail", "entry_hash", "event", "outcome", "prev_hash", "seq", "ts_ns"}
               and all(isinstance(v, str) for v in r.values()) for r in first["rows"])

    second = page(gw, root)
    head = second["rows"][0]
    assert (head["actor"], head["event"], head["outcome"]) == ("admin", "audit_read", "accepted")
    assert head["detail"] == f"returned {first['count']} rows (limit=100, offset=0)"
    assert int(head["seq"]) == seqs[0] + 1 and head["prev_hash"] == first["rows"][0]["entry_hash"]

    full = page(gw, root, "?limit=1000")["rows"]
    assert page(gw, root, "?limit=%2B2&offset=1")["rows"] == full[:2]  # the newest is full's own record
    assert [r["event"] for r in page(gw, root, "?event=login")["rows"]] == ["login"]
    assert page(gw, root, "?event=")["count"] != "0"
    matched = page(gw, root, "?subject=RETURNED%20")["rows"]
    assert matched and all("returned " in r["detail"].lower() for r in matched)
    every = page(gw, root, "?subject=%25&limit=5000")
    assert every["limit"] == "5000" and int(every["count"]) == len(full) + 5
    ts = full[-1]["ts_ns"]
    exact = page(gw, root, f"?since={ts}&until={ts}")["rows"]
    assert exact and all(r["ts_ns"] == ts for r in exact)
    assert page(gw, root, f"?since=%2B{ts}&until={ts}")["rows"] == exact
    # Filter text is data, never SQL.
    assert page(gw, root, "?subject=%27%20OR%201%3D1%20--")["count"] == "0"

    before = reads(gw, root)
    bad = [
        ("?limit=0", 'limit must be >= 1, got "0"'),
        ("?limit=4294967296", 'limit must be a u32 (1..=1000), got "4294967296"'),
        ("?limit=-5", 'limit must be a u32 (1..=1000), got "-5"'),
        ("?limit=+5", 'limit must be a u32 (1..=1000), got " 5"'),
        ("?limit=0&offset=x", 'limit must be >= 1, got "0"'),
        ("?offset=18446744073709551616", 'offset must be a u64, got "18446744073709551616"'),
        ("?since=1.5", 'since must be a u64 nanosecond timestamp string, got "1.5"'),
        ("?until=%2B", 'until must be a u64 nanosecond timestamp string, got "+"'),
        ("?since=10&until=5", "until (5) must not be earlier than since (10)"),
        ("?event=LOGIN", 'unknown event type "LOGIN"; see AuditEventType::as_str'),
        ("?event=login%27%20OR%20%271%27%3D%271", "unknown event type \"login' OR '1'='1\"; see AuditEventType::as_str"),
    ]
    for query, message in bad:
        r = call(gw, "GET", "/api/audit" + query, root)
        assert (r.status_code, r.json()) == (400, {"error": "bad_request", "message": message}), query
    assert reads(gw, root) == before + 1  # refusals write nothing; the count's own page is the one more


def test_each_route_needs_its_permission(admin):
    gw, root = admin()
    for name, role in [("op", "ops"), ("aud", "risk")]:
        accepted(call(gw, "POST", "/api/accounts", root, {"account": name, "role": role, "password": "12345678"}))
    op, aud = login(gw, "op", "12345678"), login(gw, "aud", "12345678")
    for headers, path, status, message in [
        (op, "/api/audit", 403, 'role "ops" is not granted "audit.view"'),
        (op, "/api/audit/export?limit=0", 403, 'role "ops" is not granted "audit.export"'),
        (aud, "/api/audit/export", 403, 'role "risk" is not granted "audit.export"'),
        ({}, "/api/audit", 401, "missing Authorization: Bearer token"),
    ]:
        r = call(gw, "GET", path, headers)
        assert (r.status_code, r.json()["message"]) == (status, message), path
    newest = page(gw, aud, "?limit=1")["rows"][0]  # no record of the refusals above
    assert (newest["actor"], newest["event"]) == ("aud", "login")
    newest = page(gw, root, "?limit=1")["rows"][0]
    assert (newest["actor"], newest["event"]) == ("aud", "audit_read")


def test_export_reports_the_chain_and_finds_an_edited_row(admin):
    gw, root = admin()
    r = call(gw, "GET", "/api/audit/export?limit=1000", root)
    assert r.status_code == 200, r.text
    body = r.json()
    n = int(body["count"])
    assert set(body) == {"chain", "count", "limit", "max_seq", "next_offset", "offset", "rows", "total"}
    assert body["chain"] == {"first_broken_seq": None, "key_source": "salt-degraded", "ok": True,
                             "total": str(n), "verified": str(n)}
    head = page(gw, root, "?limit=1")["rows"][0]
    assert (head["event"], head["detail"]) == ("audit_export", f"returned {n} rows (limit=1000, offset=0)")
    gw.stop()

    db = sqlite3.connect(gw.data / "brenvo.db")
    db.execute("DROP TRIGGER audit_log_no_update")  # as anyone with the file in hand can
    db.execute("UPDATE audit_log SET detail = detail || ' (edited)' WHERE seq = 2")
    db.commit()
    db.close()

    gw, root = admin(fresh=False)
    chain = call(gw, "GET", "/api/audit/export", root).json()["chain"]
    assert (chain["ok"], chain["first_broken_seq"], chain["verified"]) == (False, "2", "1")
    assert int(chain["total"]) >= n + 3  # the export's record, the read's and the new login
    assert page(gw, root, "?limit=1")["rows"][0]["event"] == "audit_export"


def test_the_export_pages_through_the_whole_log(admin):
    # The export of an append-only log holds all of it: each page names the next until the last,
    # and the entries written while the reader pages (the export's own records among them) shift
    # no page, as the first page's max_seq pins the log as it was.
    gw, root = admin()
    for _ in range(5):
        page(gw, root)
    first = call(gw, "GET", "/api/audit/export?limit=3", root).json()
    pinned, total = first["max_seq"], int(first["total"])
    assert total == int(pinned) > 6
    seen, body = [], first
    while True:
        assert (body["max_seq"], body["total"]) == (pinned, str(total))
        seen += [int(r["seq"]) for r in body["rows"]]
        if body["next_offset"] is None:
            break
        assert body["next_offset"] == str(len(seen))
        body = call(gw, "GET", f"/api/audit/export?limit=3&offset={body['next_offset']}&max_seq={pinned}", root).json()
    assert seen == list(range(total, 0, -1))
    # A filter counts what it selects.
    logins = call(gw, "GET", "/api/audit/export?event=login&limit=1", root).json()
    assert logins["total"] == "1" and logins["next_offset"] is None
    r = call(gw, "GET", "/api/audit/export?max_seq=x", root)
    assert (r.status_code, r.json()["message"]) == (400, 'max_seq must be a u64, got "x"')


def brand(gw, headers):
    r = call(gw, "GET", "/api/settings", headers)
    assert r.status_code == 200, r.text
    return r.json()["oem"]["brand_name"]


def test_a_change_is_made_only_with_its_audit_record_and_waits_out_a_held_lock(admin):
    gw, root = admin()

    def recorded():
        rows = page(gw, root, "?subject=persist%20settings&event=config_change&limit=1000")["rows"]
        return [r["detail"] for r in rows if r["outcome"] == "accepted"]

    db = sqlite3.connect(gw.data / "brenvo.db", isolation_level=None, check_same_thread=False)
    try:
        # The audit log refuses the record of an accepted change: the change is refused with it.
        db.execute("CREATE TRIGGER refuse_record BEFORE INSERT ON audit_log WHEN NEW.outcome IN ('accepted', 'ok') "
                   "AND NEW.event = 'config_change' BEGIN SELECT RAISE(ABORT, 'record refused by test'); END")
        r = call(gw, "PUT", "/api/settings", root, {"oem": {"brand_name": "unrecorded"}})
        assert r.status_code == 500 and "record refused by test" in r.json()["message"], r.text
        # Accounts take the same road.
        r = call(gw, "POST", "/api/accounts", root, {"account": "unrecorded", "role": "ops", "password": "12345678"})
        assert r.status_code == 500 and "record refused by test" in r.json()["message"], r.text
        # So do the control-MQTT settings, where plant writes can come from.
        r = call(gw, "POST", "/api/control/mqtt/config", root, {"topic": "unrecorded/cmd"})
        assert r.status_code == 500 and "record refused by test" in r.text, r.text
        assert call(gw, "GET", "/api/control/mqtt/config", root).json()["config"]["topic"] != "unrecorded/cmd"
        db.execute("DROP TRIGGER refuse_record")
        assert brand(gw, root) != "unrecorded" and recorded() == []
        assert "unrecorded" not in [a["account"] for a in gw.get("/api/accounts", headers=root).json()]

        # Another program holds brenvo.db's write lock for 8 s: the change waits for it and is
        # made, with its record.
        db.execute("BEGIN IMMEDIATE")
        held = threading.Timer(8, lambda: db.execute("COMMIT"))
        held.start()
        r = call(gw, "PUT", "/api/settings", root, {"oem": {"brand_name": "recorded"}})
        held.join()
        assert r.status_code == 200, r.text
    finally:
        db.close()
    assert brand(gw, root) == "recorded"
    assert recorded() == [f"settings_write: persist settings via PUT /api/settings; config_version={r.json()['config_version']}"]


def test_records_made_while_another_program_holds_the_lock_past_their_wait_are_written_after(admin):
    gw, root = admin()
    accepted(call(gw, "POST", "/api/accounts", root, {"account": "op1", "role": "ops", "password": "op1-pass-1"}))
    op = login(gw, "op1", "op1-pass-1")
    replies = {}

    def send(name, method, path, headers, body=None):
        replies[name] = call(gw, method, path, headers, body)

    db = sqlite3.connect(gw.data / "brenvo.db", isolation_level=None, check_same_thread=False)
    try:
        # Held past the 20 s a record waits for brenvo.db's write lock: a refusal and a backup
        # taken by hand are answered meanwhile, their records kept until the lock is free.
        db.execute("BEGIN IMMEDIATE")
        sent = [threading.Thread(target=send, args=args) for args in [
            ("denied", "POST", "/api/roles", op, {"name": "r", "permissions": ["device.view"]}),
            ("backup", "POST", "/api/settings/backups", root)]]
        for t in sent:
            t.start()
        for t in sent:
            t.join(timeout=90)
    finally:
        db.execute("COMMIT")
        db.close()
    assert (replies["denied"].status_code, replies["backup"].status_code) == (403, 200), replies

    def kept():
        rows = audit_rows(gw.data)
        denied = [r for r in rows if r[:3] == ("op1", "authz_failed", "denied")]
        backup = [r for r in rows if "manual backup created " in r[3]]
        return (len(denied), len(backup)) == (1, 1)

    wait_until(kept, 30, "the records made while the lock was held")
    assert call(gw, "GET", "/api/audit/export", root).json()["chain"]["ok"] is True


def test_the_log_is_read_while_a_record_waits_for_the_lock_another_program_holds(admin):
    """Another program holds brenvo.db's write lock and the write of a record waits for it: the page
    and the export with its chain walk are answered while the lock is still held, from what is
    committed, and their own records follow the others once it is free."""
    gw, root = admin()
    committed = audit_rows(gw.data)
    replies, answered = {}, {}

    def send(name):
        replies[name] = gw.login(name, "not-the-password")

    db = sqlite3.connect(gw.data / "brenvo.db", isolation_level=None, check_same_thread=False)
    gate = threading.Lock()
    held = []

    def release():
        with gate:
            if held:
                held.clear()
                db.execute("COMMIT")

    # Well inside the 20 s the record's write waits for the lock, far beyond what a read takes.
    releaser = threading.Timer(15, release)
    try:
        db.execute("BEGIN IMMEDIATE")
        held.append(True)
        # Two wrong logins at once: the write of one record waits for the lock with the log's
        # connection, the other is kept meanwhile and answered.
        for name in ["nobody-1", "nobody-2"]:
            threading.Thread(target=send, args=(name,), daemon=True).start()
        wait_until(lambda: replies, 60, "a wrong login answered while the lock is held")
        releaser.start()
        for path in ["/api/audit?limit=1000", "/api/audit/export?limit=1000"]:
            r = call(gw, "GET", path, root)
            with gate:
                answered[path] = (r, bool(held))
    finally:
        releaser.cancel()
        release()
        db.close()
    for path, (r, while_held) in answered.items():
        assert r.status_code == 200, r.text
        assert while_held, f"{path} was answered only once the lock was free"
        rows = r.json()["rows"]
        assert [(e["actor"], e["event"], e["outcome"], e["detail"]) for e in reversed(rows)] == committed
    chain = answered["/api/audit/export?limit=1000"][0].json()["chain"]
    assert (chain["ok"], chain["total"]) == (True, str(len(committed)))

    def written():
        rows = audit_rows(gw.data)[len(committed):]
        return sorted((r[0], r[1]) for r in rows) == [
            ("admin", "audit_export"), ("admin", "audit_read"), ("nobody-1", "login_failed"),
            ("nobody-2", "login_failed")]

    wait_until(written, 60, "the records made while the lock was held")
    assert call(gw, "GET", "/api/audit/export", root).json()["chain"]["ok"] is True


def test_a_record_under_a_lock_another_program_holds_does_not_hold_its_request_up(admin):
    """Another program holds brenvo.db's write lock for 15 s: a wrong login is answered while it is
    still held, its record kept and written once the lock is free."""
    gw, root = admin()
    committed = audit_rows(gw.data)
    db = sqlite3.connect(gw.data / "brenvo.db", isolation_level=None, check_same_thread=False)
    gate = threading.Lock()
    held = []

    def release():
        with gate:
            if held:
                held.clear()
                db.execute("COMMIT")

    releaser = threading.Timer(15, release)
    try:
        db.execute("BEGIN IMMEDIATE")
        held.append(True)
        releaser.start()
        r = gw.login("nobody", "not-the-password")
        with gate:
            while_held = bool(held)
    finally:
        releaser.cancel()
        release()
        db.close()
    assert r.status_code == 401, r.text
    assert while_held, "the wrong login was answered only once the lock was free"
    wait_until(lambda: [row[:3] for row in audit_rows(gw.data)[len(committed):]] == [("nobody", "login_failed", "denied")],
               60, "the record made while the lock was held")


LOST = "audit: [ERROR] records not written to brenvo.db by the stop are lost"


@pytest.mark.parametrize("held_past_stop,slow_match,sync_ms", [
    (40, None, 0), (75, None, 0),
    # A worn SD card: every sync in the data directory takes seconds, more than the stop's end leaves.
    (40, "data", 3000),
    # Their file's syncs never end by the deadline: they are lost, and the stop says so.
    (0, "audit.kept", 120000)],
    ids=["lock-40s", "lock-75s", "lock-40s-syncs-3s", "kept-file-syncs-hang"])
def test_records_made_while_the_lock_is_held_through_a_stop_are_written_by_the_next_start(admin, tmp_path, slow_sync,
                                                                                       held_past_stop, slow_match,
                                                                                       sync_ms):
    """Three records made while another program holds brenvo.db's write lock, and a graceful stop
    while a write of them still waits for that lock: the stop keeps all three beside
    brenvo.db by its deadline, and the next start, once the lock is free (40 s or 75 s after the stop
    began), writes them once each, in the order they were made, ahead of anything of its own. A
    stop that cannot keep them counts them in an ERROR line and exits 1."""
    slow = tmp_path / "slow"
    env = {} if not slow_match else {
        "LD_PRELOAD": str(slow_sync), "SLOW_SYNC_FLAG": str(slow), "SLOW_SYNC_MS": str(sync_ms),
        "SLOW_SYNC_MATCH": str(tmp_path / "data") if slow_match == "data" else slow_match,
        "ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))}
    keeps = sync_ms < 60000
    gw, root = admin(env=env)
    accepted(call(gw, "POST", "/api/accounts", root, {"account": "op1", "role": "ops", "password": "op1-pass-1"}))
    op = login(gw, "op1", "op1-pass-1")
    kept = gw.data / "audit.kept"
    replies = {}

    def send(name, request):
        replies[name] = request()

    def made(rows):
        return ([r for r in rows if r[:3] == ("op1", "authz_failed", "denied")]
                + [r for r in rows if r[:2] == ("op1", "login_failed")]
                + [r for r in rows if "manual backup created " in r[3]])

    db = sqlite3.connect(gw.data / "brenvo.db", isolation_level=None, check_same_thread=False)
    try:
        before = audit_rows(gw.data)
        if slow_match:
            slow.touch()
        db.execute("BEGIN IMMEDIATE")
        # A refused write, a wrong login and a backup by hand, at once: the write of their records
        # waits for the lock a moment, then they are kept and written by the server's look each second,
        # which waits for the lock (up to 20 s) with the log's connection.
        sent = [threading.Thread(target=send, args=args, daemon=True) for args in [
            ("denied", lambda: call(gw, "POST", "/api/roles", op, {"name": "r", "permissions": ["device.view"]})),
            ("login", lambda: gw.login("op1", "not-the-password")),
            ("backup", lambda: call(gw, "POST", "/api/settings/backups", root))]]
        for t in sent:
            t.start()
        # All three are answered, their records kept; a write of them still waits when the stop comes.
        wait_until(lambda: len(replies) == 3, 90, "the three answered")
        stopped_at = time.monotonic()
        gw.daemon.proc.send_signal(signal.SIGTERM)
        code = gw.daemon.wait(timeout=90)
        for t in sent:
            t.join(timeout=30)
        assert kept.exists() == keeps, "the records kept for the lock were lost at the stop"
        if keeps:
            assert stat.S_IMODE(kept.stat().st_mode) == 0o600
        assert not made(audit_rows(gw.data))
        time.sleep(max(0.0, stopped_at + held_past_stop - time.monotonic()))
    finally:
        db.execute("COMMIT")
        db.close()
        slow.unlink(missing_ok=True)
    assert {name: r.status_code for name, r in replies.items()} == {"denied": 403, "login": 401, "backup": 200}
    if not keeps:
        assert code == 1, gw.daemon.output()
        told = records(gw.daemon, LOST)
        assert told and {r["fields"]["lost"] for r in told} == {3}, told
        return
    assert code == 0, gw.daemon.output()
    [told] = records(gw.daemon, "audit: records not written to brenvo.db by the stop kept for the next start")
    assert told["fields"]["kept"] == 3
    assert not records(gw.daemon, LOST)

    # The next start writes them before anything of its own, once each, in the order they were made.
    gw, root = admin(fresh=False)
    after = audit_rows(gw.data)
    assert after[:len(before)] == before
    three = after[len(before):len(before) + 3]
    assert sorted(made(after)) == sorted(three) and len(made(after)) == 3, after[len(before):]
    with closing(sqlite3.connect(gw.data / "brenvo.db")) as read:
        times = [t for (t,) in read.execute("SELECT ts_ns FROM audit_log ORDER BY seq")][len(before):len(before) + 3]
    assert times == sorted(times)
    assert not kept.exists()
    assert call(gw, "GET", "/api/audit/export", root).json()["chain"]["ok"] is True


def test_every_kept_file_that_cannot_be_written_is_set_aside_and_none_replaced(admin):
    """What lies at audit.kept at each start, when it is no file a stop wrote under this log's key:
    each is set aside under a name of its own, named in an ERROR line, and the start goes on."""
    gw, _ = admin()
    kept = gw.data / "audit.kept"
    record = "\t".join(["1000", "op1".encode().hex(), "authz_failed", b"denied".hex(), b"refused".hex()]) + "\n"
    placed = [
        ("forged", lambda: kept.write_text("brenvo audit records kept at a stop v1\n" + record * 2 + "check 00\n"),
         "fail their check", 2),
        ("forged again", lambda: kept.write_bytes(b"not a kept file\n"), "fail their check", 0),
        ("a directory", lambda: kept.mkdir(), "cannot be read", 0),
        ("a FIFO", lambda: os.mkfifo(kept), "cannot be read", 0),
    ]
    aside = []
    for what, place, told, count in placed:
        assert gw.daemon.stop() == 0
        place()
        gw, root = admin(fresh=False)  # the start goes on: a FIFO is never opened, a directory never read
        lines = [r for r in gw.daemon.stdout if "audit: [ERROR] the records a stop kept" in r]
        assert len(lines) == 1 and told in lines[0], (what, lines)
        # The line says how many records the file set aside holds.
        assert json.loads(lines[0])["fields"]["records"] == count, (what, lines[0])
        name = "audit.kept.rejected" + ("" if not aside else f"-{len(aside) + 1}")
        assert name in lines[0], (what, lines[0])
        assert not os.path.lexists(kept), what
        aside.append(name)
        assert call(gw, "GET", "/api/audit/export", root).json()["chain"]["ok"] is True
    # Every one set aside is still there as it was: none replaced another.
    assert (gw.data / aside[0]).read_bytes().startswith(b"brenvo audit records kept at a stop")
    assert (gw.data / aside[1]).read_bytes() == b"not a kept file\n"
    assert (gw.data / aside[2]).is_dir() and stat.S_ISFIFO(os.lstat(gw.data / aside[3]).st_mode)


def test_each_refused_rollback_of_an_account_is_recorded_with_its_backup_and_sections(admin):
    """An engineer's rollbacks refused one after the other: each unlike the ones before is recorded at
    once, naming its backup and the sections it would change; one the same as an earlier one is
    counted, and the row of its count names them too."""
    gw, root = admin()
    accepted(call(gw, "POST", "/api/roles", root, {"name": "Engineers", "permissions": ["device.view", "device.write"]}))
    accepted(call(gw, "POST", "/api/accounts", root, {"account": "eng", "role": "engineers", "password": "eng-pass-1"}))
    eng = login(gw, "eng", "eng-pass-1")
    taken = call(gw, "POST", "/api/settings/backups", root)
    assert taken.status_code == 200, taken.text
    base = json.loads((gw.data / taken.json()["backup"]).read_text())
    edits = [("config.toml.20200101-000001-000.bak", "ops", {"scheduled_restart_at": "03:00"}),
             ("config.toml.20200101-000002-000.bak", "settings", {"updates": {"source_url": "http://127.0.0.1:1/m"}})]
    for name, section, change in edits:
        doc = json.loads(json.dumps(base))
        doc.setdefault(section, {}).update(change)
        (gw.data / name).write_text(json.dumps(doc))

    def refused(rows):
        return [d for a, e, o, d in rows if (a, e, o) == ("eng", "authz_failed", "denied")]

    first = ('settings_rollback: Forbidden: role "engineers" is not granted "ops.restart" '
             '(backup "config.toml.20200101-000001-000.bak" changes the scheduled restart)')
    second = ('settings_rollback: Forbidden: role "engineers" is not granted "ops.collectors" '
              '(backup "config.toml.20200101-000002-000.bak" changes the update source and keys)')
    for name, on_record in [(edits[0][0], [first]), (edits[1][0], [first, second]), (edits[0][0], [first, second])]:
        r = call(gw, "POST", "/api/settings/rollback", eng, {"backup": name})
        assert r.status_code == 403, r.text
        # Recorded by the time the refusal is answered.
        assert refused(audit_rows(gw.data)) == on_record
    assert gw.daemon.stop() == 0
    [*before, counted] = refused(audit_rows(gw.data))
    assert before == [first, second]
    assert counted.startswith("settings_rollback: 1 more refused within ") and counted.endswith(
        " s: " + first.removeprefix("settings_rollback: ")), counted
