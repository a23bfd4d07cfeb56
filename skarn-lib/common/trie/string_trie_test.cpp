/*
 * Exercises the trie through its public interface: how text is split, which pattern wins a search,
 * what an insertion stores and what the walks over the entries return. Most cases fill a trie with
 * named values and compare the text found for a name, so a failure shows which pattern answered.
 * Where precedence matters, the patterns are chosen to share part of a path, which forces the
 * search to pass over a more exact branch and come back.
 */
#include "skarn-lib/common/trie/string_trie.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace skarn {
namespace {

using Trie = StringTrie<std::string>;

Trie::Value value(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

// A node returned by search holds a value, so only the node itself is tested before the
// dereference.
std::string found(const Trie& trie, std::string_view domain) {
  const Trie::Node* node = trie.search(domain);
  return node ? *node->value() : "<none>";
}

TEST(StringTrie, ValidAndSplitDomain) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(Trie::valid_and_split_domain("www.example.com"), (V{"www", "example", "com"}));
  EXPECT_EQ(Trie::valid_and_split_domain("localhost"), (V{"localhost"}));
  EXPECT_EQ(Trie::valid_and_split_domain("+.example.com"), (V{"+", "example", "com"}));
  EXPECT_EQ(Trie::valid_and_split_domain("*.com"), (V{"*", "com"}));
  EXPECT_EQ(Trie::valid_and_split_domain(".example.com"), (V{"", "example", "com"}));
  EXPECT_EQ(Trie::valid_and_split_domain("+"), (V{"+"}));
  // Characters and lengths are not examined.
  EXPECT_EQ(Trie::valid_and_split_domain("_x y.Test"), (V{"_x y", "Test"}));
  // The first is a single empty label; "example.com.", "." and "a." end with a dot; "a..com" and
  // "..a" have an empty label after the first.
  for (const char* bad : {"", "example.com.", ".", "a..com", "a.", "..a"}) {
    EXPECT_FALSE(Trie::valid_and_split_domain(bad)) << bad;
  }
}

TEST(StringTrie, PatternForms) {
  Trie trie;
  trie.insert("localhost", value("127.0.0.1"));
  trie.insert("*.wild.test", value("wild"));
  trie.insert("exact.wild.test", value("exact"));
  trie.insert("+.plus.test", value("plus"));
  trie.insert(".dot.test", value("dot"));
  // Under test -> shop there is now an empty label and a child b with an empty label of its own.
  // "a.b.shop.test" goes through b and ends at the entry there, while "a.c.shop.test" finds no c
  // and falls back to the one directly below shop.
  trie.insert(".shop.test", value("shop"));
  trie.insert(".b.shop.test", value("b.shop"));

  struct Case {
    const char* domain;
    const char* value;
  } cases[] = {
      {"localhost", "127.0.0.1"},
      {"a.wild.test", "wild"},
      {"exact.wild.test", "exact"},  // an exact label beats "*"
      {"wild.test", "<none>"},
      {"b.a.wild.test", "<none>"},  // "*" is one label
      {"plus.test", "plus"},
      {"x.plus.test", "plus"},
      {"x.y.plus.test", "plus"},
      {"xplus.test", "<none>"},
      {"dot.test", "<none>"},  // the leading dot needs at least one label
      {"a.dot.test", "dot"},
      {"a.b.dot.test", "dot"},
      {"a.b.shop.test", "b.shop"},  // the longer leading-dot suffix wins
      {"a.c.shop.test", "shop"},
      {".shop.test", "<none>"},  // a leading dot never searches
      {"Localhost", "<none>"},   // case-sensitive
      {"other.test", "<none>"},
  };
  for (const Case& c : cases) EXPECT_EQ(found(trie, c.domain), c.value) << c.domain;
}

TEST(StringTrie, BacktracksThroughStarAndLeadingDot) {
  Trie trie;
  trie.insert("a.b.example", value("deep"));
  trie.insert("*.example", value("star"));
  // In path order these two are test, deep, *, a, c and test, deep, b, *. A search for
  // "c.a.b.deep.test" tries the exact b first, where "*" takes a and nothing is left to take c; it
  // then returns to deep, lets "*" stand for b and reaches c through a.
  trie.insert("c.a.*.deep.test", value("under-star"));
  trie.insert("*.b.deep.test", value("b-star"));
  trie.insert(".example2", value("dot"));
  trie.insert("x.y.example2", value("xy"));
  // "b.example" has an exact child without a value: "*" answers.
  EXPECT_EQ(found(trie, "b.example"), "star");
  EXPECT_EQ(found(trie, "a.b.example"), "deep");
  // The exact branch b ends early; the "*" right after "test" covers it.
  EXPECT_EQ(found(trie, "c.a.b.deep.test"), "under-star");
  EXPECT_EQ(found(trie, "z.b.deep.test"), "b-star");
  // The exact path x.y runs out: the leading-dot entry on the way up answers.
  EXPECT_EQ(found(trie, "z.x.y.example2"), "dot");
  // Node y exists only as a step towards x and has no value, so an exact match on it does not
  // count as a hit.
  EXPECT_EQ(found(trie, "y.example2"), "dot");
}

TEST(StringTrie, InvalidInsertsLastValueWinsAndSharedPlusValue) {
  Trie trie;
  // The text is checked before any node is created, so a refused pattern leaves no partial path
  // behind and the trie still counts as empty.
  for (const char* bad : {"shop.test.", "a..b", ""}) trie.insert(bad, value("x"));
  EXPECT_TRUE(trie.empty());
  trie.insert("a.test", value("first"));
  trie.insert("a.test", value("second"));
  EXPECT_EQ(found(trie, "a.test"), "second");

  trie.insert("+.shared.test", value("one"));
  // Comparing the pointers shows that both entries of a "+" pattern share one object, not two
  // equal strings.
  EXPECT_EQ(trie.search("shared.test")->value(), trie.search("x.shared.test")->value());
  // One handle for each of the two nodes: insert moves its own into the second, and value()
  // returns a reference, which adds none.
  EXPECT_EQ(trie.search("shared.test")->value().use_count(), 2);
}

TEST(StringTrie, PlusAloneAndStarAlone) {
  Trie plus;
  // Removing "+" leaves no labels, so the first of the two entries lands on the root itself and
  // the second under the root's empty label. Searches are answered by the second, since a name has
  // at least one label and never stops at the root.
  plus.insert("+", value("all"));
  ASSERT_NE(plus.root().value(), nullptr);
  ASSERT_NE(plus.root().child(""), nullptr);
  EXPECT_EQ(plus.root().child("")->value(), plus.root().value());
  for (const char* name : {"a", "a.b", "x.y.z.test"}) EXPECT_EQ(found(plus, name), "all") << name;
  // The empty name is refused by the split, even though the root holds a value.
  EXPECT_EQ(found(plus, ""), "<none>");

  Trie star;
  star.insert("*", value("one"));
  EXPECT_EQ(found(star, "a"), "one");
  // "*" takes b, and its node has no children to take a.
  EXPECT_EQ(found(star, "a.b"), "<none>");
}

TEST(StringTrie, FromDomainsCollectValuesAndEntries) {
  // "+.a.test" makes two entries and "bad." none, so four patterns still give the four entries
  // expected at the end.
  auto set = StringTrie<std::monostate>::from_domains({"+.a.test", "b.test", "bad.", "*.c.test"});
  EXPECT_TRUE(set.contains("a.test"));
  EXPECT_TRUE(set.contains("x.a.test"));
  EXPECT_TRUE(set.contains("b.test"));
  EXPECT_TRUE(set.contains("x.c.test"));
  EXPECT_FALSE(set.contains("bad"));

  using Clients = std::vector<std::shared_ptr<const std::string>>;
  StringTrie<Clients> policy;
  auto one = std::make_shared<const std::string>("one");
  auto two = std::make_shared<const std::string>("two");
  policy.insert("x.test", std::make_shared<const Clients>(Clients{one}));
  policy.insert("y.z.test", std::make_shared<const Clients>(Clients{two, one}));
  Clients all;
  policy.collect_values(all);
  // One handle from "x.test" and two from "y.z.test"; the order is unspecified, hence the counts
  // below.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(std::count(all.begin(), all.end(), one), 2);  // shared handles, not copies
  EXPECT_EQ(std::count(all.begin(), all.end(), two), 1);

  std::vector<std::string> entries;
  set.for_each_entry([&](const std::vector<std::string_view>& labels, const auto&) {
    std::string text;
    for (size_t i = 0; i < labels.size(); ++i) {
      // Joining by index keeps the leading empty label visible: "", "a", "test" becomes ".a.test".
      if (i > 0) text += '.';
      text += labels[i];
    }
    entries.push_back(text);
  });
  // Children sit in a hash map, so the walk has no fixed order; sorted by byte, "*" comes before
  // "." and both before letters.
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"*.c.test", ".a.test", "a.test", "b.test"}));
}

}  // namespace
}  // namespace skarn
