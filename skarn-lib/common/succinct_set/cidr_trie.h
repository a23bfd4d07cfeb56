#pragma once

#include <boost/asio/ip/address.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace skarn {

// A set of IPv4 and IPv6 networks answering whether an address lies in any
// of them. Each family has its own binary prefix tree; a network swallows
// the networks inside it, so a lookup stops at the first stored prefix on
// the address's path.
class CidrTrie {
 public:
  CidrTrie();

  // Adds a network written as address/prefix ("10.0.0.0/8", "2001:db8::/32");
  // host bits below the prefix are ignored. False, adding nothing, when the
  // text is not such a network.
  bool insert(std::string_view network);
  // Adds the network of `prefix` leading bits of `address`; false when the
  // prefix is longer than the address.
  bool insert(const boost::asio::ip::address& address, unsigned prefix);

  // Whether a stored network of the address's family contains it. An IPv4
  // address in IPv6 form (::ffff:a.b.c.d) is an IPv6 address here.
  bool contains(const boost::asio::ip::address& address) const;

  bool empty() const { return v4_.size() == 1 && v6_.size() == 1 && !v4_[0].full() && !v6_[0].full(); }

  // Bytes held by both trees.
  size_t memory_bytes() const;

 private:
  struct Node {
    // Child indexes into the tree's vector; 0 is "none" (the root is never
    // a child). A node whose both children are kFull is a stored network.
    std::array<uint32_t, 2> child{0, 0};
    bool full() const { return child[0] == kFull; }
  };
  static constexpr uint32_t kFull = UINT32_MAX;

  static void insert_bits(std::vector<Node>& tree, const uint8_t* bytes, unsigned prefix);
  static bool contains_bits(const std::vector<Node>& tree, const uint8_t* bytes, unsigned bits);

  std::vector<Node> v4_;
  std::vector<Node> v6_;
};

}  // namespace skarn
