#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <vector>

#include "skarn-netstack/packet/address.h"
#include "skarn-netstack/packet/packet_buffer.h"
#include "skarn-netstack/tcp/device.h"
#include "skarn-netstack/tcp/socket_set.h"
#include "skarn-netstack/tcp/time.h"
#include "skarn-netstack/tcp/udp_endpoint.h"

namespace skarn::netstack::tcp {

struct InterfaceAddress {
  packet::IpAddr address;
  uint8_t prefix_len = 0;
};

struct InterfaceConfig {
  std::vector<InterfaceAddress> addresses;
  // Accept packets for any destination (a tunnel's far side), not only for
  // the interface's own addresses.
  bool any_destination = false;
  uint64_t random_seed = 0;
  uint8_t hop_limit = 64;
  // The device completes TCP checksums and cuts TCP packets of up to this
  // size into MTU-sized segments (0: neither; every packet is final).
  size_t segmentation_offload = 0;
  // Whether inbound TCP checksums are checked here; off when the device has
  // checked them already or the kernel that wrote them vouches for them.
  bool verify_tcp_checksum = true;
};

struct InterfaceStats {
  uint64_t rx_packets = 0;
  uint64_t tx_packets = 0;
  uint64_t dropped = 0;       // malformed, bad checksum, not for us
  uint64_t resets_sent = 0;   // segments for no socket
  uint64_t echo_replies = 0;
};

// One IP interface: takes packets from its device, hands TCP segments to
// the matching sockets, answers ICMP echo, and emits what the sockets have
// to send. Everything is per instance; several interfaces can coexist.
class Interface {
 public:
  explicit Interface(InterfaceConfig config);

  // Processes every packet the device offers, then lets every socket send.
  // UDP is served only when `udp` is given. Returns true when any packet
  // moved.
  // `after_input` runs once the received packets are processed, before the
  // sockets send: whoever drains the sockets' receive buffers there lets
  // the ACKs of this poll carry the reopened window too (else a window
  // update follows each of them in the next poll).
  bool poll(Micros now, Device& device, SocketSet& sockets, UdpSet* udp = nullptr,
            const std::function<void()>& after_input = {});
  // Time until the earliest socket needs a poll; none when only input can
  // wake them. Queued UDP datagrams count as due now.
  std::optional<Micros> poll_delay(Micros now, SocketSet& sockets, UdpSet* udp = nullptr);
  // Initial sequence numbers and ports from the interface's generator.
  uint32_t random32() { return uint32_t(rng_()); }

  const InterfaceStats& stats() const { return stats_; }
  const InterfaceConfig& config() const { return config_; }

 private:
  class Emitter;
  bool accepts(const packet::IpAddr& dst) const;
  void ingress(Micros now, Packet& packet, Device& device, SocketSet& sockets, UdpSet* udp);

  InterfaceConfig config_;
  std::mt19937_64 rng_;
  InterfaceStats stats_;
};

}  // namespace skarn::netstack::tcp
