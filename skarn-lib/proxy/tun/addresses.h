#pragma once

#include <optional>

#include "skarn-lib/session/socks_addr.h"
#include "skarn-netstack/packet/address.h"

// Between the stack's header addresses and the engine's socket addresses.
namespace skarn::proxy::tun {

session::SocketAddr to_session_addr(const netstack::packet::SocketAddr& addr);
// None for a domain-form address.
std::optional<netstack::packet::SocketAddr> to_stack_addr(const session::SocksAddr& addr);
// IPv4 224.0.0.0/4 or IPv6 ff00::/8.
bool is_multicast(const netstack::packet::IpAddr& ip);

}  // namespace skarn::proxy::tun
