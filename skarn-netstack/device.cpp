#include "skarn-netstack/device.h"

#include <cstdio>
#include <cstdlib>

namespace skarn::netstack {

bool ChannelDevice::can_transmit() {
  if (ch_.device_outbound.full()) {
    starved_ = true;
    return false;
  }
  return true;
}

bool ChannelDevice::receive(Packet& out) {
  // Reserve room for whatever the packet may cause us to send.
  if (!can_transmit()) return false;
  auto p = ch_.device_inbound.try_pop();
  if (!p) return false;
  if (ch_.events.try_push({IfaceEvent::Tag::DeviceReady, nullptr}) !=
      AsyncQueue<IfaceEvent>::Push::Ok) {
    // The events queue lives as long as the poll task that drives us.
    std::fputs("Failed to notify iface event\n", stderr);
    std::abort();
  }
  out = std::move(*p);
  return true;
}

bool ChannelDevice::transmit_now(std::span<const uint8_t> headers, std::span<const uint8_t> payload,
                                 std::span<const uint8_t> tail) {
  if (!ch_.write_now || !ch_.device_outbound.empty()) return false;
  return ch_.write_now(headers, payload, tail);
}

void ChannelDevice::transmit(Packet&& packet) {
  if (ch_.device_outbound.try_push(std::move(packet)) != AsyncQueue<Packet>::Push::Ok) {
    // Closed: the stack front end is gone and nobody reads any more.
  }
}

}  // namespace skarn::netstack
