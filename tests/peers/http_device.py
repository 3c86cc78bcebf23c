#!/usr/bin/env python3
"""An HTTP device for black-box tests and benchmarks: records every request's exact bytes and
answers by path.

  /doc        200 with a JSON document (Content-Length): data.temperature 21.5, data.probe null,
              items.0.value " 7 "
  /chunked    200 with the same document in chunked transfer coding
  /kept       /doc's answer, the connection then kept open until the client closes it
  /swing      {"v": 70000} and {"v": 100} in turn, request by request
  /kept-chunked  /chunked's answer, the connection then kept open likewise
  /status999  status 999
  /short      declares 100 bytes, sends 7, closes
  /silent     reads the request and never answers (the connection stays open until the client
              closes it)
  anything else 404

  --unanswered-writes  any request but a GET (a write) is read and never answered, as /silent
  --write-status N     any request but a GET (a write) is read, reported, and answered with status N
  --report             prints "METHOD PATH BODY-IN-HEX" for every request read

Usage: http_device.py --log FILE [--unanswered-writes] [--write-status N] [--report]   (prints "LISTENING PORT" once
ready; binds 127.0.0.1 only; --log /dev/null records nothing)
"""

import argparse
import asyncio
import json
import sys

DOC = b'{"data":{"temperature":21.5,"probe":null},"items":[{"value":" 7 "}]}'


SWING = [0]


def answer(path):
    if path == "/swing":
        SWING[0] += 1
        body = b'{"v": %d}' % (70000 if SWING[0] % 2 else 100)
        return b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body)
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


async def read_request(reader):
    try:
        head = await reader.readuntil(b"\r\n\r\n")
    except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError):
        return b""
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    body = b""
    if length:
        try:
            body = await reader.readexactly(length)
        except (asyncio.IncompleteReadError, ConnectionError) as e:
            body = getattr(e, "partial", b"")
    return head + body


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    parser.add_argument("--unanswered-writes", action="store_true")
    parser.add_argument("--report", action="store_true")
    parser.add_argument("--write-status", type=int)
    args = parser.parse_args()
    log = None if args.log == "/dev/null" else open(args.log, "a", encoding="utf-8")

    async def handle(reader, writer):
        try:
            raw = await read_request(reader)
            if not raw:
                return
            line = raw.split(b"\r\n", 1)[0].split(b" ")
            method = line[0].decode("latin-1")
            path = line[1].decode("latin-1") if len(line) > 1 else ""
            if log:
                log.write(json.dumps({"path": path, "raw": raw.decode("latin-1")}) + "\n")
                log.flush()
            if args.report:
                body = raw.split(b"\r\n\r\n", 1)[1]
                print(f"{method} {path} {body.hex()}", flush=True)
            unanswered = args.unanswered_writes and method != "GET"
            route = path.split("?", 1)[0]
            kept = route.startswith("/kept")
            if kept:
                route = "/doc" if route == "/kept" else "/" + route[len("/kept-"):]
            reply = None if unanswered else answer(route)
            if args.write_status and method != "GET":
                reply = b"HTTP/1.1 %d Status\r\nContent-Length: 0\r\n\r\n" % args.write_status
            if reply is not None:
                writer.write(reply)
                await writer.drain()
            if reply is None or kept:
                while await reader.read(4096):
                    pass
                return
        except ConnectionError:
            pass
        finally:
            writer.close()

    async def serve():
        server = await asyncio.start_server(handle, "127.0.0.1", 0, backlog=1024)
        print(f"LISTENING {server.sockets[0].getsockname()[1]}", flush=True)
        async with server:
            await server.serve_forever()

    asyncio.run(serve())


if __name__ == "__main__":
    sys.exit(main())
