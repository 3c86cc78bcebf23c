"""The HTTP and MQTT device probe through the real binary: one request with the device's headers
and scripts judged by its status, one broker connection up to the CONNACK; refusals, silent peers
and scripts that never end all answered within the budget, with every connection closed."""

import http.server
import json
import re
import threading
import time

import pytest

from brokers import password_file, wait_until
from peers import SilentPeer
from test_device_probe import keys_in_order, probe
from test_write_api import admin, call  # noqa: F401  (admin is a fixture)


class HttpPeer:
    """A threaded HTTP server on a free loopback port: 200 with a JSON document on /doc, 204 on
    /empty, 404 elsewhere; it records (method, path, headers) of every request."""

    DOC = b'{"temperature":21.5}'

    def __init__(self):
        peer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def _answer(self):
                with peer.lock:
                    peer.requests.append((self.command, self.path, dict(self.headers)))
                if self.path == "/doc":
                    self.send_response(200)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(len(HttpPeer.DOC)))
                    self.end_headers()
                    self.wfile.write(HttpPeer.DOC)
                elif self.path == "/empty":
                    self.send_response(204)
                    self.end_headers()
                else:
                    self.send_response(404)
                    self.send_header("Content-Length", "9")
                    self.end_headers()
                    self.wfile.write(b"not found")

            do_GET = do_POST = do_PUT = _answer

            def log_message(self, *args):
                pass

        self.lock = threading.Lock()
        self.requests = []
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def seen(self):
        with self.lock:
            return list(self.requests)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def http_peer():
    peer = HttpPeer()
    yield peer
    peer.close()


@pytest.fixture
def silent():
    peer = SilentPeer()
    yield peer
    peer.close()


def test_http_probe_judges_the_status_of_one_request(admin, http_peer):  # noqa: F811
    gw, h = admin()
    endpoint = http_peer.url("/doc")
    status, body, text = probe(gw, h, {"protocol": "http", "address": f" {endpoint} ",
                                       "custom": {"header": "X-Site: north", "token": "t0k"}})
    assert status == 200, text
    assert int(body.pop("elapsed_ms")) >= 0
    assert body == {"body_bytes": "20", "endpoint": endpoint, "ok": True, "protocol": "http", "status": "200",
                    "detail": f'GET to "{endpoint}" returned 2xx (status 200) with 20 byte(s) of payload'}
    assert keys_in_order(text) == sorted(keys_in_order(text))
    method, path, headers = http_peer.seen()[-1]
    assert (method, path, headers["X-Site"], headers["Authorization"]) == ("GET", "/doc", "north", "Bearer t0k")

    # A configured device is probed with its own settings; the sentence says GET whatever the method.
    made = call(gw, "POST", "/api/devices", h, {"id": "meter", "protocol": "http", "endpoint": http_peer.url("/empty"),
                                                "custom": {"http_method": "put"}})
    assert made.status_code == 200, made.text
    point = call(gw, "POST", "/api/points", h, {"device_id": "meter", "point_id": "$.v", "protocol": "http",
                                                "endpoint": http_peer.url("/empty"), "frequency_ms": 60000})
    assert point.status_code == 200, point.text
    status, body, _ = probe(gw, h, {"device_id": "meter"})
    assert (status, body["ok"], body["status"], body["body_bytes"]) == (200, True, "204", "0")
    assert body["detail"].startswith("GET to ")
    assert any(m == "PUT" and p == "/empty" for m, p, _ in http_peer.seen())

    status, body, _ = probe(gw, h, {"protocol": "https", "address": http_peer.url("/nothing")})
    assert (status, body["ok"], body["error_kind"]) == (200, False, "protocol_error")
    assert body["reason"] == (f'http endpoint "{http_peer.url("/nothing")}" returned status 404 (9 byte(s)); check '
                              "the url path, the auth/token/header custom keys and the remote service (401 = "
                              "credentials rejected, 404 = path not found, 5xx = remote service failure)")
    assert list(body) == ["elapsed_ms", "error_kind", "ok", "reason"]

    # The built-in client speaks plain HTTP only.
    status, body, _ = probe(gw, h, {"protocol": "https", "address": f"https://127.0.0.1:{http_peer.port}/doc"})
    assert (status, body["ok"], body["error_kind"]) == (200, False, "protocol_error")
    assert "only http:// scheme supported in V1 (no TLS)" in body["reason"]


def test_http_probe_runs_the_device_scripts(admin, http_peer):  # noqa: F811
    gw, h = admin()
    # The request script rewrites the request before it is sent.
    pre = "request.url = request.url.replace('/elsewhere', '/doc'); request.headers['X-Probe'] = 'yes';"
    status, body, text = probe(gw, h, {"protocol": "http", "address": http_peer.url("/elsewhere"),
                                       "custom": {"http_pre_script": pre}})
    assert (status, body.get("ok"), body.get("status")) == (200, True, "200"), text
    method, path, headers = http_peer.seen()[-1]
    assert (path, headers.get("X-Probe")) == ("/doc", "yes")

    for custom, prefix in [({"http_pre_script": "throw new Error('no token');"},
                            "ProtocolError: http pre-script: script error: "),
                           ({"http_post_script": "throw new Error('bad doc');"},
                            "ProtocolError: http post-script: script error: ")]:
        status, body, _ = probe(gw, h, {"protocol": "http", "address": http_peer.url("/doc"), "custom": custom})
        assert (status, body["ok"], body["error_kind"]) == (200, False, "protocol_error"), body
        assert body["reason"].startswith(prefix), body


