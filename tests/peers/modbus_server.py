#!/usr/bin/python3
"""Modbus test peer: a pymodbus server with a known datastore, Modbus TCP or RTU framing over TCP.

Binds 127.0.0.1 on the given port (0 picks a free one) and prints "LISTENING <port>" once it accepts.

With --delay-file PATH every holding-register read is answered only after the number of milliseconds
that file holds (read at each request; no file or an empty one: at once), as a slow device answers;
the whole server waits meanwhile, as a device that serves one request at a time.

Datastore, served to unit ids 1 and 255 (any other unit is answered with exception 0x0B), zero-based,
200 entries per table; an address at or beyond 200 is answered with exception 0x02:
  holding registers  hr[0] = 0x1234, hr[1] = 0x5678, hr[i] = i for i >= 2
  input registers    ir[i] = 0x1000 + i
  coils              co[i] = (i % 3 == 0)
  discrete inputs    di[i] = (i % 2 == 0)
"""
import argparse
import asyncio
import logging
import sys
import time

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.framer.rtu_framer import ModbusRtuFramer
from pymodbus.framer.socket_framer import ModbusSocketFramer
from pymodbus.server import StartAsyncTcpServer

SIZE = 200


class ReportedBlock(ModbusSequentialDataBlock):
    """Holding registers that answer each read after --delay-file's milliseconds, if any, and print
    "READ <address>" for every read they answer when `report` is set (--report-reads)."""

    report = False
    delay_file = None

    def getValues(self, address, count=1):
        if self.delay_file:
            try:
                with open(self.delay_file, encoding="ascii") as f:
                    text = f.read().strip()
            except FileNotFoundError:
                text = ""
            if text:
                time.sleep(int(text) / 1000)
        if self.report:
            print(f"READ {address}", flush=True)
        return super().getValues(address, count)


class WriteReportedBlock(ModbusSequentialDataBlock):
    """Holding registers that print "WRITE <address> <v1,v2,...>" for every write (--report-writes)."""

    def setValues(self, address, values):
        listed = values if isinstance(values, list) else [values]
        print(f"WRITE {address} {','.join(str(v) for v in listed)}", flush=True)
        return super().setValues(address, values)


def make_context(report_reads=False, report_writes=False, delay_file=None):
    hr = [0x1234, 0x5678] + list(range(2, SIZE))
    ir = [0x1000 + i for i in range(SIZE)]
    co = [i % 3 == 0 for i in range(SIZE)]
    di = [i % 2 == 0 for i in range(SIZE)]
    if report_reads or delay_file:
        holding = ReportedBlock(0, hr)
        holding.report = report_reads
        holding.delay_file = delay_file
    else:
        holding = (WriteReportedBlock if report_writes else ModbusSequentialDataBlock)(0, hr)
    store = ModbusSlaveContext(
        hr=holding,
        ir=ModbusSequentialDataBlock(0, ir),
        co=ModbusSequentialDataBlock(0, co),
        di=ModbusSequentialDataBlock(0, di),
        zero_mode=True,
    )
    return ModbusServerContext(slaves={1: store, 255: store}, single=False)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--framing", choices=["tcp", "rtu"], default="tcp")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--report-reads", action="store_true")
    parser.add_argument("--report-writes", action="store_true")
    parser.add_argument("--delay-file")
    args = parser.parse_args()
    # The library configures the root logger at import; its per-connection error lines are noise here.
    logging.getLogger().setLevel(logging.CRITICAL)
    framer = ModbusRtuFramer if args.framing == "rtu" else ModbusSocketFramer
    server = await StartAsyncTcpServer(
        context=make_context(args.report_reads, args.report_writes, args.delay_file),
        address=("127.0.0.1", args.port),
        framer=framer,
        defer_start=True,
        allow_reuse_address=True,
    )
    task = asyncio.create_task(server.serve_forever())
    await server.serving
    port = server.server.sockets[0].getsockname()[1]
    print(f"LISTENING {port}", flush=True)
    await task


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
