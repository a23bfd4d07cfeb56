#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "skarn-netstack/packet/ip.h"

namespace skarn::netstack::packet {

// When `view` is an ICMP or ICMPv6 echo request with a valid checksum,
// writes the matching echo reply (addresses swapped, same identifier,
// sequence and data) into `out` and returns true.
bool build_echo_reply(const IpPacketView& view, std::vector<uint8_t>& out);

}  // namespace skarn::netstack::packet
