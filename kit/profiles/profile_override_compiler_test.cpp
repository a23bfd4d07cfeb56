/*
 * Checks that override records are laid over profile texts correctly, judging the result by
 * reading it back instead of comparing the whole output. A test builds a record, passes it with a
 * fixture or an inline text to the compiler, and hands the resulting YAML to engine_groups, which
 * loads it and lists the groups with their members. Other tests cover the pieces underneath: the
 * text editor, record validation, keyword splitting, region guessing and case folding. Expected
 * values built on override_base.yaml depend on its node names and their order, so a change to that
 * fixture affects several tests at once.
 */
#include "kit/profiles/profile_override_compiler.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "kit/profiles/profile_configuration_inspector.h"
#include "kit/profiles/yaml_source_document.h"
#include "skarn-lib/config/load_config.h"

namespace kit {
namespace {

// The path is relative, so the tests must run from the directory that holds testdata. A file that
// cannot be opened yields an empty string, which the expectation reports by name; the test still
// continues with that empty text.
std::string override_fixture(const std::string& name) {
  std::ifstream in("testdata/" + name);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_FALSE(text.str().empty()) << name;
  return text.str();
}

// The engine's loader must take the text, and the inspector (the engine's
// reader with merge keys applied) gives each group's members.
std::vector<std::pair<std::string, std::vector<std::string>>> engine_groups(const std::string& yaml) {
  // The loaded config is only a check that the engine accepts the text; the groups returned below
  // come from the inspector.
  auto config = skarn::config::load_config(skarn::config::ConfigSource::text(yaml));
  EXPECT_TRUE(config.ok()) << (config.ok() ? "" : config.error().display()) << "\n" << yaml;
  auto summary = ProfileConfigurationInspector::inspect(yaml, {});
  EXPECT_TRUE(summary.ok());
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  // When inspection fails the list stays empty, so the caller's comparison runs without reading a
  // missing summary.
  if (summary.ok())
    for (const auto& g : summary->proxyGroups) out.emplace_back(g.name, g.members);
  return out;
}

// The id is built before the name is moved from, so these two lines cannot be swapped. The group
// has no regions, keywords or nodes yet, and validation refuses it as emptyGroup until the caller
// adds some.
CustomProxyGroup custom_group(std::string name) {
  CustomProxyGroup g;
  g.id = "id-" + name;
  g.name = std::move(name);
  return g;
}

using Groups = std::vector<std::pair<std::string, std::vector<std::string>>>;

TEST(ProfileOverrideCompiler, AnEmptyRecordLeavesTheTextByteForByte) {
  const std::string base = override_fixture("override_base.yaml");
  auto compiled = ProfileOverrideCompiler::apply(ProfileOverride{}, base);
  ASSERT_TRUE(compiled.ok()) << compiled.error().description;
  // Compares the text itself, not the groups read from it, so any reformatting fails here even if
  // the meaning is unchanged.
  EXPECT_EQ(compiled->yaml, base);
  EXPECT_TRUE(compiled->diagnostics.empty());
  EXPECT_EQ(ProfileOverrideCompiler::nodeNames(base),
            (std::vector<std::string>{"🇭🇰 Hong Kong 01", "HK 02", "🇯🇵 Tokyo 01", "JP-02 IPLC", "US 01",
                                      "Expire: 2030-01-01", "Remaining traffic: 10 GB"}));
}

TEST(ProfileOverrideCompiler, HiddenNodesLeaveEveryGroupAndTheRestStaysAsWritten) {
  const std::string base = override_fixture("override_base.yaml");
  ProfileOverride record;
  // Both differ in case from the node names: "expire" has to match "Expire: 2030-01-01" and
  // "TRAFFIC" has to match "Remaining traffic: 10 GB", each as part of the name.
  record.hiddenKeywords = {"expire", "TRAFFIC"};
  auto compiled = ProfileOverrideCompiler::apply(record, base);
  ASSERT_TRUE(compiled.ok()) << compiled.error().description;
  const std::string& yaml = compiled->yaml;
  // The group written through a merge key gets its own list; the one that
  // names the anchored list by alias gets the list written out; the anchor
  // itself and every comment and unknown key stay.
  EXPECT_EQ(engine_groups(yaml),
            (Groups{{"Proxy", {"Auto", "🇭🇰 Hong Kong 01", "HK 02", "DIRECT"}},
                    {"Auto", {"HK 02", "🇯🇵 Tokyo 01", "JP-02 IPLC"}},
                    {"Fallback", {"HK 02", "🇯🇵 Tokyo 01", "JP-02 IPLC"}}}));
  // The fragments must appear exactly as written. Two of them still name hidden nodes: hiding
  // takes a node out of the groups' members, but neither its proxy entry nor the anchored list is
  // edited.
  for (const char* kept : {"x-vendor-note: keep me   # an unknown key", "# the app does not know, comments", "ss-defaults: &ss",
                           "proxies: &all [HK 02, \"🇯🇵 Tokyo 01\", JP-02 IPLC, \"Expire: 2030-01-01\"]",
                           "- {<<: *ss, name: \"Remaining traffic: 10 GB\", server: 192.0.2.7}"})
    EXPECT_NE(yaml.find(kept), std::string::npos) << kept << "\n" << yaml;
}

TEST(ProfileOverrideCompiler, CustomGroupsFollowTheirRulesAndReportConflicts) {
  const std::string base = override_fixture("override_base.yaml");
  ProfileOverride record;
  CustomProxyGroup japan = custom_group(" Japan ");  // names are trimmed
  // Lower case on purpose: validation upper-cases the code to "JP", which then picks both the node
  // with the flag and "JP-02 IPLC".
  japan.regions = {"jp"};
  japan.parentGroup = "Proxy";
  japan.position = CustomProxyGroup::Position::first;
  CustomProxyGroup hk = custom_group("HK only");
  // The include words match "🇭🇰 Hong Kong 01" and "HK 02", the exclude word "02" drops the second,
  // and the hand-picked "US 01" is added, leaving two members.
  hk.includeKeywords = {"hong kong", "hk"};
  hk.excludeKeywords = {"02"};
  hk.manualNodes = {"US 01"};
  hk.mode = ProxySelectionMode::fastest;
  hk.parentGroup = "Proxy";
  hk.position = CustomProxyGroup::Position::last;
  CustomProxyGroup clash = custom_group("Auto");  // a profile group's name
  clash.regions = {"US"};
  // Matches no node and names a parent the profile lacks, so it covers both the DIRECT filler and
  // the missing-parent diagnostic.
  CustomProxyGroup nothing = custom_group("Nothing yet");
  nothing.includeKeywords = {"zz"};
  nothing.parentGroup = "Gone";
  record.customGroups = {japan, hk, clash, nothing};
  record.hiddenKeywords = {"Expire"};

  auto compiled = ProfileOverrideCompiler::apply(record, base);
  ASSERT_TRUE(compiled.ok()) << compiled.error().description;
  EXPECT_TRUE(compiled->hasNameConflict("Auto"));
  EXPECT_FALSE(compiled->hasNameConflict("Japan"));
  EXPECT_EQ(compiled->diagnostics,
            (std::vector<ProfileOverrideDiagnostic>{{ProfileOverrideDiagnostic::Kind::nameConflict, "Auto"},
                                                    {ProfileOverrideDiagnostic::Kind::missingParentGroup, "Nothing yet"}}));
  // "Auto" is absent because the clashing group was never written. "Nothing yet" is listed with no
  // members, although the YAML gives it DIRECT: the filler is not reported as a member.
  EXPECT_EQ(compiled->groupMembers,
            (Groups{{"Japan", {"🇯🇵 Tokyo 01", "JP-02 IPLC"}},
                    {"HK only", {"🇭🇰 Hong Kong 01", "US 01"}},
                    {"Nothing yet", {}}}));
  // "Japan" goes to the front of "Proxy" and "HK only" goes after its DIRECT entry. "Remaining
  // traffic: 10 GB" stays, since this record hides only "Expire".
  EXPECT_EQ(engine_groups(compiled->yaml),
            (Groups{{"Proxy", {"Japan", "Auto", "🇭🇰 Hong Kong 01", "HK 02", "Remaining traffic: 10 GB", "DIRECT",
                               "HK only"}},
                    {"Auto", {"HK 02", "🇯🇵 Tokyo 01", "JP-02 IPLC"}},
                    {"Fallback", {"HK 02", "🇯🇵 Tokyo 01", "JP-02 IPLC"}},
                    {"Japan", {"🇯🇵 Tokyo 01", "JP-02 IPLC"}},
                    {"HK only", {"🇭🇰 Hong Kong 01", "US 01"}},
                    {"Nothing yet", {"DIRECT"}}}));
}

// Applies one record to block, flow and missing group lists, since each needs a different kind of
// text edit.
TEST(ProfileOverrideCompiler, EditsEveryCollectionStyle) {
  struct Case {
    const char* what;
    std::string yaml;
    Groups groups;
  };
  // Flow mappings fit unchanged into both block and flow lists, which lets all the cases share the
  // two nodes.
  const std::string node = "{name: a, type: ss, server: 192.0.2.1, port: 1, cipher: aes-128-gcm, password: p}";
  const std::string node_b = "{name: b, type: ss, server: 192.0.2.2, port: 1, cipher: aes-128-gcm, password: p}";
  // The record hides "b" and appends "C" to "G", so [a, b] becomes [a, C]. With no group list, "G"
  // does not exist and "C" stands alone in a new one. In the last case "H" refers to an anchor set
  // inside the list being rewritten, and must still resolve to "a".
  const std::vector<Case> cases = {
      {"an indentless list, no groups at the end",
       "proxies:\n- " + node + "\n- " + node_b + "\nproxy-groups:\n- name: G\n  type: select\n  proxies:\n  - a\n  - b\n",
       {{"G", {"a", "C"}}, {"C", {"a"}}}},
      {"a flow profile", "{proxies: [" + node + ", " + node_b + "], proxy-groups: [{name: G, type: select, proxies: [a, b]}]}",
       {{"G", {"a", "C"}}, {"C", {"a"}}}},
      {"no group list", "proxies:\n  - " + node + "\n  - " + node_b + "\n# trailing comment\n", {{"C", {"a"}}}},
      {"an anchor inside a rewritten list", "proxies: [" + node + ", " + node_b +
           "]\nproxy-groups:\n  - {name: G, type: select, proxies: [&first a, b]}\n"
           "  - {name: H, type: select, proxies: [*first]}\n",
       {{"G", {"a", "C"}}, {"H", {"a"}}, {"C", {"a"}}}},
  };
  ProfileOverride record;
  CustomProxyGroup c = custom_group("C");
  c.manualNodes = {"a"};
  c.parentGroup = "G";
  c.position = CustomProxyGroup::Position::last;
  record.customGroups = {c};
  record.hiddenKeywords = {"b"};
  for (const Case& k : cases) {
    // Names the case in failure messages, as all of them share the same assertions.
    SCOPED_TRACE(k.what);
    auto compiled = ProfileOverrideCompiler::apply(record, k.yaml);
    ASSERT_TRUE(compiled.ok()) << compiled.error().description;
    EXPECT_EQ(engine_groups(compiled->yaml), k.groups) << compiled->yaml;
  }
}

TEST(YamlTextEditor, AnAliasOfAChangedNodeKeepsItsMeaning) {
  auto doc = YamlSourceDocument::parse("base: &b [1, 2]\ncopy: *b\nother: x  # note\n");
  ASSERT_TRUE(doc.ok());
  YamlTextEditor editor(*doc);
  // Only the value is replaced and the anchor &b stays. Since *b would now mean [3], the editor
  // has to write the old [1, 2] out at "copy".
  ASSERT_TRUE(editor.replace(*doc->find(doc->root(), "base"), "[3]").ok());
  // The value contains a colon and a space, so it must come out quoted; left plain it would not
  // read as a single string.
  ASSERT_TRUE(editor.append_entry(doc->root(), "added", yaml_flow_scalar("a: b")).ok());
  auto text = editor.finish();
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "base: &b [3]\ncopy: [1, 2]\nother: x  # note\nadded: \"a: b\"\n");
}

TEST(ProfileOverrideValidation, EachCaseGivesItsText) {
  auto with_groups = [](std::vector<CustomProxyGroup> groups) {
    ProfileOverride r;
    r.customGroups = std::move(groups);
    return r;
  };
  CustomProxyGroup good = custom_group("G");
  good.regions = {"HK"};
  auto named = [&](std::string name) {
    CustomProxyGroup g = good;
    g.name = std::move(name);
    return g;
  };
  ProfileOverride newer;
  newer.formatVersion = 2;
  ProfileOverride many_keywords;
  many_keywords.hiddenKeywords.assign(33, "w");
  // The suffixes make the 33 words distinct, so the count, one over the limit of 32, is the only
  // thing wrong.
  for (std::size_t i = 0; i < 33; ++i) many_keywords.hiddenKeywords[i] += std::to_string(i);
  CustomProxyGroup many_nodes = good;
  // One over the limit of 512, with the same name throughout: repeats count towards it.
  many_nodes.manualNodes.assign(513, "n");
  CustomProxyGroup control = good;
  control.includeKeywords = {"a\r\nb"};
  CustomProxyGroup empty = custom_group("E");
  // An exclude keyword only removes nodes, so a group with nothing else still counts as empty.
  empty.excludeKeywords = {"x"};

  struct Case {
    ProfileOverride record;
    std::string code;
    std::string text;
  };
  // Some cases also fix the order or form of the checks. The 33 identical groups must report
  // tooManyGroups, not a duplicate name; " G " clashes with "G" only after trimming; "global"
  // shows that reserved names are matched regardless of case; and two spaces trim to an empty
  // name.
  const std::vector<Case> cases = {
      {newer, "newerVersion", "These customizations were saved by a newer version of Corvane."},
      {with_groups({good, named(" G ")}), "duplicateGroupName", "Another custom group is already named G."},
      {with_groups(std::vector<CustomProxyGroup>(33, good)), "tooManyGroups",
       "A profile can have at most 32 custom groups."},
      {many_keywords, "tooManyKeywords", "Use at most 32 keywords."},
      {with_groups({many_nodes}), "tooManyNodes", "Pick at most 512 nodes."},
      {with_groups({control}), "invalidKeyword", "A keyword is too long or contains control characters."},
      {with_groups({named("global")}), "invalidGroupName",
       "Enter a name without quotes or backslashes that is not DIRECT, REJECT or GLOBAL."},
      {with_groups({named("a\"b")}), "invalidGroupName",
       "Enter a name without quotes or backslashes that is not DIRECT, REJECT or GLOBAL."},
      {with_groups({named("  ")}), "invalidGroupName",
       "Enter a name without quotes or backslashes that is not DIRECT, REJECT or GLOBAL."},
      {with_groups({empty}), "emptyGroup", "Choose regions, keywords or nodes for the group."},
  };
  for (const Case& c : cases) {
    auto checked = validated_profile_override(c.record);
    ASSERT_FALSE(checked.ok()) << c.code;
    EXPECT_EQ(checked.error().code, c.code);
    EXPECT_EQ(checked.error().description, c.text);
    // Turns the general error back into the typed value, which must produce the same sentence
    // again.
    auto back = profile_override_error(checked.error());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->userMessage(), c.text);
  }
  // The group name has to survive the round trip, although error() passes on only a code and a
  // sentence.
  EXPECT_EQ(profile_override_error(validated_profile_override(with_groups({good, good})).error())->groupName, "G");
  auto fine = validated_profile_override(with_groups({named(" G "), named("H")}));
  ASSERT_TRUE(fine.ok());
  EXPECT_EQ(fine->customGroups[0].name, "G");
  EXPECT_EQ(fine->formatVersion, 1);
}

