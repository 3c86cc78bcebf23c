#!/usr/bin/python3
"""Management server load: authenticated GET /api/auth/whoami with wrk against the release daemon
pinned to two cores while 500 simulated devices poll, then the daemon's peak RSS under a login
storm (Argon2 work is bounded by the gate, so memory stays bounded however many clients log in).

Usage: bench/mgmt_whoami_load.py [path/to/brenvo-daemon] [--reps N] [--seconds S]
       [--connections C[,C...]] [--wrk-nice N] [--devices N] [--no-storm] [--storm-seconds S]
       [--storm-clients N]
(default build/bench/daemon/bin/brenvo-daemon, 3 repetitions of 10 s at 16 and at 64 connections)
"""

import json
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from mgmt_load import DAEMON_CORES, call, parse_args, report, rss_kib, seeded_daemon, thread_census, wrk  # noqa: E402

PATH = "/api/auth/whoami"


def login_storm(daemon, seconds=15, clients=64):
    before = rss_kib(daemon.pid)
    stop = threading.Event()
    logins = [0]

    def storm():
        while not stop.is_set():
            call(daemon.port, "/api/auth/login", json.dumps({"username": "bench", "password": "bench-pass-1"}).encode())
            logins[0] += 1

    threads = [threading.Thread(target=storm) for _ in range(clients)]
    for t in threads:
        t.start()
    peak = before
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        peak = max(peak, rss_kib(daemon.pid))
        time.sleep(0.1)
    stop.set()
    for t in threads:
        t.join()
    print(f"login storm ({clients} clients, {seconds} s, {logins[0]} logins): RSS {before // 1024} MiB before, "
          f"peak {peak // 1024} MiB (VmHWM {rss_kib(daemon.pid, 'VmHWM') // 1024} MiB)")


def main():
    def storm_options(parser):
        parser.add_argument("--no-storm", action="store_true")
        parser.add_argument("--storm-seconds", type=float, default=15)
        parser.add_argument("--storm-clients", type=int, default=64)

    args = parse_args(sys.argv[1:], connections=(16, 64), extra=storm_options)
    with seeded_daemon(args.binary, "mgmt-bench-", args.devices) as daemon:
        status, body = call(daemon.port, "/api/auth/bootstrap",
                            json.dumps({"username": "bench", "password": "bench-pass-1"}).encode())
        assert status == 200, body
        token = json.loads(body)["token"]
        assert call(daemon.port, PATH, token=token)[0] == 200
        settle = min(5, args.seconds)
        thread_census(daemon.pid, "with no requests", seconds=settle)
        # Also the warm-up: connections, caches, the pool's threads.
        thread_census(daemon.pid, "under 64 connections", during=lambda: wrk(daemon.port, PATH, settle, token=token))
        for c in args.connections:
            runs = [wrk(daemon.port, PATH, args.seconds, c, token=token, probe=daemon.probe) for _ in range(args.reps)]
            report(f"(daemon on cores {DAEMON_CORES}, {args.devices} polling devices)", PATH, runs)
        if not args.no_storm:
            login_storm(daemon, args.storm_seconds, args.storm_clients)


if __name__ == "__main__":
    main()
