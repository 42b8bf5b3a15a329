#!/usr/bin/python3
"""A Modbus TCP or RTU server on pymodbus for the driver's tests.

    modbus_peer.py tcp|rtu MAP.json [TCP port]

MAP.json: {"units": {"1": {"co": {"0": 1}, "di": {...}, "hr": {...}, "ir": {...},
                           "values": [{"table": "hr", "address": 10, "type": "float32",
                                       "order": "CDAB", "value": 1.5}, ...]}}}
Tables map addresses to values; an address that is in no table answers exception 2 (illegal data
address). "values" are encoded by pymodbus's own payload builder (byte and word order), so the
driver's decoding is checked against an independent encoder.

Prints "TCP <port>" (a free loopback port) or "RTU <pty path>" once serving. Commands on standard
input, one a line, each answered "OK":
    silence <unit>      the unit stops answering (RTU: its requests go unanswered)
    answer <unit>       it answers again
    corrupt <n>         RTU: the next n replies get a wrong CRC
    get <unit> <table> <address> <count>   prints the values
    quit
Ends by itself after 120 s.
"""
import asyncio
import json
import logging
import os
import sys
import tty

from pymodbus.constants import Endian
from pymodbus.datastore import (ModbusServerContext, ModbusSlaveContext,
                                ModbusSparseDataBlock)
from pymodbus.framer.rtu_framer import ModbusRtuFramer
from pymodbus.payload import BinaryPayloadBuilder
from pymodbus.server.async_io import (ModbusSerialServer,
                                      ModbusSingleRequestHandler,
                                      ModbusTcpServer)

logging.disable(logging.CRITICAL)

ORDERS = {"ABCD": (Endian.Big, Endian.Big), "CDAB": (Endian.Big, Endian.Little),
          "BADC": (Endian.Little, Endian.Big), "DCBA": (Endian.Little, Endian.Little)}
ADD = {"int16": "add_16bit_int", "uint16": "add_16bit_uint", "int32": "add_32bit_int",
       "uint32": "add_32bit_uint", "float32": "add_32bit_float", "int64": "add_64bit_int",
       "uint64": "add_64bit_uint", "float64": "add_64bit_float"}


def encoded(value):
    byteorder, wordorder = ORDERS[value.get("order", "ABCD")]
    b = BinaryPayloadBuilder(byteorder=byteorder, wordorder=wordorder)
    getattr(b, ADD[value["type"]])(value["value"])
    return b.to_registers()


def unit_context(spec):
    tables = {k: {int(a): v for a, v in spec.get(k, {}).items()} for k in ("co", "di", "hr", "ir")}
    for value in spec.get("values", []):
        for i, word in enumerate(encoded(value)):
            tables[value["table"]][value["address"] + i] = word
    blocks = {k: ModbusSparseDataBlock(v) if v else ModbusSparseDataBlock({65535: 0})
              for k, v in tables.items()}
    return ModbusSlaveContext(zero_mode=True, **blocks)


class PtyTransport:
    """The server side of a pseudo-terminal, as the request handler's transport."""

    def __init__(self, fd):
        self.fd = fd
        self.corrupt = 0

    def write(self, data):
        if self.corrupt > 0:
            self.corrupt -= 1
            data = data[:-1] + bytes([data[-1] ^ 0x5A])
        os.write(self.fd, data)

    def get_extra_info(self, *_):
        return None

    def close(self):
        pass


async def main():
    mode, map_path = sys.argv[1], sys.argv[2]
    with open(map_path, encoding="utf-8") as f:
        units = {int(u): unit_context(s) for u, s in json.load(f)["units"].items()}
    silent = {}
    context = ModbusServerContext(slaves=dict(units), single=False)
    loop = asyncio.get_running_loop()
    transport = None
    if mode == "tcp":
        wanted = int(sys.argv[3]) if len(sys.argv) > 3 else 0
        server = ModbusTcpServer(context, address=("127.0.0.1", wanted),
                                 allow_reuse_address=True, ignore_missing_slaves=True)
        task = asyncio.create_task(server.serve_forever())
        await server.serving
        port = server.server.sockets[0].getsockname()[1]
        print(f"TCP {port}", flush=True)
    else:
        master, slave = os.openpty()
        tty.setraw(slave)
        server = ModbusSerialServer(context, framer=ModbusRtuFramer, port="pty",
                                    ignore_missing_slaves=True)
        handler = ModbusSingleRequestHandler(server)
        transport = PtyTransport(master)
        handler.connection_made(transport)

        def readable():
            try:
                data = os.read(master, 4096)
            except OSError:
                return
            if data:
                handler.data_received(data)

        loop.add_reader(master, readable)
        print(f"RTU {os.ttyname(slave)}", flush=True)
        task = None

    done = loop.create_future()

    def command():
        line = sys.stdin.readline()
        if not line:
            if not done.done():
                done.set_result(None)
            return
        words = line.split()
        if not words:
            return
        if words[0] == "quit":
            done.set_result(None)
            return
        if words[0] == "silence":
            u = int(words[1])
            silent[u] = context[u]
            del context[u]
        elif words[0] == "answer":
            u = int(words[1])
            context[u] = silent.pop(u)
        elif words[0] == "corrupt" and transport is not None:
            transport.corrupt = int(words[1])
        elif words[0] == "get":
            fx = {"co": 1, "di": 2, "hr": 3, "ir": 4}[words[2]]
            values = context[int(words[1])].getValues(fx, int(words[3]), int(words[4]))
            print(" ".join(str(int(v)) for v in values), flush=True)
        print("OK", flush=True)

    loop.add_reader(sys.stdin, command)
    try:
        await asyncio.wait_for(done, 120)
    except asyncio.TimeoutError:
        pass
    if task is not None:
        await server.server_close()
        task.cancel()


asyncio.run(main())
