#!/usr/bin/python3
"""EtherNet/IP test peer: a CIP tag server (Read Tag 0x4C, Write Tag 0x4D), unconnected messaging
(SendRRData, directly or inside an Unconnected Send routed to port 1, slot 0), stdlib only.

Binds 127.0.0.1 on the given port (0 picks a free one) and prints "LISTENING <port>" once it accepts.

Tags (values little-endian as a controller keeps them):
  Flag BOOL 1, Small SINT -5, Count INT -1234, Total DINT 123456789, Huge LINT 2**40 + 7,
  Level REAL 21.5, Program:Main.Speed REAL 12.5, Table DINT[400] with Table[i] = 10 * i,
  Motor a structure (handle 0x1A2B) of Id DINT 7 and Speed REAL 1.5, also readable as Motor.Id and
  Motor.Speed; Drift REAL 0.25, 0.5 more at every read of it (never a whole number).
Writes must name the tag's own type (else general status 0xFF, extended 0x2107) and carry its
size (else 0x13 or 0x15). An unknown tag gives 0x05, an index beyond an array 0xFF/0x2105.
Tags that misbehave on purpose:
  Late      DINT 77, answered after --late-ms
  Stray     DINT 42, preceded by an answer with another sender context carrying 666
  Unrouted  the Unconnected Send fails: reply 0xD2, general status 0x01, extended 0x0204
  RouteLost  DINT 0, read as any tag; a write is carried out, then its Unconnected Send fails as
            Unrouted's (the target's answer never came back)
  Garbled   the unconnected data item claims more bytes than the reply holds
  Mismatched  answered with the reply service of Write Tag
  __writes  DINT: how many Write Tag requests reached the peer (refused ones included)
  __sessions  DINT: sessions registered and not ended by UnRegisterSession
--status HEX: answer every tag request with this general status (02: resource unavailable).
--silent: accept connections and never answer anything. --unanswered-writes: carry out every Write
Tag request and never answer it, as a device whose answer is lost. --report: print "READ <tag>" and
"WRITE <tag>" for every tag request, and "SET <tag> <value>" for every element a write changed, the
value as the controller now holds it. --sessions: print "SESSIONS <n>" whenever a session is
registered or ended by UnRegisterSession, n being those still open (a connection closed without
UnRegisterSession leaves its session counted, as a controller keeps it until its own time-out).
"""
import argparse
import asyncio
import os
import struct
import sys

BOOL, SINT, INT, DINT, LINT, REAL, STRUCT = 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xCA, 0x02A0
SIZES = {BOOL: 1, SINT: 1, INT: 2, DINT: 4, LINT: 8, REAL: 4}
FORMATS = {BOOL: "B", SINT: "b", INT: "h", DINT: "i", LINT: "q", REAL: "f"}
MOTOR_HANDLE = 0x1A2B


class Tag:
    def __init__(self, type_code, values):
        self.type = type_code
        self.values = values  # one bytes object per element


def scalar(type_code, fmt, value):
    return Tag(type_code, [struct.pack("<" + fmt, value)])


def make_tags():
    return {
        "Flag": scalar(BOOL, "B", 1),
        "Small": scalar(SINT, "b", -5),
        "Count": scalar(INT, "h", -1234),
        "Total": scalar(DINT, "i", 123456789),
        "Huge": scalar(LINT, "q", 2**40 + 7),
        "Level": scalar(REAL, "f", 21.5),
        "Program:Main.Speed": scalar(REAL, "f", 12.5),
        "Table": Tag(DINT, [struct.pack("<i", 10 * i) for i in range(400)]),
        "Motor.Id": scalar(DINT, "i", 7),
        "Motor.Speed": scalar(REAL, "f", 1.5),
        "Late": scalar(DINT, "i", 77),
        "Stray": scalar(DINT, "i", 42),
        "Unrouted": scalar(DINT, "i", 0),
        "RouteLost": scalar(DINT, "i", 0),
        "Garbled": scalar(DINT, "i", 0),
        "Mismatched": scalar(DINT, "i", 0),
        "Drift": scalar(REAL, "f", 0.25),
    }


