#include "skarn-netstack/debug.h"

#include "skarn-lib/common/log.h"
#include "skarn-netstack/packet/describe.h"

namespace skarn::netstack::debug {

void log_packet(std::string_view label, std::span<const uint8_t> packet) {
  constexpr std::string_view kTarget = "dovrin_netstack::debug";
  if (!log::enabled(log::Level::Trace, kTarget)) return;
  if (packet.empty()) return;
  uint8_t version = packet[0] >> 4;
  if (version != 4 && version != 6) return;
  log::trace(kTarget, "{}: {}", label, packet::describe_packet(packet));
}

}  // namespace skarn::netstack::debug
