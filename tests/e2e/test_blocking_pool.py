"""The blocking pool of the real daemon: a burst of blocking calls larger than its bound holds no more
threads than the bound (the rest wait their turn and still run), and the threads the burst left
behind end once idle. The burst: device probes of host names that a name server never answers, each
lookup holding a thread until the resolver gives up, long after the probe has answered."""

import os
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import requests

from brokers import wait_until
from conftest import free_port
from peers import SilentNameServer
from test_mgmt_auth import DEV_ADMIN, Gateway, bearer, mint, wait_serving

BOUND = 64  # the README's limit of blocking threads
PROBES = BOUND + 36


def thread_names(pid):
    names = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as f:
                names.append(f.read().strip())
        except OSError:
            continue  # ended meanwhile
    return names


def blocking_threads(pid):
    return thread_names(pid).count("brenvo-blocking")


def test_a_burst_beyond_the_bound_waits_its_turn_and_idle_threads_end(run_daemon, tmp_path):
    # Each lookup waits out one 3 s try before the resolver gives up.
    dns = SilentNameServer(tmp_path, options="timeout:3 attempts:1")
    try:
        port = free_port()
        d = run_daemon("--bind", f"127.0.0.1:{port}", with_bind=False, env=DEV_ADMIN, wrap=dns.wrap())
        d.wait_for("bootstrap: daemon running", timeout=60)
        wait_serving(port)
        gw = Gateway(d, port, tmp_path / "data")
        headers = bearer(mint(gw.key(), sub="root"))

        def probe(i):
            # Answered once the probe's 100 ms budget is spent; its lookup goes on on the pool.
            body = {"protocol": "modbus-tcp", "address": f"plc{i}.stall.invalid:502", "timeout_ms": 100}
            return requests.post(gw.url("/api/devices/test"), json=body, headers=headers, timeout=60).status_code

        before = len(thread_names(d.proc.pid))
        most, most_threads = 0, 0
        done = threading.Event()

        def sample():
            nonlocal most, most_threads
            while not done.is_set():
                names = thread_names(d.proc.pid)
                most, most_threads = max(most, names.count("brenvo-blocking")), max(most_threads, len(names))
                time.sleep(0.02)

        sampler = threading.Thread(target=sample)
        sampler.start()
        try:
            with ThreadPoolExecutor(max_workers=8) as pool:
                codes = list(pool.map(probe, range(PROBES)))
            assert set(codes) == {200}, codes
            # Every lookup reaches the name server, those beyond the bound once a thread is free.
            wait_until(lambda: dns.seen() >= PROBES, timeout=120, what="every probe's lookup")
        finally:
            done.set()
            sampler.join()
        assert most_threads - before <= BOUND, (before, most_threads)
        assert most == BOUND, most

        # Nothing keeps them busy any more: the idle ones end (the heap trim, every 5 s, keeps one).
        wait_until(lambda: blocking_threads(d.proc.pid) <= 1, timeout=60, what="the idle blocking threads gone")
        assert d.stop() == 0
    finally:
        dns.close()
