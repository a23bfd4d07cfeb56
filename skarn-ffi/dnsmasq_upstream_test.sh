#!/bin/sh
# Runs the packet-flow test of hijacked DNS, whose profile names dnsmasq on
# 127.53.0.1 as its nameserver, in a private mount namespace whose
# /etc/resolv.conf names it too (nothing leaks to the machine's own
# nameservers). Skips (77) without root.
set -u
TEST=$1
if [ "$(id -u)" != 0 ] || ! command -v unshare > /dev/null || ! command -v dnsmasq > /dev/null; then
  echo "skipped: needs root, unshare and dnsmasq"
  exit 77
fi
conf=$(mktemp)
trap 'rm -f "$conf"' EXIT
echo "nameserver 127.53.0.1" > "$conf"
SKARN_TEST_DNSMASQ_UPSTREAM=1 unshare -m sh -c \
  "mount --make-rprivate / && mount --bind '$conf' /etc/resolv.conf && exec '$TEST' --gtest_filter=PacketFlow.HijackedDnsIsAnsweredThroughTheUpstream"
