#!/usr/bin/env python3
"""Checks that the benchmarks, the run tests and the profiles they generate
name only addresses on this machine.

  check-local-addresses.py REPO_ROOT

A benchmark or a test that starts the engine must send nothing off the
machine: its profile's servers, nameservers, check URLs and downloads are
loopback addresses (127.0.0.0/8, ::1, localhost) or the wildcard 0.0.0.0.
The files scanned are the benchmark scripts and programs, the shell and
Python tests and the profile generators (FILES below). In each, every IPv4
address (an octet may be a format placeholder such as %d, {0} or $VAR),
every URL host and every `server:` name is looked at, and a DNS section
must name its own default-nameserver (the built-in ones are outside). A block written as
a.b.c.d/n is a rule or a route, matched and never dialled, and is not looked
at. The files listed in EXCEPTIONS are allowed other addresses, each for the
reason given there; keep that list short and explicit.
Prints one line per offending address and exits 1 when there is one.
"""
import os
import re
import subprocess
import sys

FILES = re.compile(
    r"(_benchmark\.(sh|py)|_bench(_server)?\.(cpp|sh)|_test\.(sh|py)|/large_profile\.py"
    r"|/testing/generated_profile\.cpp)$")

# File -> (the addresses allowed there, None for any; why they never reach
# another machine).
EXCEPTIONS = {
    "packet-tunnel/namespace_test.sh": (None, "inside network namespaces the test makes, with no route out"),
    "packet-tunnel/tun_benchmark.sh": (None, "inside network namespaces the benchmark makes, with no route out"),
    "transparent-proxy/namespace_test.sh": (None, "inside network namespaces the test makes, with no route out"),
    "transparent-proxy/throughput_bench.sh": (None, "inside the namespace fixture, with no route out"),
    "skarn-cli/tun_namespace_test.sh": (None, "inside a network namespace the test makes, with no route out"),
    "skarn-lib/proxy/wireguard/wireguard_benchmark.sh":
        (None, "inside network namespaces the benchmark makes, with no route out"),
    "desktop/app/model_cli/model_namespace_test.sh":
        (None, "inside network namespaces the test makes, with no route out"),
    "desktop/app/model_cli/model_rules_namespace_test.sh":
        (None, "inside network namespaces the test makes, with no route out"),
    "skarn-netstack/tun_throughput_bench.cpp": (None, "a tun device inside the benchmark's own namespace"),
    "skarn-netstack/tcp/engine_bench.cpp": (None, "segments between two in-process stacks; no socket"),
    "skarn-lib/proxy/group/group_bench.cpp": (None, "sessions handed to in-process stand-in members; nothing dialled"),
    "skarn-lib/app/dns/resolver/resolver_benchmark.cpp":
        (None, "a fake-IP range and an in-process upstream's answer; nothing dialled"),
    "skarn-cli/check_log_order_test.sh": (None, "only `skarn check`: the profile is parsed, never connected"),
    "skarn-lib/app/api/config_run_test.sh": ({"10.1.2.3"}, "dnsmasq's answer, compared as text"),
    "skarn-lib/app/api/providers_run_test.sh": ({"1.2.3.4"}, "a rule-match question, never dialled"),
    "skarn-lib/app/api/controller_run_test.sh": ({"evil.test"}, "an Origin header's text, never dialled"),
}

OCTET = r"(?:\d{1,3}|%d|\{[^{}\s]*\}|\$\{?\w+\}?)"
IPV4 = re.compile(r"(?<![\w.])(" + OCTET + r"(?:\." + OCTET + r"){3})(?![\w.]*\.)(/\d+)?")
URL = re.compile(r"\b(?:https?|tls|tcp|udp|quic|wss?)://(\[[^\]]*\]|[^/\s:'\"\],}]+)")
SERVER = re.compile(r"\bserver:\s*['\"]?([A-Za-z][\w.{}%$-]*)")
LOCAL_NAMES = {"localhost"}


def local_ipv4(text):
    first = text.split(".", 1)[0]
    return first == "127" or text == "0.0.0.0"


def local_host(host):
    host = host.strip("[]")
    if host in LOCAL_NAMES or host == "::1":
        return True
    if IPV4.fullmatch(host):
        return local_ipv4(host)
    # A placeholder for a host the script fills in (a variable it set to a
    # loopback address) is checked where it is set.
    return host.startswith("$") or host.startswith("{") or host.startswith("%")


def line_offences(line):
    for m in IPV4.finditer(line):
        if m.group(2):
            continue  # a block, matched and never dialled
        if not local_ipv4(m.group(1)):
            yield m.group(1)
    for m in URL.finditer(line):
        if not local_host(m.group(1)):
            yield m.group(1)
    for m in SERVER.finditer(line):
        if not local_host(m.group(1)):
            yield m.group(1)


def offences(text):
    """(line number, address) for each address off this machine, once a line."""
    for lineno, line in enumerate(text.splitlines(), 1):
        for addr in dict.fromkeys(line_offences(line)):
            yield lineno, addr


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "."
    listed = subprocess.run(["git", "-C", root, "ls-files"], capture_output=True, text=True)
    if listed.returncode == 0:
        files = listed.stdout.split()
    else:  # a tree without its history: every file under the root
        files = [os.path.relpath(os.path.join(d, f), root) for d, _, names in os.walk(root) for f in names]
    bad = 0
    scanned = 0
    for path in files:
        if not FILES.search("/" + path):
            continue
        allowed, _ = EXCEPTIONS.get(path, (set(), ""))
        if allowed is None:
            continue
        full = os.path.join(root, path)
        if not os.path.isfile(full):
            continue
        scanned += 1
        with open(full, encoding="utf-8", errors="replace") as f:
            text = f.read()
            # Without its own bootstrap servers a DNS section uses the
            # built-in ones, which are outside addresses.
            if re.search(r"\bnameserver:", text) and "default-nameserver" not in text:
                print("%s: a DNS section without default-nameserver uses the built-in outside servers" % path)
                bad += 1
            for lineno, addr in offences(text):
                if addr in allowed:
                    continue
                print("%s:%d: %s is not on this machine" % (path, lineno, addr))
                bad += 1
    for path in EXCEPTIONS:
        if path not in files:
            print("%s: listed as an exception but not in the tree" % path)
            bad += 1
    print("%d files scanned, %d addresses off this machine" % (scanned, bad))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
