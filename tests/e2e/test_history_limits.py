"""The history's limits as stored by earlier builds and as put back by a rollback: a size cap of 0,
which earlier builds accepted and ignored, deletes no history at the first start; a rollback
refuses the settings a settings write refuses and changes nothing."""

import copy
import json
import re
import sqlite3

from conftest import records
from test_history_store import seed_history
from test_views import seeded  # noqa: F401  (a fixture)
from test_write_api import admin, call, config_dump, version, vf  # noqa: F401  (admin is a fixture)

ZERO_CAP = ("telemetry_store: [WARN] max_size_mb is 0; the history keeps to the store's default cap "
            "of 2048 MiB, as earlier builds did")


def test_a_cap_of_0_kept_from_an_earlier_build_deletes_no_history(seeded):  # noqa: F811
    # 12,400 rows take about 2 MiB: a cap of 1 MiB would cut them to about 5,000 at the start.
    rows = 12_400
    first = seeded([("big", "Big", "modbus-tcp", "127.0.0.1:1", None, {})])  # no points: never polled
    data = first.data
    first.stop()
    seed_history(data, "big", rows)
    with sqlite3.connect(data / "brenvo.db") as db:
        (text,) = db.execute("SELECT data FROM config WHERE section = 'gateway'").fetchone()
        gateway = json.loads(text)
        gateway["cache"]["max_size_mb"] = 0
        db.execute("UPDATE config SET data = ? WHERE section = 'gateway'", (json.dumps(gateway),))

    gw = seeded()
    gw.stop()
    with sqlite3.connect(data / "telemetry.db") as db:
        assert db.execute("SELECT COUNT(*) FROM telemetry").fetchone()[0] == rows
    warned = records(gw.daemon, ZERO_CAP)
    assert [(w["level"], w["fields"]["max_bytes"]) for w in warned] == [("WARN", 2 << 30)]


def size(got):
    return vf("storage.max_size_mb", f"must be 1 to 1048576 MiB, got {got}",
              "integer 1..1048576 (MiB); number or string")


# A backup edited at (section, member, value): the reply to a rollback to it.
REFUSED_BACKUPS = [
    (("gateway", "cache", "max_size_mb"), 0, size(0)),
    (("gateway", "cache", "max_size_mb"), 1048577, size(1048577)),
    (("gateway", "cache", "retention_days"), 0,
     vf("storage.retention_days", "must be at least 1 day", "integer days 1..4294967295")),
    (("gateway", "cache", "sqlite_path"), "../elsewhere.db",
     vf("storage.sqlite_path", "sqlite_path must be a file name inside data_dir",
        "cache database file name (relative to data_dir)")),
    (("gateway", "gateway_id"), "  ",
     vf("basic.gateway_id", "gateway_id must not be empty", "non-empty gateway identifier")),
]


def test_a_rollback_refuses_what_a_settings_write_refuses(admin, tmp_path):  # noqa: F811
    gw, h = admin()
    made = call(gw, "POST", "/api/settings/backups", h)
    assert made.status_code == 200, made.text
    (kept,) = tmp_path.rglob(made.json()["backup"])
    backup = json.loads(kept.read_text())
    v, dump = version(gw, h), config_dump(gw.data)

    def rollback_to(path, value, n):
        edited = copy.deepcopy(backup)
        *outer, member = path
        node = edited
        for key in outer:
            node = node[key]
        node[member] = value
        # A name the gateway could have written, at a time none of its own backups has.
        name = re.sub(r"\d{8}-\d{6}-\d{3}(\.manual)?\.bak$", f"20200101-0000{n:02d}-000.bak", kept.name)
        (kept.parent / name).write_text(json.dumps(edited))
        return call(gw, "POST", "/api/settings/rollback", h, {"backup": name})

    for n, (path, value, reply) in enumerate(REFUSED_BACKUPS, start=1):
        r = rollback_to(path, value, n)
        assert (r.status_code, r.json()) == (400, reply), path
    assert version(gw, h) == v and config_dump(gw.data) == dump

    # The same backup with a cap anyone can mean is put in force.
    r = rollback_to(("gateway", "cache", "max_size_mb"), 64, len(REFUSED_BACKUPS) + 1)
    assert r.status_code == 200, r.text
    assert call(gw, "GET", "/api/settings", h).json()["storage"]["max_size_mb"] == "64"
