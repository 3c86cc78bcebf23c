"""An outlet that spills under a burst, through the real binary: a hundred simulated devices polled
every 100 ms on one tick feed one JSON outlet at QoS 1 whose broker stops answering for a moment
(shorter than the outlet's cut-off), so that the send queue overflows into the offline queue while
the plant goes on producing. Once the replay has sent the spilled backlog the outlet says it is
live again, and the broker has every batch once, in the order made."""

import json
import signal

from brokers import wait_until
from conftest import log_records, records
from test_north_delivery import cycles
from test_north_resend import flowing, publishes

AUDIT = "north backpressure audit: "
CAUGHT_UP = "north driver: outlet caught up; batches go out live again"
DEVICES = tuple(f"sim-{i:03d}" for i in range(100))


def spilled(d):
    return any(r["message"].startswith(AUDIT) and json.loads(r["message"][len(AUDIT):])["kind"] == "SlowConsumerSpilled"
               for r in log_records(d))


def test_an_outlet_that_spilled_under_a_burst_sends_live_again_with_every_batch_once_and_in_order(
        run_daemon, tmp_path):
    with flowing(run_daemon, tmp_path, "sp", DEVICES) as (broker, sub, d, _):
        broker.proc.send_signal(signal.SIGSTOP)
        try:
            wait_until(lambda: spilled(d), 30, "the send queue spilling")
        finally:
            broker.proc.send_signal(signal.SIGCONT)
        # (A second burst may spill again meanwhile: each spill ends with such a line.)
        live = wait_until(lambda: records(d, CAUGHT_UP), 120, "the outlet live again")[0]
        assert live["fields"]["outlet"] == "sp" and live["fields"]["spilled"] > 0, live
        # Still live a while later: batches made since went out as they came.
        made = len(cycles(sub.snapshot(), "sp"))
        wait_until(lambda: len(cycles(sub.snapshot(), "sp")) >= made + 5 * len(DEVICES), 60, "live batches")
        assert d.stop() == 0
        assert not [r for r in log_records(d) if r["message"].startswith("north driver: outlet cut off")]

    got = publishes(broker.log_text(), "sp")
    assert got == list(range(1, len(got) + 1)), (
        f"{len(got)} received, {len(got) - len(set(got))} twice, "
        f"{sum(1 for a, b in zip(got, got[1:]) if b < a)} below an earlier one: each once, in the order made")
