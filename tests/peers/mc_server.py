#!/usr/bin/env python3
"""An MC protocol responder (3E frames, binary code) for the MC client and driver tests.

Prints "LISTENING <port>" once it accepts on 127.0.0.1. It serves batch read and batch write
(0x0401, 0x1401) in word and bit units for every device code; memory starts as:

  word devices (D, R, W, ...)   word n = 0x1000 + n (low byte first on the wire)
  bit devices (M, X, Y, ...)    bit n = 1 when n % 3 == 0

A word-unit access to a bit device (M, X, Y, B, ...) packs 16 bits per word, lowest device in bit
0, as controllers do. A bit-unit subcommand sent byte-swapped (00 01, as npm mcprotocol 0.1.2
sends its bit writes) is taken as bit units too. Writes change the memory. With --report every request is printed as "REQ <hex>", and every word a
write set as "SET <device code hex> <device number> <word>" (the word as the controller holds it,
e.g. "SET A8 30 4000" for D30). --mode makes
every reply misbehave the same way:

  normal          as above
  wrong-prefix    the reply starts 50 00 (a request's subheader) instead of D0 00
  end-code        end code 0xC059 with nine bytes of error information
  short-payload   a response data length of 1
  split           each reply is sent one byte at a time
  close-mid       half of the first reply, then the connection closes
  close-between   the connection closes instead of the first reply
  silent          requests are read and never answered
  late            the reply to every request comes 1.5 s late
  trailing        every reply is followed, in the same write, by a stray frame with data EE EE
  no-data         read replies carry end code 0 and no data
  extra-word      read replies carry one word more than asked
  short-word      read replies carry one word (or bit byte) less than asked

--area-size N makes every device area N points long: a request that reaches device N or beyond is
answered with end code 0xC056 (device range exceeded) and nine bytes of error information.

--max-connections N takes at most N connections at a time, as controllers with a connection limit
do: one more is closed at once, before anything is read from it.
"""

import argparse
import asyncio
import signal
import struct
import sys

from peer_sockets import client_closed

PREFIX = bytes.fromhex("D0 00 00 FF FF 03 00")


class Memory:
    def __init__(self):
        self.words = {}
        self.bits = {}
        self.changed = []  # "<device code hex> <number> <word>" of every word a write set

    def word(self, code, n):
        return self.words.get((code, n), (0x1000 + n) & 0xFFFF)

    def bit(self, code, n):
        return self.bits.get((code, n), n % 3 == 0)


BIT_DEVICES = {0x9C, 0x9D, 0x93, 0x90, 0x92, 0xA0, 0x91, 0xC1, 0xC4}


def beyond(request, area_size):
    """Whether the request reaches past an area of `area_size` points (0: areas without end)."""
    head = int.from_bytes(request[15:18], "little")
    count = struct.unpack("<H", request[19:21])[0]
    word_units_of_bits = request[18] in BIT_DEVICES and request[13:15] == b"\x00\x00"
    return area_size > 0 and head + count * (16 if word_units_of_bits else 1) > area_size


