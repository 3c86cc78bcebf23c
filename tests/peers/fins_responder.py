#!/usr/bin/python3
"""FINS/UDP test responder: Memory Area Read (0101) and Write (0102) on a small controller memory.

Binds 127.0.0.1 on the given port (0 picks a free one) and prints "LISTENING <port>" once bound.

Memory, in words (bit access CIO/WR/HR/AR reads and writes single bits of the same words):
  DM 0..32767   DM100 = 0x1234, DM101 = 0x5678, DM323 = 0xFF9C (-100 as a 16-bit word)
  CIO 0..6143   CIO0 = 0x0008 (bit 3 set)
  WR 0..511     WR5 = 0x00FF
  HR 0..1535    HR10 = 0x1234
  AR 0..959     AR3 = 0xBEEF
An address beyond an area answers end code 0x1103, an unknown area code 0x1101, any other command
0x0401.

Knobs:
  --silent          never answer
  --end-code HEX    answer every command with this end code and no data
  --stale-reply     hold the reply to the first command; when the next command arrives, send the
                    held reply first (its old SID, data words 0xDEAD), then answer the new command
  --log             print "FINS <mrc><src> <area> <word> <bit> <count>" (hex area) per command
"""
import argparse
import asyncio
import sys

AREAS = {  # word area code -> (name, words)
    0x82: ("DM", 32768),
    0xB0: ("CIO", 6144),
    0xB1: ("WR", 512),
    0xB2: ("HR", 1536),
    0xB3: ("AR", 960),
}
BIT_AREAS = {0x30: 0xB0, 0x31: 0xB1, 0x32: 0xB2, 0x33: 0xB3}


def initial_memory():
    mem = {code: [0] * size for code, (_, size) in AREAS.items()}
    mem[0x82][100] = 0x1234
    mem[0x82][101] = 0x5678
    mem[0x82][323] = 0xFF9C
    mem[0xB0][0] = 0x0008
    mem[0xB1][5] = 0x00FF
    mem[0xB2][10] = 0x1234
    mem[0xB3][3] = 0xBEEF
    return mem


def reply_header(cmd):
    # ICF response, RSV, GCT, then the command's source as destination and the reverse, same SID.
    return bytes([0xC0, 0x00, 0x02, cmd[6], cmd[7], cmd[8], cmd[3], cmd[4], cmd[5], cmd[9]])


class Controller:
    def __init__(self):
        self.mem = initial_memory()

    def execute(self, cmd):
        """Returns (end_code, data) for one command datagram."""
        mrc, src = cmd[10], cmd[11]
        if mrc != 0x01 or src not in (0x01, 0x02) or len(cmd) < 18:
            return 0x0401, b""
        area, word, bit = cmd[12], int.from_bytes(cmd[13:15], "big"), cmd[15]
        count = int.from_bytes(cmd[16:18], "big")
        bits = area in BIT_AREAS
        code = BIT_AREAS.get(area, area)
        if code not in AREAS:
            return 0x1101, b""
        words = self.mem[code]
        if bits:
            if bit > 15 or word >= len(words) or (word * 16 + bit + count) > len(words) * 16:
                return 0x1103, b""
        elif word + count > len(words):
            return 0x1103, b""
        if src == 0x01:
            if bits:
                out = bytearray()
                for i in range(count):
                    n = word * 16 + bit + i
                    out.append((words[n // 16] >> (n % 16)) & 1)
                return 0, bytes(out)
            return 0, b"".join(w.to_bytes(2, "big") for w in words[word:word + count])
        data = cmd[18:]
        if bits:
            if len(data) != count:
                return 0x1003, b""
            for i in range(count):
                n = word * 16 + bit + i
                mask = 1 << (n % 16)
                words[n // 16] = (words[n // 16] | mask) if data[i] else (words[n // 16] & ~mask)
            return 0, b""
        if len(data) != 2 * count:
            return 0x1003, b""
        for i in range(count):
            words[word + i] = int.from_bytes(data[2 * i:2 * i + 2], "big")
        return 0, b""


class Responder(asyncio.DatagramProtocol):
    def __init__(self, args):
        self.args = args
        self.controller = Controller()
        self.held = None
        self.commands = 0

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, cmd, addr):
        if len(cmd) < 12 or cmd[0] & 0x40:
            return
        self.commands += 1
        if self.args.log and len(cmd) >= 18:
            print(f"FINS {cmd[10]:02x}{cmd[11]:02x} {cmd[12]:02x} {int.from_bytes(cmd[13:15], 'big')} {cmd[15]} "
                  f"{int.from_bytes(cmd[16:18], 'big')}", flush=True)
        if self.args.silent:
            return
        if self.args.end_code is not None:
            self.send(cmd, self.args.end_code, b"", addr)
            return
        if self.args.stale_reply and self.commands == 1:
            self.held = cmd
            return
        if self.held is not None:
            count = int.from_bytes(self.held[16:18], "big") if len(self.held) >= 18 else 1
            self.send(self.held, 0, b"\xde\xad" * count, addr)
            self.held = None
        end_code, data = self.controller.execute(cmd)
        self.send(cmd, end_code, data, addr)

    def send(self, cmd, end_code, data, addr):
        self.transport.sendto(reply_header(cmd) + cmd[10:12] + end_code.to_bytes(2, "big") + data, addr)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--silent", action="store_true")
    parser.add_argument("--end-code", type=lambda s: int(s, 16))
    parser.add_argument("--stale-reply", action="store_true")
    parser.add_argument("--log", action="store_true")
    args = parser.parse_args()
    loop = asyncio.get_running_loop()
    transport, _ = await loop.create_datagram_endpoint(lambda: Responder(args), local_addr=("127.0.0.1", args.port))
    print(f"LISTENING {transport.get_extra_info('sockname')[1]}", flush=True)
    await asyncio.Event().wait()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
