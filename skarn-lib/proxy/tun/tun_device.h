#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <vector>

#include "skarn-lib/common/result.h"
#include "skarn-lib/config/internal/tun.h"
#include "skarn-netstack/stack.h"

namespace skarn::proxy::tun {

namespace asio = boost::asio;

// Where the tun's packets come from and go to: the packet-flow bridge of an
// embedding host, or a TUN interface of the system.
class TunDevice {
 public:
  virtual ~TunDevice() = default;

  // Waits for the host's next packets and appends them to `out` (buffers
  // from `stack`'s pool where the device allocates); false once the host's
  // side has ended. A failure ends the pump.
  virtual asio::awaitable<Result<bool>> receive(std::vector<netstack::Packet>& out, netstack::NetStack& stack) = 0;
  // Hands one packet to the host. A would-block or timed-out failure drops
  // that packet only; any other failure ends the pump.
  virtual Result<void> send(const netstack::Packet& packet) = 0;
  // Hands one TCP packet given in parts (its headers, its payload in one or
  // two runs) to the host at once, from where they lie; false when it
  // cannot now, and the packet then comes through send().
  virtual bool send_now(std::span<const std::uint8_t> /*headers*/, std::span<const std::uint8_t> /*payload*/,
                        std::span<const std::uint8_t> /*tail*/) {
    return false;
  }
  // The stack is built over the device and packets may flow.
  virtual void mark_ready() {}
  // The MTU the stack uses.
  virtual std::size_t mtu() const = 0;
  // The largest TCP packet the device takes to cut into MTU-sized segments
  // itself, completing TCP checksums on the way; 0 when it cannot (the
  // stack then sends only final, checksummed packets).
  virtual std::size_t segmentation_offload() const { return 0; }
  // Every TCP packet the device hands over has a checksum it checked, or
  // one the kernel that wrote it vouches for; false leaves the check to the
  // stack.
  virtual bool verifies_checksums() const { return false; }
};

// Opens the device the tun section names: the packet-flow bridge for
// "packet-flow://corvane", otherwise a system TUN interface. Must run on
// the engine executor that then drives the device.
Result<std::unique_ptr<TunDevice>> open_tun_device(const config::TunOptions& options,
                                                   asio::any_io_executor executor);

// The packet-flow bridge's device alone: fails with "embedded mode accepts
// only the bounded packet-flow bridge" for another device id and with
// "packet-flow bridge is not installed or is already in use" when the bridge
// has nothing to hand out.
Result<std::unique_ptr<TunDevice>> open_packet_flow_device(const config::TunOptions& options);

// For a device whose reads fill buffers of its own: moves up to `room` of
// the large buffers the stack is done with to `keep`, for the next large
// packets to be read into. A buffer under `capacity` (one the stack
// allocated for itself) goes back to the stack's pool and ends the moving.
template <typename Keep>
void give_back_large_buffers(netstack::NetStack& stack, std::size_t room, std::size_t capacity, Keep&& keep) {
  for (; room > 0; --room) {
    netstack::Packet spare;
    if (!stack.take_large_buffer(spare)) return;
    if (spare.capacity() < capacity) {
      stack.recycle(std::move(spare));
      return;
    }
    keep(std::move(spare));
  }
}

}  // namespace skarn::proxy::tun
