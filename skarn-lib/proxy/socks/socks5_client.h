#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "skarn-lib/common/result.h"
#include "skarn-lib/proxy/proxy_stream.h"
#include "skarn-lib/session/socks_addr.h"

// The client side of a SOCKS5 handshake (RFC 1928, RFC 1929 credentials).
namespace skarn::proxy::socks {

inline constexpr std::uint8_t kCmdConnect = 0x01;
inline constexpr std::uint8_t kCmdUdpAssociate = 0x03;

// Offers exactly one method (0x02 when both user and password are set, else
// 0x00), sends the request and returns the reply's bound address. For UDP
// ASSOCIATE the request carries a zero address (0.0.0.0:0 for an IPv4
// destination, [::]:0 otherwise).
asio::awaitable<Result<session::SocksAddr>> socks5_client_handshake(
    ProxyStream& stream, const session::SocksAddr& destination, std::uint8_t command,
    const std::optional<std::string>& user, const std::optional<std::string>& password);

// The text of a reply code: "succeeded", "general SOCKS server failure" ...
// "unknown error" for 9 and above.
std::string_view reply_text(std::uint8_t rep);

}  // namespace skarn::proxy::socks
