"""Northbound delivery in the real daemon, simulated points through real mosquitto brokers started
here: TLS and mutual-TLS outlets with a throw-away CA, a broker killed and restarted mid-flow under
two outlets at QoS 1 and 2, and batches held at a graceful stop that the next start replays."""

import json
import os
import signal
import sqlite3
import subprocess
import time

import pytest

import brokers
from brokers import accepts, password_file, wait_until
from conftest import free_port, log_records, records

JSON_LOGS = {"BRENVO_LOG_JSON": "1"}
GW_PASSWORD = "Gw-Pw-41d0"
SUB_PASSWORD = "Sub-Pw-77e2"


class Broker:
    """mosquitto with a password file: `sub` may always log in, `gw` only while admitted. Killed
    and restarted on the same ports."""

    def __init__(self, root, listeners):
        self.root = root
        root.mkdir(exist_ok=True)
        self.passwd = root / "passwd"
        self.log = root / "broker.log"
        self.listeners = listeners  # (port, [lines after the listener line])
        self.proc = None

    def users(self, admit_gateway):
        users = [("sub", SUB_PASSWORD), ("gw", GW_PASSWORD)] if admit_gateway else [("sub", SUB_PASSWORD)]
        password_file(self.passwd, *users)

    def start(self, admit_gateway=True):
        self.users(admit_gateway)
        lines = ["per_listener_settings false", "persistence false", "allow_anonymous false",
                 f"password_file {self.passwd}", f"log_dest file {self.log}", "log_type all"]
        if os.geteuid() == 0:
            lines.append("user root")
        for port, extra in self.listeners:
            lines.append(f"listener {port} 127.0.0.1")
            lines.extend(extra)
        conf = self.root / "mosquitto.conf"
        conf.write_text("\n".join(lines) + "\n")
        self.proc = subprocess.Popen(["/usr/sbin/mosquitto", "-c", str(conf)], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        for port, _ in self.listeners:
            wait_until(lambda: accepts(port), 10, f"mosquitto on {port}")

    def admit_gateway(self):
        self.users(True)
        self.proc.send_signal(signal.SIGHUP)  # re-reads the password file

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)

    def log_text(self):
        return self.log.read_text(errors="replace") if self.log.exists() else ""


class Subscriber(brokers.Subscriber):
    """mosquitto_sub as `sub` on the plain listener at QoS 2 (it reconnects and subscribes again by
    itself), each message as its topic and its payload."""

    def __init__(self, port, topic, client_id):
        super().__init__(port, topic, qos=2, user="sub", password=SUB_PASSWORD, client_id=client_id)


def subscribed(broker, client_id, times=1):
    """The broker logged the client's subscription `times` times."""
    text = broker.log_text()
    return text.count(f"Received SUBSCRIBE from {client_id}") >= times


def configure(run_daemon, data, outlets, devices=("sim-a",), interval_ms=200):
    """A first start creates brenvo.db; then the outlets, simulated devices and their points, polled
    every `interval_ms`."""
    first = run_daemon()
    first.wait_for("bootstrap: daemon running")
    assert first.stop() == 0
    with sqlite3.connect(data / "brenvo.db") as db:
        db.execute("UPDATE config SET data=? WHERE section='outlets'", (json.dumps(outlets),))
        for device in devices:
            db.execute(
                "INSERT INTO devices(device_id, name, enabled, protocol, endpoint, poll_interval_ms, custom_json)"
                " VALUES (?, ?, 1, 'modbus-tcp', '127.0.0.1:1', ?, '{}')", (device, device.upper(), interval_ms))
            db.execute(
                "INSERT INTO points(device_id, point_id, protocol, address, frequency_ms, push_enabled, unit,"
                " point_type, formula, sim_enabled, sim_mode, sim_min, sim_max, sim_dec)"
                " VALUES (?, 'level', 'modbus-tcp', 'sim', ?, 1, 'm', 'physical', NULL, 1, 'ramp', 0, 100, 2)",
                (device, interval_ms))


def outlet(name, url, qos=1, **extra):
    o = {"name": name, "broker": url, "topic_prefix": f"nd/{name}", "encoding": "json", "qos": qos,
         "username": "gw", "password": GW_PASSWORD}
    o.update(extra)
    return o


def cycles(messages, name):
    """(topic number, device, ts in ms) of every JSON payload an outlet delivered, in arrival order."""
    out = []
    for topic, payload in messages:
        if topic.startswith(f"nd/{name}/"):
            doc = json.loads(payload)
            out.append((int(topic.rsplit("/", 1)[1]), doc["device_id"], int(doc["ts"])))
    return out


