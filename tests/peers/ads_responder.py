#!/usr/bin/python3
"""ADS test responder over AMS/TCP: memory index groups, symbol information, handles.

Binds 127.0.0.1 on the given port (0 picks a free one) and prints "LISTENING <port>" once it
accepts. Its AMS address is --net-id (default 127.0.0.1.1.1) with --ams-port (default 851); a
request to another NetId is answered with AMS error 0x7, to another port with 0x6.

Memory (little-endian, as the controller keeps it):
  0x4020 (M) 65536 bytes  M0 = 0x12345678, M12 = 21.5 (REAL)
  0xF020 (I)  1024 bytes  I0 = 01 02 03 04
  0xF030 (Q)  1024 bytes  Q0 = 0A 0B 0C 0D
Symbols, kept in M: MAIN.counter DINT at 100 (1234), MAIN.speed REAL at 104 (12.5), GVL.flag BOOL
at 108 (TRUE), MAIN.word INT at 110 (-2); and values that are no single number: MAIN.motor ST_Motor at
120 (a structure: DINT 7, REAL 1.5; data type id 65), MAIN.arr ARRAY [0..1] OF INT at 128 (-2, 5; data
type id 2, its elements', as controllers report arrays), MAIN.name STRING(11) at 132 ("pump", data
type id 30).
Symbol services: 0xF007 info by name (group, offset, size), 0xF009 the symbol's whole entry by name
(entry length, group, offset, size, data type id, flags, name, type and comment lengths, then the
three texts each with its terminator, as far as the read length allows), 0xF003 handle by name (then
size, type decoration and type name, as far as the read length allows), 0xF005 value by handle,
0xF006 release handle; an unknown name or handle is answered 0x710. Beyond an area: 0x703;
unknown group: 0x702; other commands than Read (2), Write (3), ReadWrite (9), ReadDeviceInfo (1)
and ReadState (4): 0x701.

Report: an ADS Read of group 0x7FFF0000, offset 0, 4 bytes answers the number of handles open on
all connections; no knob applies to it.

Knobs:
  --silent                 never answer
  --silent-group HEX       never answer requests of this index group
  --error HEX[@GROUP]      answer requests (of GROUP only, when given) with this ADS error code
  --short-group HEX        answer reads of this group with one byte less than asked
  --source-net-id TEXT     reply from this NetId instead of the addressed one
  --source-port N          reply from this AMS port instead of the addressed one
  --log                    print "ADS <command> <group hex> <offset>" per request, and
                           "SET <symbol> <value>" for every symbol a write set, the value as the
                           controller now holds it
  --max-connections N      take at most N connections at a time; one more is closed at once
  --plain-handles          refuse a handle request (0xF003) whose read length is not 4 with 0x705,
                           as a controller that knows only the handle's own length
  --download-after-write SYMBOL
                           a write that sets SYMBOL is followed by the download of another program:
                           MAIN.speed is a DINT there (its bytes kept), and every handle taken before
                           it is void (a read or write by it answered 0x711; its release taken)
"""
import argparse
import asyncio
import struct
import sys

from peer_sockets import client_closed

REPORT_GROUP = 0x7FFF0000
FORMATS = {"DINT": "i", "REAL": "f", "BOOL": "B", "INT": "h"}
# ADST_INT32, ADST_REAL32, ADST_BIT, ADST_INT16, a compound type, an array of INT, ADST_STRING
ADS_TYPE_IDS = {"DINT": 3, "REAL": 4, "BOOL": 33, "INT": 2, "ST_Motor": 65, "ARRAY [0..1] OF INT": 2,
                "STRING(11)": 30}


def parse_net_id(text):
    parts = [int(p) for p in text.split(".")]
    assert len(parts) == 6
    return bytes(parts)


