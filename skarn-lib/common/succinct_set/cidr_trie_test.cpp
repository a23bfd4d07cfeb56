/*
 * Exercises CidrTrie through its public calls: membership around the edges of stored networks,
 * separation of the two families, zero-length prefixes and texts that insert must refuse.
 */
#include "skarn-lib/common/succinct_set/cidr_trie.h"

#include <gtest/gtest.h>

namespace skarn {
namespace {

using boost::asio::ip::make_address;

TEST(CidrTrie, LongestPrefixPresenceByFamily) {
  CidrTrie trie;
  EXPECT_TRUE(trie.empty());
  EXPECT_FALSE(trie.contains(make_address("10.0.0.1")));
  ASSERT_TRUE(trie.insert("10.0.0.0/8"));
  ASSERT_TRUE(trie.insert("192.168.1.77/24"));  // host bits are cleared
  ASSERT_TRUE(trie.insert("10.1.0.0/16"));      // inside 10/8: nothing changes
  ASSERT_TRUE(trie.insert("2001:db8::/32"));
  ASSERT_TRUE(trie.insert("::ffff:172.16.0.0/108"));
  ASSERT_TRUE(trie.insert("203.0.113.9/32"));

  struct Case {
    const char* address;
    bool in;
  } cases[] = {
      {"10.255.255.255", true}, {"11.0.0.0", false},         {"9.255.255.255", false},
      {"192.168.1.0", true},    {"192.168.1.255", true},     {"192.168.2.0", false},
      {"203.0.113.9", true},    {"203.0.113.8", false},      {"2001:db8:ffff::1", true},
      {"2001:db9::", false},    {"::ffff:10.0.0.1", false},  // IPv6 form: the IPv6 table
      {"::ffff:172.16.1.2", true}, {"172.16.1.2", false},
  };
  for (const Case& c : cases) EXPECT_EQ(trie.contains(make_address(c.address)), c.in) << c.address;
}

TEST(CidrTrie, WholeSpaceAndRefusedTexts) {
  CidrTrie trie;
  // A zero prefix marks the root itself, so it covers every IPv4 address but leaves the IPv6 tree
  // empty.
  ASSERT_TRUE(trie.insert("0.0.0.0/0"));
  EXPECT_TRUE(trie.contains(make_address("255.255.255.255")));
  EXPECT_FALSE(trie.contains(make_address("::1")));
  ASSERT_TRUE(trie.insert("::/0"));
  EXPECT_TRUE(trie.contains(make_address("::1")));

  // A fresh set, so that empty() at the end shows no refused text left a node behind.
  CidrTrie refused;
  for (const char* bad : {"10.0.0.0", "10.0.0.0/", "10.0.0.0/33", "::/129", "10.0.0.0/8x", "10.0.0/8",
                          "/8", "example.test/8", "10.0.0.0/-1", "10.0.0.0/+8"}) {
    EXPECT_FALSE(refused.insert(std::string_view(bad))) << bad;
  }
  EXPECT_TRUE(refused.empty());
}

}  // namespace
}  // namespace skarn