def history_cycles(data):
    """(device, ts in ms) of every cycle in the history."""
    with sqlite3.connect(data / "telemetry.db") as conn:
        rows = conn.execute("SELECT DISTINCT device_id, ts_ns FROM telemetry WHERE point_key='level'").fetchall()
    return {(device, ts // 1_000_000) for device, ts in rows}


def queued_rows(data, name):
    with sqlite3.connect(data / "brenvo.db") as conn:
        return conn.execute("SELECT COUNT(*) FROM queue WHERE outlet=?", (name,)).fetchone()[0]


# ---- TLS ---------------------------------------------------------------------------------------


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def make_pki(root):
    """A CA, a broker certificate for 127.0.0.1, a client certificate, and a second CA nobody uses."""
    root.mkdir()
    for ca in ("ca", "other-ca"):
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", f"/CN=test {ca}",
                "-keyout", f"{ca}.key", "-out", f"{ca}.pem", cwd=root)
    (root / "server.ext").write_text("subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
    (root / "client.ext").write_text("extendedKeyUsage=clientAuth\n")
    for who, subject in (("server", "/CN=127.0.0.1"), ("client", "/CN=gateway")):
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", subject, "-keyout", f"{who}.key",
                "-out", f"{who}.csr", cwd=root)
        openssl("x509", "-req", "-in", f"{who}.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                "-days", "2", "-extfile", f"{who}.ext", "-out", f"{who}.pem", cwd=root)
    return root


def test_tls_and_mutual_tls_outlets_deliver_and_a_foreign_ca_is_refused(run_daemon, tmp_path):
    pki = make_pki(tmp_path / "pki")
    plain, tls, mtls = free_port(), free_port(), free_port()
    server = [f"cafile {pki / 'ca.pem'}", f"certfile {pki / 'server.pem'}", f"keyfile {pki / 'server.key'}"]
    broker = Broker(tmp_path / "broker", [
        (plain, []),
        (tls, server),
        (mtls, server + ["require_certificate true"]),
    ])
    broker.start()
    sub = Subscriber(plain, "nd/#", "sub-tls")
    try:
        wait_until(lambda: subscribed(broker, "sub-tls"), 10, "the subscription")
        data = tmp_path / "data"
        configure(run_daemon, data, [
            outlet("tls", f"mqtts://127.0.0.1:{tls}", ca_cert_path=str(pki / "ca.pem")),
            outlet("mtls", f"mqtts://127.0.0.1:{mtls}", qos=2, ca_cert_path=str(pki / "ca.pem"),
                   client_cert_path=str(pki / "client.pem"), client_key_path=str(pki / "client.key")),
            # Trusts another CA: the broker's certificate must not pass.
            outlet("foreign", f"mqtts://127.0.0.1:{tls}", ca_cert_path=str(pki / "other-ca.pem")),
            # No client certificate where the broker demands one.
            outlet("no-cert", f"mqtts://127.0.0.1:{mtls}", ca_cert_path=str(pki / "ca.pem")),
        ])
        d = run_daemon(env=JSON_LOGS)
        d.wait_for("bootstrap: daemon running")
        wait_until(lambda: len(cycles(sub.snapshot(), "tls")) >= 3 and len(cycles(sub.snapshot(), "mtls")) >= 3,
                   what="payloads over TLS and mutual TLS")

        def failures(name):
            return [r for r in records(d, "north driver: poll failed; backing off before reconnect")
                    if r["fields"]["outlet"] == name]

        wait_until(lambda: failures("foreign") and failures("no-cert"), 30, "the refused TLS outlets' WARN lines")
        assert d.stop() == 0
        for name in ("tls", "mtls"):
            assert not failures(name), failures(name)
            got = cycles(sub.snapshot(), name)
            assert all(device == "sim-a" for _, device, _ in got)
            assert [n for n, _, _ in got] == list(range(1, len(got) + 1)), "live batches in order from 1"
        foreign = failures("foreign")[0]
        assert foreign["level"] == "WARN"
        assert "certificate verify failed" in foreign["fields"]["error"], foreign
        assert not cycles(sub.snapshot(), "foreign") and not cycles(sub.snapshot(), "no-cert")
        # The client certificate is what the mutual-TLS listener saw.
        assert "as brenvo-mtls" in broker.log_text()
    finally:
        sub.close()
        broker.kill()


# ---- Broker outage -----------------------------------------------------------------------------


def test_a_broker_killed_mid_flow_loses_no_batch_of_either_outlet(run_daemon, tmp_path):
    port = free_port()
    broker = Broker(tmp_path / "broker", [(port, [])])
    broker.start()
    sub = Subscriber(port, "nd/#", "sub-outage")
    try:
        wait_until(lambda: subscribed(broker, "sub-outage"), 10, "the subscription")
        data = tmp_path / "data"
        url = f"mqtt://127.0.0.1:{port}"
        configure(run_daemon, data, [outlet("q1", url, qos=1), outlet("q2", url, qos=2)],
                  devices=("sim-a", "sim-b"))
        d = run_daemon(env=JSON_LOGS)
        d.wait_for("bootstrap: daemon running")
        wait_until(lambda: len(cycles(sub.snapshot(), "q1")) >= 10 and len(cycles(sub.snapshot(), "q2")) >= 10,
                   what="the flow before the outage")

        broker.kill()
        killed_at = time.time()
        # Long enough for both outlets to fill their send queues (32 batches) and spill to disk.
        wait_until(lambda: queued_rows(data, "q1") >= 20 and queued_rows(data, "q2") >= 20, 60,
                   "batches spilled to the offline queue")
        # Back without the gateway's login until the subscriber is in again, so that nothing the
        # daemon replays can come before the subscription.
        broker.start(admit_gateway=False)
        # The broker appends to its log: the first start's subscription is in it already.
        wait_until(lambda: subscribed(broker, "sub-outage", 2), 20, "the subscription after the restart")
        broker.admit_gateway()
        restored_at = time.time()
        before = len(sub.snapshot())

        # Every cycle of the outage and before arrives on both outlets, the spilled ones included.
        # The payloads are decoded once each as they come: decoding them all on every look kept
        # the subscriber's reader from the interpreter on a loaded machine.
        got = {"q1": set(), "q2": set()}
        decoded = 0

        def missing():
            nonlocal decoded
            msgs = sub.snapshot()
            for name in got:
                got[name].update((dev, ts) for _, dev, ts in cycles(msgs[decoded:], name))
            decoded = len(msgs)
            wanted = {c for c in history_cycles(data) if c[1] / 1000 < restored_at}
            return {name: sorted(wanted - have) for name, have in got.items()}

        if not brokers.eventually(lambda: not any(missing().values()), 90):
            notices = [line for line in broker.log_text().splitlines() if "dropped" in line]
            north = [r for r in log_records(d) if r["level"] != "INFO" and r["target"].startswith(
                ("daemon::north", "daemon::dataplane", "daemon::offline_queue"))]
            pytest.fail(f"cycles up to the restart missing at the subscriber: {missing()}\n"
                        f"broker drops: {notices}\ndaemon lines: {north[-20:]}")
        wait_until(lambda: queued_rows(data, "q1") == 0 and queued_rows(data, "q2") == 0, 60,
                   "the offline queue emptied by the replay")
        assert d.stop() == 0

        # After the restart, each outlet's cycles of the outage came in ascending order per device
        # (a re-sent duplicate of an earlier one aside).
        after = sub.snapshot()[before:]
        for name in ("q1", "q2"):
            seen = set()
            last = {}
            outage = 0
            for _, dev, ts in cycles(after, name):
                if (dev, ts) in seen or not killed_at - 1 <= ts / 1000 < restored_at:
                    continue
                seen.add((dev, ts))
                outage += 1
                assert ts > last.get(dev, 0), f"{name}: {dev} cycle {ts} after {last.get(dev)}"
                last[dev] = ts
            assert outage >= 20, f"{name}: {outage} cycles of the outage replayed"
    finally:
        sub.close()
        broker.kill()


# ---- Graceful stop -----------------------------------------------------------------------------


def test_batches_held_at_a_graceful_stop_are_on_disk_and_the_next_start_replays_them(run_daemon, tmp_path):
    port = free_port()
    data = tmp_path / "data"
    configure(run_daemon, data, [outlet("held", f"mqtt://127.0.0.1:{port}", qos=1)])

    # No broker yet: once the outlet is cut off (2 s) its batches go to the offline queue as they
    # come; the stop hands over whatever it still holds.
    d = run_daemon(env=JSON_LOGS)
    d.wait_for("bootstrap: daemon running")
    wait_until(lambda: queued_rows(data, "held") >= 5, 60, "spilled batches on disk")
    assert d.stop(signal.SIGTERM) == 0
    [retired] = records(d, "north runtime: outlet retired (in-flight batches handed back to the offline queue)")
    assert retired["fields"]["outlet"] == "held" and retired["fields"]["lost"] == 0
    with sqlite3.connect(data / "brenvo.db") as conn:
        stored = conn.execute("SELECT payload FROM queue WHERE outlet='held' ORDER BY seq").fetchall()
    held = [(doc["device_id"], int(doc["ts"])) for doc in (json.loads(p) for p, in stored)]
    assert len(held) >= 5 and len(set(held)) == len(held)
    assert held == sorted(held), "on disk in the order they were made"
    assert set(held) <= history_cycles(data)
    held = set(held)

    broker = Broker(tmp_path / "broker", [(port, [])])
    broker.start()
    sub = Subscriber(port, "nd/#", "sub-stop")
    try:
        wait_until(lambda: subscribed(broker, "sub-stop"), 10, "the subscription")
        again = run_daemon(env=JSON_LOGS)
        again.wait_for("bootstrap: daemon running")
        wait_until(lambda: held <= {(dev, ts) for _, dev, ts in cycles(sub.snapshot(), "held")}, 60,
                   "the held batches replayed")
        wait_until(lambda: queued_rows(data, "held") == 0, 30, "the offline queue emptied")
        assert again.stop() == 0
        replayed = [ts for _, _, ts in cycles(sub.snapshot(), "held") if ("sim-a", ts) in held]
        assert replayed == sorted(replayed), "replayed in the order they were made"
        # Under the numbers they were made with, from 1; after a clean stop the next run goes on
        # right after the last one.
        numbers = []
        for number, _, _ in cycles(sub.snapshot(), "held"):
            if number not in numbers:
                numbers.append(number)
        assert numbers[:len(held)] == list(range(1, len(held) + 1)), numbers
        assert numbers == list(range(1, len(numbers) + 1)), numbers
    finally:
        sub.close()
        broker.kill()


# ---- Crash and restart during an outage ----------------------------------------------------------


def test_a_crash_and_a_restart_during_a_broker_outage_deliver_every_cycle_in_order_under_one_number(
        run_daemon, tmp_path):
    port = free_port()
    broker = Broker(tmp_path / "broker", [(port, [])])
    broker.start()
    sub = Subscriber(port, "nd/#", "sub-crash")
    try:
        wait_until(lambda: subscribed(broker, "sub-crash"), 10, "the subscription")
        data = tmp_path / "data"
        configure(run_daemon, data, [outlet("c1", f"mqtt://127.0.0.1:{port}", qos=1)])
        first = run_daemon(env=JSON_LOGS)
        first.wait_for("bootstrap: daemon running")
        wait_until(lambda: len(cycles(sub.snapshot(), "c1")) >= 5, what="the flow before the outage")

        # The broker dies; the gateway is killed once the outage has lasted well past the outlet's
        # cut-off (every batch it held then is on disk) and restarted while the broker is still away.
        broker.kill()
        wait_until(lambda: queued_rows(data, "c1") >= 25, 60, "the outage's batches on disk")
        time.sleep(1)
        first.proc.kill()
        first.wait()
        crashed_at = time.time()
        again = run_daemon(env=JSON_LOGS)
        again.wait_for("bootstrap: daemon running")
        on_disk = queued_rows(data, "c1")
        wait_until(lambda: queued_rows(data, "c1") >= on_disk + 10, 60, "the new run's batches on disk")

        broker.start(admit_gateway=False)
        wait_until(lambda: subscribed(broker, "sub-crash", 2), 20, "the subscription after the restart")
        broker.admit_gateway()
        restored_at = time.time()

        # Every cycle arrives: of the first run up to the crash (what a crash may cost is the memory
        # tier's last moments: one pump), and of the second run.
        def missing():
            have = {(dev, ts) for _, dev, ts in cycles(sub.snapshot(), "c1")}
            wanted = {c for c in history_cycles(data)
                      if c[1] / 1000 < crashed_at - 1.5 or crashed_at < c[1] / 1000 < restored_at}
            return sorted(wanted - have)

        if not brokers.eventually(lambda: not missing(), 90):
            pytest.fail(f"cycles missing at the subscriber: {missing()}")
        wait_until(lambda: queued_rows(data, "c1") == 0, 60, "the offline queue emptied by the replay")
        assert again.stop() == 0

        got = cycles(sub.snapshot(), "c1")
        # Each cycle under one number, each number one cycle (a resent copy is the same pair).
        numbers = {}
        for number, dev, ts in got:
            numbers.setdefault((dev, ts), set()).add(number)
        assert all(len(n) == 1 for n in numbers.values()), {c: n for c, n in numbers.items() if len(n) > 1}
        by_number = {n: c for c, ns in numbers.items() for n in ns}
        assert len(by_number) == len(numbers)
        # In the order the cycles were made: first arrivals ascend in number and time.
        seen = set()
        firsts = []
        for number, _, ts in got:
            if number not in seen:
                seen.add(number)
                firsts.append((number, ts))
        assert [n for n, _ in firsts] == sorted(n for n, _ in firsts), firsts
        assert [t for _, t in firsts] == sorted(t for _, t in firsts), firsts
    finally:
        sub.close()
        broker.kill()
