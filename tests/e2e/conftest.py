"""Black-box fixtures: run the built daemon in a temporary data directory on a free port."""

import json
import os
import random
import signal
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
DEFAULT_BIN = ROOT / "build" / "ci" / "daemon" / "bin" / "brenvo-daemon"
# How long a peer process may take to listen: node and its OPC UA stack took over 30 s to start
# with the machine loaded four times over.
PEER_START_S = 120


def daemon_binary() -> Path:
    # A relative BRENVO_BIN names a file below the directory pytest was started in; the daemon
    # itself runs in the test's temporary directory.
    return Path(os.environ.get("BRENVO_BIN", DEFAULT_BIN)).absolute()


def _port_share() -> range:
    """This pytest worker's own share of the ports below the kernel's ephemeral range.

    A port from the ephemeral range can be taken by any process's outgoing connection between this
    check and the daemon's bind ("Address already in use"); below it only a listener can take it,
    and the workers of a run never hand out the same one.
    """
    try:
        ephemeral_low = int(Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split()[0])
    except (OSError, ValueError, IndexError):
        ephemeral_low = 32768
    first = 10000
    worker = os.environ.get("PYTEST_XDIST_WORKER", "gw0")[2:]
    index = int(worker) if worker.isdigit() else 0
    count = max(1, int(os.environ.get("PYTEST_XDIST_WORKER_COUNT", "1")))
    size = (ephemeral_low - first) // count
    if size < 100:
        raise RuntimeError(f"no room for test ports below the ephemeral range ({ephemeral_low})")
    return range(first + index * size, first + (index + 1) * size)


_PORTS = _port_share()
# A random start, so that two runs on one machine seldom meet; then each port in turn.
_next_port = random.randrange(len(_PORTS))


def free_port() -> int:
    global _next_port
    for _ in range(len(_PORTS)):
        port = _PORTS[_next_port % len(_PORTS)]
        _next_port += 1
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError(f"no free test port in {_PORTS}")


def log_records(daemon) -> list[dict]:
    """The JSON log records the daemon wrote so far (it runs with BRENVO_LOG_JSON=1)."""
    return [json.loads(line) for line in list(daemon.stdout) if line.startswith("{")]


def excerpt(value: str) -> str:
    """A value as a refusal shows it: its first 32 characters, "…" marking a cut."""
    return value if len(value) <= 32 else value[:32] + "…"


def records(daemon, message: str) -> list[dict]:
    """The daemon's JSON log records with exactly this message."""
    return [r for r in log_records(daemon) if r["message"] == message]


# How long the output of a daemon that has exited may take to be read to its end.
READ_TO_END_S = 60


class Daemon:
    """One daemon process; its stdout and stderr are collected line by line as they arrive."""

    def __init__(self, args, env, cwd, wrap=()):
        # `wrap` runs the daemon through a launcher that ends in exec (same process, same signals).
        self.proc = subprocess.Popen(
            [*wrap, str(daemon_binary()), *args],
            env=env,
            cwd=cwd,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
        self.stdout: list[str] = []
        self.stderr: list[str] = []
        self._cond = threading.Condition()
        self._readers = [
            threading.Thread(target=self._pump, args=(self.proc.stdout, self.stdout), daemon=True),
            threading.Thread(target=self._pump, args=(self.proc.stderr, self.stderr), daemon=True),
        ]
        for t in self._readers:
            t.start()

    def _pump(self, stream, sink):
        for raw in iter(stream.readline, b""):
            with self._cond:
                sink.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cond.notify_all()

    def wait_for(self, text: str, stream: str = "any", timeout: float = 60.0) -> str:
        """Waits until a line containing `text` appears; returns it or fails the test. The default
        is what a sanitizer start takes on a machine whose cores are all busy (over 30 s seen)."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                lines = {"stdout": self.stdout, "stderr": self.stderr}.get(stream)
                pool = lines if lines is not None else self.stdout + self.stderr
                for line in pool:
                    if text in line:
                        return line
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None and not self._alive_readers():
                    pytest.fail(f"no line with {text!r} (exit {self.proc.poll()})\n{self.output_locked()}")
                self._cond.wait(min(left, 0.2))

    def _alive_readers(self):
        return any(t.is_alive() for t in self._readers)

    def output(self) -> str:
        """Everything the daemon printed so far, for failure messages."""
        with self._cond:
            return self.output_locked()

    def output_locked(self) -> str:
        return "\n".join(["--- daemon stdout ---", *self.stdout, "--- daemon stderr ---", *self.stderr])

    def stop(self, sig=signal.SIGINT, timeout: float = 40.0) -> int:
        """Sends `sig` and waits for the exit; a stop that is not graceful shows the daemon's output."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        code = self.wait(timeout)
        if code != 0:
            # Shown by pytest with the failing assertion on the exit code.
            print(f"daemon stopped by signal {int(sig)} exited with {code}\n{self.output()}")
        return code

    def wait(self, timeout: float = 40.0) -> int:
        try:
            code = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=10)
            for t in self._readers:
                t.join(timeout=5)
            pytest.fail(f"daemon did not exit within {timeout}s\n{self.output()}")
        # Its last lines (those of a stop that ended at its deadline) are read before anyone looks
        # for them: on a machine whose cores are all busy the readers may take seconds to get there.
        for t in self._readers:
            t.join(timeout=READ_TO_END_S)
        return code


@pytest.fixture
def run_daemon(tmp_path):
    """Starts daemons with a clean environment, a temporary data directory and a free port."""
    started: list[Daemon] = []

    def start(*args, env=None, data_dir=None, port=None, with_bind=True, wrap=()):
        data = Path(data_dir) if data_dir else tmp_path / "data"
        full_env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "BRENVO_DATA_DIR": str(data),
            "NO_COLOR": "1",
            # Tests count and read a device's failed polls by their log lines: each gets its own
            # line here, where the daemon's own setting sums a device's failures up in a line a
            # minute (the test of that sets its own period).
            "BRENVO_POLL_FAILURE_SUMMARY_MS": "0",
            "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", ""),
            "UBSAN_OPTIONS": os.environ.get("UBSAN_OPTIONS", ""),
        }
        argv = list(args)
        if with_bind and "--bind" not in argv:
            argv = ["--bind", f"127.0.0.1:{port or free_port()}", *argv]
        full_env.update(env or {})
        d = Daemon(argv, full_env, tmp_path, wrap)
        started.append(d)
        return d

    yield start
    for d in started:
        if d.proc.poll() is None:
            d.proc.kill()
            d.proc.wait(timeout=10)


@pytest.fixture
def mosquitto(tmp_path):
    """Starts mosquitto brokers (see brokers.Mosquitto) in the test's directory; all are killed at the end."""
    from brokers import Mosquitto

    started = []

    def start(name="broker", settings=("allow_anonymous true",), log=False):
        b = Mosquitto(tmp_path / name, settings, log)
        started.append(b)
        return b

    yield start
    for b in started:
        b.kill()
