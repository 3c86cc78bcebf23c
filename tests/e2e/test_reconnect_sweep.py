"""The reconnect sweep in the real daemon: a Modbus device whose polls all run past their time
limit (each read answered late but within the driver's own time-out, so no read fails and no poll
drops the connection) has its cached connection evicted by the sweep, its next poll connects afresh,
and once the device answers in time it is polled through again."""

from brokers import wait_until
from conftest import records
from test_acquisition_faults import add_modbus, local_ports_to, peers, start_gateway, view  # noqa: F401 (peers is a fixture)

SWEPT = "dataplane: 5s reconnect sweep evicted offline-device cache(s)"


def test_a_device_without_a_recent_success_is_evicted_and_connects_afresh(run_daemon, peers, tmp_path):  # noqa: F811
    delay = tmp_path / "delay"
    delay.write_text("2600")  # five reads of 2.6 s: 13 s, past a poll's 10 s
    peer = peers(delay_file=delay)
    gw, token = start_gateway(run_daemon, tmp_path, env={"BRENVO_LOG_LEVEL": "info,daemon::dataplane=debug"})
    add_modbus(gw, token, "slow", f"127.0.0.1:{peer.port}", 1000, [str(40001 + 2 * i) for i in range(5)])
    first = wait_until(lambda: local_ports_to(peer.port), 60, "the device's first session")

    [evicted, *_] = wait_until(lambda: records(gw.daemon, SWEPT), 60, "the sweep's eviction")
    assert evicted["fields"]["reconnected"] == 1, evicted
    # The poll after it connects afresh.
    wait_until(lambda: local_ports_to(peer.port) - first, 60, "a session opened after the eviction")

    delay.write_text("")
    wait_until(lambda: (v := view(gw, token, "slow"))["status"] == "online" and v["fail_streak"] == 0, 90,
               "the device polled through again")
    assert gw.daemon.stop() == 0
