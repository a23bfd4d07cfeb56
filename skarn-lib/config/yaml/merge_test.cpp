/*
 * Checks merge keys on small YAML texts: which entry wins, the order of the entries afterwards,
 * how far a merge reaches, the error texts, and a mapping large enough to be merged by hash. The
 * tests of good input go through merged(), which parses a text and applies the merges, and then
 * look values up in the returned tree. The error cases call the two steps themselves, to tell a
 * parse failure from a merge failure.
 */
#include "skarn-lib/config/yaml/merge.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "skarn-lib/config/yaml/parser.h"

namespace skarn::config::yaml {
namespace {

// Uses EXPECT because the ASSERT macros need a function that returns void. After a failed parse it
// goes on with a null node, which has nothing to merge.
Node merged(std::string_view text) {
  auto doc = parse_document(text);
  EXPECT_TRUE(doc.ok()) << doc.error().display();
  Node root = doc.ok() ? std::move(doc).value() : Node();
  auto r = apply_merge_keys(root);
  EXPECT_TRUE(r.ok()) << r.error().display();
  return root;
}

std::vector<std::string> keys(const Node& map) {
  std::vector<std::string> out;
  for (const auto& e : map.entries()) out.push_back(e.key.text());
  return out;
}

TEST(MergeKeys, OwnKeysWinAndFirstMergedMappingWins) {
  Node root = merged(
      "base: &b {port: 7890, host: a}\n"
      "x: &x {k: x, only-x: 1}\n"
      "y: &y {k: y, only-y: 2}\n"
      "main: {<<: *b, port: 1}\n"
      "both: {<<: [*x, *y]}\n");
  const Node& main = *root.find("main");
  EXPECT_EQ(main.find("port")->as_u64(), 1u);
  EXPECT_EQ(main.find("host")->text(), "a");
  EXPECT_EQ(main.find("<<"), nullptr);
  const Node& both = *root.find("both");
  EXPECT_EQ(both.find("k")->text(), "x");
  EXPECT_EQ(keys(both), (std::vector<std::string>{"k", "only-x", "only-y"}));
}

TEST(MergeKeys, LastEntryTakesTheMergeKeysPlaceAndMergedEntriesGoLast) {
  Node root = merged("b: &b {m: 1}\nt: {a: 1, <<: *b, c: 2, d: 3}\n");
  // The entries start as a, <<, c, d; d moves into the second place, the list shrinks to a, d, c,
  // and m is appended.
  EXPECT_EQ(keys(*root.find("t")), (std::vector<std::string>{"a", "d", "c", "m"}));
}

TEST(MergeKeys, AppliesInsideSequencesAndIsNotTransitive) {
  Node root = merged(
      "inner: &inner {deep: 1}\n"
      "common: &common {udp: true, <<: *inner}\n"
      "proxies:\n"
      "  - <<: *common\n"
      "    name: a\n");
  const Node& proxy = root.find("proxies")->items()[0];
  EXPECT_TRUE(proxy.find("udp")->as_bool());
  EXPECT_EQ(proxy.find("name")->text(), "a");
  // `common` itself was merged (so it has `deep`) before or after the proxy,
  // but the proxy only ever sees what the alias copied: a plain "<<" entry.
  ASSERT_NE(proxy.find("<<"), nullptr);
  // The value 1 sits one level down, in the mapping under the proxy's plain "<<" entry, and is not
  // lifted into the proxy.
  EXPECT_EQ(proxy.find("deep"), nullptr);
}

TEST(MergeKeys, BadMergeValues) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"a: {<<: 5}", "expected a mapping or list of mappings for merging, but found scalar"},
      {"a: {<<: ~}", "expected a mapping or list of mappings for merging, but found scalar"},
      {"a: {<<: [[1]]}", "expected a mapping for merging, but found sequence"},
      {"a: {<<: [1]}", "expected a mapping for merging, but found scalar"},
      {"a: {<<: [!t {b: 1}]}", "unexpected tagged value in merge"},
      {"a: {<<: !t {b: 1}}", "unexpected tagged value in merge"},
  };
  for (const auto& c : cases) {
    auto doc = parse_document(c.text);
    // The text itself must parse, so that the error compared below comes from the merge; "~" gives
    // a null, which counts as a scalar there.
    ASSERT_TRUE(doc.ok()) << c.text;
    auto r = apply_merge_keys(*doc);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
}

// The 150 even keys of `t` times the 300 of the base make 45000, far over the limit for pairwise
// comparison. The base then adds just its 150 odd keys, which gives 300 entries, with k0 kept from
// `t` and k1 taken from the base.
TEST(MergeKeys, LargeMappingsMergeByHash) {
  std::string text = "base: &b {";
  for (int i = 0; i < 300; ++i) text += fmt::format("k{}: {}, ", i, i);
  text += "}\nt: {<<: *b, ";
  for (int i = 0; i < 300; i += 2) text += fmt::format("k{}: own, ", i);
  text += "}\n";
  Node root = merged(text);
  const Node& t = *root.find("t");
  EXPECT_EQ(t.size(), 300u);
  EXPECT_EQ(t.find("k0")->text(), "own");
  EXPECT_EQ(t.find("k1")->as_u64(), 1u);
}

}  // namespace
}  // namespace skarn::config::yaml