class Peer:
    def __init__(self, args):
        self.args = args
        self.tags = make_tags()
        self.writes = 0
        self.sessions = 0

    def report(self, what, name):
        if self.args.report:
            print(f"{what} {name}", flush=True)

    def report_sessions(self):
        if self.args.sessions:
            print(f"SESSIONS {self.sessions}", flush=True)

    async def serve(self, reader, writer):
        session = None
        try:
            while True:
                header = await reader.readexactly(24)
                command, length, sess, _status, context, _options = struct.unpack("<HHII8sI", header)
                body = await reader.readexactly(length)
                if self.args.silent:
                    continue
                if command == 0x65:
                    session = int.from_bytes(os.urandom(4), "little") | 1
                    self.sessions += 1
                    self.report_sessions()
                    writer.write(struct.pack("<HHII8sI", 0x65, 4, session, 0, context, 0) + body[:4])
                elif command == 0x66:
                    if session is not None and sess == session:
                        self.sessions -= 1
                        self.report_sessions()
                    break
                elif command == 0x6F:
                    if session is None or sess != session:
                        writer.write(struct.pack("<HHII8sI", 0x6F, 0, sess, 0x64, context, 0))
                    else:
                        await self.send_rr_data(writer, session, context, body)
                else:
                    writer.write(struct.pack("<HHII8sI", command, 0, sess, 0x01, context, 0))
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            writer.close()

    async def send_rr_data(self, writer, session, context, body):
        count = struct.unpack_from("<H", body, 6)[0]
        at, message = 8, None
        for _ in range(count):
            item_type, item_len = struct.unpack_from("<HH", body, at)
            if item_type == 0xB2:
                message = body[at + 4:at + 4 + item_len]
            at += 4 + item_len
        reply, tag = self.unconnected_send(message) if message else (error_reply(0x52, 0x04), None)

        def frame(ctx, cip, claimed=None):
            item_len = len(cip) if claimed is None else claimed
            data = struct.pack("<IHHHHHH", 0, 0, 2, 0, 0, 0xB2, item_len) + cip
            return struct.pack("<HHII8sI", 0x6F, len(data), session, 0, ctx, 0) + data

        if self.args.unanswered_writes and reply[:1] == bytes([0x4D | 0x80]):
            return
        if tag == "Late":
            await asyncio.sleep(self.args.late_ms / 1000)
        if tag == "Stray":
            other = (int.from_bytes(context, "little") ^ 0x5A5A).to_bytes(8, "little")
            writer.write(frame(other, bytes([0xCC, 0, 0, 0]) + struct.pack("<Hi", DINT, 666)))
        writer.write(frame(context, reply, claimed=len(reply) + 10 if tag == "Garbled" else None))

    def unconnected_send(self, message):
        if message[0] != 0x52:
            return self.tag_service(message)
        words = message[1]
        if message[2:2 + 2 * words] != bytes([0x20, 0x06, 0x24, 0x01]):
            return error_reply(0x52, 0x05), None
        at = 2 + 2 * words + 2
        size = struct.unpack_from("<H", message, at)[0]
        embedded = message[at + 2:at + 2 + size]
        at += 2 + size + size % 2
        route = message[at + 2:at + 2 + 2 * message[at]]
        if route != bytes([0x01, 0x00]):
            return error_reply(0x52, 0x01, [0x0311]), None
        reply, tag = self.tag_service(embedded)
        if tag == "Unrouted" or (tag == "RouteLost" and embedded[0] == 0x4D):
            return error_reply(0x52, 0x01, [0x0204]), tag
        return reply, tag

    def tag_service(self, request):
        service, words = request[0], request[1]
        name, indices = parse_path(request[2:2 + 2 * words])
        data = request[2 + 2 * words:]
        shown = name + (f"[{','.join(map(str, indices))}]" if indices else "")
        if self.args.status is not None:
            return error_reply(service, self.args.status), name
        if service == 0x4C:
            self.report("READ", shown)
            return self.read(name, indices), name
        if service == 0x4D:
            self.report("WRITE", shown)
            self.writes += 1
            return self.write(name, indices, data), name
        return error_reply(service, 0x08), name

    def read(self, name, indices):
        if name == "Mismatched":
            return bytes([0xCD, 0, 0, 0])
        if name in ("__writes", "__sessions"):
            count = self.writes if name == "__writes" else self.sessions
            return bytes([0xCC, 0, 0, 0]) + struct.pack("<Hi", DINT, count)
        if name == "Motor":
            raw = self.tags["Motor.Id"].values[0] + self.tags["Motor.Speed"].values[0]
            return bytes([0xCC, 0, 0, 0]) + struct.pack("<HH", STRUCT, MOTOR_HANDLE) + raw
        tag = self.tags.get(name)
        if tag is None:
            return error_reply(0x4C, 0x05)
        index = indices[0] if indices else 0
        if index >= len(tag.values):
            return error_reply(0x4C, 0xFF, [0x2105])
        value = tag.values[index]
        if name == "Drift":
            tag.values[0] = struct.pack("<f", struct.unpack("<f", value)[0] + 0.5)
        return bytes([0xCC, 0, 0, 0]) + struct.pack("<H", tag.type) + value

    def write(self, name, indices, data):
        if name == "Motor":
            type_code, handle, count = struct.unpack_from("<HHH", data)
            if type_code != STRUCT or handle != MOTOR_HANDLE:
                return error_reply(0x4D, 0xFF, [0x2107])
            if len(data) - 6 != 8:
                return error_reply(0x4D, 0x13 if len(data) - 6 < 8 else 0x15)
            self.tags["Motor.Id"].values[0] = data[6:10]
            self.tags["Motor.Speed"].values[0] = data[10:14]
            return bytes([0xCD, 0, 0, 0])
        tag = self.tags.get(name)
        if tag is None:
            return error_reply(0x4D, 0x05)
        type_code, count = struct.unpack_from("<HH", data)
        value = data[4:]
        index = indices[0] if indices else 0
        if index + count > len(tag.values):
            return error_reply(0x4D, 0xFF, [0x2105])
        if type_code != tag.type:
            return error_reply(0x4D, 0xFF, [0x2107])
        size = SIZES[tag.type]
        if len(value) != size * count:
            return error_reply(0x4D, 0x13 if len(value) < size * count else 0x15)
        for i in range(count):
            element = value[i * size:(i + 1) * size]
            if tag.type == BOOL:
                element = b"\x01" if element != b"\x00" else b"\x00"
            tag.values[index + i] = element
            self.report("SET", f"{name} {struct.unpack('<' + FORMATS[tag.type], element)[0]}")
        return bytes([0xCD, 0, 0, 0])


