"""Settings writes through the real binary: values no one can mean are refused naming the field
and change nothing, and an accepted change names the fields that act only from the next start."""

from conftest import records
from test_write_api import admin, call, config_dump, version, vf  # noqa: F401  (admin is a fixture)

RETENTION = vf("storage.retention_days", "must be at least 1 day",
               "integer days 1..4294967295")


def size(got):
    return vf("storage.max_size_mb", f"must be 1 to 1048576 MiB, got {got}",
              "integer 1..1048576 (MiB); number or string")


REFUSED = [
    ({"storage": {"retention_days": 0}}, RETENTION),
    ({"storage": {"retention_days": " 0 "}}, RETENTION),
    ({"storage": {"max_size_mb": 0}}, size(0)),
    ({"storage": {"max_size_mb": "0"}}, size(0)),
    ({"storage": {"max_size_mb": 1048577}}, size(1048577)),
    ({"storage": {"max_size_mb": 2**64 - 1}}, size(2**64 - 1)),
    # The whole body is refused: a valid group beside a refused one is not saved either.
    ({"oem": {"brand_name": "X"}, "storage": {"retention_days": 0}}, RETENTION),
]

OPENED = "bootstrap: telemetry history store opened (retention = gateway.cache.retention_days)"


def test_values_no_one_means_are_refused_and_start_up_fields_are_named(admin):  # noqa: F811
    gw, h = admin()
    v, dump = version(gw, h), config_dump(gw.data)
    for body, reply in REFUSED:
        r = call(gw, "PUT", "/api/settings", h, body)
        assert (r.status_code, r.json()) == (400, reply), body
    assert version(gw, h) == v and config_dump(gw.data) == dump

    changed = call(gw, "PUT", "/api/settings", h,
                   {"storage": {"retention_days": 30, "max_size_mb": "64"}, "oem": {"brand_name": "Plant 4"}})
    assert changed.status_code == 200, changed.text
    assert changed.json()["restart_required"] == ["storage.max_size_mb", "storage.retention_days"]
    branding = call(gw, "PUT", "/api/settings", h, {"oem": {"brand_name": "Plant 5"}, "storage": {"retention_days": 30}})
    assert branding.json()["restart_required"] == []
    assert records(gw.daemon, OPENED)[0]["fields"]["retention_days"] == 7

    gw.stop()
    gw, h = admin(fresh=False)
    assert records(gw.daemon, OPENED)[0]["fields"]["retention_days"] == 30
    assert call(gw, "GET", "/api/settings", h).json()["storage"]["max_size_mb"] == "64"
