#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace skarn::netstack::packet {

// One-line human-readable rendering of an IP packet and the TCP, UDP or
// ICMP header inside it, for trace dumps.
std::string describe_packet(std::span<const uint8_t> packet);

}  // namespace skarn::netstack::packet
