/*
 * Keeps a socket's datagrams in two bounded queues and picks the socket for an arriving one. The
 * application fills tx_ through send_to and empties rx_ through recv_from; the interface side does
 * the reverse with take_outbound and deliver. Each queue has a byte counter that must change along
 * with it.
 */
#include "skarn-netstack/tcp/udp_endpoint.h"

#include <algorithm>

namespace skarn::netstack::tcp {

namespace {
bool unspecified(const packet::IpAddr& a) {
  return std::all_of(a.bytes.begin(), a.bytes.begin() + long(a.size()), [](uint8_t b) { return b == 0; });
}
}  // namespace

Result<void> UdpEndpoint::bind(const SocketAddr& local) {
  if (local.port == 0) return SkarnError::other("unspecified local port");
  if (bound_) return SkarnError::other("socket is already bound");
  local_ = local;
  bound_ = true;
  return ok();
}

void UdpEndpoint::close() {
  // Datagrams not yet sent or read are discarded. The counters go to zero with the queues, or a
  // later bind would start with part of its budget gone.
  bound_ = false;
  rx_.clear();
  tx_.clear();
  rx_bytes_ = tx_bytes_ = 0;
}

Result<void> UdpEndpoint::send_to(std::span<const uint8_t> data, const SocketAddr& remote) {
  if (!bound_) return SkarnError::other("socket is not bound");
  if (remote.port == 0) return SkarnError::other("unaddressable destination");
  if (remote.ip.v6 != local_.ip.v6) return SkarnError::other("address families differ");
  // Either limit alone refuses, and nothing is queued then. An empty datagram uses no bytes but
  // still takes a slot.
  if (tx_.size() >= slots_ || tx_bytes_ + data.size() > bytes_) {
    return SkarnError::other("send buffer is full");
  }
  tx_.push_back({std::vector<uint8_t>(data.begin(), data.end()), remote});
  tx_bytes_ += data.size();
  return ok();
}

std::optional<UdpEndpoint::Datagram> UdpEndpoint::recv_from() {
  if (rx_.empty()) return std::nullopt;
  Datagram d = std::move(rx_.front());
  rx_.pop_front();
  // Counted from d, as the queue's element is already moved from and popped.
  rx_bytes_ -= d.data.size();
  return d;
}

bool UdpEndpoint::accepts(const SocketAddr& dst) const {
  if (!bound_ || dst.port != local_.port || dst.ip.v6 != local_.ip.v6) return false;
  return unspecified(local_.ip) || dst.ip == local_.ip;
}

void UdpEndpoint::deliver(std::span<const uint8_t> data, const SocketAddr& src) {
  if (rx_.size() >= slots_ || rx_bytes_ + data.size() > bytes_) {
    ++dropped_;  // a full socket drops, as UDP may
    return;
  }
  rx_.push_back({std::vector<uint8_t>(data.begin(), data.end()), src});
  rx_bytes_ += data.size();
}

std::optional<UdpEndpoint::Datagram> UdpEndpoint::take_outbound() {
  if (tx_.empty()) return std::nullopt;
  Datagram d = std::move(tx_.front());
  tx_.pop_front();
  tx_bytes_ -= d.data.size();
  return d;
}

size_t UdpSet::add(std::unique_ptr<UdpEndpoint> endpoint) {
  for (size_t i = 0; i < endpoints_.size(); ++i) {
    // The first freed slot is reused, so a handle kept after remove can come to name another
    // endpoint.
    if (!endpoints_[i]) {
      endpoints_[i] = std::move(endpoint);
      return i;
    }
  }
  endpoints_.push_back(std::move(endpoint));
  return endpoints_.size() - 1;
}

UdpEndpoint* UdpSet::get(size_t h) { return h < endpoints_.size() ? endpoints_[h].get() : nullptr; }

void UdpSet::remove(size_t h) {
  if (h < endpoints_.size()) endpoints_[h].reset();
}

UdpEndpoint* UdpSet::find(const SocketAddr& dst) {
  // An exact address wins over a wildcard binding of the same port.
  UdpEndpoint* wildcard = nullptr;
  for (auto& e : endpoints_) {
    if (!e || !e->accepts(dst)) continue;
    if (e->local_endpoint().ip == dst.ip) return e.get();
    // Accepted without an equal address, so this binding is all zero; the search goes on because
    // an exact one may follow.
    wildcard = e.get();
  }
  return wildcard;
}

}  // namespace skarn::netstack::tcp
