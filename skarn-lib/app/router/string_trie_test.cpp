/*
 * Exercises the domain trie through its public calls: splitting a pattern into labels, storing
 * values under exact, "*" and "+" patterns, and looking names up. Each lookup test fills a trie of
 * its own and compares plain strings, which the two helpers wrap into shared values and unwrap
 * again. A miss becomes a fixed marker text, so hits and misses go through the same comparison.
 */
#include "skarn-lib/app/router/string_trie.h"

#include <gtest/gtest.h>

namespace skarn {
namespace {

using Trie = StringTrie<std::string>;

Trie::Value value(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

std::string found(const Trie& trie, std::string_view domain) {
  auto v = trie.search(domain);
  return v ? *v : "<none>";
}

TEST(StringTrie, ValidAndSplitDomain) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(Trie::valid_and_split_domain("www.example.com"), (V{"www", "example", "com"}));
  EXPECT_EQ(Trie::valid_and_split_domain("localhost"), (V{"localhost"}));
  EXPECT_EQ(Trie::valid_and_split_domain("+.example.com"), (V{"+", "example", "com"}));
  EXPECT_EQ(Trie::valid_and_split_domain("*.com"), (V{"*", "com"}));
  EXPECT_EQ(Trie::valid_and_split_domain(".example.com"), (V{"", "example", "com"}));
  // The last case fails although a text may begin with one empty label: its second label is empty
  // too.
  for (const char* bad : {"", "example.com.", ".", "a..com", "a.", "..a"}) {
    EXPECT_FALSE(Trie::valid_and_split_domain(bad)) << bad;
  }
}

TEST(StringTrie, ExactWildcardAndPlusInserts) {
  Trie trie;
  Trie::insert_domain(trie, "localhost", value("127.0.0.1"));
  Trie::insert_domain(trie, "*.wild.test", value("wild"));
  // One insert sets two nodes, test -> plus and test -> plus -> "*", so both the bare name and a
  // name one label deeper answer below.
  Trie::insert_domain(trie, "+.plus.test", value("plus"));
  Trie::insert_domain(trie, "exact.wild.test", value("exact"));

  EXPECT_EQ(found(trie, "localhost"), "127.0.0.1");
  EXPECT_EQ(found(trie, "a.wild.test"), "wild");
  EXPECT_EQ(found(trie, "exact.wild.test"), "exact");  // exact label before "*"
  // The node for "wild" exists as a parent but holds no value, so ending on it is a miss.
  EXPECT_EQ(found(trie, "wild.test"), "<none>");
  EXPECT_EQ(found(trie, "b.a.wild.test"), "<none>");  // "*" is one label
  EXPECT_EQ(found(trie, "plus.test"), "plus");
  EXPECT_EQ(found(trie, "x.plus.test"), "plus");
  EXPECT_EQ(found(trie, "other.test"), "<none>");
}

TEST(StringTrie, WildcardIsTriedWhenTheExactBranchDeadEnds) {
  Trie trie;
  Trie::insert_domain(trie, "a.b.example", value("deep"));
  Trie::insert_domain(trie, "*.example", value("star"));
  // "b.example" has an exact child "b" without a value: the "*" branch answers.
  EXPECT_EQ(found(trie, "b.example"), "star");
  EXPECT_EQ(found(trie, "a.b.example"), "deep");
}

TEST(StringTrie, InvalidIgnoredAndLaterInsertReplaces) {
  Trie trie;
  Trie::insert_domain(trie, "bad.", value("x"));
  Trie::insert_domain(trie, "", value("x"));
  EXPECT_TRUE(trie.empty());
  Trie::insert_domain(trie, "a.test", value("first"));
  Trie::insert_domain(trie, "a.test", value("second"));
  EXPECT_EQ(found(trie, "a.test"), "second");
}

}  // namespace
}  // namespace skarn
