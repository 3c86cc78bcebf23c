#!/usr/bin/python3
"""Management read load: GET /api/devices/:id, /api/status and /api/devices (all 500) with wrk
against the release daemon pinned to two cores while 500 simulated devices poll; requests per
second and p99 latency, the machine's load average beside each run.

Usage: bench/mgmt_views_load.py [path/to/brenvo-daemon] [--reps N] [--seconds S] [--devices N]
(default build/bench/daemon/bin/brenvo-daemon, 3 repetitions of 10 s)
"""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from mgmt_load import DAEMON_CORES, parse_args, report, seeded_daemon, wrk  # noqa: E402

def targets(devices):
    return [f"/api/devices/sim-{devices // 2:03}", "/api/status", "/api/devices"]


def main():
    args = parse_args(sys.argv[1:])
    with seeded_daemon(args.binary, "mgmt-views-bench-", args.devices) as daemon:
        for path in targets(args.devices):
            for c in args.connections:
                runs = [wrk(daemon.port, path, args.seconds, c, probe=daemon.probe) for _ in range(args.reps)]
                report(f"(daemon on cores {DAEMON_CORES}, {args.devices} polling devices)", path, runs)


if __name__ == "__main__":
    main()
