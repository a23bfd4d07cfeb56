#pragma once

#include <boost/asio/ip/udp.hpp>

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "skarn-lib/proxy/dns_resolver.h"
#include "skarn-lib/proxy/proxy_datagram.h"
#include "skarn-lib/session/socks_addr.h"

namespace skarn::proxy::direct {

// DIRECT's UDP relay: an IPv4 socket and, when the host has IPv6, an IPv6
// socket; packets to any destination, domains resolved per packet, answers
// from an address reached through a domain carry that domain as their source
// (for 60 s after the last send there).
class DirectDatagram final : public ProxyDatagram {
 public:
  // Either socket may be absent, not both. A lone IPv6 socket that is dual
  // stack also carries IPv4 destinations (as IPv4-mapped addresses).
  using Clock = std::chrono::steady_clock;
  DirectDatagram(std::optional<asio::ip::udp::socket> v4, std::optional<asio::ip::udp::socket> v6,
                 dns::DnsResolverPtr resolver, std::function<Clock::time_point()> now = Clock::now);

  asio::awaitable<IoResult> recv_from(asio::mutable_buffer buffer, session::SocksAddr& from) override;
  asio::awaitable<IoResult> send_to(asio::const_buffer payload, const session::SocksAddr& to) override;
  void cancel() override;

  static constexpr std::chrono::seconds kReturnEntryLifetime{59};

 private:
  struct ReturnEntry {
    session::SocksAddr requested;
    std::chrono::steady_clock::time_point last_use;
  };
  asio::ip::udp::socket* socket_for(const asio::ip::address& ip, asio::ip::udp::endpoint& ep);
  // Takes one waiting packet from `socket` without blocking; false if none.
  bool try_receive(asio::ip::udp::socket& socket, asio::mutable_buffer buffer,
                   session::SocksAddr& from, IoResult& result);

  std::optional<asio::ip::udp::socket> v4_;
  std::optional<asio::ip::udp::socket> v6_;
  dns::DnsResolverPtr resolver_;
  std::function<Clock::time_point()> now_;
  bool v6_first_ = false;
  std::map<asio::ip::udp::endpoint, ReturnEntry> return_map_;
};

}  // namespace skarn::proxy::direct
