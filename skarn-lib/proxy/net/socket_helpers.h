#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <optional>
#include <string_view>

#include "skarn-lib/common/result.h"
#include "skarn-lib/session/outbound_interface.h"
#include "skarn-lib/session/socks_addr.h"

// Sockets towards the outside world: bound to the outbound interface (never
// the engine's own tunnel), with the options the engine relies on.
namespace skarn::net {

namespace asio = boost::asio;
using session::OutboundInterface;
using session::SocketAddr;

inline constexpr std::chrono::seconds kConnectTimeout{10};

// Binds `fd` to the interface by index (SO_BINDTOIFINDEX). Index 0 warns and
// binds nothing. `family` is AF_INET or AF_INET6.
Result<void> bind_to_interface(int fd, const OutboundInterface& iface, int family);

// A connected TCP stream (keep-alive, no delay), bound to `iface` or the
// default interface unless the endpoint is never bound; the connect is
// bounded by 10 s.
asio::awaitable<Result<asio::ip::tcp::socket>> new_tcp_stream(
    SocketAddr endpoint, std::optional<OutboundInterface> iface,
    std::chrono::milliseconds timeout = kConnectTimeout);

// A UDP socket bound to `local` (IPv6: IPv6-only) and to the interface when
// one is given and `local` is not a never-bound address. `destination` only
// names the traffic in the warning when binding falls back to the system's
// routing.
Result<asio::ip::udp::socket> new_bound_udp_socket(asio::any_io_executor executor,
                                                   SocketAddr local,
                                                   std::optional<OutboundInterface> iface,
                                                   std::string_view destination = {});

// A UDP socket for a protocol's own traffic: the family from the hint, a
// dual-stack socket for an IPv6 `src`, else by the interface's addresses.
asio::awaitable<Result<asio::ip::udp::socket>> new_udp_socket(
    std::optional<SocketAddr> src, std::optional<OutboundInterface> iface,
    std::optional<boost::asio::ip::address> family_hint);
// The same call (the traced form of the other engines' callers).
asio::awaitable<Result<asio::ip::udp::socket>> new_udp_socket_async(
    std::optional<SocketAddr> src, std::optional<OutboundInterface> iface,
    std::optional<boost::asio::ip::address> family_hint);

// A listening socket (dual-stack on [::], SO_REUSEADDR, backlog 1024).
Result<asio::ip::tcp::acceptor> new_tcp_listener(asio::any_io_executor executor, SocketAddr local);

}  // namespace skarn::net
