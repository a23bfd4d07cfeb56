#!/usr/bin/env python3
"""Start-up with a large profile, beside a minimal profile in the same run.

  startup_benchmark.py build/skarn-cli/skarn [runs] [proxies] [rules]

Writes a 10,000-proxy / 50,000-rule profile (large_profile.py) and a minimal
one into a fresh temporary directory, then for each: `skarn check -f`
(wall time, CPU time, peak resident size) and `skarn run` from spawn until
its mixed port accepts a connection (wall time, CPU time and resident size at
that moment, and once it has settled). Medians of `runs` runs. The wall figures move with the
machine's load; the CPU figures much less.
"""
import os
import re
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import large_profile  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def with_port(path, port):
    with open(path) as f:
        text = f.read()
    with open(path, "w") as f:
        f.write(re.sub(r"(?m)^mixed-port: \d+$", "mixed-port: %d" % port, text, count=1))


def check_once(skarn, profile):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    done = subprocess.run([skarn, "check", "-f", profile], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL)
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if done.returncode != 0:
        sys.exit("skarn check failed on " + profile)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu, after.ru_maxrss / 1024.0  # ru_maxrss: the largest child so far


def run_once(skarn, profile, directory):
    port = free_port()
    with_port(profile, port)
    start = time.monotonic()
    proc = subprocess.Popen([skarn, "run", "-f", profile, "-d", directory],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while True:
            if proc.poll() is not None:
                sys.exit("skarn run ended early on " + profile)
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.002)
        wall = time.monotonic() - start
        with open("/proc/%d/stat" % proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        cpu = (int(fields[11]) + int(fields[12])) / TICK
        rss = resident_mb(proc.pid)
        # After the listeners the start gives back the heap it prepared and
        # left free; settled is the size once it has held still for half a
        # second (5 s at most).
        settled, still_since, deadline = rss, time.monotonic(), time.monotonic() + 5
        while time.monotonic() < deadline and time.monotonic() - still_since < 0.5:
            time.sleep(0.05)
            now = resident_mb(proc.pid)
            if abs(now - settled) > 0.1:
                still_since = time.monotonic()
            settled = now
        return wall, cpu, rss, settled
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            print("note: skarn run (pid %d) did not end within 10 s of SIGTERM" % proc.pid)
            proc.kill()
            proc.wait()


def resident_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def medians(samples):
    return tuple(statistics.median(s[i] for s in samples) for i in range(len(samples[0])))


def main():
    skarn = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    proxies = int(sys.argv[3]) if len(sys.argv) > 3 else 10000
    rules = int(sys.argv[4]) if len(sys.argv) > 4 else 50000
    work = tempfile.mkdtemp(prefix="skarn-startup-")
    try:
        large = os.path.join(work, "large.yaml")
        large_profile.write_profile(large, proxies, rules)
        small = os.path.join(work, "small.yaml")
        with open(small, "w") as f:
            f.write("mixed-port: 0\nmode: rule\nrules:\n  - MATCH,DIRECT\n")
        print("profile: %d proxies, %d rules, %.1f MB; medians of %d runs"
              % (proxies, rules, os.path.getsize(large) / 1e6, runs))
        for label, profile in (("minimal", small), ("large", large)):
            checks = []
            for _ in range(runs):
                checks.append(check_once(skarn, profile))
            # ru_maxrss is the peak over all children so far: the small
            # profile runs first, so the large one's figure is its own.
            w, c, m = medians(checks)
            print("%-8s skarn check   wall %7.0f ms  cpu %7.0f ms  peak RSS %6.1f MB"
                  % (label, w * 1000, c * 1000, checks[-1][2]))
            starts = []
            for i in range(runs):
                directory = os.path.join(work, "run-%s-%d" % (label, i))
                os.mkdir(directory)
                for name in os.listdir(work):
                    if name.startswith("set") and name.endswith(".yaml"):
                        shutil.copy(os.path.join(work, name), directory)
                starts.append(run_once(skarn, profile, directory))
            w, c, m, settled = medians(starts)
            print("%-8s skarn run     wall %7.0f ms  cpu %7.0f ms  RSS listening %6.1f MB  settled %6.1f MB"
                  % (label, w * 1000, c * 1000, m, settled))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
