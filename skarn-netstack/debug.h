#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace skarn::netstack::debug {

// Trace dump of one IP packet under "dovrin_netstack::debug"; costs a
// level check unless that target traces.
void log_packet(std::string_view label, std::span<const uint8_t> packet);

}  // namespace skarn::netstack::debug
