/*
 * Stores networks as bit paths in two binary trees, one per address family, each a vector of nodes
 * linked by index. Both forms of insert check the prefix length, then insert_bits walks from the
 * root and marks the node where the prefix ends as full. A lookup follows the address's bits the
 * same way until it meets a full node or a missing child.
 */
#include "skarn-lib/common/succinct_set/cidr_trie.h"

#include <arpa/inet.h>

#include <charconv>
#include <string>

namespace skarn {
namespace {

// Bit 0 is the highest bit of the first byte: for a byte of 10 (00001010), bits 4 and 6 are set.
bool bit_at(const uint8_t* bytes, unsigned i) { return (bytes[i / 8] >> (7 - i % 8) & 1) != 0; }

}  // namespace

CidrTrie::CidrTrie() : v4_(1), v6_(1) {}

bool CidrTrie::insert(std::string_view network) {
  size_t slash = network.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view length_text = network.substr(slash + 1);
  unsigned prefix = 0;
  auto [end, ec] = std::from_chars(length_text.data(), length_text.data() + length_text.size(), prefix);
  // The whole text after the slash must be digits, so "8x" fails because parsing ends before the
  // x.
  if (ec != std::errc() || end != length_text.data() + length_text.size() || length_text.empty()) return false;
  // Copied because inet_pton needs a terminating null, which a view need not have.
  std::string address(network.substr(0, slash));
  std::array<uint8_t, 16> bytes{};
  if (inet_pton(AF_INET, address.c_str(), bytes.data()) == 1) {
    if (prefix > 32) return false;
    insert_bits(v4_, bytes.data(), prefix);
    return true;
  }
  if (inet_pton(AF_INET6, address.c_str(), bytes.data()) == 1) {
    if (prefix > 128) return false;
    insert_bits(v6_, bytes.data(), prefix);
    return true;
  }
  return false;
}

bool CidrTrie::insert(const boost::asio::ip::address& address, unsigned prefix) {
  if (address.is_v4()) {
    if (prefix > 32) return false;
    auto bytes = address.to_v4().to_bytes();
    insert_bits(v4_, bytes.data(), prefix);
    return true;
  }
  if (prefix > 128) return false;
  auto bytes = address.to_v6().to_bytes();
  insert_bits(v6_, bytes.data(), prefix);
  return true;
}

void CidrTrie::insert_bits(std::vector<Node>& tree, const uint8_t* bytes, unsigned prefix) {
  uint32_t node = 0;
  for (unsigned i = 0; i < prefix; ++i) {
    if (tree[node].full()) return;  // a shorter stored network covers it
    unsigned side = bit_at(bytes, i) ? 1 : 0;
    uint32_t next = tree[node].child[side];
    if (next == 0) {
      next = static_cast<uint32_t>(tree.size());
      tree.emplace_back();
      // Written through the index after the growth, since emplace_back may move the nodes.
      tree[node].child[side] = next;
    }
    node = next;
  }
  // The networks below are now covered; their nodes stay unreachable.
  tree[node].child = {kFull, kFull};
}

bool CidrTrie::contains_bits(const std::vector<Node>& tree, const uint8_t* bytes, unsigned bits) {
  uint32_t node = 0;
  for (unsigned i = 0; i < bits; ++i) {
    const Node& n = tree[node];
    // Tested before following a child, because kFull is not a valid index.
    if (n.full()) return true;
    node = n.child[bit_at(bytes, i) ? 1 : 0];
    if (node == 0) return false;
  }
  // A full-length network, such as an IPv4 /32, is marked on the node reached after the last bit,
  // which the loop does not test.
  return tree[node].full();
}

bool CidrTrie::contains(const boost::asio::ip::address& address) const {
  if (address.is_v4()) {
    auto bytes = address.to_v4().to_bytes();
    return contains_bits(v4_, bytes.data(), 32);
  }
  auto bytes = address.to_v6().to_bytes();
  return contains_bits(v6_, bytes.data(), 128);
}

size_t CidrTrie::memory_bytes() const { return (v4_.capacity() + v6_.capacity()) * sizeof(Node) + sizeof(*this); }

}  // namespace skarn
