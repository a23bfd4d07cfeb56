#!/usr/bin/env python3
"""Relay benchmark of `skarn run` beside microsocks and the direct path, in one run.

The run starts its own peers on loopback: nginx (serving a 1 GiB file and a
small one), microsocks, a connection-holding echo server, and the engine on a
mixed port with MATCH,DIRECT. It then measures, each figure beside its peer:

  bulk     1 GiB with curl: straight to nginx, through the mixed port with
           HTTP CONNECT and with SOCKS5, and through microsocks (median of
           --repeat runs taken in turns; the ratio is the direct time over
           the relayed time, so 1.0 is the kernel's own speed), and the
           relay's processor time for the GiB; then direct, HTTP CONNECT and
           SOCKS5 again with curl writing the body to an unbuffered stdout
           (stdbuf -o0), and the same three paths with bulk_client.c, a
           client that only receives (compiled with cc for the run); each
           row gives the client's own processor time for the GiB too.
           Why the unbuffered rows: curl hands its output 16 KiB at a time,
           and stdio copies a quarter of each piece through its 4 KiB buffer
           (what fills the buffer, and what is left over after whole blocks).
           How far apart that buffer and curl's receive buffer lie modulo
           4 KiB is fixed for a download once its reads come in whole pages
           (as a relay's do), and is set by curl's heap and by how the first
           body bytes were split; with the buffer 1 to 31 bytes past the
           source (modulo 4 KiB) each load waits on a store it only seems
           to overlap, the copy took up to nine times as long and the
           download twice curl's user time. Which downloads hit that moves
           with the few early read sizes, so the buffered rows show two
           levels of curl's own cost from one download to the next (the
           more often, the fewer values those sizes leave the distance,
           which differs between paths: with curl 7.88 the stdio buffer
           lies 16 bytes past curl's receive buffer, modulo 4 KiB, on the
           direct and SOCKS5 paths and 784 bytes past it on the CONNECT
           one, whose request and answer take other allocations before the
           output is opened); unbuffered, stdio writes
           every piece straight from curl's buffer and the rows compare the
           paths, not curl's buffer layout. Each row gives the client's
           system time apart too, and the direct, CONNECT and SOCKS5
           buffered rows the number of their downloads that took at least
           twice the least user time of the three (the slow copy)
  rate     connections per second with --clients parallel clients, each
           connection a SOCKS5 handshake and one small HTTP request to nginx,
           through the mixed port and through microsocks, and the same
           request straight to nginx (the client is rate_client.c, compiled
           with cc for the run, so that it is not what limits the figure;
           median of --repeat runs in turns), and the proxy's processor time
           per connection
  idle     resident memory per idle relayed connection with --idle
           connections held open (one echo exchanged on each first), and the
           engine's resident memory with no connection

  skarn-cli/relay_benchmark.py build/skarn-cli/skarn [--idle 9900]
      [--clients 64] [--seconds 5] [--repeat 3] [--only bulk,rate,idle]
      [--cpus NGINX:RELAYS:CLIENTS]

--cpus pins nginx, the relays (the engine and microsocks) and the clients
each to its own CPU list (taskset's form: 10:11:12, or 8,9:10-11:12-13),
so that the scheduler does not put a relay and the client it feeds on one
core of a busy machine, which the unpinned figures then show.

Not part of the test suite. Each relayed connection costs the engine two
descriptors, so the hard descriptor limit caps --idle (20000 allows 9900).
"""

import argparse
import asyncio
import multiprocessing
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# The soak run's echo server, SOCKS5 client and process helpers.
from soak_benchmark import (echo_server_main, free_port, raise_descriptor_limit, receive_exactly,  # noqa: E402
                            rss_kib, socks5_open, stop_process, wait_for_port)


def load():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def ratio(ours, theirs):
    return ours / theirs if theirs else float("nan")


