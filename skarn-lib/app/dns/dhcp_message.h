#pragma once

#include <boost/asio/ip/address_v4.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "skarn-lib/common/result.h"

// The two DHCP messages (RFC 2131) nameserver discovery needs: the
// DHCPDISCOVER it broadcasts and the DHCPOFFER it reads DNS servers from.
namespace skarn::dns::dhcp {

inline constexpr uint16_t kServerPort = 67;
inline constexpr uint16_t kClientPort = 68;

// A broadcast DHCPDISCOVER asking for subnet mask, router, DNS servers and
// domain name. At most 16 hardware-address bytes are used.
std::vector<uint8_t> encode_discover(uint32_t xid, std::span<const uint8_t> hardware_address);

// "02:00:00:00:00:01" as bytes; "malformed MAC addr" for anything else.
Result<std::vector<uint8_t>> parse_mac(std::string_view text);

// The DNS servers (option 6, in order) of a DHCPOFFER carrying `xid`;
// none when the datagram is not such an offer (unreadable, another
// message type or transaction, or no option 6).
std::optional<std::vector<boost::asio::ip::address_v4>> offered_nameservers(std::span<const uint8_t> datagram,
                                                                           uint32_t xid);

}  // namespace skarn::dns::dhcp
