#!/usr/bin/env python3
"""Writes the MRS rule-set fixtures of the reader's tests into a directory.

This encoder is written apart from the engine: it builds the succinct
domain-set arrays and the IP range list itself, lays the file out field by
field (big-endian) and compresses it with the `zstd` command.
Usage: write_mrs_fixtures.py OUT_DIR
"""
import ipaddress
import os
import struct
import subprocess
import sys

MAGIC = b"MRS\x01"
DOMAIN, IPCIDR = 0, 1

# The domain patterns of domain.mrs; the tests match hosts against them.
DOMAIN_PATTERNS = ["+.site.test", "exact.test", "*.wild.test", "Upper.test", "*.b.deep.test", "c.a.*.deep.test"]

# (start, end) pairs of ipcidr.mrs, in file order.
RANGES = [
    ("::ffff:10.0.0.0", "::ffff:10.0.0.255"),
    ("::ffff:10.9.9.9", "::ffff:10.9.9.1"),  # start after end: skipped
    ("::ffff:10.0.1.1", "::ffff:10.0.1.6"),
    ("2001:db8::", "2001:db8::ffff"),
    ("2001:db8:1::7", "2001:db8:1::7"),
]


def succinct_arrays(patterns):
    """Leaves, label bitmap (64-bit words) and labels of the patterns."""
    keys = sorted(set(p[::-1] for p in patterns))
    leaves, bitmap, labels = set(), set(), bytearray()
    queue = [(0, len(keys), 0)]
    pos = 0
    q = 0
    while q < len(queue):
        start, end, col = queue[q]
        if len(keys[start]) == col:
            leaves.add(q)
            start += 1
        k = start
        while k < end:
            ch = keys[k][col]
            j = k
            while j < end and keys[j][col] == ch:
                j += 1
            queue.append((k, j, col + 1))
            labels += ch.encode("latin-1")
            pos += 1
            k = j
        bitmap.add(pos)
        pos += 1
        q += 1

    def words(bits, count):
        out = [0] * ((count + 63) // 64)
        for b in bits:
            out[b // 64] |= 1 << (b % 64)
        return out

    return words(leaves, len(queue)), words(bitmap, pos), bytes(labels)


def i64(v):
    return struct.pack(">q", v)


def header(behavior, rules=0, extra=0):
    return MAGIC + bytes([behavior]) + i64(rules) + i64(extra)


def word_list(ws):
    return i64(len(ws)) + b"".join(struct.pack(">Q", w) for w in ws)


def domain_section(patterns, version=1):
    leaves, bitmap, labels = succinct_arrays(patterns)
    return bytes([version]) + word_list(leaves) + word_list(bitmap) + i64(len(labels)) + labels


def ip16(text):
    return ipaddress.ip_address(text).packed.rjust(16, b"\0")


def cidr_section(ranges, version=1):
    body = bytes([version]) + i64(len(ranges))
    for start, end in ranges:
        body += ip16(start) + ip16(end)
    return body


def write(out_dir, name, content):
    raw = os.path.join(out_dir, name + ".raw")
    with open(raw, "wb") as f:
        f.write(content)
    subprocess.run(["zstd", "-q", "-f", "-o", os.path.join(out_dir, name + ".mrs"), raw], check=True)
    os.remove(raw)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    domain = header(DOMAIN, rules=len(DOMAIN_PATTERNS)) + domain_section(DOMAIN_PATTERNS)
    cidr = header(IPCIDR, rules=len(RANGES)) + cidr_section(RANGES)
    write(out, "domain", domain)
    write(out, "ipcidr", cidr)
    write(out, "domain_empty", header(DOMAIN) + bytes([1]) + i64(0) + i64(0) + i64(0))
    write(out, "ipcidr_all_v4", header(IPCIDR) + cidr_section([("::ffff:0.0.0.0", "::ffff:255.255.255.255")]))
    write(out, "ipcidr_all_v6", header(IPCIDR) + cidr_section([("::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")]))

    # Damaged files: the reader must stop at the named field.
    leaves_etc = domain_section(DOMAIN_PATTERNS)
    damaged = {
        "magic_only": MAGIC,
        "wrong_magic": b"MRS\x02" + domain[4:],
        "behavior_3": MAGIC + b"\x03",
        "cut_rule_count": MAGIC + b"\x00" + b"\x00\x00\x00",
        "negative_rules": header(DOMAIN, rules=-5),
        "cut_extra": header(DOMAIN)[:-3],
        "extra_1": header(DOMAIN, extra=1) + leaves_etc,
        "no_version": header(DOMAIN),
        "version_2": header(DOMAIN) + domain_section(DOMAIN_PATTERNS, version=2),
        "cut_leaves_length": header(DOMAIN) + b"\x01\x00\x00",
        "negative_leaves": header(DOMAIN) + b"\x01" + i64(-1),
        "cut_leaves_data": header(DOMAIN) + b"\x01" + i64(2) + struct.pack(">Q", 7) + b"\x00",
        "cut_bitmap_data": header(DOMAIN) + b"\x01" + word_list([1]) + i64(3),
        "labels_too_long": header(DOMAIN) + b"\x01" + word_list([]) + word_list([]) + i64((1 << 29) + 1),
        "cut_labels": header(DOMAIN) + b"\x01" + word_list([]) + word_list([]) + i64(10) + b"abc",
        "cidr_no_version": header(IPCIDR),
        "cidr_version_2": header(IPCIDR) + cidr_section([], version=2),
        "cidr_cut_range": header(IPCIDR) + b"\x01" + i64(2) + ip16("10.0.0.1") * 2 + ip16("10.0.0.1"),
        "cidr_mixed_family": header(IPCIDR) + cidr_section([("::ffff:10.0.0.1", "2001:db8::1")]),
    }
    for name, content in damaged.items():
        write(out, name, content)


if __name__ == "__main__":
    main()
