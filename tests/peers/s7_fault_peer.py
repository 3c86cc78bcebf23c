#!/usr/bin/env python3
"""An S7 (ISO-on-TCP) device that misbehaves on purpose, for the S7 driver tests.

Prints "LISTENING <port>" once it accepts on 127.0.0.1. Connections that send nothing (a port
probe) are ignored. --mode says how every connection behaves:

  reset-after-cr    reads the COTP connection request, then resets the connection
  bad-tpkt          answers the connection request with a frame whose TPKT version is 4
  short-tpkt        answers the connection request with the TPKT header 03 00 00 03
  not-cc            answers the connection request with a data TPDU
  ack-pdu           handshake, then answers reads with PDU type Ack (0x02)
  error-class       handshake, then answers reads with AckData error class 0x81 code 0x04
  silent            handshake, then never answers a read
  silent-first      as silent on the first connection; later connections answer normally
  silent-handshake  never answers the connection request
  stale-fill        handshake, then answers reads normally but with 0x34 in every fill byte
  normal            handshake, reads answered: byte k of an item's data is (bit address + k) % 256

--pdu sets the PDU length granted in the setup acknowledgement (default 480).
"""

import argparse
import asyncio
import signal
import socket
import struct

CC = bytes.fromhex("11 D0 00 01 00 01 00 C0 01 0A C1 02 01 00 C2 02 01 02")


def tpkt(tpdu: bytes) -> bytes:
    return struct.pack(">BBH", 3, 0, len(tpdu) + 4) + tpdu


def data(pdu: bytes) -> bytes:
    return tpkt(b"\x02\xf0\x80" + pdu)


def ack_data(reference: int, param: bytes, block: bytes, pdu_type=3, err=(0, 0)) -> bytes:
    header = struct.pack(">BBHHHHBB", 0x32, pdu_type, 0, reference, len(param), len(block), *err)
    return data(header + param + block)


def read_answer(pdu: bytes, fill_byte: int) -> bytes:
    """Answers a read-variable job: every item succeeds with its element's size."""
    reference = struct.unpack(">H", pdu[4:6])[0]
    count = pdu[11]
    block = bytearray()
    for i in range(count):
        spec = pdu[12 + 12 * i: 24 + 12 * i]
        transport = spec[3]
        address = int.from_bytes(spec[9:12], "big")
        size = {1: 1, 2: 1, 4: 2, 6: 4}.get(transport, 1)
        bits = 1 if transport == 1 else size * 8
        block += bytes([0xFF, 3 if transport == 1 else 4]) + struct.pack(">H", bits)
        block += bytes((address + k) % 256 for k in range(size))
        if size % 2 and i + 1 < count:
            block.append(fill_byte)
    return ack_data(reference, bytes([0x04, count]), bytes(block))


async def read_frame(reader):
    head = await reader.readexactly(4)
    length = struct.unpack(">H", head[2:4])[0]
    return await reader.readexactly(length - 4)


class Peer:
    def __init__(self, mode, pdu):
        self.mode = mode
        self.pdu = pdu
        self.connections = 0

    async def serve(self, reader, writer):
        try:
            await self.session(reader, writer)
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            writer.close()

    async def session(self, reader, writer):
        cr = await read_frame(reader)  # a probe that sends nothing ends here
        index = self.connections
        self.connections += 1
        mode = self.mode
        if mode == "silent-first":
            mode = "silent" if index == 0 else "normal"
        if mode == "reset-after-cr":
            sock = writer.get_extra_info("socket")
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            writer.transport.abort()
            return
        if mode == "silent-handshake":
            await asyncio.Event().wait()
        if mode == "bad-tpkt":
            writer.write(b"\x04\x00\x00\x07\x02\xf0\x80")
            await writer.drain()
            await asyncio.Event().wait()
        if mode == "short-tpkt":
            writer.write(b"\x03\x00\x00\x03")
            await writer.drain()
            await asyncio.Event().wait()
        if mode == "not-cc":
            writer.write(data(b""))
            await writer.drain()
            await asyncio.Event().wait()
        assert cr[1] == 0xE0, cr
        writer.write(tpkt(CC))
        setup = await read_frame(reader)
        reference = struct.unpack(">H", setup[7:9])[0]
        param = bytes.fromhex("F0 00 00 01 00 01") + struct.pack(">H", self.pdu)
        writer.write(ack_data(reference, param, b""))
        await writer.drain()
        while True:
            pdu = (await read_frame(reader))[3:]
            reference = struct.unpack(">H", pdu[4:6])[0]
            if mode == "silent":
                continue
            if mode == "ack-pdu":
                writer.write(ack_data(reference, b"", b"", pdu_type=2))
            elif mode == "error-class":
                writer.write(ack_data(reference, b"", b"", err=(0x81, 0x04)))
            elif pdu[10] == 0x05:  # write variable: every item succeeds
                count = pdu[11]
                writer.write(ack_data(reference, bytes([0x05, count]), b"\xff" * count))
            else:
                writer.write(read_answer(pdu, 0x34 if mode == "stale-fill" else 0x00))
            await writer.drain()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", default="normal")
    parser.add_argument("--pdu", type=int, default=480)
    args = parser.parse_args()
    peer = Peer(args.mode, args.pdu)
    server = await asyncio.start_server(peer.serve, "127.0.0.1", 0)
    print(f"LISTENING {server.sockets[0].getsockname()[1]}", flush=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    loop.add_signal_handler(signal.SIGINT, stop.set)
    await stop.wait()
    server.close()


if __name__ == "__main__":
    asyncio.run(main())
