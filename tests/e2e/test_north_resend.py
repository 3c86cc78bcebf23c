"""One resend path for a batch, through the real binary and mosquitto's own record of what it
received: the batches a broker outage leaves unacknowledged reach the broker once more after it is
back, not once from the MQTT client's memory and again from the offline queue; a broker frozen
with its connection up gets the publishes it held once, whether it acknowledges them on waking or
the replay sends them; and a graceful stop
whose broker acknowledges the last publishes while the stop runs hands none of them back to be
sent again by the next start."""

import re
import signal
import time
from contextlib import contextmanager

from brokers import wait_until
from conftest import free_port, records
from test_north_delivery import JSON_LOGS, Broker, Subscriber, configure, cycles, outlet, queued_rows, subscribed

CUT_OFF = "north driver: outlet cut off; held batches go to the offline queue until the replay catches up"
CAUGHT_UP = "north driver: outlet caught up; batches go out live again"
# "1715000000: Received PUBLISH from brenvo-... (d0, q1, r0, m12, 'nd/rs/7', ... (120 bytes))"
RECEIVED = re.compile(r"Received PUBLISH from (\S+) \(d\d, q\d, r\d, m\d+, 'nd/(\w+)/(\d+)'")


def publishes(log_text, name):
    """The batch numbers of every PUBLISH the broker received from the gateway's outlet, in order."""
    return [int(number) for client, outlet_name, number in RECEIVED.findall(log_text)
            if outlet_name == name and not client.startswith("sub-")]


def receptions(log_text, name):
    """Batch number -> how many times the broker received a PUBLISH of it from the gateway."""
    counts = {}
    for number in publishes(log_text, name):
        counts[number] = counts.get(number, 0) + 1
    return counts


@contextmanager
def flowing(run_daemon, tmp_path, name, devices):
    """A broker with a subscriber, and a daemon whose JSON outlet `name` at QoS 1 carries the
    simulated devices' cycles (every 100 ms) to it; yields once batches flow. The broker is killed
    at the end, its log kept."""
    port = free_port()
    broker = Broker(tmp_path / "broker", [(port, [])])
    broker.start()
    sub = Subscriber(port, "nd/#", f"sub-{name}")
    try:
        wait_until(lambda: subscribed(broker, f"sub-{name}"), 20, "the subscription")
        data = tmp_path / "data"
        configure(run_daemon, data, [outlet(name, f"mqtt://127.0.0.1:{port}", qos=1)], devices=devices,
                  interval_ms=100)
        d = run_daemon(env=JSON_LOGS)
        d.wait_for("bootstrap: daemon running")
        wait_until(lambda: len(cycles(sub.snapshot(), name)) >= 2 * len(devices), 60, "the flow")
        yield broker, sub, d, data
    finally:
        sub.close()
        broker.kill()


DEVICES = tuple(f"sim-{i}" for i in range(8))


def test_a_broker_outage_resends_each_unacknowledged_batch_once(run_daemon, tmp_path):
    with flowing(run_daemon, tmp_path, "rs", DEVICES) as (broker, _, d, data):
        # The broker stops answering with publishes open (the outlet says so once none was
        # acknowledged for a while), then dies: those publishes are the outage's unacknowledged ones.
        broker.proc.send_signal(signal.SIGSTOP)
        wait_until(lambda: records(d, CUT_OFF), 60, "the outlet cut off without acknowledgements")
        broker.kill()
        before_restart = len(broker.log_text())
        broker.start(admit_gateway=False)
        wait_until(lambda: subscribed(broker, "sub-rs", 2), 20, "the subscription after the restart")
        broker.admit_gateway()
        wait_until(lambda: queued_rows(data, "rs") == 0 and receptions(broker.log_text()[before_restart:], "rs"),
                   90, "the outage's batches replayed")
        assert d.stop() == 0

    after = receptions(broker.log_text()[before_restart:], "rs")
    twice = sorted(n for n, times in after.items() if times > 1)
    assert not twice, f"{len(twice)} of {len(after)} batches received twice after the outage, first {twice[:10]}"


def test_a_frozen_broker_gets_each_batch_it_held_once_when_it_wakes(run_daemon, tmp_path):
    with flowing(run_daemon, tmp_path, "fz", DEVICES) as (broker, _, d, data):
        # The broker's process stops with the connection up: the publishes it holds are acknowledged
        # only when it wakes, after the outlet handed them to the offline queue.
        caught_up = len(records(d, CAUGHT_UP))
        broker.proc.send_signal(signal.SIGSTOP)
        frozen_at = time.monotonic()
        try:
            wait_until(lambda: records(d, CUT_OFF), 60, "the outlet cut off without acknowledgements")
            time.sleep(max(0.0, 10 - (time.monotonic() - frozen_at)))
        finally:
            broker.proc.send_signal(signal.SIGCONT)
        wait_until(lambda: len(records(d, CAUGHT_UP)) > caught_up and queued_rows(data, "fz") == 0, 60,
                   "the outage's batches replayed")
        assert d.stop() == 0

    got = receptions(broker.log_text(), "fz")
    twice = sorted(n for n, times in got.items() if times > 1)
    assert not twice, f"{len(twice)} of {len(got)} batches received twice, first {twice[:10]}"
    numbers = sorted(got)
    assert numbers == list(range(1, len(numbers) + 1)), "every number from the first, none missing"


def test_a_graceful_stop_hands_back_no_batch_its_broker_acknowledges_meanwhile(run_daemon, tmp_path):
    with flowing(run_daemon, tmp_path, "gs", DEVICES) as (broker, _, d, data):
        # Publishes go out unanswered for a moment; the broker takes them up again while the stop runs.
        broker.proc.send_signal(signal.SIGSTOP)
        d.proc.send_signal(signal.SIGTERM)
        d.wait_for("bootstrap: graceful shutdown started")
        broker.proc.send_signal(signal.SIGCONT)
        assert d.wait() == 0
        [retired] = records(d, "north runtime: outlet retired (in-flight batches handed back to the offline queue)")

        again = run_daemon(env=JSON_LOGS)
        again.wait_for("bootstrap: daemon running")
        wait_until(lambda: queued_rows(data, "gs") == 0, 60, "whatever the stop handed back replayed")
        assert again.stop() == 0

    got = receptions(broker.log_text(), "gs")
    twice = sorted(n for n, times in got.items() if times > 1)
    assert not twice, (f"{len(twice)} batches received twice, first {twice[:10]} "
                       f"(the stop handed back {retired['fields']['rescued']})")
    numbers = sorted(got)
    assert numbers == list(range(1, len(numbers) + 1)), "every number from the first, none missing"