class Plc:
    def __init__(self):
        self.mem = {0x4020: bytearray(65536), 0xF020: bytearray(1024), 0xF030: bytearray(1024)}
        m = self.mem[0x4020]
        m[0:4] = struct.pack("<I", 0x12345678)
        m[12:16] = struct.pack("<f", 21.5)
        self.mem[0xF020][0:4] = bytes([1, 2, 3, 4])
        self.mem[0xF030][0:4] = bytes([0x0A, 0x0B, 0x0C, 0x0D])
        self.symbols = {
            "MAIN.counter": (0x4020, 100, 4),
            "MAIN.speed": (0x4020, 104, 4),
            "GVL.flag": (0x4020, 108, 1),
            "MAIN.word": (0x4020, 110, 2),
            "MAIN.motor": (0x4020, 120, 8),
            "MAIN.arr": (0x4020, 128, 4),
            "MAIN.name": (0x4020, 132, 12),
        }
        self.types = {"MAIN.counter": "DINT", "MAIN.speed": "REAL", "GVL.flag": "BOOL", "MAIN.word": "INT",
                      "MAIN.motor": "ST_Motor", "MAIN.arr": "ARRAY [0..1] OF INT", "MAIN.name": "STRING(11)"}
        m[100:104] = struct.pack("<i", 1234)
        m[104:108] = struct.pack("<f", 12.5)
        m[108] = 1
        m[110:112] = struct.pack("<h", -2)
        m[120:128] = struct.pack("<if", 7, 1.5)
        m[128:132] = struct.pack("<hh", -2, 5)
        m[132:144] = b"pump".ljust(12, b"\0")
        self.handles = {}  # handle -> (symbol, the program it was taken on)
        self.next_handle = 0x1000
        self.program = 0
        self.changed = []  # "<symbol> <value>" of every symbol a write set

    def area(self, group, offset, size):
        mem = self.mem.get(group)
        if mem is None:
            return 0x702, None
        if offset + size > len(mem):
            return 0x703, None
        return 0, mem

    def read(self, group, offset, length):
        if group == REPORT_GROUP:
            return 0, struct.pack("<I", len(self.handles))[:length]
        if group == 0xF005:
            sym, code = self.by_handle(offset)
            if code:
                return code, b""
            group, offset, size = self.symbols[sym]
            length = min(length, size)
        code, mem = self.area(group, offset, length)
        if code:
            return code, b""
        return 0, bytes(mem[offset:offset + length])

    def write(self, group, offset, data):
        code = self.store(group, offset, data)
        if code == 0 and group == 0xF005:
            sym = self.handles[offset][0]
            area, at, _ = self.symbols[sym]
            self.changed.append(f"{sym} {struct.unpack_from('<' + FORMATS[self.types[sym]], self.mem[area], at)[0]}")
        return code

    def store(self, group, offset, data):
        if group == 0xF006:
            handle = struct.unpack("<I", data[:4])[0] if len(data) >= 4 else None
            if self.handles.pop(handle, None) is None:
                return 0x710
            return 0
        if group == 0xF005:
            sym, code = self.by_handle(offset)
            if code:
                return code
            group, offset, size = self.symbols[sym]
            if len(data) > size:
                return 0x705
        code, mem = self.area(group, offset, len(data))
        if code:
            return code
        mem[offset:offset + len(data)] = data
        return 0

    def by_handle(self, handle):
        """The symbol of a handle, or the error its use is answered with."""
        if handle not in self.handles:
            return None, 0x710
        sym, program = self.handles[handle]
        return (None, 0x711) if program != self.program else (sym, 0)

    def download(self):
        self.program += 1
        self.types["MAIN.speed"] = "DINT"

    def read_write(self, group, offset, read_length, data):
        name = data.rstrip(b"\0").decode("utf-8", "replace")
        if group in (0xF003, 0xF007, 0xF009):
            if name not in self.symbols:
                return 0x710, b""
            if group == 0xF007:
                return 0, struct.pack("<III", *self.symbols[name])[:read_length]
            if group == 0xF009:
                texts = [name.encode(), self.types[name].encode(), b""]
                fixed = struct.pack("<IIIII", *self.symbols[name], ADS_TYPE_IDS[self.types[name]], 0x8)
                fixed += struct.pack("<HHH", *(len(t) for t in texts))
                entry = fixed + b"".join(t + b"\0" for t in texts)
                return 0, (struct.pack("<I", 4 + len(entry)) + entry)[:read_length]
            handle = self.next_handle
            self.next_handle += 1
            self.handles[handle] = (name, self.program)
            # A caller that asks for more gets the symbol's size, type decoration and type name too.
            type_name = self.types[name].encode()
            extended = struct.pack("<IIIH", handle, self.symbols[name][2], 0, len(type_name)) + type_name + b"\0"
            return 0, extended[:read_length]
        return 0x702, b""




