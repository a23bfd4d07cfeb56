#!/usr/bin/env python3
"""Holds COUNT connections relayed through a running engine, for measuring its
controller while they are live (api_benchmark.sh).

A server on loopback accepts every connection and answers each client's
first bytes once; COUNT clients connect to it through the engine's SOCKS5
port, send a few bytes, read the answer and then stay connected and idle.
Prints "ready COUNT" once all are up, then waits until it is terminated.

  hold_connections.py PROXY_PORT COUNT
"""

import asyncio
import resource
import signal
import socket
import struct
import sys


async def serve(reader, writer):
    try:
        data = await reader.read(64)
        if data:
            writer.write(data)
            await writer.drain()
        await reader.read()  # until the client goes
    except (ConnectionError, OSError):
        pass
    finally:
        writer.close()


async def open_one(proxy_port, target_port):
    reader, writer = await asyncio.open_connection("127.0.0.1", proxy_port)
    writer.write(b"\x05\x01\x00")
    if await reader.readexactly(2) != b"\x05\x00":
        raise RuntimeError("SOCKS5 method refused")
    writer.write(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack("!H", target_port))
    reply = await reader.readexactly(10)
    if reply[1] != 0:
        raise RuntimeError("SOCKS5 connect refused: %d" % reply[1])
    writer.write(b"hello")
    await reader.readexactly(5)
    return writer


async def main(proxy_port, count):
    server = await asyncio.start_server(serve, "127.0.0.1", 0, backlog=4096)
    target_port = server.sockets[0].getsockname()[1]
    held = []
    gate = asyncio.Semaphore(256)  # a bounded number of handshakes at once

    async def one():
        async with gate:
            for attempt in range(5):
                try:
                    held.append(await open_one(proxy_port, target_port))
                    return
                except (ConnectionError, OSError, asyncio.IncompleteReadError):
                    await asyncio.sleep(0.05 * (attempt + 1))
            raise RuntimeError("could not open a relayed connection")

    await asyncio.gather(*(one() for _ in range(count)))
    print("ready %d" % len(held), flush=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for s in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(s, stop.set)
    await stop.wait()


if __name__ == "__main__":
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    asyncio.run(main(int(sys.argv[1]), int(sys.argv[2])))