def test_http_probe_failures_stay_in_the_budget_and_close_their_connection(admin, silent):  # noqa: F811
    gw, h = admin()
    status, body, _ = probe(gw, h, {"protocol": "http", "address": "http://127.0.0.1:1/doc", "timeout_ms": 500})
    assert (status, body["ok"], body["error_kind"]) == (200, False, "unreachable")
    assert body["reason"].startswith("NetworkError: http connect 127.0.0.1:1: ")

    endpoint = f"http://127.0.0.1:{silent.port}/doc"
    began = time.monotonic()
    status, body, _ = probe(gw, h, {"protocol": "http", "address": endpoint, "timeout_ms": 300})
    took = time.monotonic() - began
    assert (status, body) == (200, {"elapsed_ms": body["elapsed_ms"], "error_kind": "unreachable", "ok": False,
                                    "reason": "NetworkError: http request timeout"})
    assert 300 <= int(body["elapsed_ms"]) < 2600 and took < 20
    wait_until(lambda: silent.counts() == (1, 1), 30, "the probe's one connection closed")


def test_http_probe_stops_a_script_that_never_ends_within_the_budget(admin, silent):  # noqa: F811
    gw, h = admin()
    # The script's own request to a silent peer would hold a worker and a connection for 5 s; the
    # probe's budget (2 x 100 ms + 2 s) ends both, and the verdict comes before it.
    pre = (f"for (;;) {{ try {{ http.request('GET', 'http://127.0.0.1:{silent.port}/hold'); }} "
           "catch (e) {} }")
    began = time.monotonic()
    status, body, _ = probe(gw, h, {"protocol": "http", "address": f"http://127.0.0.1:{silent.port}/doc",
                                    "timeout_ms": 100, "custom": {"http_pre_script": pre}})
    assert (status, body["ok"]) == (200, False), body
    assert body["error_kind"] in ("protocol_error", "timeout"), body
    assert int(body["elapsed_ms"]) < 2200, body
    wait_until(lambda: silent.counts()[0] >= 1, 30, "the script's request")
    # Everything the script opened is closed by the end of the budget, give or take the load.
    wait_until(lambda: silent.counts()[0] == silent.counts()[1], 30, "the script's connections closed")
    assert silent.closed[-1] - began < 4.5, (silent.closed[-1] - began)


def test_mqtt_probe_waits_for_the_connack_only(admin, mosquitto):  # noqa: F811
    gw, h = admin()
    broker = mosquitto(log=True)
    endpoint = f"mqtt://127.0.0.1:{broker.port}"
    status, body, text = probe(gw, h, {"protocol": "mqtt", "address": endpoint})
    assert status == 200, text
    assert int(body.pop("elapsed_ms")) >= 0
    assert body == {"endpoint": endpoint, "ok": True, "protocol": "mqtt",
                    "detail": f'TCP connect + MQTT CONNECT/CONNACK succeeded with broker "{endpoint}"; no message '
                              "was published"}
    assert keys_in_order(text) == sorted(keys_in_order(text))
    wait_until(lambda: "brenvo-sb-probe-probe-" in broker.log_text(), 30, "the probe's CONNECT in the broker log")
    wait_until(lambda: re.search(r"Client brenvo-sb-probe-probe-\d+ disconnected", broker.log_text()), 30,
               "the probe's orderly DISCONNECT")
    assert "PUBLISH" not in broker.log_text() and "SUBSCRIBE" not in broker.log_text()

    status, body, _ = probe(gw, h, {"protocol": "mqtt", "address": f"mqtts://127.0.0.1:{broker.port}"})
    assert (status, body["ok"], body["error_kind"]) == (200, False, "invalid_endpoint")
    assert body["reason"].startswith("ConfigError: mqtt broker ")


def test_mqtt_probe_maps_refusals_and_silence(admin, mosquitto, tmp_path, silent):  # noqa: F811
    gw, h = admin()
    users = password_file(tmp_path / "passwd", ("op", "right"))
    broker = mosquitto(settings=("allow_anonymous false", f"password_file {users}"))
    endpoint = f"tcp://127.0.0.1:{broker.port}"
    ok = probe(gw, h, {"protocol": "mqtt", "address": endpoint, "custom": {"username": "op", "password": "right"}})[1]
    assert ok["ok"] is True, ok
    status, body, _ = probe(gw, h, {"protocol": "mqtt", "address": endpoint,
                                    "custom": {"username": "op", "password": "wrong"}})
    assert (status, body["ok"], body["error_kind"]) == (200, False, "protocol_error")
    assert body["reason"].startswith("ProtocolError: mqtt broker refused the connection: connack "), body
    assert "wrong" not in json.dumps(body)

    status, body, _ = probe(gw, h, {"protocol": "mqtt", "address": "127.0.0.1:1", "timeout_ms": 500})
    assert (status, body["ok"], body["error_kind"]) == (200, False, "unreachable")
    assert body["reason"].startswith("NetworkError: mqtt broker connection failed: "), body

    began = time.monotonic()
    status, body, _ = probe(gw, h, {"protocol": "mqtt", "address": f"127.0.0.1:{silent.port}", "timeout_ms": 300})
    took = time.monotonic() - began
    assert (status, body["ok"], body["error_kind"]) == (200, False, "unreachable"), body
    assert body["reason"] == "NetworkError: mqtt broker handshake timed out after 300ms"
    assert 300 <= int(body["elapsed_ms"]) < 2600 and took < 20
    wait_until(lambda: silent.counts() == (1, 1), 30, "the probe's one connection closed")