def answer(memory, request):
    """The response data (after the end code) of one request frame."""
    command, sub = struct.unpack("<HH", request[11:15])
    if sub == 0x0100:
        sub = 1
    head = int.from_bytes(request[15:18], "little")
    code = request[18]
    count = struct.unpack("<H", request[19:21])[0]
    data = request[21:]
    if command == 0x0401 and sub == 0 and code in BIT_DEVICES:
        words = []
        for w in range(count):
            base = head + 16 * w
            words.append(sum(1 << k for k in range(16) if memory.bit(code, base + k)))
        return b"".join(struct.pack("<H", v) for v in words)
    if command == 0x0401 and sub == 0:
        return b"".join(struct.pack("<H", memory.word(code, head + i)) for i in range(count))
    if command == 0x0401 and sub == 1:
        out = bytearray()
        for i in range(0, count, 2):
            b = 0x10 if memory.bit(code, head + i) else 0
            if i + 1 < count and memory.bit(code, head + i + 1):
                b |= 0x01
            out.append(b)
        return bytes(out)
    if command == 0x1401 and sub == 0 and code in BIT_DEVICES:
        for w in range(count):
            v = struct.unpack("<H", data[2 * w: 2 * w + 2])[0]
            for k in range(16):
                memory.bits[(code, head + 16 * w + k)] = bool(v >> k & 1)
        return b""
    if command == 0x1401 and sub == 0:
        for i in range(count):
            memory.words[(code, head + i)] = struct.unpack("<H", data[2 * i: 2 * i + 2])[0]
            memory.changed.append(f"{code:02X} {head + i} {memory.words[(code, head + i)]}")
        return b""
    if command == 0x1401 and sub == 1:
        for i in range(count):
            nibble = data[i // 2] >> 4 if i % 2 == 0 else data[i // 2] & 0x0F
            memory.bits[(code, head + i)] = nibble != 0
        return b""
    return None


def frame(end_code, data):
    return PREFIX + struct.pack("<HH", len(data) + 2, end_code) + data




class ConnectionLimit:
    """At most `limit` open connections (0: no limit). A connection whose client closed it counts
    no more, also before its session has noticed: the client's FIN came before the new SYN."""

    def __init__(self, limit):
        self.limit = limit
        self.open = set()

    def admit(self, writer):
        if self.limit:
            self.open = {w for w in self.open if not client_closed(w)}
            if len(self.open) >= self.limit:
                return False
        self.open.add(writer)
        return True

    def release(self, writer):
        self.open.discard(writer)


class Responder:
    def __init__(self, mode, report, max_connections=0, area_size=0):
        self.mode = mode
        self.report = report
        self.area_size = area_size
        self.memory = Memory()
        self.limit = ConnectionLimit(max_connections)

    async def serve(self, reader, writer):
        if not self.limit.admit(writer):
            writer.close()
            return
        try:
            await self.session(reader, writer)
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            self.limit.release(writer)
            writer.close()

    async def session(self, reader, writer):
        replies = 0
        while True:
            head = await reader.readexactly(9)
            length = struct.unpack("<H", head[7:9])[0]
            request = head + await reader.readexactly(length)
            if self.report:
                print("REQ " + request.hex(" ").upper(), flush=True)
            data = None if beyond(request, self.area_size) else answer(self.memory, request)
            if self.report:
                for change in self.memory.changed:
                    print("SET " + change, flush=True)
            self.memory.changed.clear()
            if beyond(request, self.area_size):
                reply = frame(0xC056, bytes.fromhex("00 FF FF 03 00 01 04 00 00"))
            else:
                reply = frame(0, data) if data is not None else frame(0xC059, bytes(9))
            mode = self.mode
            if mode == "silent":
                continue
            if mode == "close-between":
                return
            if mode == "wrong-prefix":
                reply = b"\x50" + reply[1:]
            elif mode == "end-code":
                reply = frame(0xC059, bytes.fromhex("00 FF FF 03 00 01 04 00 00"))
            elif mode == "short-payload":
                reply = PREFIX + b"\x01\x00\x00"
            elif mode == "close-mid" and replies == 0:
                writer.write(reply[: len(reply) // 2])
                await writer.drain()
                return
            elif mode == "late":
                await asyncio.sleep(1.5)
            elif mode == "trailing":
                reply += frame(0, b"\xee\xee")
            elif mode in ("no-data", "extra-word", "short-word") and request[12] == 0x04:
                if mode == "no-data":
                    data = b""
                elif mode == "extra-word":
                    data += b"\x00\x00"
                else:
                    data = data[: -1 if request[13] == 1 else -2]
                reply = frame(0, data)
            replies += 1
            if mode == "split":
                for b in reply:
                    writer.write(bytes([b]))
                    await writer.drain()
                    await asyncio.sleep(0.002)
            else:
                writer.write(reply)
                await writer.drain()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", default="normal")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--report", action="store_true")
    parser.add_argument("--max-connections", type=int, default=0)
    parser.add_argument("--area-size", type=int, default=0)
    args = parser.parse_args()
    responder = Responder(args.mode, args.report, args.max_connections, args.area_size)
    server = await asyncio.start_server(responder.serve, "127.0.0.1", args.port)
    print(f"LISTENING {server.sockets[0].getsockname()[1]}", flush=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    loop.add_signal_handler(signal.SIGINT, stop.set)
    await stop.wait()
    server.close()
    sys.stdout.flush()


if __name__ == "__main__":
    asyncio.run(main())
