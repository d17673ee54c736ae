"""A Modbus TCP server on loopback for tests, built on pymodbus.

Usage: pymodbus_server.py [--port N] [--unit N] [TABLE:ADDR=VALUE ...]
  TABLE is co (coils), di (discrete inputs), hr (holding registers) or ir (input
  registers); VALUE may be decimal or 0x hex. Addresses are those on the wire (the
  datastore is in zero mode). Each table holds addresses 0..199.

Prints "port N" once it listens (port 0 picks a free one). Then reads commands on
standard input, one a line, answering "ok" or "error ...":
  set TABLE ADDR VALUE [VALUE ...]
It runs until killed or until standard input ends.
"""
import argparse
import asyncio
import logging
import sys
import threading

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext)
from pymodbus.server.async_io import ModbusTcpServer

SIZE = 200
FUNCTIONS = {"co": 1, "di": 2, "hr": 3, "ir": 4}


def parse_value(text):
    return int(text, 0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--unit", type=int, default=1)
    parser.add_argument("values", nargs="*")
    args = parser.parse_args()
    # The server logs every closed connection and exception reply as an error; tests
    # provoke both on purpose.
    logging.getLogger("pymodbus").setLevel(logging.CRITICAL + 1)
    logging.getLogger().setLevel(logging.CRITICAL + 1)

    slave = ModbusSlaveContext(
        di=ModbusSequentialDataBlock(0, [0] * SIZE),
        co=ModbusSequentialDataBlock(0, [0] * SIZE),
        hr=ModbusSequentialDataBlock(0, [0] * SIZE),
        ir=ModbusSequentialDataBlock(0, [0] * SIZE),
        zero_mode=True,
    )
    context = ModbusServerContext(slaves={args.unit: slave}, single=False)
    lock = threading.Lock()

    def set_values(table, addr, values):
        with lock:
            slave.setValues(FUNCTIONS[table], addr, values)

    for item in args.values:
        table, _, rest = item.partition(":")
        addr, _, value = rest.partition("=")
        set_values(table, parse_value(addr), [parse_value(value)])

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    server = ModbusTcpServer(context, address=("127.0.0.1", args.port), loop=loop)

    def commands():
        for line in sys.stdin:
            words = line.split()
            if not words:
                continue
            try:
                if words[0] != "set" or words[1] not in FUNCTIONS or len(words) < 4:
                    raise ValueError("usage: set TABLE ADDR VALUE [VALUE ...]")
                set_values(words[1], parse_value(words[2]), [parse_value(w) for w in words[3:]])
                print("ok", flush=True)
            except (ValueError, IndexError) as exc:
                print(f"error {exc}", flush=True)
        loop.call_soon_threadsafe(loop.stop)

    async def announce():
        await server.serving
        port = server.server.sockets[0].getsockname()[1]
        print(f"port {port}", flush=True)
        threading.Thread(target=commands, daemon=True).start()

    loop.create_task(server.serve_forever())
    loop.create_task(announce())
    loop.run_forever()


if __name__ == "__main__":
    main()