def cpu_seconds(pid):
    """User and system time the process has used so far, all threads."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def median(values):
    ordered = sorted(values)
    middle = len(ordered) // 2
    return ordered[middle] if len(ordered) % 2 else (ordered[middle - 1] + ordered[middle]) / 2.0


# --- peers -----------------------------------------------------------------------

def start_nginx(work, port, cpus=None):
    root = os.path.join(work, "www")
    os.makedirs(root)
    # Written out, not sparse: nginx zero-filling the pages of a sparse file
    # on every read would be much of what the bulk figures measure.
    block = bytes(range(256)) * 4096
    with open(os.path.join(root, "big"), "wb") as f:
        for _ in range(1 << 10):
            f.write(block)
    with open(os.path.join(root, "small"), "wb") as f:
        f.write(b"x" * 128)
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write("""daemon off;
worker_processes 2;
pid %(work)s/nginx.pid;
error_log %(work)s/nginx.err warn;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 0;
  client_body_temp_path %(work)s/tmp;
  proxy_temp_path %(work)s/tmp;
  fastcgi_temp_path %(work)s/tmp;
  uwsgi_temp_path %(work)s/tmp;
  scgi_temp_path %(work)s/tmp;
  server { listen 127.0.0.1:%(port)d backlog=4096; root %(root)s; }
}
""" % {"work": work, "port": port, "root": root})
    return subprocess.Popen(pinned(["nginx", "-c", conf, "-p", work], cpus), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


# --- bulk ------------------------------------------------------------------------

def pinned(command, cpus):
    """The command run on the given CPUs (taskset's list form), or as is."""
    return ["taskset", "-c", cpus] + command if cpus else command


def client_cpu():
    """User and system time of the children waited for so far: the clients (the peers are still running)."""
    used = resource.getrusage(resource.RUSAGE_CHILDREN)
    return used.ru_utime, used.ru_stime


def curl_seconds(url, extra, cpus=None, unbuffered=False):
    """One download's time; UNBUFFERED: the body to a stdout without a stdio buffer (see the top)."""
    if unbuffered:
        command = ["stdbuf", "-o0", "curl", "-sS", "-w", "%{stderr}%{time_total} %{size_download}"]
    else:
        command = ["curl", "-sS", "-o", "/dev/null", "-w", "%{time_total} %{size_download}"]
    out = subprocess.run(pinned(command + extra + [url], cpus), stdout=subprocess.DEVNULL if unbuffered else
                         subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120)
    if out.returncode != 0:
        raise RuntimeError("curl %s failed: %s" % (" ".join(extra), out.stderr.strip()))
    seconds, size = (out.stderr if unbuffered else out.stdout).split()[-2:]
    if int(size) != 1 << 30:
        raise RuntimeError("curl %s got %s bytes" % (" ".join(extra), size))
    return float(seconds)


def build_client(work, name):
    """One of the benchmark's C clients (NAME.c beside this script), compiled for this run."""
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), name + ".c")
    binary = os.path.join(work, name)
    subprocess.run(["cc", "-O2", "-pthread", "-o", binary, source], check=True)
    return binary


def client_seconds(client, mode, proxy_port, nginx_port, cpus=None):
    out = subprocess.run(pinned([client, mode, str(proxy_port), str(nginx_port), "/big"], cpus),
                         capture_output=True, text=True, timeout=120)
    if out.returncode != 0:
        raise RuntimeError("bulk_client %s failed: %s" % (mode, out.stderr.strip()))
    seconds, size = out.stdout.split()
    if int(size) != 1 << 30:
        raise RuntimeError("bulk_client %s got %s bytes" % (mode, size))
    return float(seconds)


