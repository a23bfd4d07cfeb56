/*
 * Feeds short YAML texts to parse_document and checks the tree or the error text that comes back.
 * One helper expects success and hands over the root node; the other expects failure and hands
 * over the message. The limits are the ParseLimits defaults except in the depth table, which
 * lowers max_depth so its cases stay readable.
 */
#include "skarn-lib/config/yaml/parser.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

namespace skarn::config::yaml {
namespace {

Node parse_ok(std::string_view text) {
  auto r = parse_document(text);
  EXPECT_TRUE(r.ok()) << r.error().display();
  return r.ok() ? std::move(r).value() : Node();
}

std::string parse_error(std::string_view text, const ParseLimits& limits = {}) {
  auto r = parse_document(text, limits);
  EXPECT_FALSE(r.ok());
  return r.ok() ? std::string() : r.error().text();
}

TEST(YamlParser, ResolvesPlainScalarsButKeepsQuotedText) {
  struct Case {
    const char* text;
    NodeKind kind;
  };
  // An integer must fit in 64 bits: the twenty nines exceed 18446744073709551615 and become Float.
  // "0x" and "+" have no digits and stay strings, while the !!str tag skips resolution altogether.
  const Case cases[] = {
      {"~", NodeKind::Null},         {"null", NodeKind::Null},     {"", NodeKind::Null},
      {"true", NodeKind::Bool},      {"False", NodeKind::Bool},    {"443", NodeKind::Int},
      {"-1", NodeKind::Int},         {"0x1F", NodeKind::Int},      {"0o17", NodeKind::Int},
      {"1.5", NodeKind::Float},      {"1e3", NodeKind::Float},     {".inf", NodeKind::Float},
      {"-.Inf", NodeKind::Float},    {".nan", NodeKind::Float},    {"\"443\"", NodeKind::String},
      {"'true'", NodeKind::String},  {"yes", NodeKind::String},    {"1.2.3", NodeKind::String},
      {"!!str 443", NodeKind::String}, {"0x", NodeKind::String},   {"+", NodeKind::String},
      {"99999999999999999999", NodeKind::Float},
  };
  for (const auto& c : cases) {
    Node doc = parse_ok(std::string("v: ") + c.text);
    const Node* v = doc.find("v");
    ASSERT_NE(v, nullptr) << c.text;
    EXPECT_EQ(v->kind(), c.kind) << c.text;
  }
  Node doc = parse_ok("a: 0x1F\nb: \"443\"\nc: -9223372036854775808\nd: 18446744073709551615\n");
  EXPECT_EQ(doc.find("a")->as_u64(), 31u);
  EXPECT_EQ(doc.find("a")->text(), "0x1F");
  EXPECT_EQ(doc.find("b")->text(), "443");
  EXPECT_EQ(doc.find("b")->style(), ScalarStyle::DoubleQuoted);
  EXPECT_EQ(doc.find("c")->as_i64(), INT64_MIN);
  EXPECT_EQ(doc.find("d")->as_u64(), UINT64_MAX);
}

TEST(YamlParser, KeepsOrderMarksAndTags) {
  Node doc = parse_ok("z: 1\na:\n  - x\n  - !foo {k: v}\nm: !bar\n");
  ASSERT_TRUE(doc.is_mapping());
  ASSERT_EQ(doc.size(), 3u);
  EXPECT_EQ(doc.entries()[0].key.text(), "z");
  EXPECT_EQ(doc.entries()[1].key.text(), "a");
  const Node& list = doc.entries()[1].value;
  EXPECT_EQ(list.mark().line, 3u);
  EXPECT_EQ(list.mark().column, 3u);
  const Node& tagged = list.items()[1];
  ASSERT_TRUE(tagged.is_tagged());
  EXPECT_EQ(tagged.tag(), "foo");
  EXPECT_EQ(tagged.tagged_value().find("k")->text(), "v");
  EXPECT_EQ(tagged.mark().line, 4u);
  const Node* m = doc.find("m");
  ASSERT_TRUE(m->is_tagged());
  // A tag with nothing after it wraps an empty plain scalar, which resolves to null.
  EXPECT_TRUE(m->tagged_value().is_null());
}

TEST(YamlParser, AliasesCopyTheirAnchor) {
  Node doc = parse_ok("base: &b {port: 7890}\nmain: *b\nlist: [&x 1, *x]\n");
  EXPECT_EQ(*doc.find("main"), *doc.find("base"));
  EXPECT_EQ(doc.find("list")->items()[1].as_u64(), 1u);
}

TEST(YamlParser, ReaderFailuresCarryPositionsButNoProfileText) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Keys are compared by value, so 1 and 0x1 clash; the message shows the second key as spelled,
  // at its own position. In "&a [*a]" the anchor is recorded only when the list closes, so the
  // alias inside it finds nothing.
  const Case cases[] = {
      {"", "EOF while parsing a value"},
      {"# only a comment\n", "EOF while parsing a value"},
      {"a: 1\n---\nb: 2\n",
       "deserializing from YAML containing more than one document is not supported"},
      {"port: 1\nsecret: hunter2\nport: 2\n", "duplicate entry with key \"port\" at line 3 column 1"},
      {"a: {1: x, 0x1: y}\n", "duplicate entry with key 0x1 at line 1 column 11"},
      {"a: *nowhere\n", "unknown anchor at line 1 column 4"},
      {"a: &a [*a]\n", "unknown anchor at line 1 column 8"},
      {"password: hunter2\n  bad: [\n",
       "mapping values are not allowed in this context at line 2 column 6"},
  };
  for (const auto& c : cases) {
    std::string error = parse_error(c.text);
    EXPECT_EQ(error, c.error) << c.text;
    EXPECT_EQ(error.find("hunter2"), std::string::npos);
  }
}

TEST(YamlParser, DuplicateKeysInLargeMappings) {
  std::string text;
  // A hundred keys go past kLinearKeyScan (16), so the repeat is found through the hash set.
  for (int i = 0; i < 100; ++i) text += fmt::format("k{}: {}\n", i, i);
  EXPECT_TRUE(parse_document(text).ok());
  EXPECT_EQ(parse_error(text + "k42: again\n"), "duplicate entry with key \"k42\" at line 101 column 1");
}

TEST(YamlParser, DepthLimitCountsAliasedTrees) {
  ParseLimits limits;
  limits.max_depth = 4;
  struct Case {
    const char* text;
    bool ok;
  };
  // At an alias, the open collections plus the height of the copied tree, leaf level included, may
  // reach max_depth + 1 = 5. [[1]] has height 3: inside [*a] two are open and 2 + 3 passes, inside
  // [[*a]] 3 + 3 fails. An empty [[]] counts the same; a scalar has height 1.
  const Case cases[] = {
      {"[[[[1]]]]", true},           {"[[[[[1]]]]]", false},
      {"[[[[]]]]", true},            {"[[[[[]]]]]", false},
      {"- &a [[1]]\n- [*a]", true},  {"- &a [[1]]\n- [[*a]]", false},
      {"- &a [[]]\n- [*a]", true},   {"- &a [[]]\n- [[*a]]", false},
      {"- &a x\n- [[[*a]]]", true},
  };
  for (const auto& c : cases) {
    auto r = parse_document(c.text, limits);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    if (!r.ok()) {
      EXPECT_EQ(r.error().text().substr(0, 24), "recursion limit exceeded") << c.text;
    }
  }
}

TEST(YamlParser, HostileInputsFailWithinLimits) {
  // Nesting far beyond the limit, in flow and in block style.
  std::string deep_flow(50'000, '[');
  EXPECT_EQ(parse_error(deep_flow).substr(0, 24), "recursion limit exceeded");
  std::string deep_block;
  for (int i = 0; i < 200; ++i) deep_block += std::string(i * 2, ' ') + "- \n";
  EXPECT_EQ(parse_error(deep_block).substr(0, 24), "recursion limit exceeded");

  // An alias bomb: each level doubles ten times over.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  for (char c = 'b'; c <= 'l'; ++c) {
    bomb += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", *" : "*") + prev;
    bomb += "]\n";
    prev = c;
  }
  // Anchors are charged as well as aliases. The trees of a to e hold 11, 111, 1111, 11111 and
  // 111111 nodes, 246895 are charged once e closes, and the seventh *e in f passes 1000000.
  EXPECT_EQ(parse_error(bomb).substr(0, 25), "repetition limit exceeded");

  // Few nodes, but huge texts repeated.
  std::string wide = "a: &a \"" + std::string(500'000, 'x') + "\"\nb: [";
  for (int i = 0; i < 200; ++i) wide += "*a, ";
  wide += "]\n";
  // The anchor's own 500000 bytes count too, so the 134th alias brings the total to 67500000, over
  // the limit of 67108864.
  EXPECT_EQ(parse_error(wide).substr(0, 25), "repetition limit exceeded");

  // An alias that would push an anchored tree past the depth limit.
  std::string nested = "a: &a " + std::string(100, '[') + std::string(100, ']') + "\nb: &b [" +
                       std::string(30, '[') + "*a" + std::string(30, ']') + "]\n";
  // Neither line nests past 128 by itself. At *a 32 collections are open and the tree has height
  // 101, and 133 exceeds 129.
  EXPECT_EQ(parse_error(nested).substr(0, 24), "recursion limit exceeded");

  // Above 1 MiB the threaded reading may be tried first; a piece that fails leads to a whole read,
  // which supplies this message.
  std::string big = "a: \"" + std::string(2u << 20, 'x') + "\"\n";
  EXPECT_EQ(parse_error(big),
            "scalar of 2097152 bytes exceeds the limit of 1048576 bytes at line 1 column 4");
}

}  // namespace
}  // namespace skarn::config::yaml