class Responder:
    def __init__(self, args):
        self.args = args
        self.plc = Plc()
        self.net_id = parse_net_id(args.net_id)
        self.open = set()

    def admit(self, writer):
        """A connection its client closed counts no more, also before its task noticed: the
        client's FIN came before the new SYN."""
        if self.args.max_connections:
            self.open = {w for w in self.open if not client_closed(w)}
            if len(self.open) >= self.args.max_connections:
                return False
        self.open.add(writer)
        return True

    async def serve(self, reader, writer):
        if not self.admit(writer):
            writer.close()
            return
        try:
            while True:
                head = await reader.readexactly(6)
                length = struct.unpack("<I", head[2:6])[0]
                frame = await reader.readexactly(length)
                reply = self.answer(frame)
                if reply is not None:
                    writer.write(reply)
                    await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            self.open.discard(writer)
            writer.close()

    def answer(self, frame):
        target, target_port = frame[0:6], struct.unpack("<H", frame[6:8])[0]
        source, source_port = frame[8:14], struct.unpack("<H", frame[14:16])[0]
        command, _flags, length, _error, invoke = struct.unpack("<HHIII", frame[16:32])
        body = frame[32:32 + length]
        group = struct.unpack("<I", body[0:4])[0] if len(body) >= 4 else None
        offset = struct.unpack("<I", body[4:8])[0] if len(body) >= 8 else 0
        report = command == 2 and group == REPORT_GROUP
        a = self.args
        if a.log and group is not None:
            print(f"ADS {command} {group:x} {offset}", flush=True)
        if not report:
            if a.silent or (a.silent_group is not None and group == a.silent_group):
                return None
        ams_error, data = 0, b""
        if target != self.net_id:
            ams_error = 0x7
        elif target_port != a.ams_port:
            ams_error = 0x6
        elif not report and a.error is not None and (a.error_group is None or a.error_group == group):
            data = self.result_only(command, a.error)
        elif command == 2:
            read_length = struct.unpack("<I", body[8:12])[0]
            code, value = self.plc.read(group, offset, read_length)
            if not report and a.short_group is not None and group == a.short_group and value:
                value = value[:-1]
            data = struct.pack("<II", code, len(value)) + value
        elif command == 3:
            size = struct.unpack("<I", body[8:12])[0]
            data = struct.pack("<I", self.plc.write(group, offset, body[12:12 + size]))
            if a.log:
                for change in self.plc.changed:
                    print(f"SET {change}", flush=True)
            if a.download_after_write and any(c.split()[0] == a.download_after_write for c in self.plc.changed):
                self.plc.download()
            self.plc.changed.clear()
        elif command == 9:
            read_length, size = struct.unpack("<II", body[8:16])
            if a.plain_handles and group == 0xF003 and read_length != 4:
                code, value = 0x705, b""
            else:
                code, value = self.plc.read_write(group, offset, read_length, body[16:16 + size])
            data = struct.pack("<II", code, len(value)) + value
        elif command == 1:
            data = struct.pack("<IBBH", 0, 3, 1, 4024) + b"brenvo-ads-peer".ljust(16, b"\0")
        elif command == 4:
            data = struct.pack("<IHH", 0, 5, 0)
        else:
            data = struct.pack("<I", 0x701)
        reply_source = parse_net_id(a.source_net_id) if a.source_net_id else target
        reply_port = a.source_port if a.source_port is not None else target_port
        header = (source + struct.pack("<H", source_port) + reply_source + struct.pack("<H", reply_port)
                  + struct.pack("<HHIII", command, 0x0005, len(data), ams_error, invoke))
        if ams_error:
            data = b""
            header = header[:20] + struct.pack("<I", 0) + header[24:]
        ams = header + data
        return struct.pack("<HI", 0, len(ams)) + ams

    @staticmethod
    def result_only(command, code):
        if command == 3:
            return struct.pack("<I", code)
        return struct.pack("<II", code, 0)


def error_knob(text):
    code, _, group = text.partition("@")
    return int(code, 16), (int(group, 16) if group else None)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--net-id", default="127.0.0.1.1.1")
    parser.add_argument("--ams-port", type=int, default=851)
    parser.add_argument("--silent", action="store_true")
    parser.add_argument("--silent-group", type=lambda s: int(s, 16))
    parser.add_argument("--error", type=error_knob)
    parser.add_argument("--short-group", type=lambda s: int(s, 16))
    parser.add_argument("--source-net-id")
    parser.add_argument("--source-port", type=int)
    parser.add_argument("--log", action="store_true")
    parser.add_argument("--plain-handles", action="store_true")
    parser.add_argument("--max-connections", type=int, default=0)
    parser.add_argument("--download-after-write")
    args = parser.parse_args()
    args.error, args.error_group = args.error if args.error else (None, None)
    responder = Responder(args)
    server = await asyncio.start_server(responder.serve, "127.0.0.1", args.port)
    print(f"LISTENING {server.sockets[0].getsockname()[1]}", flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