def error_reply(service, general, extended=()):
    reply = bytes([service | 0x80, 0, general, len(extended)])
    return reply + b"".join(struct.pack("<H", e) for e in extended)


def parse_path(path):
    names, indices, at = [], [], 0
    while at < len(path):
        kind = path[at]
        if kind == 0x91:
            length = path[at + 1]
            names.append(path[at + 2:at + 2 + length].decode("ascii", "replace"))
            at += 2 + length + length % 2
        elif kind == 0x28:
            indices.append(path[at + 1])
            at += 2
        elif kind == 0x29:
            indices.append(struct.unpack_from("<H", path, at + 2)[0])
            at += 4
        elif kind == 0x2A:
            indices.append(struct.unpack_from("<I", path, at + 2)[0])
            at += 6
        else:
            break
    return ".".join(names), indices


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--late-ms", type=int, default=1000)
    parser.add_argument("--silent", action="store_true")
    parser.add_argument("--unanswered-writes", action="store_true")
    parser.add_argument("--report", action="store_true")
    parser.add_argument("--sessions", action="store_true")
    parser.add_argument("--status", type=lambda s: int(s, 16))
    args = parser.parse_args()
    peer = Peer(args)
    server = await asyncio.start_server(peer.serve, "127.0.0.1", args.port, reuse_address=True)
    print(f"LISTENING {server.sockets[0].getsockname()[1]}", flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
