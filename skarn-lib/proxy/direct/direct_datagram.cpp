/*
 * Relays UDP packets through up to two sockets, one per address family. Sending resolves a domain
 * target, picks the socket for its family and records which domain was asked for under the
 * resulting address. Receiving looks the sender up in that same map and reports the domain instead
 * of the address. No lock guards the map, so sends and receives on one object must not run on
 * different threads at once.
 */
#include "skarn-lib/proxy/direct/direct_datagram.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "skarn-lib/common/log.h"

namespace skarn::proxy::direct {

namespace ip = asio::ip;
using namespace asio::experimental::awaitable_operators;

namespace {
constexpr std::string_view kDirectDatagramLog = "skarn::proxy::direct";
}  // namespace

DirectDatagram::DirectDatagram(std::optional<ip::udp::socket> v4, std::optional<ip::udp::socket> v6,
                               dns::DnsResolverPtr resolver, std::function<Clock::time_point()> now)
    : v4_(std::move(v4)), v6_(std::move(v6)), resolver_(std::move(resolver)), now_(std::move(now)) {
  // Set once here rather than before every receive.
  boost::system::error_code ignored;
  // try_receive depends on this: with no packet waiting, receive_from then returns would_block
  // instead of holding up the thread.
  if (v4_) v4_->non_blocking(true, ignored);
  if (v6_) v6_->non_blocking(true, ignored);
}

void DirectDatagram::cancel() {
  boost::system::error_code ignored;
  if (v4_) v4_->cancel(ignored);
  if (v6_) v6_->cancel(ignored);
}

// A true return means `result` is filled in, with either a packet or a socket error. An empty UDP
// packet also counts, as success with 0 bytes.
bool DirectDatagram::try_receive(ip::udp::socket& socket, asio::mutable_buffer buffer,
                                 session::SocksAddr& from, IoResult& result) {
  ip::udp::endpoint sender;
  boost::system::error_code ec;
  const std::size_t n = socket.receive_from(buffer, sender, 0, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return false;
  if (ec) {
    result = IoResult{ec, 0};
    return true;
  }
  const ip::udp::endpoint plain(session::canonical_ip(sender.address()), sender.port());
  // The key is built with canonical_ip on both sides, here from the sender and in send_to from the
  // target, so an answer finds the entry its send left.
  auto it = return_map_.find(plain);
  from = it != return_map_.end() ? it->second.requested : session::SocksAddr(plain);
  result = IoResult{{}, n};
  return true;
}

asio::awaitable<IoResult> DirectDatagram::recv_from(asio::mutable_buffer buffer,
                                                    session::SocksAddr& from) {
  for (;;) {
    // Waiting for readability consumes nothing, so racing both sockets
    // never loses a packet; the order flips after every packet.
    std::array<ip::udp::socket*, 2> order = {v6_first_ && v6_ ? &*v6_ : (v4_ ? &*v4_ : nullptr),
                                             v6_first_ && v6_ ? (v4_ ? &*v4_ : nullptr)
                                                              : (v6_ ? &*v6_ : nullptr)};
    for (auto* s : order) {
      if (!s) continue;
      IoResult result;
      if (try_receive(*s, buffer, from, result)) {
        // With packets queued on both sockets, reads alternate between them, so a busy family
        // cannot starve the other. With a single socket the flag has no effect.
        v6_first_ = !v6_first_;
        co_return result;
      }
    }
    boost::system::error_code ec;
    if (v4_ && v6_) {
      // as_tuple returns errors as values, so the first wait to finish decides the race, whether
      // it succeeded or failed. The other wait is cancelled.
      auto r = co_await (v4_->async_wait(ip::udp::socket::wait_read, asio::as_tuple(asio::use_awaitable)) ||
                         v6_->async_wait(ip::udp::socket::wait_read, asio::as_tuple(asio::use_awaitable)));
      ec = std::visit([](auto& t) { return std::get<0>(t); }, r);
    } else {
      // Needs one of the two sockets to be present, as the constructor requires.
      auto& s = v4_ ? *v4_ : *v6_;
      std::tie(ec) = co_await s.async_wait(ip::udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    }
    // An error ends the receive, including the one a cancel() causes. Otherwise the loop tries the
    // sockets again, because readiness alone does not guarantee a packet.
    if (ec) co_return IoResult{ec, 0};
  }
}

// Rewrites `ep` only when an IPv4 target has to leave through the IPv6 socket: the address becomes
// its IPv4-mapped form and the port stays. Null means no socket can carry that family.
ip::udp::socket* DirectDatagram::socket_for(const ip::address& addr, ip::udp::endpoint& ep) {
  const auto a = session::canonical_ip(addr);
  if (a.is_v6()) return v6_ ? &*v6_ : nullptr;
  if (v4_) return &*v4_;
  if (v6_) {
    ep = ip::udp::endpoint(ip::make_address_v6(ip::v4_mapped, a.to_v4()), ep.port());
    return &*v6_;
  }
  return nullptr;
}

asio::awaitable<IoResult> DirectDatagram::send_to(asio::const_buffer payload,
                                                  const session::SocksAddr& to) {
  ip::address target;
  if (const auto* sa = to.ip()) {
    target = session::canonical_ip(sa->ip);
  } else {
    const auto& name = to.domain()->name;
    auto resolved = co_await resolver_->resolve(name, false);
    if (!resolved) {
      log::debug(kDirectDatagramLog, "resolve domain failed");
      co_return IoResult{asio::error::host_not_found, 0};
    }
    if (!*resolved) {
      log::debug(kDirectDatagramLog, "resolve domain failed: {}", name);
      co_return IoResult{asio::error::host_not_found, 0};
    }
    target = session::canonical_ip(**resolved);
  }
  const ip::udp::endpoint plain(target, to.port());
  // `ep` may be rewritten to the mapped form for the wire, while `plain` remains the map key.
  ip::udp::endpoint ep = plain;
  auto* socket = socket_for(target, ep);
  if (!socket) {
    log::debug(kDirectDatagramLog, "IPv6 Direct UDP socket is unavailable");
    co_return IoResult{ErrorCode(EADDRNOTAVAIL, boost::system::system_category()), 0};
  }
  auto [ec, n] = co_await socket->async_send_to(payload, ep, asio::as_tuple(asio::use_awaitable));
  // A failed send leaves the return map as it was.
  if (ec) co_return IoResult{ec, n};

  const auto now = now_();
  // Entries are dropped once idle for 59 + 1 seconds: one last used 59.5 s ago stays, one at 60 s
  // goes.
  std::erase_if(return_map_, [&](const auto& kv) {
    return now - kv.second.last_use >= kReturnEntryLifetime + std::chrono::seconds(1);
  });
  if (to.is_domain()) {
    // Two domains that resolve to the same address and port share one entry, so answers carry the
    // name sent to last.
    return_map_[plain] = ReturnEntry{to, now};
  } else {
    // A send straight to the address: answers from it carry it again.
    return_map_.erase(plain);
  }
  if (n < payload.size()) {
    log::debug(kDirectDatagramLog, "failed to send all data, only sent {} bytes", n);
    co_return IoResult{asio::error::message_size, n};
  }
  co_return IoResult{{}, n};
}

}  // namespace skarn::proxy::direct
