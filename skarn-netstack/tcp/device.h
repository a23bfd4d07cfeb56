#pragma once

#include <cstddef>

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
  // Gives back a received packet's buffer once the interface is done.
  virtual void release(Packet&& packet) = 0;
};

}  // namespace skarn::netstack::tcp
