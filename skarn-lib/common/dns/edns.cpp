/*
 * Converts the client-subnet option between its typed form and its option bytes, and looks options
 * up in an OPT record. Building and decoding both clear the address bits beyond the source prefix,
 * so equal networks compare equal. Lookup by client subnet goes through the generic search first
 * and then decodes what it found.
 */
#include "skarn-lib/common/dns/edns.h"

#include <algorithm>
#include <array>

namespace skarn::dns::wire {

namespace {

// Keeps the first `prefix` bits and clears the rest. For prefix 20 the bytes are masked with ff,
// ff, f0 and 00: byte 2 has 20 - 16 = 4 bits left, and 0xff00 >> 4 ends in f0.
template <std::size_t N>
void mask_bytes(std::array<unsigned char, N>& bytes, unsigned prefix) {
  for (std::size_t i = 0; i < N; ++i) {
    unsigned bits = i * 8 >= prefix ? 0 : std::min(8u, prefix - static_cast<unsigned>(i * 8));
    bytes[i] &= static_cast<unsigned char>(0xff00u >> bits);
  }
}

}  // namespace

ClientSubnet ClientSubnet::for_network(const boost::asio::ip::address& network, uint8_t prefix) {
  ClientSubnet out;
  if (network.is_v4()) {
    out.source_prefix = std::min<uint8_t>(prefix, 32);
    auto bytes = network.to_v4().to_bytes();
    mask_bytes(bytes, out.source_prefix);
    out.address = boost::asio::ip::address_v4(bytes);
  } else {
    out.source_prefix = std::min<uint8_t>(prefix, 128);
    auto bytes = network.to_v6().to_bytes();
    mask_bytes(bytes, out.source_prefix);
    out.address = boost::asio::ip::address_v6(bytes);
  }
  return out;
}

Result<ClientSubnet> ClientSubnet::decode(std::span<const uint8_t> data) {
  if (data.size() < 4) return SkarnError::dns("malformed client-subnet option: too short");
  uint16_t family = static_cast<uint16_t>(data[0] << 8 | data[1]);
  ClientSubnet out;
  out.source_prefix = data[2];
  out.scope_prefix = data[3];
  auto addr = data.subspan(4);
  unsigned width = family == 1 ? 32 : family == 2 ? 128 : 0;
  if (width == 0) return SkarnError::dns("malformed client-subnet option: unknown family");
  if (out.source_prefix > width || out.scope_prefix > width)
    return SkarnError::dns("malformed client-subnet option: prefix longer than the address");
  // Rounds up to whole bytes: a /20 needs (20 + 7) / 8 = 3, and a /0 needs none.
  if (addr.size() != (out.source_prefix + 7u) / 8)
    return SkarnError::dns("malformed client-subnet option: address length does not match the prefix");
  if (family == 1) {
    boost::asio::ip::address_v4::bytes_type bytes{};
    // The wire omits trailing address bytes; the zero-initialised array supplies them.
    std::copy(addr.begin(), addr.end(), bytes.begin());
    mask_bytes(bytes, out.source_prefix);
    out.address = boost::asio::ip::address_v4(bytes);
  } else {
    boost::asio::ip::address_v6::bytes_type bytes{};
    std::copy(addr.begin(), addr.end(), bytes.begin());
    mask_bytes(bytes, out.source_prefix);
    out.address = boost::asio::ip::address_v6(bytes);
  }
  return out;
}

EdnsOption ClientSubnet::encode() const {
  EdnsOption option{kOptionClientSubnet, {}};
  auto& d = option.data;
  d.push_back(0);
  d.push_back(address.is_v4() ? 1 : 2);
  d.push_back(source_prefix);
  d.push_back(scope_prefix);
  // The fields are public and may hold a prefix wider than the address, so the copies below are
  // capped at the address size.
  std::size_t n = (source_prefix + 7u) / 8;
  if (address.is_v4()) {
    auto bytes = address.to_v4().to_bytes();
    d.insert(d.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(n, bytes.size())));
  } else {
    auto bytes = address.to_v6().to_bytes();
    d.insert(d.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(n, bytes.size())));
  }
  return option;
}

const EdnsOption* Edns::find(uint16_t code) const {
  auto it = std::find_if(options.begin(), options.end(), [&](const EdnsOption& o) { return o.code == code; });
  return it == options.end() ? nullptr : &*it;
}

std::optional<ClientSubnet> Edns::client_subnet() const {
  const EdnsOption* option = find(kOptionClientSubnet);
  if (!option) return std::nullopt;
  auto subnet = ClientSubnet::decode(option->data);
  // A malformed option counts as absent. Only the first one is tried, even if a later one would
  // decode.
  if (!subnet.ok()) return std::nullopt;
  return std::move(subnet).value();
}

}  // namespace skarn::dns::wire
