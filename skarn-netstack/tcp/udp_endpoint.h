#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "skarn-lib/common/result.h"
#include "skarn-netstack/packet/address.h"

namespace skarn::netstack::tcp {

using packet::SocketAddr;

// A UDP socket of an interface (for a device that originates datagrams,
// such as a tunnel client). Bounded like a socket buffer: a number of
// datagram slots and a byte budget per direction.
class UdpEndpoint {
 public:
  struct Datagram {
    std::vector<uint8_t> data;
    SocketAddr peer;
  };

  explicit UdpEndpoint(size_t slots = 10, size_t bytes = 65536) : slots_(slots), bytes_(bytes) {}

  // Binds to `local`; an unspecified address (all zero) takes datagrams to
  // any address of the interface on that port.
  Result<void> bind(const SocketAddr& local);
  bool is_open() const { return bound_; }
  void close();
  const SocketAddr& local_endpoint() const { return local_; }

  bool can_send() const { return bound_ && tx_.size() < slots_; }
  bool can_recv() const { return !rx_.empty(); }
  // Queues one datagram; fails when unbound, the family differs or the
  // buffer is full.
  Result<void> send_to(std::span<const uint8_t> data, const SocketAddr& remote);
  std::optional<Datagram> recv_from();

  // Interface side.
  bool accepts(const SocketAddr& dst) const;
  void deliver(std::span<const uint8_t> data, const SocketAddr& src);
  std::optional<Datagram> take_outbound();
  bool has_outbound() const { return !tx_.empty(); }
  uint64_t dropped() const { return dropped_; }

 private:
  size_t slots_;
  size_t bytes_;
  bool bound_ = false;
  SocketAddr local_;
  std::deque<Datagram> rx_;
  std::deque<Datagram> tx_;
  size_t rx_bytes_ = 0;
  size_t tx_bytes_ = 0;
  uint64_t dropped_ = 0;
};

// The UDP endpoints of one interface.
class UdpSet {
 public:
  size_t add(std::unique_ptr<UdpEndpoint> endpoint);
  UdpEndpoint* get(size_t handle);
  void remove(size_t handle);
  UdpEndpoint* find(const SocketAddr& dst);
  template <typename F>
  void for_each(F&& f) {
    for (auto& e : endpoints_) {
      if (e) f(*e);
    }
  }

 private:
  std::vector<std::unique_ptr<UdpEndpoint>> endpoints_;
};

}  // namespace skarn::netstack::tcp
