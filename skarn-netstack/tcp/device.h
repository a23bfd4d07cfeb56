#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "skarn-netstack/packet/packet_buffer.h"

namespace skarn::netstack::tcp {

// What the interface needs of the link below it: raw IP packets in and out.
class Device {
 public:
  virtual ~Device() = default;
  // Largest packet the device carries.
  virtual size_t mtu() const = 0;
  // Takes the next received packet into `out`; false when there is none or
  // the device cannot take the answer it might cause.
  virtual bool receive(Packet& out) = 0;
  // True when one more packet can be transmitted now.
  virtual bool can_transmit() = 0;
  // A buffer of `len` bytes to fill and hand to transmit().
  virtual Packet buffer(size_t len) = 0;
  virtual void transmit(Packet&& packet) = 0;
  // Transmits the packet made of `headers`, `payload` and `tail` at once,
  // from where they lie, when the device can; false leaves it to a
  // buffer() and transmit() as usual. The payload is read before this
  // returns, so it may lie in memory the caller reuses afterwards.
  virtual bool transmit_now(std::span<const uint8_t> /*headers*/, std::span<const uint8_t> /*payload*/,
                            std::span<const uint8_t> /*tail*/) {
    return false;
  }
  // Gives back a received packet's buffer once the interface is done.
  virtual void release(Packet&& packet) = 0;
};

}  // namespace skarn::netstack::tcp
