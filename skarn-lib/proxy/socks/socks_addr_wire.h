#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "skarn-lib/common/result.h"
#include "skarn-lib/proxy/proxy_stream.h"
#include "skarn-lib/session/socks_addr.h"

// The one byte form of a destination (type, address, port) shared by SOCKS5,
// Trojan, ShadowQUIC and AnyTLS: 0x01 + 4 bytes, 0x03 + length + name,
// 0x04 + 16 bytes, then a big-endian port. The variant of the SocksAddr
// decides the type: a domain that spells an IP stays a domain.
namespace skarn::proxy::socks {

inline constexpr std::uint8_t kAtypIpv4 = 0x01;
inline constexpr std::uint8_t kAtypDomain = 0x03;
inline constexpr std::uint8_t kAtypIpv6 = 0x04;

// 7, 19 or name length + 4.
std::size_t wire_size(const session::SocksAddr& addr);
// Appends the wire form; cannot fail.
void write_socks_addr(const session::SocksAddr& addr, std::vector<std::uint8_t>& out);

// Reads one address, awaiting exactly the bytes each field needs. Errors:
// "invalid address type" (after the type byte only), "invalid domain length",
// "invalid domain", or an unexpected end of stream.
asio::awaitable<Result<session::SocksAddr>> read_socks_addr(ProxyStream& stream);

// Parses one address at the front of `bytes` (the datagram form): the address
// and how many bytes it took. Errors: "invalid buf", "invalid domain",
// "invalid address type".
Result<std::pair<session::SocksAddr, std::size_t>> parse_socks_addr(std::span<const std::uint8_t> bytes);

SkarnError invalid_address_type_error();
SkarnError invalid_domain_error();

}  // namespace skarn::proxy::socks
