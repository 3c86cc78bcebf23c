"""Peers the black-box tests share: mosquitto brokers on free ports, mosquitto_sub subscribers
that collect every message, and the bounded waits they all use."""

import json
import os
import socket
import subprocess
import threading
import time

import pytest

from conftest import free_port


def eventually(cond, timeout=60.0):
    """Polls `cond` until it returns a true value (returned), or None after `timeout`."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = cond()
        if value:
            return value
        time.sleep(0.05)
    return None


def wait_until(cond, timeout=60.0, what="condition"):
    """As eventually, but fails the test after `timeout`."""
    value = eventually(cond, timeout)
    if not value:
        pytest.fail(f"timed out waiting for {what}")
    return value


def accepts(port, host="127.0.0.1"):
    """True once something accepts TCP connections on the port."""
    try:
        with socket.create_connection((host, port), timeout=1):
            return True
    except OSError:
        return False


class Mosquitto:
    """mosquitto on one free loopback port, configured by `settings` (lines before the listener);
    it can be killed and started again on the same port. With `log` it logs everything to
    broker.log, for tests that look for a client's CONNECT or SUBSCRIBE."""

    def __init__(self, root, settings=("allow_anonymous true",), log=False, start=True):
        root.mkdir(parents=True, exist_ok=True)
        self.root = root
        self.port = free_port()
        self.log = root / "broker.log"
        lines = ["persistence false", *settings]
        if log:
            lines += [f"log_dest file {self.log}", "log_type all"]
        lines.append(f"listener {self.port} 127.0.0.1")
        if os.geteuid() == 0:
            lines.append("user root")
        self.conf = root / "mosquitto.conf"
        self.conf.write_text("\n".join(lines) + "\n")
        self.proc = None
        if start:
            self.start()

    def accepts(self):
        return accepts(self.port)

    def start(self, timeout=15):
        self.proc = subprocess.Popen(["/usr/sbin/mosquitto", "-c", str(self.conf)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(self.accepts, timeout, f"mosquitto on {self.port}")

    def kill(self):
        """Kills the broker and waits until its port is closed, so a later start binds it again."""
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)
            wait_until(lambda: not self.accepts(), 10, "mosquitto gone")

    def log_text(self):
        return self.log.read_text(errors="replace") if self.log.exists() else ""


def password_file(path, *users):
    """A mosquitto password file holding the (name, password) pairs."""
    path.write_text("")
    for name, password in users:
        subprocess.run(["/usr/bin/mosquitto_passwd", "-b", str(path), name, password], check=True)
    return path


class Subscriber:
    """mosquitto_sub collecting every message as (topic, payload bytes); the payload travels in hex
    so binary payloads and newlines survive the pipe. `qos` keeps the QoS each message came with
    (the lower of the subscription's and the publisher's)."""

    def __init__(self, port, topic, qos=1, user=None, password=None, client_id=None):
        argv = ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port)]
        if user is not None:
            argv += ["-u", user, "-P", password]
        if client_id is not None:
            argv += ["-i", client_id]
        argv += ["-q", str(qos), "-t", topic, "-F", "%q %t %x"]
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.messages = []
        self.qos = []
        self._lock = threading.Lock()
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for line in self.proc.stdout:
            qos, topic, payload = line.rstrip("\n").split(" ", 2)
            with self._lock:
                self.messages.append((topic, bytes.fromhex(payload)))
                self.qos.append(int(qos))

    def snapshot(self):
        with self._lock:
            return list(self.messages)

    def with_qos(self):
        """(topic, payload, QoS) of every message so far."""
        with self._lock:
            return [(t, p, q) for (t, p), q in zip(self.messages, self.qos)]

    def docs(self):
        """The payloads decoded as JSON documents, in arrival order."""
        return [json.loads(payload) for _, payload in self.snapshot()]

    def close(self):
        self.proc.kill()
        self.proc.wait(timeout=10)
