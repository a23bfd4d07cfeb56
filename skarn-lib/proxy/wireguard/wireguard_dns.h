#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <optional>
#include <string>

#include "skarn-lib/proxy/wireguard/wireguard_device.h"

namespace skarn::proxy::wireguard {

// Looks a domain up with one DNS server through the tunnel: an A query,
// and an AAAA query beside it when the device has an IPv6 address, each on
// its own device UDP socket, within 5 seconds. The AAAA answer wins when
// there is one. Never fails: no answer is none.
boost::asio::awaitable<std::optional<boost::asio::ip::address>> wireguard_dns_lookup(
    std::shared_ptr<WireguardDevice> device, std::string domain, NetSocketAddr server);

}  // namespace skarn::proxy::wireguard
