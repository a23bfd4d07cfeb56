#include "skarn-lib/config/yaml/document_units.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "skarn-lib/config/yaml/parser.h"

namespace skarn::config::yaml {
namespace {

// A profile large enough to be read in pieces: `head`, then a long list of
// proxies and a long list of rules with `middle` between them and `tail`
// after them.
std::string large_profile(std::string_view head, std::string_view middle = "", std::string_view tail = "",
                          std::string_view indent = "  ") {
  std::string text(head);
  text += "proxies:\n";
  for (int i = 0; i < 5600; ++i) {
    if (i % 2 == 0) {
      text += fmt::format("{}- {{name: \"ss-{}\", type: ss, server: 10.0.{}.1, port: {}}}\n", indent, i, i % 256,
                          1000 + i);
    } else {
      text += fmt::format("{}- name: t-{}\n{}  <<: *common\n{}  password: \"p&{}*\"\n", indent, i, indent, indent, i);
    }
  }
  text += middle;
  text += "rules:\n";
  for (int i = 0; i < 22000; ++i) text += fmt::format("{}- DOMAIN-REGEX,^a{}[0-9]*$,DIRECT\n", indent, i);
  text += tail;
  return text;
}

constexpr std::string_view kHead = "# a profile\nmixed-port: 7890\ncommon: &common {udp: true}\n";

// Where two trees first differ in kind, mark, style, text, size or value;
// empty when they are the same node for node, as reading in one piece gives.
std::string first_difference(const Node& a, const Node& b) {
  if (a.kind() != b.kind() || a.mark().line != b.mark().line || a.mark().column != b.mark().column ||
      a.style() != b.style() || a.text() != b.text() || a.size() != b.size()) {
    return fmt::format(" (line {} column {} against line {} column {})", a.mark().line, a.mark().column,
                       b.mark().line, b.mark().column);
  }
  if (a.is_tagged()) return first_difference(a.tagged_value(), b.tagged_value());
  if (a.is_sequence()) {
    for (size_t i = 0; i < a.size(); ++i) {
      std::string d = first_difference(a.items()[i], b.items()[i]);
      if (!d.empty()) return fmt::format("[{}]{}", i, d);
    }
    return {};
  }
  if (a.is_mapping()) {
    for (size_t i = 0; i < a.size(); ++i) {
      std::string d = first_difference(a.entries()[i].key, b.entries()[i].key);
      if (d.empty()) d = first_difference(a.entries()[i].value, b.entries()[i].value);
      if (!d.empty()) return "." + a.entries()[i].key.text() + d;
    }
    return {};
  }
  return a == b ? std::string() : std::string(" (value)");
}

void expect_as_whole(const std::string& text, const ParseLimits& limits = {}) {
  auto pieced = parse_document(text, limits);
  auto whole = parse_document_whole(text, limits);
  ASSERT_EQ(pieced.ok(), whole.ok()) << (whole.ok() ? pieced.error().text() : whole.error().text());
  if (!whole.ok()) {
    EXPECT_EQ(pieced.error().text(), whole.error().text());
    return;
  }
  EXPECT_EQ(first_difference(*pieced, *whole), "");
}

TEST(DocumentUnits, CutsSectionsAndLongListsAtTheirEntries) {
  std::string text = large_profile(kHead, "dns: {enable: true}\n");
  ASSERT_GT(text.size(), 1u << 20) << "too small for the reader to cut";
  auto units = split_document_units(text, 64 << 10);
  ASSERT_GT(units.size(), 4u);
  EXPECT_EQ(units.front().begin, 0u);
  EXPECT_EQ(units.back().end, text.size());
  size_t continuing = 0;
  for (size_t i = 0; i < units.size(); ++i) {
    if (i > 0) EXPECT_EQ(units[i].begin, units[i - 1].end);
    std::string_view piece = std::string_view(text).substr(units[i].begin, units[i].end - units[i].begin);
    size_t lines_before = 0;
    for (size_t k = 0; k < units[i].begin; ++k) lines_before += text[k] == '\n';
    EXPECT_EQ(units[i].line_offset, lines_before);
    if (units[i].continues_sequence) {
      ++continuing;
      EXPECT_TRUE(piece.starts_with("  - ")) << i;
    }
  }
  EXPECT_GT(continuing, 2u);
  // The anchor's section may define one; the proxies merge it; the rules'
  // "[0-9]*" is a '*' after a bracket, which may be an alias for all the
  // scan knows.
  EXPECT_TRUE(units.front().may_define_anchor);
  EXPECT_TRUE(units.back().may_use_alias);
}

TEST(DocumentUnits, TextsThatAreNotCut) {
  const std::string list = large_profile(kHead);
  const std::string cases[] = {
      "--- \n" + list,                  // a document marker
      "%YAML 1.1\n---\n" + list,        // a directive
      "- item\n" + list,                // a sequence at the top
      "{a: 1,\n" + list + "}\n",        // a flow mapping at the top
      "a: 1\rb: 2\n" + list,            // a lone carriage return
      "a: \"x\xC2\x85y\"\n" + list,     // NEL, a line break for libyaml
      "\xFF\xFE" + list,                // UTF-16
      "a: 1\n",                         // one unit
  };
  for (const auto& text : cases) {
    EXPECT_TRUE(split_document_units(text, 64 << 10).empty()) << text.substr(0, 20);
  }
  EXPECT_FALSE(split_document_units("\xEF\xBB\xBF" + list, 64 << 10).empty());
}

TEST(DocumentUnits, ReadingInPiecesGivesTheWholeTextsTreeAndErrors) {
  const std::string cases[] = {
      large_profile(kHead, "dns:\n  enable: true\n  # a comment\n", "tail: [1, 2]\n"),
      // Items at the key's own indentation.
      large_profile(kHead, "", "", ""),
      // Windows line ends count one line each, as libyaml counts them.
      [] {
        std::string t = large_profile(kHead), out;
        for (char c : t) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
        return out;
      }(),
      // An anchor defined again between its uses: each alias copies the
      // definition before it.
      large_profile(kHead, "common: &common {udp: false}\nagain: *common\n"),
      // A quoted text and a flow list over lines that look like keys and
      // entries.
      large_profile(kHead, "quoted: \"one\nrules: two\n  - three\"\n"),
      large_profile(kHead, "flow: [1,\n  - 2,\nkey: 3]\n"),
      // Faults the pieces must not hide.
      large_profile(kHead, "mixed-port: 1\n"),             // a top-level key twice
      large_profile("mixed-port: 7890\n", "common: &common {udp: true}\n"),  // alias before anchor
      large_profile(kHead, "bad: [\n"),                   // a syntax error
      large_profile(kHead, "", "    - misplaced\n"),      // an entry deeper than its list
      large_profile(kHead, "", "rules: again\n"),
  };
  for (const auto& text : cases) expect_as_whole(text);
}

TEST(DocumentUnits, LimitsHoldOverAllPieces) {
  std::string text = large_profile(kHead);
  ParseLimits copies;
  copies.max_alias_nodes = 4000;  // 2,800 merges of a three-node mapping
  expect_as_whole(text, copies);
  EXPECT_FALSE(parse_document(text, copies).ok());
  ParseLimits roomy;
  roomy.max_alias_nodes = 9000;
  expect_as_whole(text, roomy);
  EXPECT_TRUE(parse_document(text, roomy).ok());

  // Nesting at the limit and past it in the last piece of the rules, whose
  // list is open inside the top-level mapping.
  ParseLimits depth;
  depth.max_depth = 4;
  expect_as_whole(large_profile(kHead, "", "  - [[1]]\n"), depth);
  EXPECT_TRUE(parse_document(large_profile(kHead, "", "  - [[1]]\n"), depth).ok());
  expect_as_whole(large_profile(kHead, "", "  - [[[1]]]\n"), depth);
}

}  // namespace
}  // namespace skarn::config::yaml
