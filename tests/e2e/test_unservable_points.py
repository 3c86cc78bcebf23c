"""A stored point its driver can never serve (an MQTT topic with a wildcard, an HTTP path the
extractor cannot read) is skipped with one WARN, and its device's other points are polled and reach
the broker GOOD."""

import sqlite3

from brokers import wait_until
from conftest import records
from peers import add_http_device
from test_http_source import Subscriber, http_server  # noqa: F401 (http_server is a fixture)
from test_mqtt_source import ACKED, JSON_LOGS, Broker, configure

SKIPPED = {
    ("m1", "plant/+"): "southbound poll: point refused before any traffic; skipped until the configuration changes",
    ("web", "$.a['b']"): "southbound poll: point id is not a parseable southbound address; skipped",
}


def test_an_unservable_point_is_skipped_and_its_device_polled(run_daemon, tmp_path, http_server):  # noqa: F811
    data = tmp_path / "data"
    north, source = Broker(tmp_path / "north"), Broker(tmp_path / "source")
    sub = Subscriber(north.port, "north/#")
    try:
        configure(run_daemon, data, north.port, source.port, ["plant/t1", "plant/+"])
        with sqlite3.connect(data / "brenvo.db") as db:
            add_http_device(db, "web", f"http://127.0.0.1:{http_server}/data.json",
                            points=("$.a['b']", "$.data.temperature"))

        d = run_daemon(env=JSON_LOGS)
        d.wait_for(ACKED)
        source.publish("plant/t1", '{"v":21.5}')
        want = {("m1", "plant/t1", 21.5, "GOOD"), ("web", "$.data.temperature", 21.5, "GOOD")}
        wait_until(lambda: want <= set(sub.points()), what="both devices' values GOOD at the broker")
        # Many polls later each skipped point was told about once.
        wait_until(lambda: sum(doc["device_id"] == "web" for doc in sub.docs()) >= 5, what="five cycles of web")
        for (device, point), message in SKIPPED.items():
            told = [r for r in records(d, message) if r["fields"]["point_id"] == point]
            assert [r["fields"]["group"] for r in told] == [device], records(d, message)
        assert d.stop() == 0
    finally:
        sub.close()
        north.kill()
        source.kill()
