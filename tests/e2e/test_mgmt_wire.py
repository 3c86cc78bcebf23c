"""The management server's bytes on the wire through the real binary, where ordinary clients hide
them: HEAD replies, an event stream's head and its end at shutdown, chunked request bodies followed
by a pipelined request, and requests cut short by the client."""

import json
import socket
import time

import pytest

from test_mgmt_auth import gateway  # noqa: F401 (a fixture)


class Conn:
    """One raw connection: bytes out, bytes in until a marker, a byte count or the close."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=40)
        self.buf = b""

    def send(self, data: bytes):
        self.sock.sendall(data)

    def _more(self, deadline, what):
        if time.monotonic() > deadline:
            pytest.fail(f"no {what} in time; got {self.buf!r}")
        chunk = self.sock.recv(65536)
        if not chunk:
            return False
        self.buf += chunk
        return True

    def until(self, marker: bytes, timeout=40.0) -> bytes:
        deadline = time.monotonic() + timeout
        while marker not in self.buf:
            if not self._more(deadline, repr(marker)):
                pytest.fail(f"closed before {marker!r}; got {self.buf!r}")
        at = self.buf.index(marker) + len(marker)
        out, self.buf = self.buf[:at], self.buf[at:]
        return out

    def take(self, n: int, timeout=40.0) -> bytes:
        deadline = time.monotonic() + timeout
        while len(self.buf) < n:
            if not self._more(deadline, f"{n} bytes"):
                pytest.fail(f"closed before {n} bytes; got {self.buf!r}")
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def rest(self, timeout=40.0) -> bytes:
        """Everything up to the server's close."""
        deadline = time.monotonic() + timeout
        while self._more(deadline, "close"):
            pass
        out, self.buf = self.buf, b""
        return out

    def close(self):
        self.sock.close()


def test_head_replies_frame_like_get(gateway):  # noqa: F811
    gw = gateway()
    body = gw.get("/api/auth/state").content
    c = Conn(gw.port)
    # HEAD says the length of the body it leaves out, and the connection goes on.
    c.send(b"HEAD /api/auth/state HTTP/1.1\r\nHost: x\r\n\r\n")
    assert c.until(b"\r\n\r\n") == (b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n"
                                    b"Content-Length: %d\r\n\r\n" % len(body))
    # HTTP/1.0 asking to keep the connection is told so.
    c.send(b"HEAD /api/auth/state HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
    assert c.until(b"\r\n\r\n") == (b"HTTP/1.0 200 OK\r\ncontent-type: application/json\r\n"
                                    b"Content-Length: %d\r\nConnection: keep-alive\r\n\r\n" % len(body))
    # HEAD on an event stream: its head, without length or chunking, and no stream.
    c.send(b"HEAD /api/events HTTP/1.1\r\nHost: x\r\n\r\n")
    assert c.until(b"\r\n\r\n") == (b"HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\n"
                                    b"cache-control: no-cache\r\n\r\n")
    # Nothing was sent after the heads: the next reply follows at once, and closes.
    c.send(b"GET /api/auth/state HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    head, _, rest = c.rest().partition(b"\r\n\r\n")
    assert head == (b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\nConnection: close\r\n"
                    b"Content-Length: %d" % len(body))
    # The state carries the server's clock: only its shape is the same as the first reply's.
    assert len(rest) == len(body) and json.loads(rest).keys() == json.loads(body).keys()
    c.close()


def test_event_stream_framing_and_last_chunk_at_shutdown(gateway):  # noqa: F811
    gw = gateway()
    c = Conn(gw.port)
    c.send(b"GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n")
    assert c.until(b"\r\n\r\n") == (b"HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\n"
                                    b"cache-control: no-cache\r\nTransfer-Encoding: chunked\r\n"
                                    b"Connection: close\r\n\r\n")
    size = int(c.until(b"\r\n")[:-2], 16)
    frame = c.take(size + 2)
    assert frame.startswith(b"event: lifecycle_changed\n") and frame.endswith(b"\n\n\r\n")
    gw.stop()
    # Whatever frames came meanwhile, the body ends with the last chunk before the close.
    rest = c.rest()
    while rest != b"0\r\n\r\n":
        line, _, tail = rest.partition(b"\r\n")
        size = int(line, 16)
        assert size > 0 and tail[size:size + 2] == b"\r\n", rest
        rest = tail[size + 2:]
    c.close()


def test_chunked_request_body_then_pipelined_request(gateway):  # noqa: F811
    gw = gateway()
    body = b'{"username":"nobody","password":"wrong-pass"}'
    pieces = [body[:7], body[7:30], body[30:]]
    chunked = b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in pieces) + b"0\r\n\r\n"
    c = Conn(gw.port)
    c.send(b"POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
           b"Transfer-Encoding: chunked\r\n\r\n" + chunked +
           b"GET /nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    replies = c.rest()
    expected = gw.login("nobody", "wrong-pass")
    # The handler saw the whole body: the same answer as for the plain request, then the 404.
    assert replies.startswith(b"HTTP/1.1 %d " % expected.status_code), replies
    assert expected.status_code != 400
    assert replies.endswith(b"\r\n\r\n" + expected.content + b"HTTP/1.1 404 Not Found\r\n"
                            b"Connection: close\r\nContent-Length: 0\r\n\r\n"), replies
    c.close()


def test_requests_cut_short_by_the_client(gateway):  # noqa: F811
    gw = gateway()
    # A head that the client ends half-way is a bad request; the answer still reaches it.
    c = Conn(gw.port)
    c.send(b"GET /api/auth/state HTTP/1.1\r\nHost: x\r\n")
    c.sock.shutdown(socket.SHUT_WR)
    assert c.rest() == b"HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"
    c.close()
    # A body shorter than its Content-Length likewise.
    c = Conn(gw.port)
    c.send(b"POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 50\r\n\r\n{\"user")
    c.sock.shutdown(socket.SHUT_WR)
    assert c.rest() == b"HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"
    c.close()
    # A connection closed without a byte, or after a whole request, gets nothing more.
    c = Conn(gw.port)
    c.sock.shutdown(socket.SHUT_WR)
    assert c.rest() == b""
    c.close()
    c = Conn(gw.port)
    c.send(b"GET /nope HTTP/1.1\r\nHost: x\r\n\r\n")
    c.sock.shutdown(socket.SHUT_WR)
    assert c.rest() == b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"
    c.close()
    # The server still answers.
    assert gw.get("/api/auth/state").status_code == 200
