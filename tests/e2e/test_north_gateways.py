"""Two gateways set up the same way (each names its outlet `plant`) on one broker, through the real
binary: each connects under a client id of its own, so neither knocks the other off the broker, and
a gateway keeps its client id across a restart (a persistent session is found again by it)."""

import re

from brokers import wait_until
from conftest import free_port
from test_north_delivery import JSON_LOGS, Broker, Subscriber, configure, cycles, outlet, subscribed

# mosquitto: "New client connected from 127.0.0.1:41234 as brenvo-... (p2, c1, k60, u'gw')."
CONNECTED = re.compile(r"New client connected from \S+ as (\S+) ")


def gateway_ids(log_text):
    return [c for c in CONNECTED.findall(log_text) if not c.startswith("sub-")]


def test_two_gateways_with_an_outlet_of_one_name_keep_their_own_connections(run_daemon, tmp_path):
    port = free_port()
    broker = Broker(tmp_path / "broker", [(port, [])])
    broker.start()
    sub = Subscriber(port, "nd/#", "sub-gateways")
    try:
        wait_until(lambda: subscribed(broker, "sub-gateways"), 20, "the subscription")
        plant = [outlet("plant", f"mqtt://127.0.0.1:{port}", qos=1)]
        a_data, b_data = tmp_path / "a", tmp_path / "b"
        configure(lambda **kw: run_daemon(data_dir=a_data, **kw), a_data, plant, devices=("sim-a",))
        configure(lambda **kw: run_daemon(data_dir=b_data, **kw), b_data, plant, devices=("sim-b",))
        a = run_daemon(env=JSON_LOGS, data_dir=a_data)
        b = run_daemon(env=JSON_LOGS, data_dir=b_data)
        a.wait_for("bootstrap: daemon running")
        b.wait_for("bootstrap: daemon running")

        def delivered(device):
            return sum(1 for _, dev, _ in cycles(sub.snapshot(), "plant") if dev == device)

        wait_until(lambda: delivered("sim-a") >= 25 and delivered("sim-b") >= 25, 60, "both gateways' batches")
        first = gateway_ids(broker.log_text())
        assert "already connected" not in broker.log_text(), "one gateway took over the other's connection"
        assert len(set(first)) == 2 and len(first) == 2, f"two client ids, each connected once: {first}"
        assert all(c.startswith("brenvo-plant-") for c in first), first

        # A restart of one gateway comes back under the id it had.
        assert a.stop() == 0
        a = run_daemon(env=JSON_LOGS, data_dir=a_data)
        a.wait_for("bootstrap: daemon running")
        wait_until(lambda: len(gateway_ids(broker.log_text())) == 3, 30, "gateway a connected again")
        assert gateway_ids(broker.log_text())[2] in first
        assert "already connected" not in broker.log_text()
        assert a.stop() == 0
        assert b.stop() == 0
    finally:
        sub.close()
        broker.kill()
