#!/usr/bin/env python3
"""Writes a real-world-sized profile for the start-up benchmark.

  large_profile.py OUT [proxies] [rules]     (defaults: 10000 proxies, 50000 rules)

Shadowsocks entries in flow style, Trojan entries merging a shared anchor,
VMess entries over WebSocket, a url-test group over every tenth entry and a
select group, 20 file rule providers (written beside OUT, which is then the
runtime directory, so start-up never waits on a download), 100 hosts, a DNS
section with several nameserver kinds and rules of eight kinds, every target
defined. Every server, nameserver and check URL is a loopback address, so
nothing a run sends leaves the machine. The mixed port is 0 so that
`skarn run` may pick a free one; the benchmark reads the port from the log.
"""
import os
import sys


def write_profile(out, proxies=10000, rules=50000):
    directory = os.path.dirname(os.path.abspath(out))
    w = []
    w.append("mixed-port: 0\nallow-lan: false\nmode: rule\nlog-level: info\n")
    w.append("dns:\n  enable: true\n  listen: 127.0.0.1:0\n")
    # Every server is a loopback address on the discard port, where nothing
    # answers: a run sends nothing off the machine.
    w.append("  nameserver: ['udp://127.0.0.1:9', 'https://127.0.0.1:9/dns-query', 'tls://127.0.0.2:9']\n")
    w.append("  fallback: ['tcp://127.0.0.3:9']\n  nameserver-policy: {'+.corp.example': 'udp://127.0.0.4:9'}\n")
    # Named, so the built-in bootstrap servers (outside addresses) are not used.
    w.append("  default-nameserver: ['udp://127.0.0.5:9']\n")
    w.append("hosts:\n")
    for i in range(100):
        w.append("  'h%d.lan': 127.1.%d.%d\n" % (i, i // 250, i % 250 + 1))
    w.append("common: &common\n  udp: true\n  skip-cert-verify: false\n")
    w.append("rule-providers:\n")
    for i in range(20):
        with open(os.path.join(directory, "set%d.yaml" % i), "w") as f:
            f.write("payload:\n")
            for j in range(50):
                f.write("  - '+.p%d-%d.example'\n" % (i, j))
        w.append("  set%d: {type: file, path: set%d.yaml, behavior: domain}\n" % (i, i))
    w.append("proxies:\n")
    for i in range(proxies):
        k = i % 3
        if k == 0:
            w.append('  - {name: "ss-%d", type: ss, server: 127.%d.%d.1, port: %d, cipher: '
                     'aes-128-gcm, password: "p%d", udp: true}\n'
                     % (i, i // 256 % 256, i % 256, 10000 + i % 50000, i))
        elif k == 1:
            w.append("  - name: trojan-%d\n    <<: *common\n    type: trojan\n    server: 127.%d.%d.2\n"
                     "    port: 443\n    password: \"secret-%d\"\n    sni: host%d.example.com\n"
                     % (i, i // 256 % 256, i % 256, i, i))
        else:
            w.append("  - name: vmess-%d\n    type: vmess\n    server: 127.%d.%d.3\n    port: 8443\n"
                     "    uuid: 6f1c2b8e-0000-4000-8000-%012d\n    alterId: 0\n    cipher: auto\n"
                     "    network: ws\n    ws-opts: {path: /ray, headers: {Host: v%d.example.net}}\n"
                     % (i, i // 256 % 256, i % 256, i, i))
    w.append("proxy-groups:\n  - name: auto\n    type: url-test\n    url: http://127.0.0.1:9/generate_204\n"
             "    interval: 300\n    lazy: true\n    proxies:\n")
    for i in range(0, proxies, 10):
        w.append("      - ss-%d\n" % (i - i % 3))
    w.append("  - {name: pick, type: select, proxies: [auto, DIRECT]}\n")
    w.append("rules:\n")
    for i in range(rules):
        k = i % 8
        if k == 0: w.append("  - DOMAIN-SUFFIX,site%d.example.com,auto\n" % i)
        elif k == 1: w.append("  - DOMAIN-KEYWORD,keyword%d,DIRECT\n" % i)
        elif k == 2: w.append("  - IP-CIDR,10.%d.%d.0/24,auto,no-resolve\n" % (i // 256 % 256, i % 256))
        elif k == 3: w.append("  - DOMAIN,host%d.example.org,REJECT\n" % i)
        elif k == 4: w.append("  - DST-PORT,%d,pick\n" % (1000 + i % 60000))
        elif k == 5: w.append("  - RULE-SET,set%d,ss-%d\n" % (i % 20, (i % proxies) // 3 * 3))
        elif k == 6: w.append("  - DOMAIN-REGEX,^ad%d[0-9]*\\.example\\.com$,REJECT\n" % i)
        else: w.append("  - AND,((DOMAIN,a%d.test),(NETWORK,UDP)),pick\n" % i)
    w.append("  - MATCH,auto\n")
    with open(out, "w") as f:
        f.write("".join(w))


if __name__ == "__main__":
    write_profile(sys.argv[1], *(int(a) for a in sys.argv[2:4]))