def bench_bulk(args, work, nginx_port, mixed_port, socks_port, engine_pid, socks_pid):
    url = "http://127.0.0.1:%d/big" % nginx_port
    client = build_client(work, "bulk_client")
    cpus = args.client_cpus

    def by_curl(extra, unbuffered=False):
        return lambda: curl_seconds(url, extra, cpus, unbuffered)

    def by_client(mode):
        return lambda: client_seconds(client, mode, mixed_port, nginx_port, cpus)

    connect = ["--proxytunnel", "-x", "http://127.0.0.1:%d" % mixed_port]
    socks5 = ["--socks5", "127.0.0.1:%d" % mixed_port]
    paths = [  # name, one download, the relay's process; a "direct" row is the reference of the rows after it
        ("direct (curl to nginx)", by_curl([]), None),
        ("skarn HTTP CONNECT", by_curl(connect), engine_pid),
        ("skarn SOCKS5", by_curl(socks5), engine_pid),
        ("microsocks SOCKS5", by_curl(["--socks5", "127.0.0.1:%d" % socks_port]), socks_pid),
        ("direct (curl, unbuffered)", by_curl([], True), None),
        ("skarn HTTP CONNECT (unbuf.)", by_curl(connect, True), engine_pid),
        ("skarn SOCKS5 (unbuffered)", by_curl(socks5, True), engine_pid),
        ("direct (client)", by_client("direct"), None),
        ("skarn HTTP CONNECT (client)", by_client("connect"), engine_pid),
        ("skarn SOCKS5 (client)", by_client("socks5"), engine_pid),
    ]
    print("\n== bulk: 1 GiB, median of %d (load %s%s)" % (
        args.repeat, load(), ", pinned nginx %s, relays %s, clients %s" % tuple(args.cpus.split(":"))
        if args.cpus else ""))
    times = {name: [] for name, _, _ in paths}
    # The relay's processor time for the GiB: unlike the wall time, the
    # load of a shared machine hardly moves it.
    cpu = {name: [] for name, _, _ in paths}
    # The client's own (user, system) time for the GiB.
    own = {name: [] for name, _, _ in paths}
    curl_seconds(url, [])  # warm the page cache
    for _ in range(args.repeat):  # interleaved, so a load spike hits every path alike
        for name, download, pid in paths:
            before = cpu_seconds(pid) if pid else 0.0
            user, system = client_cpu()
            times[name].append(download())
            cpu[name].append(cpu_seconds(pid) - before if pid else 0.0)
            now_user, now_system = client_cpu()
            own[name].append((now_user - user, now_system - system))
    mid = {name: median(t) for name, t in times.items()}
    direct = mid["direct (curl to nginx)"]
    # A buffered curl download whose stdio copy hit the slow layout (see the
    # top) takes about twice curl's least user time of those rows.
    buffered = [name for name, _, _ in paths[:3]]
    slow_user = 2.0 * min(u for name in buffered for u, _ in own[name])
    for name, _, pid in paths:
        if name.startswith("direct"):
            direct = mid[name]
        users = [u for u, _ in own[name]]
        print("%-28s %7.3f s %8.2f Gbit/s   %.2fx direct   (%.3f .. %.3f s)   client cpu %.2f s, user %.2f s "
              "(%.2f .. %.2f)%s%s" % (
                  name, mid[name], 8.0 * 1.073741824 / mid[name], direct / mid[name], min(times[name]),
                  max(times[name]), median([u + s for u, s in own[name]]), median(users), min(users),
                  max(users), ", system %.2f s" % median([s for _, s in own[name]]),
                  ("   slow copies %d/%d" % (sum(u >= slow_user for u in users), len(users)) if name in buffered
                   else "") + ("   relay cpu %.2f s" % median(cpu[name]) if pid else "")))
    print("skarn SOCKS5 vs microsocks: %.2fx faster, %.2fx the relay cpu" % (
        mid["microsocks SOCKS5"] / mid["skarn SOCKS5"],
        ratio(median(cpu["skarn SOCKS5"]), median(cpu["microsocks SOCKS5"]))))
    print("skarn SOCKS5 / HTTP CONNECT: %.2fx with curl, %.2fx with curl unbuffered, %.2fx with the client" % (
        mid["skarn HTTP CONNECT"] / mid["skarn SOCKS5"],
        mid["skarn HTTP CONNECT (unbuf.)"] / mid["skarn SOCKS5 (unbuffered)"],
        mid["skarn HTTP CONNECT (client)"] / mid["skarn SOCKS5 (client)"]))
    print("bulk ends at load %s" % load())
    return mid


# --- connection rate -------------------------------------------------------------

