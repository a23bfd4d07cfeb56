#!/usr/bin/env python3
"""Soak run of `skarn run` beside microsocks: many concurrent relayed connections for a long time.

N clients open SOCKS5 connections through the mixed port (MATCH,DIRECT) to an
echo server on loopback and keep a steady trickle of traffic on each of them
(one small write and its echo per connection per second). The same load, with
its own echo server and clients, goes through microsocks at the same time, so
both see the same machine. Each relay's resident memory and open descriptors
are sampled at a fixed interval; after the warm-up (every connection up, plus
one more interval) they must stay flat. Not part of the test suite: it runs
for minutes.

  skarn-cli/soak_benchmark.py build/skarn-cli/skarn [--connections 9900]
      [--minutes 10] [--interval 10] [--payload 512] [--workers 4] [--no-peer]

Each relayed connection costs the engine two descriptors, so the engine's
descriptor limit caps the connection count (the default leaves room under a
limit of 20000).
"""

import argparse
import asyncio
import multiprocessing
import os
import resource
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time


def raise_descriptor_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# --- echo server (own process) -------------------------------------------------

def echo_server_main(port, ready):
    raise_descriptor_limit()

    async def serve(conn):
        loop = asyncio.get_running_loop()
        buffer = bytearray(16384)
        try:
            while True:
                n = await loop.sock_recv_into(conn, buffer)
                if n == 0:
                    break
                await loop.sock_sendall(conn, memoryview(buffer)[:n])
        except (ConnectionError, OSError):
            pass
        finally:
            conn.close()

    async def main():
        loop = asyncio.get_running_loop()
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", port))
        listener.listen(4096)
        listener.setblocking(False)
        ready.set()
        while True:
            conn, _ = await loop.sock_accept(listener)
            conn.setblocking(False)
            asyncio.ensure_future(serve(conn))

    asyncio.run(main())


# --- SOCKS5 client ----------------------------------------------------------------

async def receive_exactly(loop, sock, view):
    got = 0
    while got < len(view):
        n = await loop.sock_recv_into(sock, view[got:])
        if n == 0:
            raise ConnectionResetError("closed by the proxy")
        got += n


async def socks5_open(loop, proxy_port, target_port):
    sock = socket.socket()
    sock.setblocking(False)
    try:
        await loop.sock_connect(sock, ("127.0.0.1", proxy_port))
        reply = bytearray(10)
        await loop.sock_sendall(sock, b"\x05\x01\x00")
        await receive_exactly(loop, sock, memoryview(reply)[:2])
        if reply[:2] != b"\x05\x00":
            raise RuntimeError("SOCKS5 method refused")
        await loop.sock_sendall(sock, b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1")
                                + struct.pack("!H", target_port))
        await receive_exactly(loop, sock, memoryview(reply))
        if reply[1] != 0:
            raise RuntimeError("SOCKS5 connect refused: %d" % reply[1])
        return sock
    except BaseException:
        sock.close()
        raise


# --- client workers (own processes) ---------------------------------------------

def client_worker_main(proxy_port, echo_port, count, payload, stop_at, counters, index, up, retries):
    raise_descriptor_limit()
    message = os.urandom(payload)

    async def one(i, opened, gate, retried):
        loop = asyncio.get_running_loop()
        # Connects in flight stay under the listen backlog; one refused by
        # the kernel under the burst is tried again, and counted.
        async with gate:
            for attempt in range(10):
                try:
                    sock = await socks5_open(loop, proxy_port, echo_port)
                    break
                except (ConnectionError, OSError):
                    if attempt == 9:
                        raise
                    retried()
                    await asyncio.sleep(0.2 * (attempt + 1))
        opened()
        # Spread the writes over the second so the load is steady.
        await asyncio.sleep((i % 1000) / 1000.0)
        echo = memoryview(bytearray(len(message)))
        moved = 0
        while time.time() < stop_at:
            await loop.sock_sendall(sock, message)
            await receive_exactly(loop, sock, echo)
            moved += len(message)
            if moved >= 1 << 14:
                with counters.get_lock():
                    counters[index] += moved
                moved = 0
            await asyncio.sleep(1.0)
        with counters.get_lock():
            counters[index] += moved
        sock.close()

    async def main():
        gate = asyncio.Semaphore(100)

        def opened():
            with up.get_lock():
                up.value += 1

        def retried():
            with retries.get_lock():
                retries.value += 1

        tasks = [asyncio.ensure_future(one(i, opened, gate, retried)) for i in range(count)]
        results = await asyncio.gather(*tasks, return_exceptions=True)
        failed = [r for r in results if isinstance(r, BaseException)]
        if failed:
            print("worker %d: %d connections failed, first: %r" % (index, len(failed), failed[0]),
                  file=sys.stderr)

    asyncio.run(main())


# --- the run ---------------------------------------------------------------------

def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def stop_process(process, timeout=10):
    """SIGTERM, then SIGKILL when it is still running after `timeout` seconds."""
    if process.poll() is not None:
        return
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout)
    except subprocess.TimeoutExpired:
        process.kill()


def wait_for_port(port, deadline):
    while time.time() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return True
        except OSError:
            time.sleep(0.05)
    return False