TEST(ProfileOverrideSuggestions, KeywordsRegionsAndNotices) {
  EXPECT_EQ(override_keywords("HK, JP；SG\nUS"), (std::vector<std::string>{"HK", "JP", "SG", "US"}));
  EXPECT_EQ(override_keywords(" a ,, b "), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(override_keywords(" , ;\n ").empty());
  // Spaces inside a piece are kept, and pieces differing only in case both stay.
  EXPECT_EQ(override_keywords("a b，A b"), (std::vector<std::string>{"a b", "A b"}));
  // A carriage return is neither a separator nor trimmed, so it remains on the first piece.
  EXPECT_EQ(override_keywords("x\r\ny"), (std::vector<std::string>{"x\r", "y"}));

  const auto names = ProfileOverrideCompiler::nodeNames(override_fixture("override_base.yaml"));
  // Hong Kong and Japan have two nodes each, so the tie is settled by which appears first in the
  // names.
  const auto regions = ProfileOverrideSuggestions::regions(names, 2);
  ASSERT_EQ(regions.size(), 2u);
  EXPECT_EQ(regions[0], (ProfileOverrideSuggestions::Region{"HK", "🇭🇰", "Hong Kong", 2}));
  EXPECT_EQ(regions[1].code, "JP");
  const auto all = ProfileOverrideSuggestions::regions(names, 1);
  ASSERT_EQ(all.size(), 3u) << all.back().code;  // US as well
  EXPECT_EQ(ProfileOverrideSuggestions::regionOf("香港 → 日本 relay")->code, "HK");  // the first one named
  EXPECT_FALSE(ProfileOverrideSuggestions::regionOf("Bushwick").has_value());      // "US" inside a word
  EXPECT_EQ(ProfileOverrideSuggestions::regionOf("UK-London 3")->code, "GB");
  // The order is that of the built-in list: "Traffic" precedes "Remaining" although the node name
  // has them the other way round.
  EXPECT_EQ(ProfileOverrideSuggestions::noticeKeywords(names),
            (std::vector<std::string>{"Expire", "Traffic", "Remaining"}));
  EXPECT_EQ(fold_lower("ÄÖÜ ΣΩ ПРИВЕТ ＡＢ"), "äöü σω привет ａｂ");
}

TEST(ProfileOverrideCompiler, RefusesWhatIsNotAProfile) {
  // In turn: a list at the top level, an unclosed bracket, an empty text and two documents in one
  // text.
  for (const char* text : {"[1, 2]", "a: [", "", "a: 1\n---\nb: 2\n"}) {
    auto compiled = ProfileOverrideCompiler::apply(ProfileOverride{}, text);
    ASSERT_FALSE(compiled.ok()) << text;
    EXPECT_EQ(compiled.error().code, "invalidProfile") << text;
  }
  ProfileOverride bad;
  bad.formatVersion = 9;
  // The text is a valid mapping, so the error can only come from the record.
  EXPECT_EQ(ProfileOverrideCompiler::apply(bad, "a: 1").error().code, "newerVersion");
}

}  // namespace
}  // namespace kit
