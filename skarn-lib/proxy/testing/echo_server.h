#pragma once

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "skarn-lib/proxy/proxy_datagram.h"
#include "skarn-lib/session/socks_addr.h"

// In-process loopback peers that run on the test's own io_context.
namespace skarn::proxy::testing {

// A TCP server that echoes every connection; returns its port.
std::uint16_t start_tcp_echo(boost::asio::io_context& ioc);

// A DNS query for `name`, type A, id 0x1234.
std::vector<std::uint8_t> dns_query(const std::string& name);
// Whether a DNS answer carries the IPv4 address a.b.c.d.
bool dns_answer_has(const std::vector<std::uint8_t>& answer, std::uint8_t a, std::uint8_t b, std::uint8_t c,
                    std::uint8_t d);

// One DNS exchange through an outbound's datagram: a query for `name` sent
// to `server`, one answer read. Empty when the answer came from `server`
// and holds 10.1.2.3 (what the Dnsmasq peer answers), else what went wrong.
std::string dns_round_trip(boost::asio::io_context& ioc, ProxyDatagram& datagram, const session::SocketAddr& server,
                           const std::string& name);

}  // namespace skarn::proxy::testing