class Relay:
    """One relay under the soak load: its process, its echo server, its clients."""

    def __init__(self, name, process, port, echo_port, echo):
        self.name, self.process, self.port, self.echo_port, self.echo = name, process, port, echo_port, echo
        self.workers = []
        self.base = 0.0
        self.samples = []
        self.warm_at = None

    def start_clients(self, args, stop_at):
        self.counters = multiprocessing.Array("q", args.workers)
        self.up = multiprocessing.Value("q", 0)
        self.retries = multiprocessing.Value("q", 0)
        share = args.connections // args.workers
        for w in range(args.workers):
            count = share + (args.connections % args.workers if w == 0 else 0)
            p = multiprocessing.Process(target=client_worker_main, daemon=True,
                                        args=(self.port, self.echo_port, count, args.payload, stop_at,
                                              self.counters, w, self.up, self.retries))
            p.start()
            self.workers.append(p)

    def sample(self, args, t):
        rss = rss_kib(self.process.pid) / 1024.0
        fds = descriptors(self.process.pid)
        moved = sum(self.counters) / (1 << 20)
        print("%-10s %8.0f %12.1f %10d %12d %10d %12.1f" % (self.name, t, rss, fds, self.up.value,
                                                           self.retries.value, moved), flush=True)
        if self.warm_at is None and self.up.value >= args.connections:
            self.warm_at = t + args.interval  # one more interval for buffers to settle
        if self.warm_at is not None and t >= self.warm_at:
            self.samples.append(rss)

    def summary(self, args):
        """The figures after warm-up, or None with the reason printed."""
        if not self.samples:
            print("%s: never warm: %d of %d connections came up" % (self.name, self.up.value, args.connections))
            return None
        first, last = self.samples[0], self.samples[-1]
        per_connection = (last - self.base) * 1024.0 / args.connections
        print("%s after warm-up: first %.1f MiB, last %.1f MiB, min %.1f, max %.1f, drift %+.1f MiB "
              "(%+.2f%%) over %d samples; idle %.1f MiB, %.1f KiB per connection"
              % (self.name, first, last, min(self.samples), max(self.samples), last - first,
                 100.0 * (last - first) / first, len(self.samples), self.base, per_connection))
        return {"drift": last - first, "per_connection": per_connection, "last": last}

    def stop(self):
        for p in self.workers:
            p.join(timeout=5)
            if p.is_alive():
                p.kill()
        stop_process(self.process)
        self.echo.kill()


def start_echo():
    port = free_port()
    ready = multiprocessing.Event()
    echo = multiprocessing.Process(target=echo_server_main, args=(port, ready), daemon=True)
    echo.start()
    ready.wait(10)
    return port, echo


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("skarn")
    parser.add_argument("--connections", type=int, default=9900)
    parser.add_argument("--minutes", type=float, default=10)
    parser.add_argument("--interval", type=float, default=10)
    parser.add_argument("--payload", type=int, default=512)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--no-peer", action="store_true", help="no microsocks beside the engine")
    args = parser.parse_args()

    limit = raise_descriptor_limit()
    if 2 * args.connections + 100 > limit:
        sys.exit("cannot run: %d connections need about %d descriptors, the limit is %d"
                 % (args.connections, 2 * args.connections + 100, limit))
    peer = not args.no_peer
    if peer and shutil.which("microsocks") is None:
        sys.exit("microsocks is not installed (--no-peer runs the engine alone)")

    work = tempfile.mkdtemp(prefix="skarn-soak-")
    proxy_port = free_port()
    profile = os.path.join(work, "profile.yaml")
    with open(profile, "w") as f:
        f.write("mixed-port: %d\nbind-address: 127.0.0.1\nallow-lan: false\nmode: rule\n"
                "log-level: warning\nproxies: []\nproxy-groups: []\nrules:\n  - MATCH,DIRECT\n"
                % proxy_port)

    relays = []
    log = open(os.path.join(work, "engine.log"), "w")
    try:
        echo_port, echo = start_echo()
        engine = subprocess.Popen([args.skarn, "run", "-f", profile, "-d", work], stdout=log,
                                  stderr=subprocess.STDOUT)
        relays.append(Relay("skarn", engine, proxy_port, echo_port, echo))
        if peer:
            socks_port = free_port()
            echo_port, echo = start_echo()
            socks = subprocess.Popen(["microsocks", "-i", "127.0.0.1", "-p", str(socks_port)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            relays.append(Relay("microsocks", socks, socks_port, echo_port, echo))
        for relay in relays:
            if not wait_for_port(relay.port, time.time() + 10):
                sys.exit("%s did not listen on %d" % (relay.name, relay.port))
            relay.base = rss_kib(relay.process.pid) / 1024.0
        start = time.time()
        stop_at = start + args.minutes * 60
        for relay in relays:
            relay.start_clients(args, stop_at)

        print("%d connections per relay, %.1f min, payload %d B/s per connection, sample every %.0f s"
              % (args.connections, args.minutes, args.payload, args.interval))
        print("%-10s %8s %12s %10s %12s %10s %12s" % ("relay", "t (s)", "RSS (MiB)", "fds", "connected",
                                                    "retried", "MiB echoed"))
        next_sample = start
        while time.time() < stop_at and all(r.process.poll() is None for r in relays):
            next_sample += args.interval
            time.sleep(max(0.0, next_sample - time.time()))
            t = time.time() - start
            for relay in relays:
                relay.sample(args, t)

        for relay in relays:
            if relay.process.poll() is not None:
                sys.exit("%s exited with %d (engine log: %s)" % (relay.name, relay.process.returncode, log.name))
        figures = [relay.summary(args) for relay in relays]
        if figures[0] is None:
            sys.exit(1)
        if peer and figures[1] is not None:
            ours, theirs = figures
            print("skarn vs microsocks: %.2fx the resident memory per connection, drift %+.1f MiB vs %+.1f MiB"
                  % (ours["per_connection"] / max(theirs["per_connection"], 1e-9), ours["drift"],
                     theirs["drift"]))
    finally:
        for relay in relays:
            relay.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
