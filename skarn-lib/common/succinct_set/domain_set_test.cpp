#include "skarn-lib/common/succinct_set/domain_set.h"

#include <gtest/gtest.h>

#include "skarn-lib/common/trie/string_trie.h"

namespace skarn {
namespace {

// One table for the trie and the set built from it. The two agree except
// on case: the trie compares bytes, the set lowers the host first.
const std::vector<std::string> kPatterns = {
    "+.plus.test",   "*.star.test",   ".dot.test",     "exact.test", "a.mixed.test", "*.mixed.test",
    "*.b.deep.test", "c.a.*.deep.test", "shop.test",   "UPPER.test", "shop.test.",   "a..b",
    "",
};

struct HostCase {
  const char* host;
  bool trie;
  bool set;
};

const HostCase kHosts[] = {
    {"plus.test", true, true},
    {"a.plus.test", true, true},
    {"a.b.plus.test", true, true},
    {"xplus.test", false, false},
    {".plus.test", false, false},  // a leading dot finds nothing
    {"a.star.test", true, true},
    {"star.test", false, false},
    {"a.b.star.test", false, false},
    {"a.dot.test", true, true},
    {"a.b.dot.test", true, true},
    {"dot.test", false, false},
    {"exact.test", true, true},
    {"x.exact.test", false, false},
    {"a.mixed.test", true, true},
    {"b.mixed.test", true, true},
    // The exact branch b and its "*" end before the host does; the "*"
    // right after "test" covers it (the set goes back to that earlier "*").
    {"c.a.b.deep.test", true, true},
    {"z.b.deep.test", true, true},
    {"d.a.b.deep.test", false, false},
    {"shop.test", true, true},
    {"shop.test.", false, false},
    {"a.b", false, false},
    {"", false, false},
    {"other.test", false, false},
    // Case: only the set lowers the host, and neither lowers a pattern.
    {"Shop.Test", false, true},
    {"A.Shop.Test", false, false},
    {"A.Plus.Test", false, true},
    {"UPPER.test", true, false},
    {"upper.test", false, false},
};

TEST(DomainSet, AgreesWithTheTrieItIsBuiltFrom) {
  StringTrie<bool> trie;
  auto present = std::make_shared<const bool>(true);
  for (const std::string& pattern : kPatterns) trie.insert(pattern, present);
  DomainSet set = DomainSet::from_trie(trie);
  for (const HostCase& c : kHosts) {
    EXPECT_EQ(trie.contains(c.host), c.trie) << "trie: " << c.host;
    EXPECT_EQ(set.contains(c.host), c.set) << "set: " << c.host;
  }
}

TEST(DomainSet, PlusAloneCoversEveryHost) {
  StringTrie<bool> trie;
  trie.insert("+", std::make_shared<const bool>(true));
  DomainSet set = DomainSet::from_trie(trie);
  for (const char* host : {"a", "a.b", "x.y.z.test"}) EXPECT_TRUE(set.contains(host)) << host;
}

TEST(DomainSet, EmptySetsMatchNothing) {
  for (const DomainSet& set : {DomainSet(), DomainSet::from_patterns({}), DomainSet::from_arrays({}, {}, ""),
                               DomainSet::from_patterns({""})}) {
    for (const char* host : {"", "a", "site.test", "+", "*"}) EXPECT_FALSE(set.contains(host)) << host;
  }
}

TEST(DomainSet, ArraysAreBreadthFirstLeastSignificantBitFirst) {
  // Root --a--> node 1 (a leaf). Bitmap: 0 (label a), 1 (end of root),
  // 1 (end of node 1).
  DomainSet set = DomainSet::from_patterns({"a"});
  EXPECT_EQ(set.label_bitmap(), std::vector<uint64_t>{0b110});
  EXPECT_EQ(set.leaves(), std::vector<uint64_t>{0b10});
  EXPECT_EQ(set.labels(), "a");

  // Keys reversed and sorted: "ba" < "ca". Root -b-> 1, -c-> 2; 1 -a-> 3;
  // 2 -a-> 4; 3 and 4 are leaves.
  DomainSet two = DomainSet::from_patterns({"ac", "ab", "ab"});
  EXPECT_EQ(two.labels(), "bcaa");
  // bits from position 0: root 0 0 1, node 1: 0 1, node 2: 0 1, node 3: 1,
  // node 4: 1
  EXPECT_EQ(two.label_bitmap(), std::vector<uint64_t>{0b111010100});
  EXPECT_EQ(two.leaves(), std::vector<uint64_t>{0b11000});
  EXPECT_TRUE(two.contains("ab"));
  EXPECT_TRUE(two.contains("ac"));
  EXPECT_FALSE(two.contains("a"));
  EXPECT_FALSE(two.contains("b"));

  DomainSet copy = DomainSet::from_arrays(two.leaves(), two.label_bitmap(), two.labels());
  EXPECT_TRUE(copy.contains("ac"));
  EXPECT_FALSE(copy.contains("ad"));
}

TEST(DomainSet, HostIsLoweredPatternsAreNot) {
  DomainSet set = DomainSet::from_patterns({"site.test", "+.plus.test", "UPPER.test"});
  EXPECT_TRUE(set.contains("Site.Test"));
  EXPECT_TRUE(set.contains("SITE.TEST"));
  // The lowered host never meets a stored upper-case key.
  EXPECT_FALSE(set.contains("UPPER.test"));
  EXPECT_FALSE(set.contains("upper.test"));
  // Only a pattern with subdomains covers A.Site.Test.
  EXPECT_FALSE(set.contains("A.Site.Test"));
  EXPECT_TRUE(set.contains("A.Plus.Test"));
}

std::string host(int n) {
  std::string name = "h";
  name += std::to_string(n);
  name += ".example.test";
  return name;
}

TEST(DomainSet, ManyKeysCrossTheSelectIndex) {
  // Enough nodes for the rank and select indexes to span many words.
  std::vector<std::string> patterns;
  for (int i = 0; i < 5000; ++i) patterns.push_back(host(i * 7919));
  DomainSet set = DomainSet::from_patterns(patterns);
  for (int i = 0; i < 5000; ++i) {
    ASSERT_TRUE(set.contains(host(i * 7919))) << i;
    ASSERT_FALSE(set.contains(host(i * 7919 + 1))) << i;
  }
}

}  // namespace
}  // namespace skarn