def connection_rate(args, proxy_port, nginx_port):
    threads = min(args.clients, max(2, (os.cpu_count() or 2) // 2))
    seconds = max(1, int(round(args.seconds)))
    out = subprocess.run(pinned([args.rate_client, str(proxy_port), str(nginx_port), str(args.clients),
                                 str(threads), str(seconds)], args.client_cpus),
                         check=True, capture_output=True, text=True).stdout.split()
    return int(out[0]) / seconds, int(out[1])


def bench_rate(args, nginx_port, mixed_port, socks_port, engine_pid, socks_pid):
    print("\n== rate: %d parallel clients, SOCKS5 + one HTTP request each, %g s (load %s)"
          % (args.clients, args.seconds, load()))
    # Taken in turns, so that the load of a shared machine, which moves
    # within seconds, weighs on both alike; the medians are compared. The
    # processor time per connection is the figure the load hardly moves.
    runs = {"ours": [], "theirs": [], "direct": []}
    failed = {"ours": 0, "theirs": 0, "direct": 0}
    for _ in range(args.repeat):
        # Port 0: the same requests straight to nginx, no proxy.
        for who, port, pid in (("ours", mixed_port, engine_pid), ("theirs", socks_port, socks_pid),
                               ("direct", 0, None)):
            before = cpu_seconds(pid) if pid else 0.0
            rate, bad = connection_rate(args, port, nginx_port)
            used = cpu_seconds(pid) - before if pid else 0.0
            seconds = max(1, int(round(args.seconds)))
            runs[who].append((rate, used * 1e6 / max(1.0, rate * seconds)))
            failed[who] += bad
    for who, label in (("ours", "skarn mixed port"), ("theirs", "microsocks"), ("direct", "direct to nginx")):
        rates = [r for r, _ in runs[who]]
        print("%-18s %9.0f conn/s (median of %d, %.0f .. %.0f, %d failed)%s"
              % (label, median(rates), args.repeat, min(rates), max(rates), failed[who],
                 ", %.0f us cpu per connection" % median([c for _, c in runs[who]]) if who != "direct" else ""))
    ours = median([r for r, _ in runs["ours"]])
    theirs = median([r for r, _ in runs["theirs"]])
    print("skarn / microsocks: %.2fx the rate, %.2fx the cpu per connection; skarn / direct: %.2fx the rate" % (
        ratio(ours, theirs), ratio(median([c for _, c in runs["ours"]]), median([c for _, c in runs["theirs"]])),
        ratio(ours, median([r for r, _ in runs["direct"]]))))
    print("rate ends at load %s" % load())
    return ours, theirs


# --- idle memory -----------------------------------------------------------------

def idle_worker_main(proxy_port, echo_port, count, up, release):
    raise_descriptor_limit()

    async def one(gate, socks):
        loop = asyncio.get_running_loop()
        async with gate:
            for attempt in range(10):
                try:
                    sock = await socks5_open(loop, proxy_port, echo_port)
                    break
                except (ConnectionError, OSError):
                    if attempt == 9:
                        raise
                    await asyncio.sleep(0.1 * (attempt + 1))
            await loop.sock_sendall(sock, b"ping")
            await receive_exactly(loop, sock, memoryview(bytearray(4)))
        socks.append(sock)
        with up.get_lock():
            up.value += 1

    async def main():
        gate = asyncio.Semaphore(64)
        socks = []
        results = await asyncio.gather(*[one(gate, socks) for _ in range(count)], return_exceptions=True)
        bad = [r for r in results if isinstance(r, BaseException)]
        if bad:
            print("idle worker: %d connections failed, first: %r" % (len(bad), bad[0]), file=sys.stderr)
            with up.get_lock():
                up.value -= 10 ** 9  # marks the run as failed
        while not release.is_set():
            await asyncio.sleep(0.05)
        for s in socks:
            s.close()

    asyncio.run(main())


def idle_rss(args, pid, proxy_port, echo_port):
    """KiB before, KiB with every connection open."""
    workers = 4
    up = multiprocessing.Value("q", 0)
    release = multiprocessing.Event()
    before = rss_kib(pid)
    procs = []
    for w in range(workers):
        count = args.idle // workers + (args.idle % workers if w == 0 else 0)
        p = multiprocessing.Process(target=idle_worker_main,
                                    args=(proxy_port, echo_port, count, up, release))
        p.start()
        procs.append(p)
    deadline = time.time() + 120
    while up.value < args.idle and up.value >= 0 and time.time() < deadline:
        time.sleep(0.1)
    if up.value != args.idle:
        release.set()
        raise RuntimeError("only %d of %d idle connections came up" % (max(up.value, -1), args.idle))
    time.sleep(1.0)  # let the relays settle into their idle state
    during = rss_kib(pid)
    release.set()
    for p in procs:
        p.join(timeout=30)
    return before, during


def bench_idle(args, engine, microsocks, mixed_port, socks_port, echo_port, engine_start_rss):
    print("\n== idle: %d relayed connections held open (load %s)" % (args.idle, load()))
    ours_before, ours_during = idle_rss(args, engine.pid, mixed_port, echo_port)
    theirs_before, theirs_during = idle_rss(args, microsocks.pid, socks_port, echo_port)
    ours = (ours_during - ours_before) * 1024.0 / args.idle / 1000.0
    theirs = (theirs_during - theirs_before) * 1024.0 / args.idle / 1000.0
    print("skarn: idle engine %.1f MB at start, %.1f MB before, %.1f MB with %d connections: "
          "%.1f KB per connection" % (engine_start_rss * 1024 / 1e6, ours_before * 1024 / 1e6,
                                      ours_during * 1024 / 1e6, args.idle, ours))
    print("microsocks: %.1f MB before, %.1f MB with %d connections: %.1f KB per connection"
          % (theirs_before * 1024 / 1e6, theirs_during * 1024 / 1e6, args.idle, theirs))
    print("skarn / microsocks per connection: %.2fx" % ratio(ours, theirs))
    # The engine hands the freed heap back within a few of its one-second ticks.
    for wait in (1.0, 2.0):
        time.sleep(wait)
        print("skarn %.0f s after the connections closed: %.1f MB" % (
            1.0 if wait == 1.0 else 3.0, rss_kib(engine.pid) * 1024 / 1e6))


# --- the run ---------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("skarn")
    parser.add_argument("--idle", type=int, default=9900)
    parser.add_argument("--clients", type=int, default=64)
    parser.add_argument("--seconds", type=float, default=5)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--only", default="bulk,rate,idle")
    parser.add_argument("--cpus", help="NGINX:RELAYS:CLIENTS, the CPU lists to pin each to")
    args = parser.parse_args()
    nginx_cpus = relay_cpus = args.client_cpus = None
    if args.cpus:
        if len(args.cpus.split(":")) != 3:
            sys.exit("--cpus takes three CPU lists, nginx's, the relays' and the clients', e.g. 10:11:12")
        nginx_cpus, relay_cpus, args.client_cpus = args.cpus.split(":")
    parts = set(args.only.split(","))

    limit = raise_descriptor_limit()
    if "idle" in parts and 2 * args.idle + 100 > limit:
        sys.exit("cannot run: %d idle connections need about %d descriptors, the limit is %d"
                 % (args.idle, 2 * args.idle + 100, limit))
    for tool in ("nginx", "microsocks", "curl", "cc"):
        if not shutil.which(tool) and not os.path.exists("/usr/sbin/" + tool):
            sys.exit("cannot run: %s is missing (scripts/install-deps.sh --with-test-peers)" % tool)

    work = tempfile.mkdtemp(prefix="skarn-relay-bench-")
    os.chmod(work, 0o755)  # nginx's workers may run as another user
    nginx_port, mixed_port, socks_port, echo_port = free_port(), free_port(), free_port(), free_port()
    profile = os.path.join(work, "profile.yaml")
    with open(profile, "w") as f:
        f.write("mixed-port: %d\nbind-address: 127.0.0.1\nallow-lan: false\nmode: rule\n"
                "log-level: warning\nproxies: []\nproxy-groups: []\nrules:\n  - MATCH,DIRECT\n"
                % mixed_port)
    procs = []
    ready = multiprocessing.Event()
    echo = multiprocessing.Process(target=echo_server_main, args=(echo_port, ready), daemon=True)
    echo.start()
    try:
        nginx = start_nginx(work, nginx_port, nginx_cpus)
        procs.append(nginx)
        microsocks = subprocess.Popen(pinned(["microsocks", "-i", "127.0.0.1", "-p", str(socks_port)], relay_cpus),
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(microsocks)
        log = open(os.path.join(work, "engine.log"), "w")
        engine = subprocess.Popen(pinned([args.skarn, "run", "-f", profile, "-d", work], relay_cpus), stdout=log,
                                  stderr=subprocess.STDOUT)
        procs.append(engine)
        deadline = time.time() + 15
        for port, name in ((nginx_port, "nginx"), (socks_port, "microsocks"), (mixed_port, "skarn")):
            if not wait_for_port(port, deadline):
                sys.exit("%s did not listen on %d" % (name, port))
        ready.wait(10)
        time.sleep(0.5)
        engine_start_rss = rss_kib(engine.pid)
        print("skarn %s, %d cores, load %s" % (args.skarn, os.cpu_count(), load()))
        if "bulk" in parts:
            bench_bulk(args, work, nginx_port, mixed_port, socks_port, engine.pid, microsocks.pid)
        if "rate" in parts:
            args.rate_client = build_client(work, "rate_client")
            bench_rate(args, nginx_port, mixed_port, socks_port, engine.pid, microsocks.pid)
        if "idle" in parts:
            bench_idle(args, engine, microsocks, mixed_port, socks_port, echo_port, engine_start_rss)
        if engine.poll() is not None:
            sys.exit("the engine exited with %d" % engine.returncode)
        # Stopping with live downloads: eight slow clients mid-transfer.
        downloads = [subprocess.Popen(["curl", "-sS", "-o", "/dev/null", "--limit-rate", "20M", "--socks5",
                                       "127.0.0.1:%d" % mixed_port, "http://127.0.0.1:%d/big" % nginx_port],
                                      stderr=subprocess.DEVNULL) for _ in range(8)]
        time.sleep(1.0)
        stop_started = time.time()
        engine.send_signal(signal.SIGTERM)
        engine.wait(60)
        print("\nskarn stopped %.2f s after SIGTERM with 8 live downloads (load %s)"
              % (time.time() - stop_started, load()))
        for d in downloads:
            d.wait(10)
    finally:
        for p in procs:
            stop_process(p)
        echo.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
