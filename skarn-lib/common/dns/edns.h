#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "skarn-lib/common/result.h"

// EDNS(0) (RFC 6891): the OPT pseudo-record's fields and options, with the
// client-subnet (RFC 7871) and padding (RFC 7830) options typed.
namespace skarn::dns::wire {

inline constexpr uint16_t kOptionClientSubnet = 8;
inline constexpr uint16_t kOptionPadding = 12;

struct EdnsOption {
  uint16_t code = 0;
  std::vector<uint8_t> data;
  bool operator==(const EdnsOption&) const = default;
};

// The client-subnet option: the network the query is asked on behalf of.
struct ClientSubnet {
  boost::asio::ip::address address;  // masked to source_prefix
  uint8_t source_prefix = 0;
  uint8_t scope_prefix = 0;

  // The option for `network`/`prefix`: the address masked to the prefix (a
  // prefix of 0 gives the all-zero address), scope 0. A prefix beyond the
  // family's width is cut to it.
  static ClientSubnet for_network(const boost::asio::ip::address& network, uint8_t prefix);
  // Reads an option body: family 1 or 2, prefixes within the family's
  // width, and exactly as many address bytes as the source prefix needs.
  static Result<ClientSubnet> decode(std::span<const uint8_t> data);
  EdnsOption encode() const;
  bool operator==(const ClientSubnet&) const = default;
};

// The response code's upper bits live in Message::rcode, not here.
struct Edns {
  uint16_t udp_payload = 512;  // the requester's largest UDP payload
  uint8_t version = 0;
  bool dnssec_ok = false;
  uint16_t flags = 0;          // the other 15 flag bits, kept as received
  std::vector<EdnsOption> options;

  const EdnsOption* find(uint16_t code) const;
  // The first client-subnet option, when there is one that reads.
  std::optional<ClientSubnet> client_subnet() const;

  bool operator==(const Edns&) const = default;
};

}  // namespace skarn::dns::wire
