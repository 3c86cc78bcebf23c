#!/usr/bin/env python3
"""An HTTP device for black-box tests: records every request's exact bytes and answers by path.

  /doc        200 with a JSON document (Content-Length)
  /chunked    200 with the same document in chunked transfer coding
  /status999  status 999
  /short      declares 100 bytes, sends 7, closes
  /silent     reads the request and never answers (the connection stays open)
  anything else 404

Usage: http_device.py --log FILE   (prints "listening PORT" once ready; binds 127.0.0.1 only)
"""

import argparse
import json
import socket
import socketserver
import sys
import threading

DOC = b'{"data":{"temperature":21.5},"items":[{"value":" 7 "}]}'
LOCK = threading.Lock()


def read_request(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return data
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        body += chunk
        data += chunk
    return data


def answer(path):
    if path == "/doc":
        return b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s" % (len(DOC), DOC)
    if path == "/chunked":
        parts = [DOC[:10], DOC[10:31], DOC[31:]]
        body = b"".join(b"%x;piece\r\n%s\r\n" % (len(p), p) for p in parts) + b"0\r\n\r\n"
        return b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + body
    if path == "/status999":
        return b"HTTP/1.1 999 Odd\r\nContent-Length: 2\r\n\r\n{}"
    if path == "/short":
        return b'HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{"a":1}'
    if path == "/silent":
        return None
    return b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        raw = read_request(self.request)
        if not raw:
            return
        line = raw.split(b"\r\n", 1)[0].split(b" ")
        path = line[1].decode("latin-1") if len(line) > 1 else ""
        with LOCK:
            with open(self.server.log_path, "a", encoding="utf-8") as log:
                log.write(json.dumps({"path": path, "raw": raw.decode("latin-1")}) + "\n")
        reply = answer(path.split("?", 1)[0])
        if reply is None:
            # Silent: hold the connection until the client gives up (returning would close it).
            while self.request.recv(4096):
                pass
            return
        self.request.sendall(reply)
        self.request.shutdown(socket.SHUT_RDWR)


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    with Server(("127.0.0.1", 0), Handler) as server:
        server.log_path = args.log
        print(f"listening {server.server_address[1]}", flush=True)
        server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
