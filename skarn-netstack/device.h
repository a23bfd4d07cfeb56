#pragma once

#include "skarn-netstack/channels.h"
#include "skarn-netstack/tcp/device.h"

namespace skarn::netstack {

// The protocol engine's device over the stack's queues: receives from the
// device inbound queue, transmits into the bounded device outbound queue.
// While that queue is full it neither receives nor transmits, so TCP data
// waits in the sockets (back-pressure toward the host).
class ChannelDevice final : public tcp::Device {
 public:
  explicit ChannelDevice(StackChannels& channels) : ch_(channels) {}

  size_t mtu() const override { return ch_.options.mtu; }
  bool receive(Packet& out) override;
  bool can_transmit() override;
  Packet buffer(size_t len) override { return ch_.pool.get(len); }
  void transmit(Packet&& packet) override;
  // Through the host's direct writer, while nothing waits in the outbound
  // queue (what waits there goes first).
  bool transmit_now(std::span<const uint8_t> headers, std::span<const uint8_t> payload,
                    std::span<const uint8_t> tail) override;
  void release(Packet&& packet) override { ch_.pool.put(std::move(packet)); }

  // True when the outbound queue was found full since the last reset.
  bool starved() const { return starved_; }
  void reset_starved() { starved_ = false; }

 private:
  StackChannels& ch_;
  bool starved_ = false;
};

}  // namespace skarn::netstack
